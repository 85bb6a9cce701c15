#include "repair/journal.h"

#include <cstring>

#include "image/image.h"
#include "sys/host.h"

namespace {

constexpr char HEADER_MAGIC[8] = {'P', 'L', 'M', 'K', 'U', 'N', 'D', 'O'};
constexpr char ENTRY_MAGIC[4] = {'E', 'N', 'T', 'R'};
constexpr size_t ENTRY_FIXED = 4 + 4 + 4 + 8 + 2 + 2;
constexpr size_t CHECKSUM = 4;

struct Writer {
    int open = 0;
    uint16_t handle = 0;
    uint64_t end = 0;  // where the next entry goes
};

Writer journal;

uint32_t crc32(const uint8_t* bytes, size_t size)
{
    static uint32_t table[256];
    if (table[1] == 0)
        for (uint32_t n = 0; n < 256; n++) {
            uint32_t c = n;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[n] = c;
        }
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; i++)
        c = table[(c ^ bytes[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void put(std::vector<uint8_t>& out, uint64_t value, int size)
{
    for (int k = 0; k < size; k++)
        out.push_back(static_cast<uint8_t>(value >> (8 * k)));
}

void put_text(std::vector<uint8_t>& out, const std::string& text)
{
    put(out, text.size(), 2);
    out.insert(out.end(), text.begin(), text.end());
}

void seal(std::vector<uint8_t>& out)
{
    put(out, crc32(out.data(), out.size()), 4);
}

// Reads the journal's bytes from the front, never past the end.
struct Reader {
    const uint8_t* bytes;
    size_t size;
    size_t at;

    bool has(size_t n) const { return n <= size - at; }
    uint64_t take(int n)
    {
        uint64_t v = 0;
        for (int k = 0; k < n; k++)
            v |= static_cast<uint64_t>(bytes[at + k]) << (8 * k);
        at += n;
        return v;
    }
    bool text(std::string* out)
    {
        if (!has(2))
            return false;
        size_t n = take(2);
        if (!has(n))
            return false;
        out->assign(reinterpret_cast<const char*>(bytes + at), n);
        at += n;
        return true;
    }
    // The 4-byte checksum at the front matches the bytes from `from` on.
    bool sealed(size_t from)
    {
        if (!has(CHECKSUM))
            return false;
        uint32_t want = crc32(bytes + from, at - from);
        return take(4) == want;
    }
};

int write_all(const std::vector<uint8_t>& bytes, uint64_t at)
{
    size_t done = 0;
    while (done < bytes.size()) {
        size_t left = bytes.size() - done;
        uint16_t count = static_cast<uint16_t>(left < 0x8000 ? left : 0x8000);
        uint16_t moved = 0;
        if (int err = host_write_at(journal.handle, bytes.data() + done, count, at + done, &moved))
            return err;
        done += moved;
    }
    return 0;
}

// The header: JOURNAL_READ, JOURNAL_NO_HEADER when the file ends inside it
// (or holds only zeros, as a file system may leave a write it lost), else
// JOURNAL_BAD_HEADER.
JournalReading read_header(Reader& r, JournalContents* out)
{
    bool zeros = true;
    for (size_t i = 0; i < r.size && zeros; i++)
        zeros = r.bytes[i] == 0;
    if (zeros)
        return JOURNAL_NO_HEADER;
    size_t magic = r.size < sizeof HEADER_MAGIC ? r.size : sizeof HEADER_MAGIC;
    if (std::memcmp(r.bytes, HEADER_MAGIC, magic) != 0)
        return JOURNAL_BAD_HEADER;
    if (!r.has(sizeof HEADER_MAGIC + 2 + 4))
        return JOURNAL_NO_HEADER;
    r.at = sizeof HEADER_MAGIC;
    if (r.take(2) != JOURNAL_VERSION)
        return JOURNAL_BAD_HEADER;
    uint64_t count = r.take(4);
    for (uint64_t k = 0; k < count; k++) {
        JournalVolume v;
        // Each volume takes at least 12 bytes: a lying count ends here.
        if (!r.has(12))
            return JOURNAL_NO_HEADER;
        v.size = r.take(8);
        if (!r.text(&v.path) || !r.text(&v.inside))
            return JOURNAL_NO_HEADER;
        out->volumes.push_back(std::move(v));
    }
    if (!r.has(CHECKSUM))
        return JOURNAL_NO_HEADER;
    return r.sealed(0) ? JOURNAL_READ : JOURNAL_BAD_HEADER;
}

// One entry from r.at: 1 when whole and sound, 0 when not.
int read_entry(Reader& r, JournalEntry* e)
{
    size_t from = r.at;
    if (!r.has(ENTRY_FIXED) || std::memcmp(r.bytes + r.at, ENTRY_MAGIC, sizeof ENTRY_MAGIC) != 0)
        return 0;
    r.at += sizeof ENTRY_MAGIC;
    e->volume = static_cast<uint32_t>(r.take(4));
    e->offset = static_cast<uint32_t>(r.take(4));
    e->image_at = r.take(8);
    e->object = static_cast<uint16_t>(r.take(2));
    size_t n = r.take(2);
    if (!r.has(2 * n))
        return 0;
    e->old_bytes.assign(r.bytes + r.at, r.bytes + r.at + n);
    e->new_bytes.assign(r.bytes + r.at + n, r.bytes + r.at + 2 * n);
    r.at += 2 * n;
    return r.sealed(from);
}

// Whether a damaged entry at start is the last one, whose write a cut or a
// failure ended part way: the run stops at the first journal write that
// fails, so nothing follows a torn entry. It is torn when it would reach the
// end of the file, or when all that follows its start is zeros (a file
// system may keep the length of a write whose bytes it lost); damage with an
// entry's worth of bytes after it is a damaged journal.
bool torn_at_end(const uint8_t* bytes, size_t size, size_t start)
{
    size_t left = size - start;
    if (left < ENTRY_FIXED)
        return true;
    size_t n = static_cast<size_t>(bytes[start + ENTRY_FIXED - 2]) | static_cast<size_t>(bytes[start + ENTRY_FIXED - 1]) << 8;
    if (ENTRY_FIXED + 2 * n + CHECKSUM >= left)
        return true;
    for (size_t i = start; i < size; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

}  // namespace

std::vector<uint8_t> journal_header_bytes(const std::vector<JournalVolume>& volumes)
{
    std::vector<uint8_t> out(HEADER_MAGIC, HEADER_MAGIC + sizeof HEADER_MAGIC);
    put(out, JOURNAL_VERSION, 2);
    put(out, volumes.size(), 4);
    for (const JournalVolume& v : volumes) {
        put(out, v.size, 8);
        put_text(out, v.path);
        put_text(out, v.inside);
    }
    seal(out);
    return out;
}

std::vector<uint8_t> journal_entry_bytes(const JournalEntry& e)
{
    std::vector<uint8_t> out(ENTRY_MAGIC, ENTRY_MAGIC + sizeof ENTRY_MAGIC);
    put(out, e.volume, 4);
    put(out, e.offset, 4);
    put(out, e.image_at, 8);
    put(out, e.object, 2);
    put(out, e.old_bytes.size(), 2);
    out.insert(out.end(), e.old_bytes.begin(), e.old_bytes.end());
    out.insert(out.end(), e.new_bytes.begin(), e.new_bytes.end());
    seal(out);
    return out;
}

int journal_create(const char* path, const std::vector<JournalVolume>& volumes)
{
    if (int err = host_create(path, &journal.handle))
        return err;
    journal.open = 1;
    std::vector<uint8_t> header = journal_header_bytes(volumes);
    journal.end = header.size();
    // The folder is flushed too: a journal whose name a power cut lost
    // would leave the run's writes unaccounted for.
    int err = write_all(header, 0);
    if (err == 0)
        err = host_commit(journal.handle);
    if (err == 0)
        err = host_flush_folder(path);
    if (err != 0) {
        // Nothing was written under it: a journal without its header is
        // no use to anyone.
        journal_close();
        host_remove(path);
    }
    return err;
}

int journal_active()
{
    return journal.open;
}

int journal_add(const JournalEntry& entry)
{
    std::vector<uint8_t> bytes = journal_entry_bytes(entry);
    if (int err = write_all(bytes, journal.end))
        return err;
    if (int err = host_commit(journal.handle))
        return err;
    journal.end += bytes.size();
    return 0;
}

int journal_close()
{
    if (!journal.open)
        return 0;
    journal.open = 0;
    return host_close(journal.handle);
}

uint64_t journal_image_at(uint16_t handle, uint32_t offset)
{
    uint64_t at = 0;
    return image_offset(handle, offset, &at) ? at : JOURNAL_NO_IMAGE;
}

JournalReading journal_parse(const uint8_t* bytes, size_t size, JournalContents* out)
{
    Reader r{bytes, size, 0};
    JournalReading header = read_header(r, out);
    if (header != JOURNAL_READ)
        return header;
    while (r.at < r.size) {
        size_t start = r.at;
        JournalEntry e;
        if (!read_entry(r, &e))
            return torn_at_end(bytes, size, start) ? JOURNAL_TORN_LAST : JOURNAL_BAD_ENTRY;
        out->entries.push_back(std::move(e));
    }
    return JOURNAL_READ;
}
