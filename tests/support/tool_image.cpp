/*
 * Test helpers for FAT disk images: they run the dosfstools and mtools programs found on the
 * search path, read and write files by path at 64-bit offsets, copy and compare sparse files by
 * their data extents, write a bare MBR, and read FAT volumes without the tool's own code. read_fat
 * turns a boot sector into a Fat value, and every other FAT function takes that value. fat_entry
 * and chain follow clusters, cluster_at places them in the image, list_directory walks directories
 * depth first into Entry values, and contents and byte_places read a file back. No state is kept
 * between calls: each read or write opens the file by path again, so patches made by one call are
 * seen by the next.
 */
#include "support/tool_image.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "support/run_tool.h"

namespace img {

namespace {

// Splits PATH on ':'; the loop runs while at <= size so that a trailing colon yields a last empty
// directory, e.g. "/bin:" gives "/bin" and "". The sbin directories are tried after every PATH
// entry, and the first executable candidate wins.
std::string locate(const std::string& program)
{
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string all = path;
        for (size_t at = 0; at <= all.size();) {
            size_t colon = all.find(':', at);
            if (colon == std::string::npos)
                colon = all.size();
            dirs.push_back(all.substr(at, colon - at));
            at = colon + 1;
        }
    }
    dirs.insert(dirs.end(), {"/usr/sbin", "/sbin"});
    for (const std::string& dir : dirs) {
        // An empty PATH component means the current directory.
        std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    throw std::runtime_error(program + " is not installed (dosfstools and mtools are needed: "
                                       "apt-get install dosfstools mtools)");
}

tool::Result run_located(std::vector<std::string> argv)
{
    // argv is a copy, so the caller's vector keeps the short name, which must_run puts in its
    // error message.
    argv.at(0) = locate(argv[0]);
    // mtools refuses geometries it finds odd (DMF, large sectors) unless told
    // that the image is what the test means it to be.
    setenv("MTOOLS_SKIP_CHECK", "1", 1);
    return tool::run_command(argv);
}

int open_or_throw(const std::string& path, int flags)
{
    // The 0644 mode only takes effect when flags include O_CREAT.
    int fd = open(path.c_str(), flags, 0644);
    if (fd < 0)
        throw std::runtime_error("open " + path);
    return fd;
}

// Closes the descriptor when the scope ends, including when a later step throws; a failed open
// throws before any Fd exists.
struct Fd {
    int fd;
    Fd(const std::string& path, int flags) : fd(open_or_throw(path, flags)) {}
    ~Fd() { close(fd); }
};

// Builds the value from the highest byte down, so bytes 0x34 0x12 give 0x1234; at() makes a field
// past the buffer throw.
uint32_t le(const Bytes& b, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | b.at(at + static_cast<size_t>(i));
    return v;
}

// Lists the [start, end) ranges that hold data, with holes between them. ENXIO from SEEK_DATA
// means no data remains after at. Any other failure reports the whole file as one data range, so
// callers still see every byte.
std::vector<std::pair<uint64_t, uint64_t>> data_extents(const std::string& path)
{
    Fd f(path, O_RDONLY);
    off_t size = lseek(f.fd, 0, SEEK_END);
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (off_t at = 0; at < size;) {
        off_t data = lseek(f.fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;
            return {{0, static_cast<uint64_t>(size)}};  // no hole reporting here
        }
        off_t hole = lseek(f.fd, data, SEEK_HOLE);
        // A failed SEEK_HOLE lets the extent run to the end of the file.
        if (hole < 0)
            hole = size;
        out.push_back({static_cast<uint64_t>(data), static_cast<uint64_t>(hole)});
        at = hole;
    }
    return out;
}

// Copies and comparisons work in 1 MiB pieces, so a multi-GiB image never sits in memory whole.
constexpr size_t CHUNK = 1 << 20;

// The directory's bytes: the fixed root, or the clusters of its chain.
Bytes directory_bytes(const Fat& fat, uint32_t first_cluster)
{
    // first_cluster 0 stands for the root: a fixed area on FAT12 and FAT16, a cluster chain from
    // root_cluster on FAT32.
    if (first_cluster == 0 && fat.bits != 32)
        return read_at(fat.image, fat.root_at, fat.root_bytes);
    Bytes all;
    for (uint32_t c : chain(fat, first_cluster == 0 ? fat.root_cluster : first_cluster)) {
        Bytes part = read_at(fat.image, cluster_at(fat, c), fat.cluster_size);
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

std::string trimmed(const Bytes& b, size_t at, size_t n)
{
    std::string s(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

// Rotates the sum right by one bit and adds each of the 11 short-name bytes; long-name entries
// store the same value at offset 13, which ties them to their short entry.
uint8_t short_name_checksum(const Bytes& b, size_t at)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < 11; i++)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + b[at + i]);
    return sum;
}

void list_directory(const Fat& fat, uint32_t first_cluster, const std::string& prefix, std::vector<Entry>& out)
{
    Bytes dir = directory_bytes(fat, first_cluster);
    // Pieces of the long name that the next short entry carries, by place.
    std::vector<std::string> pieces;
    // -1 matches no byte, so no long name is taken before a long-name entry has been seen.
    int checksum = -1;
    for (size_t at = 0; at + 32 <= dir.size(); at += 32) {
        uint8_t first = dir[at];
        uint8_t attr = dir[at + 11];
        // A first byte of 0 marks the end of the directory's entries.
        if (first == 0)
            break;
        // A deleted entry ends any long name being gathered.
        if (first == 0xE5) {
            pieces.clear();
            continue;
        }
        if (attr == 0x0F) {
            // The low five bits hold the 1-based ordinal; ordinal 0 wraps place to the largest
            // size_t, which the range check below rejects.
            size_t place = (first & 0x1F) - 1u;
            // The 0x40 entry carries the highest ordinal and comes first on disk, so it sizes the
            // piece list and sets the checksum the others must match.
            if (first & 0x40) {
                pieces.assign(place + 1, "");
                checksum = dir[at + 13];
            }
            // A piece with no starting entry before it, or with another checksum, drops the whole
            // set.
            if (place >= pieces.size() || dir[at + 13] != checksum) {
                pieces.clear();
                continue;
            }
            std::string text;
            // The 13 UTF-16 units of one long-name entry; 0 ends the name, 0xFFFF pads it, and
            // non-ASCII units become '?'.
            for (size_t off : {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30}) {
                uint32_t ch = le(dir, at + off, 2);
                if (ch == 0 || ch == 0xFFFF)
                    break;
                text.push_back(ch < 0x80 ? static_cast<char>(ch) : '?');
            }
            pieces[place] = text;
            continue;
        }
        std::string long_name;
        // Pieces join in ordinal order, but only when their checksum matches this short entry;
        // otherwise the 8.3 name is used.
        if (!pieces.empty() && short_name_checksum(dir, at) == checksum)
            for (const std::string& p : pieces)
                long_name += p;
        pieces.clear();
        // Long-name entries also carry 0x08, but they were handled above, so only labels reach
        // this test.
        if (attr & 0x08)
            continue;  // the volume label
        std::string base = trimmed(dir, at, 8);
        std::string ext = trimmed(dir, at + 8, 3);
        // A stored first byte of 0x05 stands for a name whose real first byte is 0xE5.
        if (!base.empty() && static_cast<uint8_t>(base[0]) == 0x05)
            base[0] = static_cast<char>(0xE5);
        // Skipping "." and ".." keeps the recursion from walking a directory or its parent again.
        if (base == "." || base == "..")
            continue;
        Entry e;
        e.short_name = ext.empty() ? base : base + "." + ext;
        e.path = prefix + "/" + (long_name.empty() ? e.short_name : long_name);
        // The high 16 bits of the first cluster at offset 20 count only on FAT32.
        e.first_cluster = le(dir, at + 26, 2) | (fat.bits == 32 ? le(dir, at + 20, 2) << 16 : 0);
        e.size = le(dir, at + 28, 4);
        e.directory = (attr & 0x10) != 0;
        out.push_back(e);
        // Recursing right after pushing puts each directory's contents directly after it.
        if (e.directory)
            list_directory(fat, e.first_cluster, e.path, out);
    }
}

}  // namespace

std::string must_run(const std::vector<std::string>& argv)
{
    tool::Result r = run_located(argv);
    if (r.status != 0) {
        std::string command;
        for (const std::string& a : argv)
            command += a + " ";
        // The message shows the command, the status and both outputs, so a failing test explains
        // itself.
        throw std::runtime_error(command + "failed with status " + std::to_string(r.status) + ":\n" + r.out + r.err);
    }
    return r.out;
}

std::string fsck_complaints(const std::string& image, uint64_t base, uint64_t size)
{
    std::string target = image;
    tool::TempDir dir;
    // The size bytes from base are copied, so a caller giving a base must also give the volume's
    // size.
    if (base != 0 || size != 0) {
        // fsck.fat takes no offset: the partition is judged from a copy.
        target = dir.file("partition");
        Fd out(target, O_WRONLY | O_CREAT | O_TRUNC);
        for (uint64_t done = 0; done < size; done += CHUNK) {
            Bytes part = read_at(image, base + done, static_cast<size_t>(std::min<uint64_t>(CHUNK, size - done)));
            if (pwrite(out.fd, part.data(), part.size(), static_cast<off_t>(done)) != static_cast<ssize_t>(part.size()))
                throw std::runtime_error("write " + target);
        }
    }
    // -n makes fsck.fat check without writing, so the judged image stays as it was.
    tool::Result r = run_located({"fsck.fat", "-n", target});
    return r.status == 0 ? "" : "fsck.fat -n status " + std::to_string(r.status) + ":\n" + r.out + r.err;
}

Bytes read_at(const std::string& path, uint64_t offset, size_t n)
{
    Fd f(path, O_RDONLY);
    Bytes b(n);
    size_t got = 0;
    while (got < n) {
        // pread may return fewer bytes than asked, hence the loop; 0 means end of file, and the
        // result is then shorter than n.
        ssize_t r = pread(f.fd, b.data() + got, n - got, static_cast<off_t>(offset + got));
        if (r < 0)
            throw std::runtime_error("read " + path);
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    b.resize(got);
    return b;
}

void write_at(const std::string& path, uint64_t offset, const Bytes& bytes)
{
    // Without O_CREAT the file must already exist; a short write throws.
    Fd f(path, O_WRONLY);
    if (pwrite(f.fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) != static_cast<ssize_t>(bytes.size()))
        throw std::runtime_error("write " + path);
}

uint64_t file_size(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        throw std::runtime_error("stat " + path);
    return static_cast<uint64_t>(st.st_size);
}

void copy_sparse(const std::string& from, const std::string& to)
{
    {
        Fd out(to, O_WRONLY | O_CREAT | O_TRUNC);
        // ftruncate gives the copy its full size as one hole; the block closes it before the data
        // is written.
        if (ftruncate(out.fd, static_cast<off_t>(file_size(from))) != 0)
            throw std::runtime_error("truncate " + to);
    }
    // Only data extents are copied, so the source's holes stay holes and read back as zeros.
    for (auto [start, end] : data_extents(from))
        for (uint64_t at = start; at < end; at += CHUNK)
            write_at(to, at, read_at(from, at, static_cast<size_t>(std::min<uint64_t>(CHUNK, end - at))));
}

std::vector<uint64_t> differing_offsets(const std::string& a, const std::string& b, size_t limit)
{
    if (file_size(a) != file_size(b))
        throw std::runtime_error(a + " and " + b + " differ in size");
    // Extents of both files are joined and sorted by start, since a byte counts wherever either
    // file holds data.
    auto extents = data_extents(a);
    auto more = data_extents(b);
    extents.insert(extents.end(), more.begin(), more.end());
    std::sort(extents.begin(), extents.end());
    std::vector<uint64_t> out;
    // done skips overlaps: with a at [0,100) and b at [50,200), the second range is compared only
    // from 100, and offsets come out ascending.
    uint64_t done = 0;  // everything before it has been compared
    for (auto [start, end] : extents) {
        for (uint64_t at = std::max(start, done); at < end && out.size() < limit; at += CHUNK) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(CHUNK, end - at));
            Bytes x = read_at(a, at, n), y = read_at(b, at, n);
            for (size_t i = 0; i < n && out.size() < limit; i++)
                if (x.at(i) != y.at(i))
                    out.push_back(at + i);
        }
        // Bytes outside every extent are holes in both files, both zero, so they never differ.
        done = std::max(done, end);
    }
    return out;
}

void write_mbr_image(const std::string& path, uint64_t size, const std::vector<Partition>& partitions)
{
    {
        Fd f(path, O_WRONLY | O_CREAT | O_TRUNC);
        if (ftruncate(f.fd, static_cast<off_t>(size)) != 0)
            throw std::runtime_error("truncate " + path);
    }
    if (partitions.size() > 4)
        throw std::logic_error("an MBR holds four primary partitions");
    // Each entry is made apart and put in place whole: GCC 12 at -O3 cannot
    // tell that stores at computed offsets of a fresh vector stay inside it.
    Bytes mbr(512, 0);
    for (size_t i = 0; i < partitions.size(); i++) {
        // CHS fields say "beyond what CHS can address": the LBA fields rule.
        Bytes entry{0, 0xFE, 0xFF, 0xFF, partitions[i].type, 0xFE, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0};
        ser::put32(entry, 8, partitions[i].first_sector);
        ser::put32(entry, 12, partitions[i].sectors);
        // Entry i lies at 446 + 16 * i, so the fourth entry ends at 510, where the signature
        // begins.
        std::copy(entry.begin(), entry.end(), mbr.begin() + 446 + 16 * i);
    }
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    write_at(path, 0, mbr);
}

Fat read_fat(const std::string& image, uint64_t base)
{
    Bytes boot = read_at(image, base, 512);
    if (boot.size() < 512)
        throw std::runtime_error(image + ": no boot sector");
    Fat f;
    f.image = image;
    f.base = base;
    f.sector_size = le(boot, 11, 2);
    uint32_t per_cluster = boot[13];
    uint32_t reserved = le(boot, 14, 2);
    f.fat_count = boot[16];
    uint32_t root_entries = le(boot, 17, 2);
    // A 16-bit total of 0 means the count is in the 32-bit field at 32; the FAT size at 22
    // likewise gives way to 36.
    uint32_t total = le(boot, 19, 2) ? le(boot, 19, 2) : le(boot, 32, 4);
    uint32_t fat_sectors = le(boot, 22, 2) ? le(boot, 22, 2) : le(boot, 36, 4);
    // The sector size must be a power of two from 512 to 4096, e.g. 1536 fails the bit test.
    if (f.sector_size < 512 || f.sector_size > 4096 || (f.sector_size & (f.sector_size - 1)) || per_cluster == 0 ||
        f.fat_count == 0 || fat_sectors == 0)
        throw std::runtime_error(image + ": not a FAT boot sector at " + std::to_string(base));
    // Rounds up: 512 root entries of 32 bytes with 512-byte sectors make 32 sectors; FAT32 has 0
    // entries and 0 sectors.
    uint32_t root_sectors = (root_entries * 32 + f.sector_size - 1) / f.sector_size;
    uint32_t meta = reserved + f.fat_count * fat_sectors + root_sectors;
    f.cluster_size = per_cluster * f.sector_size;
    f.fat_bytes = fat_sectors * f.sector_size;
    f.fat_at = base + uint64_t{reserved} * f.sector_size;
    f.root_at = f.fat_at + uint64_t{f.fat_count} * f.fat_bytes;
    f.root_bytes = root_sectors * f.sector_size;
    f.data_at = base + uint64_t{meta} * f.sector_size;
    f.clusters = (total - meta) / per_cluster;
    f.volume_bytes = uint64_t{total} * f.sector_size;
    // The type follows from the cluster count alone: 4084 clusters is FAT12, 4085 is FAT16, 65525
    // is FAT32.
    f.bits = f.clusters < 4085 ? 12 : f.clusters < 65525 ? 16 : 32;
    if (f.bits == 32)
        f.root_cluster = le(boot, 44, 4);
    return f;
}

uint32_t fat_entry(const Fat& fat, uint32_t cluster, uint32_t copy)
{
    uint64_t fat_at = fat.fat_at + uint64_t{copy} * fat.fat_bytes;
    if (fat.bits == 12) {
        // FAT12 entries take 1.5 bytes: cluster 3 sits at byte 4, odd, so its value is the top 12
        // bits of the pair; cluster 2 sits at byte 3, even, so its value is the low 12.
        Bytes b = read_at(fat.image, fat_at + cluster + cluster / 2, 2);
        uint32_t v = le(b, 0, 2);
        return cluster % 2 ? v >> 4 : v & 0xFFF;
    }
    if (fat.bits == 16)
        return le(read_at(fat.image, fat_at + uint64_t{cluster} * 2, 2), 0, 2);
    return le(read_at(fat.image, fat_at + uint64_t{cluster} * 4, 4), 0, 4) & 0x0FFFFFFF;
}

void set_fat_entry(const Fat& fat, uint32_t cluster, uint32_t value, const std::vector<uint32_t>& copies)
{
    // An empty list means every copy, 0 to fat_count - 1.
    std::vector<uint32_t> which = copies;
    if (which.empty())
        for (uint32_t c = 0; c < fat.fat_count; c++)
            which.push_back(c);
    for (uint32_t copy : which) {
        uint64_t fat_at = fat.fat_at + uint64_t{copy} * fat.fat_bytes;
        if (fat.bits == 12) {
            uint64_t at = fat_at + cluster + cluster / 2;
            Bytes b = read_at(fat.image, at, 2);
            // Each 12-bit entry shares a nibble with its neighbour: for odd clusters the low
            // nibble of b[0] is kept, so 0xABC gives b[0] = old low | 0xC0 and b[1] = 0xAB.
            if (cluster % 2) {
                b[0] = static_cast<uint8_t>((b[0] & 0x0F) | (value << 4 & 0xF0));
                b[1] = static_cast<uint8_t>(value >> 4);
            } else {
                b[0] = static_cast<uint8_t>(value);
                b[1] = static_cast<uint8_t>((b[1] & 0xF0) | (value >> 8 & 0x0F));
            }
            write_at(fat.image, at, b);
        } else if (fat.bits == 16) {
            Bytes b(2);
            ser::put16(b, 0, static_cast<uint16_t>(value));
            write_at(fat.image, fat_at + uint64_t{cluster} * 2, b);
        } else {
            // The top four bits of a FAT32 entry are not the entry's.
            uint64_t at = fat_at + uint64_t{cluster} * 4;
            Bytes b = read_at(fat.image, at, 4);
            ser::put32(b, 0, (le(b, 0, 4) & 0xF0000000) | (value & 0x0FFFFFFF));
            write_at(fat.image, at, b);
        }
    }
}

uint32_t end_of_chain(const Fat& fat)
{
    return fat.bits == 12 ? 0xFFF : fat.bits == 16 ? 0xFFFF : 0x0FFFFFFF;
}

bool is_end_of_chain(const Fat& fat, uint32_t value)
{
    // Masking off the low three bits makes 0xFF8 to 0xFFF end a FAT12 chain, and 0xFFF8 or
    // 0x0FFFFFF8 upward end FAT16 and FAT32 chains.
    return value >= (end_of_chain(fat) & ~7u);
}

uint64_t cluster_at(const Fat& fat, uint32_t cluster)
{
    // Cluster numbering starts at 2, which lies at data_at.
    return fat.data_at + uint64_t{cluster - 2} * fat.cluster_size;
}

std::vector<Entry> entries(const Fat& fat)
{
    std::vector<Entry> out;
    list_directory(fat, 0, "", out);
    return out;
}

Entry find_entry(const Fat& fat, const std::string& path)
{
    // The first entry with that path, in directory order, is returned.
    for (const Entry& e : entries(fat))
        if (e.path == path)
            return e;
    throw std::runtime_error(fat.image + " holds no " + path);
}

std::vector<uint32_t> chain(const Fat& fat, uint32_t first)
{
    std::vector<uint32_t> out;
    for (uint32_t c = first;;) {
        // A chain longer than the cluster count must revisit a cluster, which is how a loop is
        // caught; a free entry of 0 as next fails the c < 2 test.
        if (c < 2 || c > fat.clusters + 1 || out.size() > fat.clusters)
            throw std::runtime_error(fat.image + ": the chain from " + std::to_string(first) + " is broken");
        out.push_back(c);
        uint32_t next = fat_entry(fat, c);
        if (is_end_of_chain(fat, next))
            return out;
        c = next;
    }
}

// Byte i lies in cluster i / cluster_size at offset i % cluster_size: with 512-byte clusters, byte
// 1000 is byte 488 of the second cluster.
std::vector<uint64_t> byte_places(const Fat& fat, const Entry& file)
{
    std::vector<uint64_t> places;
    if (file.size == 0)
        return places;
    std::vector<uint32_t> clusters = chain(fat, file.first_cluster);
    for (uint32_t i = 0; i < file.size; i++)
        places.push_back(cluster_at(fat, clusters.at(i / fat.cluster_size)) + i % fat.cluster_size);
    return places;
}

Bytes contents(const Fat& fat, const Entry& file)
{
    Bytes out;
    if (file.size == 0)
        return out;
    for (uint32_t c : chain(fat, file.first_cluster)) {
        // Each read takes at most what the file still lacks, so the last cluster's slack is left
        // out; a chain too short for size gives fewer bytes.
        Bytes part = read_at(fat.image, cluster_at(fat, c), std::min<size_t>(fat.cluster_size, file.size - out.size()));
        out.insert(out.end(), part.begin(), part.end());
        if (out.size() == file.size)
            break;
    }
    return out;
}

std::string mtools_image(const std::string& image, uint64_t base)
{
    // mtools names a volume inside an image as path@@offset; base 0 needs only the path.
    return base == 0 ? image : image + "@@" + std::to_string(base);
}

}  // namespace img
