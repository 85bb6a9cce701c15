// The directories of a FAT file system: the search for the serial file,
// and the check that no other file or directory uses its clusters. Both
// walk every directory, from the root down, checking each one's own chain.
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/fat.h"

namespace {

constexpr uint32_t PATH_ROOM = 4096;
constexpr int DEEPEST = 64;
// A directory holds at most 65536 entries of 32 bytes.
constexpr uint64_t LARGEST_DIRECTORY = 65536ull * 32;
constexpr uint32_t ENTRY = 32;
constexpr uint8_t ATTR_VOLUME = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_LONG_NAME = 0x0F;
constexpr int LONG_PARTS = 20;  // 20 parts of 13 characters hold 255

struct Walk {
    Exam& x;
    const Fs& fs;
    int index;
    Search* search;            // the search: where candidates go
    const Candidate* chosen;   // the check: the file and its clusters
    const Marks* marks;
    char path[PATH_ROOM];
    uint32_t length;
    char owner[PATH_ROOM + 16];  // "directory /PATH", for the messages
};

// The parts of a long name seen so far in one directory.
struct LongName {
    uint16_t chars[LONG_PARTS * 13];
    int next;       // ordinal of the part expected next; 0: none pending
    int started;
    uint8_t checksum;
};

void forget(LongName& n)
{
    n.next = 0;
    n.started = 0;
}

void take_long_part(LongName& n, const uint8_t* e)
{
    static constexpr int AT[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    int ordinal = e[0] & 0x1F;
    if (e[0] & 0x40) {
        // The last part comes first and starts a name.
        if (ordinal == 0 || ordinal > LONG_PARTS) {
            forget(n);
            return;
        }
        n.started = 1;
        n.next = ordinal;
        n.checksum = e[13];
        for (uint16_t& c : n.chars)
            c = 0xFFFF;
    } else if (!n.started || ordinal != n.next || e[13] != n.checksum) {
        forget(n);
        return;
    }
    for (int i = 0; i < 13; i++)
        n.chars[(ordinal - 1) * 13 + i] = static_cast<uint16_t>(le16(e + AT[i]));
    n.next = ordinal - 1;
}

uint8_t short_checksum(const uint8_t* e)
{
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + e[i]);
    return sum;
}

// The long name in UTF-8, when every part of it came, in order, for the
// short entry e. 0 otherwise.
int long_text(const LongName& n, const uint8_t* e, char* out, uint32_t room)
{
    if (!n.started || n.next != 0 || n.checksum != short_checksum(e))
        return 0;
    uint32_t at = 0;
    for (int i = 0; i < LONG_PARTS * 13 && n.chars[i] != 0 && n.chars[i] != 0xFFFF; i++) {
        uint32_t c = n.chars[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < LONG_PARTS * 13 && n.chars[i + 1] >= 0xDC00 &&
            n.chars[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (n.chars[i + 1] - 0xDC00);
            i++;
        }
        if (at + 5 > room)
            return 0;
        if (c < 0x80) {
            out[at++] = static_cast<char>(c);
        } else if (c < 0x800) {
            out[at++] = static_cast<char>(0xC0 | (c >> 6));
            out[at++] = static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out[at++] = static_cast<char>(0xE0 | (c >> 12));
            out[at++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[at++] = static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out[at++] = static_cast<char>(0xF0 | (c >> 18));
            out[at++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out[at++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out[at++] = static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    out[at] = 0;
    return at > 0;
}

// The 8.3 name as NAME.EXT, or NAME without an extension.
void short_text(const uint8_t* e, char* out)
{
    int at = 0;
    int base = 8;
    while (base > 0 && e[base - 1] == ' ')
        base--;
    for (int i = 0; i < base; i++)
        out[at++] = static_cast<char>(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]);
    int ext = 3;
    while (ext > 0 && e[8 + ext - 1] == ' ')
        ext--;
    if (ext > 0)
        out[at++] = '.';
    for (int i = 0; i < ext; i++)
        out[at++] = static_cast<char>(e[8 + i]);
    out[at] = 0;
}

char fold(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

bool same_name(const char* name, const char* part, size_t length)
{
    size_t i = 0;
    for (; i < length; i++)
        if (name[i] == 0 || fold(name[i]) != fold(part[i]))
            return false;
    return name[i] == 0;
}

bool ends_in_ser(const char* name)
{
    size_t n = std::strlen(name);
    return n >= 4 && same_name(name + n - 4, ".SER", 4);
}

bool separator(char c)
{
    return c == '/' || c == '\\';
}

// Component d of the --name path (empty components skipped); false when it
// has no such component. *last says whether it is the final one.
bool component(const char* path, int d, const char** part, size_t* length, bool* last)
{
    int seen = -1;
    const char* p = path;
    while (*p != 0) {
        while (separator(*p))
            p++;
        if (*p == 0)
            break;
        const char* start = p;
        while (*p != 0 && !separator(*p))
            p++;
        if (++seen == d) {
            *part = start;
            *length = static_cast<size_t>(p - start);
            const char* rest = p;
            while (separator(*rest))
                rest++;
            *last = *rest == 0;
            return true;
        }
    }
    return false;
}

// The directory being walked, as its faults name it.
const char* directory_owner(Walk& w)
{
    std::memcpy(w.owner, "directory ", 10);
    std::strcpy(w.owner + 10, w.length == 0 ? "/" : w.path);
    return w.owner;
}

int walk_directory(Walk& w, uint32_t first, int depth, bool matching);

int add_candidate(Walk& w, uint32_t first, uint32_t size, uint64_t entry_at)
{
    Search& s = *w.search;
    if (s.count == s.room) {
        uint32_t more = s.room == 0 ? 4 : s.room * 2;
        auto* grown = static_cast<Candidate*>(std::realloc(s.found, more * sizeof(Candidate)));
        if (grown == nullptr)
            return exam_fault(w.x, "there is not enough memory to search it");
        s.found = grown;
        s.room = more;
    }
    char* inside = static_cast<char*>(std::malloc(w.length + 1));
    if (inside == nullptr)
        return exam_fault(w.x, "there is not enough memory to search it");
    std::memcpy(inside, w.path, w.length + 1);
    s.found[s.count++] = Candidate{inside, w.index, first, size, entry_at};
    return 1;
}

// Another file's chain, followed as far as the FAT links it (a loop ends it
// after as many steps as there are clusters): none of its clusters may be
// one of the chosen file's.
int check_other_file(Walk& w, uint32_t first)
{
    uint32_t cluster = first;
    for (uint32_t steps = 0; steps < w.fs.last_cluster; steps++) {
        if (cluster < 2 || cluster > w.fs.last_cluster)
            return 1;
        if (marked(*w.marks, cluster))
            return exam_fault(w.x, "cluster %u of %s also belongs to %s", cluster, w.chosen->inside, w.path);
        uint32_t next = 0;
        Link link = LINK_END;
        if (!fat_link_read(w.x, w.fs, cluster, &next, &link))
            return 0;
        if (link != LINK_NEXT)
            return 1;
        cluster = next;
    }
    return 1;
}

// One directory entry. *end is set at the entry that ends the directory.
int take_entry(Walk& w, const uint8_t* e, uint64_t entry_at, LongName& ln, int depth, bool matching, bool* end)
{
    if (e[0] == 0) {
        *end = true;
        return 1;
    }
    uint8_t attr = e[11];
    if (e[0] == 0xE5) {
        forget(ln);
        return 1;
    }
    if ((attr & 0x3F) == ATTR_LONG_NAME) {
        take_long_part(ln, e);
        return 1;
    }
    char long_name[LONG_PARTS * 13 * 3 + 8];
    bool has_long = long_text(ln, e, long_name, sizeof long_name);
    forget(ln);
    if ((attr & ATTR_VOLUME) || e[0] == '.')
        return 1;
    char short_name[16];
    short_text(e, short_name);
    const char* name = has_long ? long_name : short_name;
    uint32_t first = le16(e + 26) | (w.fs.bits == 32 ? le16(e + 20) << 16 : 0);
    uint32_t size = le32(e + 28);
    size_t name_length = std::strlen(name);
    uint32_t saved = w.length;
    if (saved + 1 + name_length >= PATH_ROOM)
        return exam_fault(w.x, "a path inside it is longer than %u bytes", PATH_ROOM - 1);
    w.path[w.length++] = '/';
    std::memcpy(w.path + w.length, name, name_length + 1);
    w.length += static_cast<uint32_t>(name_length);

    bool match = false, last = false;
    const char* part = nullptr;
    size_t part_length = 0;
    if (w.search != nullptr && w.search->wanted != nullptr && matching &&
        component(w.search->wanted, depth, &part, &part_length, &last))
        match = same_name(name, part, part_length) || same_name(short_name, part, part_length);
    int ok = 1;
    if (attr & ATTR_DIRECTORY) {
        // A directory whose entry gives no cluster has no contents to walk.
        if (first != 0) {
            if (depth + 1 >= DEEPEST)
                ok = exam_fault(w.x, "directories nest more than %d deep at %s", DEEPEST, w.path);
            else
                ok = walk_directory(w, first, depth + 1, match && !last);
        }
    } else if (w.search != nullptr) {
        bool wanted = w.search->wanted != nullptr ? match && last : ends_in_ser(name);
        if (wanted)
            ok = add_candidate(w, first, size, entry_at);
    } else if (entry_at != w.chosen->entry_at) {
        ok = check_other_file(w, first);
    }
    w.length = saved;
    w.path[saved] = 0;
    return ok;
}

// The fixed root directory of FAT12 and FAT16.
int walk_root_region(Walk& w, bool matching)
{
    LongName ln{};
    bool end = false;
    for (uint32_t at = 0; at + ENTRY <= w.fs.root_bytes && !end; at += ENTRY) {
        uint8_t e[ENTRY];
        if (!exam_read(w.x, w.fs.root_at + at, e, ENTRY) || !take_entry(w, e, w.fs.root_at + at, ln, 0, matching, &end))
            return 0;
    }
    return 1;
}

// A directory held in clusters; its whole chain is followed and checked
// even past the entry that ends its contents, since all of it is its own.
int walk_directory(Walk& w, uint32_t first, int depth, bool matching)
{
    if (first < 2 || first > w.fs.last_cluster)
        return exam_fault(w.x, "the first cluster of %s, %u, is outside the cluster range", directory_owner(w),
                          first);
    LongName ln{};
    bool end = false;
    uint32_t cluster = first;
    uint64_t bytes = 0;
    for (;;) {
        if (w.marks != nullptr && marked(*w.marks, cluster))
            return exam_fault(w.x, "cluster %u of %s also belongs to %s", cluster, w.chosen->inside,
                              directory_owner(w));
        uint64_t at = cluster_at(w.fs, cluster);
        for (uint32_t off = 0; off + ENTRY <= w.fs.cluster && !end; off += ENTRY) {
            uint8_t e[ENTRY];
            if (!exam_read(w.x, at + off, e, ENTRY) || !take_entry(w, e, at + off, ln, depth, matching, &end))
                return 0;
        }
        bytes += w.fs.cluster;
        uint32_t next = 0;
        Link link = LINK_END;
        if (!fat_link(w.x, w.fs, cluster, directory_owner(w), &next, &link))
            return 0;
        if (link == LINK_END)
            return 1;
        if (link != LINK_NEXT)
            return chain_link_fault(w.x, w.owner, cluster, link);
        if (bytes >= LARGEST_DIRECTORY)
            return exam_fault(w.x, "the cluster chain of %s runs past the 65536 entries a directory may hold",
                              w.owner);
        cluster = next;
    }
}

int walk_file_system(Walk& w)
{
    w.length = 0;
    w.path[0] = 0;
    if (w.fs.bits == 32)
        return walk_directory(w, w.fs.root_cluster, 0, true);
    return walk_root_region(w, true);
}

}  // namespace

int search_file_system(Exam& x, const Fs& fs, int index, Search& s)
{
    auto* w = static_cast<Walk*>(std::malloc(sizeof(Walk)));
    if (w == nullptr)
        return exam_fault(x, "there is not enough memory to search it");
    new (w) Walk{x, fs, index, &s, nullptr, nullptr, {}, 0, {}};
    int ok = walk_file_system(*w);
    std::free(w);
    return ok;
}

int check_shared(Exam& x, const Fs& fs, const Candidate& chosen, const Marks& marks)
{
    auto* w = static_cast<Walk*>(std::malloc(sizeof(Walk)));
    if (w == nullptr)
        return exam_fault(x, "there is not enough memory to check it");
    new (w) Walk{x, fs, chosen.fs, nullptr, &chosen, &marks, {}, 0, {}};
    int ok = walk_file_system(*w);
    std::free(w);
    return ok;
}
