// The directories of a FAT file system: the search for the serial file,
// and the check that no other file or directory uses its clusters. Both
// walk every directory once, from the root down, checking each one's own
// chain. The walk keeps its own stack and paths in memory of its own, so
// neither the depth of the tree nor the length of a path has a limit short
// of memory, and marks every directory's clusters, so that directories
// cross-linked into each other are found at the first cluster they share
// instead of being walked once for every path that reaches them.
#include <cstdlib>
#include <cstring>
#include <new>

#include "image/fat.h"

namespace {

// A directory holds at most 65536 entries of 32 bytes.
constexpr uint64_t LARGEST_DIRECTORY = 65536ull * 32;
constexpr uint32_t ENTRY = 32;
constexpr uint8_t ATTR_VOLUME = 0x08;
constexpr uint8_t ATTR_DIRECTORY = 0x10;
constexpr uint8_t ATTR_LONG_NAME = 0x0F;
constexpr int LONG_PARTS = 20;  // 20 parts of 13 characters hold 255
constexpr int LONG_UNITS = LONG_PARTS * 13;
// The most one UTF-16 unit becomes: three bytes, each escaped as \xHH.
constexpr uint32_t NAME_ROOM = LONG_UNITS * 12 + 1;
constexpr uint32_t ROOT_INDEX = 0;

// A directory walked: where its chain starts and how its path is made, so
// that a fault can name any directory, not only the one being walked.
struct Directory {
    uint32_t first;        // 0: the fixed root directory of FAT12 and FAT16
    uint32_t parent;       // the directory that lists it (the root: itself)
    uint32_t name_at;      // its name in Walk::names
    uint32_t path_length;  // of its path, "" for the root
};

// A subdirectory listed but not walked yet.
struct Pending {
    uint32_t first;
    uint32_t parent;
    uint32_t name_at;
    uint32_t depth;  // of its entries: the root's are at 0
    bool matching;   // its path so far is what --name names
};

// Memory that grows as the walk needs it.
struct Grown {
    void* at;
    uint32_t count;
    uint32_t room;
};

struct Walk {
    Exam& x;
    const Fs& fs;
    int index;
    Search* search;            // the search: where candidates go
    const Candidate* chosen;   // the check: the file and its clusters
    const Marks* marks;
    Marks directories;         // clusters of the directories walked
    Marks files;               // clusters of the other files followed (the check)
    Grown path;                // the path of the directory walked, then of an entry
    Grown walked;              // Directory
    Grown pending;             // Pending, a stack
    Grown names;               // the names of walked and pending directories, each ended by 0
    Grown bytes;               // the entries of the directory walked
    Grown shorts;              // its 8.3 names, 11 bytes each
    char name[NAME_ROOM];
    char short_name[NAME_ROOM];
};

bool make_room(Exam& x, Grown& g, uint64_t count, size_t size)
{
    if (count <= g.room)
        return true;
    uint64_t more = g.room == 0 ? 16 : 2ull * g.room;
    while (more < count)
        more *= 2;
    if (more > UINT32_MAX || more * size > SIZE_MAX / 2)
        return exam_fault(x, "there is not enough memory to search it") != 0;
    void* grown = std::realloc(g.at, static_cast<size_t>(more * size));
    if (grown == nullptr)
        return exam_fault(x, "there is not enough memory to search it") != 0;
    g.at = grown;
    g.room = static_cast<uint32_t>(more);
    return true;
}

void mark(Marks& m, uint32_t cluster)
{
    m.bits[cluster >> 3] = static_cast<uint8_t>(m.bits[cluster >> 3] | (1u << (cluster & 7)));
}

char* path_text(Walk& w)
{
    return static_cast<char*>(w.path.at);
}

Directory* walked(Walk& w)
{
    return static_cast<Directory*>(w.walked.at);
}

Pending* pending(Walk& w)
{
    return static_cast<Pending*>(w.pending.at);
}

char* names(Walk& w)
{
    return static_cast<char*>(w.names.at);
}

// The path kept to length, then "/" and name after it.
bool path_append(Walk& w, uint32_t length, const char* name)
{
    size_t n = std::strlen(name);
    if (!make_room(w.x, w.path, length + n + 2, 1))
        return false;
    char* p = path_text(w);
    p[length] = '/';
    std::memcpy(p + length + 1, name, n + 1);
    w.path.count = static_cast<uint32_t>(length + 1 + n);
    return true;
}

void path_cut(Walk& w, uint32_t length)
{
    path_text(w)[length] = 0;
    w.path.count = length;
}

// A name kept for a directory to be walked; its place in w.names.
bool keep_name(Walk& w, const char* name, uint32_t* at)
{
    size_t n = std::strlen(name) + 1;
    if (!make_room(w.x, w.names, w.names.count + n, 1))
        return false;
    *at = w.names.count;
    std::memcpy(names(w) + w.names.count, name, n);
    w.names.count += static_cast<uint32_t>(n);
    return true;
}

// The path of walked directory d, in memory of its own (null when there
// is none to have): for naming a directory that is not the one walked.
char* directory_path(Walk& w, uint32_t d)
{
    char* text = static_cast<char*>(std::malloc(walked(w)[d].path_length + 2));
    if (text == nullptr)
        return nullptr;
    uint32_t end = walked(w)[d].path_length;
    text[end] = 0;
    if (end == 0)
        return std::strcpy(text, "/");
    for (uint32_t i = d; i != ROOT_INDEX; i = walked(w)[i].parent) {
        const char* name = names(w) + walked(w)[i].name_at;
        size_t n = std::strlen(name);
        end -= static_cast<uint32_t>(n + 1);
        text[end] = '/';
        std::memcpy(text + end + 1, name, n);
    }
    return text;
}

// The parts of a long name seen so far in one directory.
struct LongName {
    uint16_t chars[LONG_UNITS];
    int next;       // ordinal of the part expected next; 0: none pending
    int started;
    uint8_t checksum;
};

void forget(LongName& n)
{
    n.next = 0;
    n.started = 0;
}

// A part of a long name. Parts come last first, numbered down to 1; any
// other number, order or checksum breaks the name, and the 8.3 name stands.
void take_long_part(LongName& n, const uint8_t* e)
{
    static constexpr int AT[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    int ordinal = e[0] & 0x1F;
    if (ordinal == 0 || ordinal > LONG_PARTS) {
        forget(n);
        return;
    }
    if (e[0] & 0x40) {
        n.started = 1;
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

// A byte of a name, shown as itself or, when it could end or change a line
// of output (a control character, C1 controls in UTF-8 too), split a path
// ('/' and '\\' are no name's) or is no valid text, as \xHH.
uint32_t put_escaped(char* out, uint8_t b)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    out[0] = '\\';
    out[1] = 'x';
    out[2] = HEX[b >> 4];
    out[3] = HEX[b & 15];
    return 4;
}

bool plain_byte(uint8_t b)
{
    return b >= 0x20 && b != 0x7F && b != '/' && b != '\\';
}

// Code point c in UTF-8 (a lone surrogate as its three bytes, which no
// valid text has), escaped where it must be.
uint32_t put_code_point(char* out, uint32_t c)
{
    uint8_t u[4];
    uint32_t n = 0;
    if (c < 0x80) {
        u[n++] = static_cast<uint8_t>(c);
    } else if (c < 0x800) {
        u[n++] = static_cast<uint8_t>(0xC0 | (c >> 6));
        u[n++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        u[n++] = static_cast<uint8_t>(0xE0 | (c >> 12));
        u[n++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        u[n++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    } else {
        u[n++] = static_cast<uint8_t>(0xF0 | (c >> 18));
        u[n++] = static_cast<uint8_t>(0x80 | ((c >> 12) & 0x3F));
        u[n++] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
        u[n++] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    }
    bool escape = (c < 0x80 && !plain_byte(static_cast<uint8_t>(c))) || (c >= 0x80 && c < 0xA0) ||
                  (c >= 0xD800 && c < 0xE000);
    uint32_t at = 0;
    for (uint32_t i = 0; i < n; i++) {
        if (escape)
            at += put_escaped(out + at, u[i]);
        else
            out[at++] = static_cast<char>(u[i]);
    }
    return at;
}

// The long name in UTF-8, when every part of it came, in order, for the
// short entry e. 0 otherwise.
int long_text(const LongName& n, const uint8_t* e, char* out)
{
    if (!n.started || n.next != 0 || n.checksum != short_checksum(e))
        return 0;
    uint32_t at = 0;
    for (int i = 0; i < LONG_UNITS && n.chars[i] != 0 && n.chars[i] != 0xFFFF; i++) {
        uint32_t c = n.chars[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < LONG_UNITS && n.chars[i + 1] >= 0xDC00 &&
            n.chars[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (n.chars[i + 1] - 0xDC00);
            i++;
        }
        at += put_code_point(out + at, c);
    }
    out[at] = 0;
    return at > 0;
}

// The 8.3 name as NAME.EXT, or NAME without an extension. Its bytes above
// 7Fh are of a code page the image does not name: they are escaped too.
void short_text(const uint8_t* e, char* out)
{
    uint32_t at = 0;
    int base = 8;
    while (base > 0 && e[base - 1] == ' ')
        base--;
    auto put = [&](uint8_t b) {
        if (plain_byte(b) && b < 0x80)
            out[at++] = static_cast<char>(b);
        else
            at += put_escaped(out + at, b);
    };
    for (int i = 0; i < base; i++)
        put(i == 0 && e[0] == 0x05 ? 0xE5 : e[i]);
    int ext = 3;
    while (ext > 0 && e[8 + ext - 1] == ' ')
        ext--;
    if (ext > 0)
        out[at++] = '.';
    for (int i = 0; i < ext; i++)
        put(e[8 + i]);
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

bool upper_hex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
}

// A separator of the --name path. "\xHH", as names are shown, is part of
// a name: a folder whose name reads like that is named with '/' before it.
bool separator(const char* p)
{
    if (*p == '\\')
        return !(p[1] == 'x' && upper_hex(p[2]) && upper_hex(p[3]));
    return *p == '/';
}

// Component d of the --name path (empty components skipped); false when it
// has no such component. *last says whether it is the final one.
bool component(const char* path, uint32_t d, const char** part, size_t* length, bool* last)
{
    uint32_t seen = 0;
    const char* p = path;
    while (*p != 0) {
        while (separator(p))
            p++;
        if (*p == 0)
            break;
        const char* start = p;
        while (*p != 0 && !separator(p))
            p++;
        if (seen++ == d) {
            *part = start;
            *length = static_cast<size_t>(p - start);
            const char* rest = p;
            while (separator(rest))
                rest++;
            *last = *rest == 0;
            return true;
        }
    }
    return false;
}

// A fault of directory d's chain, with the directory named.
int directory_fault(Walk& w, uint32_t d, uint32_t cluster, Link link)
{
    char* path = directory_path(w, d);
    if (path == nullptr)
        return exam_fault(w.x, "there is not enough memory to search it");
    size_t n = std::strlen(path);
    char* owner = static_cast<char*>(std::malloc(n + 11));
    if (owner != nullptr) {
        std::memcpy(owner, "directory ", 10);
        std::memcpy(owner + 10, path, n + 1);
        chain_link_fault(w.x, owner, cluster, link);
    } else {
        exam_fault(w.x, "there is not enough memory to search it");
    }
    std::free(owner);
    std::free(path);
    return 0;
}

// The walked directory other than d whose chain holds cluster; d itself
// when none does (its own chain came back to it). Every other walked
// directory's chain is whole and free of loops, so this follows each of
// their clusters once, and only when a fault is to be named.
uint32_t owner_of(Walk& w, uint32_t d, uint32_t cluster)
{
    for (uint32_t i = 0; i < w.walked.count; i++) {
        uint32_t c = walked(w)[i].first;
        if (i == d || c == 0)
            continue;
        for (uint32_t steps = 0; steps <= w.fs.last_cluster && marked(w.directories, c); steps++) {
            if (c == cluster)
                return i;
            uint32_t next = 0;
            Link link = LINK_END;
            if (!fat_link_read(w.x, w.fs, c, &next, &link) || link != LINK_NEXT)
                break;
            c = next;
        }
    }
    return d;
}

// Two directories reach the same cluster: both are named.
int shared_directory_fault(Walk& w, uint32_t d, uint32_t cluster)
{
    uint32_t other = owner_of(w, d, cluster);
    if (other == d)
        return directory_fault(w, d, cluster, LINK_LOOP);
    char* one = directory_path(w, other);
    char* two = directory_path(w, d);
    if (one != nullptr && two != nullptr)
        exam_fault(w.x, "directories %s and %s share cluster %u", one, two, cluster);
    else
        exam_fault(w.x, "there is not enough memory to search it");
    std::free(one);
    std::free(two);
    return 0;
}

// Reads the whole chain of walked directory d into w.bytes, checking it:
// in range, every FAT copy the same, no cluster of the chosen file's, none
// that a directory walked before (or this one) has.
int read_directory(Walk& w, uint32_t d)
{
    w.bytes.count = 0;
    uint32_t first = walked(w)[d].first;
    if (first == 0) {
        if (!make_room(w.x, w.bytes, w.fs.root_bytes, 1))
            return 0;
        w.bytes.count = w.fs.root_bytes;
        return exam_read(w.x, w.fs.root_at, static_cast<uint8_t*>(w.bytes.at), w.fs.root_bytes);
    }
    if (first < 2 || first > w.fs.last_cluster) {
        char* path = directory_path(w, d);
        exam_fault(w.x, "the first cluster of directory %s, %u, is outside the cluster range",
                   path != nullptr ? path : "", first);
        std::free(path);
        return 0;
    }
    uint32_t cluster = first;
    for (;;) {
        if (w.marks != nullptr && marked(*w.marks, cluster)) {
            char* path = directory_path(w, d);
            exam_fault(w.x, "cluster %u of %s also belongs to directory %s", cluster, w.chosen->inside,
                       path != nullptr ? path : "");
            std::free(path);
            return 0;
        }
        if (marked(w.directories, cluster))
            return shared_directory_fault(w, d, cluster);
        mark(w.directories, cluster);
        if (!make_room(w.x, w.bytes, uint64_t(w.bytes.count) + w.fs.cluster, 1))
            return 0;
        if (!exam_read(w.x, cluster_at(w.fs, cluster), static_cast<uint8_t*>(w.bytes.at) + w.bytes.count,
                       w.fs.cluster))
            return 0;
        w.bytes.count += w.fs.cluster;
        uint32_t next = 0;
        Link link = LINK_END;
        if (!fat_link(w.x, w.fs, cluster, &next, &link))
            return 0;
        if (link == LINK_END)
            return 1;
        if (link != LINK_NEXT)
            return directory_fault(w, d, cluster, link);
        if (w.bytes.count >= LARGEST_DIRECTORY)
            return directory_fault(w, d, cluster, LINK_TOO_LONG);
        cluster = next;
    }
}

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
    char* inside = static_cast<char*>(std::malloc(w.path.count + 1));
    if (inside == nullptr)
        return exam_fault(w.x, "there is not enough memory to search it");
    std::memcpy(inside, path_text(w), w.path.count + 1);
    s.found[s.count++] = Candidate{inside, w.index, first, size, entry_at};
    return 1;
}

// Another file's chain, followed as far as the FAT links it or up to a
// cluster another file's chain (or its own) has reached already, whose
// rest has then been followed: none of its clusters may be one of the
// chosen file's.
int check_other_file(Walk& w, uint32_t first)
{
    uint32_t cluster = first;
    for (;;) {
        if (cluster < 2 || cluster > w.fs.last_cluster || marked(w.files, cluster))
            return 1;
        if (marked(*w.marks, cluster))
            return exam_fault(w.x, "cluster %u of %s also belongs to %s", cluster, w.chosen->inside,
                              path_text(w));
        mark(w.files, cluster);
        uint32_t next = 0;
        Link link = LINK_END;
        if (!fat_link_read(w.x, w.fs, cluster, &next, &link))
            return 0;
        if (link != LINK_NEXT)
            return 1;
        cluster = next;
    }
}

// A subdirectory of walked directory d, to be walked after d's entries.
int add_pending(Walk& w, uint32_t d, uint32_t first, uint32_t depth, bool matching)
{
    uint32_t name_at = 0;
    if (!keep_name(w, w.name, &name_at) || !make_room(w.x, w.pending, w.pending.count + 1ull, sizeof(Pending)))
        return 0;
    pending(w)[w.pending.count++] = Pending{first, d, name_at, depth, matching};
    return 1;
}

struct Place {
    uint32_t d;         // the walked directory
    uint32_t depth;     // of its entries
    bool matching;      // its path is what --name names so far
};

// One entry of a file or a directory, whose name is in w.name and w.short_name.
int take_named(Walk& w, const Place& p, const uint8_t* e, uint64_t entry_at)
{
    uint32_t first = le16(e + 26) | (w.fs.bits == 32 ? le16(e + 20) << 16 : 0);
    uint32_t size = le32(e + 28);
    bool match = false, last = false;
    const char* part = nullptr;
    size_t part_length = 0;
    if (w.search != nullptr && w.search->wanted != nullptr && p.matching &&
        component(w.search->wanted, p.depth, &part, &part_length, &last))
        match = same_name(w.name, part, part_length) || same_name(w.short_name, part, part_length);
    uint32_t length = walked(w)[p.d].path_length;
    if (!path_append(w, length, w.name))
        return 0;
    int ok = 1;
    if (e[11] & ATTR_DIRECTORY) {
        if (match && last)
            w.search->directory = true;
        // A directory whose entry gives no cluster has no contents to walk.
        if (first != 0)
            ok = add_pending(w, p.d, first, p.depth + 1, match && !last);
    } else if (w.search != nullptr) {
        bool wanted = w.search->wanted != nullptr ? match && last : ends_in_ser(w.name);
        if (wanted)
            ok = add_candidate(w, first, size, entry_at);
    } else if (entry_at != w.chosen->entry_at) {
        ok = check_other_file(w, first);
    }
    path_cut(w, length);
    return ok;
}

int compare_short(const void* a, const void* b)
{
    return std::memcmp(a, b, 11);
}

// A name twice in one directory: which entry a program opens is anyone's guess.
int check_duplicates(Walk& w, uint32_t d)
{
    auto* shorts = static_cast<uint8_t*>(w.shorts.at);
    std::qsort(shorts, w.shorts.count, 11, compare_short);
    for (uint32_t i = 1; i < w.shorts.count; i++) {
        if (std::memcmp(shorts + 11 * (i - 1), shorts + 11 * i, 11) != 0)
            continue;
        uint8_t e[11];
        std::memcpy(e, shorts + 11 * i, 11);
        short_text(e, w.short_name);
        char* path = directory_path(w, d);
        exam_fault(w.x, "directory %s lists %s twice", path != nullptr ? path : "", w.short_name);
        std::free(path);
        return 0;
    }
    return 1;
}

// The entries of walked directory d, read into w.bytes: files are taken,
// subdirectories left on the stack, in the order they are listed.
int take_entries(Walk& w, const Place& p)
{
    LongName ln{};
    w.shorts.count = 0;
    uint32_t stacked = w.pending.count;
    const auto* bytes = static_cast<const uint8_t*>(w.bytes.at);
    uint32_t cluster = walked(w)[p.d].first;
    bool fixed = cluster == 0;
    for (uint32_t at = 0; at + ENTRY <= w.bytes.count; at += ENTRY) {
        const uint8_t* e = bytes + at;
        // The entry's place in the image, for the candidate and the check:
        // the chain is read again, which read_directory has checked.
        if (!fixed && at % w.fs.cluster == 0 && at != 0) {
            uint32_t next = 0;
            Link link = LINK_END;
            if (!fat_link_read(w.x, w.fs, cluster, &next, &link))
                return 0;
            cluster = next;
        }
        if (e[0] == 0)
            break;
        if (e[0] == 0xE5) {
            forget(ln);
            continue;
        }
        if ((e[11] & 0x3F) == ATTR_LONG_NAME) {
            take_long_part(ln, e);
            continue;
        }
        bool has_long = long_text(ln, e, w.name);
        forget(ln);
        if ((e[11] & ATTR_VOLUME) || e[0] == '.')
            continue;
        if (w.search != nullptr) {
            if (!make_room(w.x, w.shorts, (w.shorts.count + 1ull) * 11, 1))
                return 0;
            std::memcpy(static_cast<uint8_t*>(w.shorts.at) + 11 * w.shorts.count++, e, 11);
        }
        short_text(e, w.short_name);
        if (!has_long)
            std::strcpy(w.name, w.short_name);
        uint64_t entry_at = fixed ? w.fs.root_at + at : cluster_at(w.fs, cluster) + at % w.fs.cluster;
        if (!take_named(w, p, e, entry_at))
            return 0;
    }
    // The stack gives back the last pushed first: reversed, the
    // subdirectories are walked in the order they are listed.
    for (uint32_t i = stacked, j = w.pending.count; i + 1 < j; i++, j--) {
        Pending t = pending(w)[i];
        pending(w)[i] = pending(w)[j - 1];
        pending(w)[j - 1] = t;
    }
    return w.search == nullptr || check_duplicates(w, p.d);
}

// Starts walked directory number w.walked.count, listed in parent as name.
int add_walked(Walk& w, uint32_t first, uint32_t parent, uint32_t name_at)
{
    if (!make_room(w.x, w.walked, w.walked.count + 1ull, sizeof(Directory)))
        return 0;
    uint32_t length = 0;
    if (w.walked.count != ROOT_INDEX) {
        if (!path_append(w, walked(w)[parent].path_length, names(w) + name_at))
            return 0;
        length = w.path.count;
    } else {
        path_cut(w, 0);
    }
    walked(w)[w.walked.count++] = Directory{first, parent, name_at, length};
    return 1;
}

int walk_directory(Walk& w, uint32_t first, uint32_t parent, uint32_t name_at, uint32_t depth, bool matching)
{
    if (!add_walked(w, first, parent, name_at))
        return 0;
    Place p{w.walked.count - 1, depth, matching};
    return read_directory(w, p.d) && take_entries(w, p);
}

int walk_file_system(Walk& w)
{
    uint32_t root_name = 0;
    if (!make_room(w.x, w.path, 1, 1) || !keep_name(w, "", &root_name))
        return 0;
    if (!walk_directory(w, w.fs.bits == 32 ? w.fs.root_cluster : 0, ROOT_INDEX, root_name, 0, true))
        return 0;
    while (w.pending.count > 0) {
        Pending next = pending(w)[--w.pending.count];
        if (!walk_directory(w, next.first, next.parent, next.name_at, next.depth, next.matching))
            return 0;
    }
    return 1;
}

bool new_marks(Exam& x, const Fs& fs, Marks& m)
{
    m.count = fs.last_cluster + 1;
    m.bits = static_cast<uint8_t*>(std::calloc(m.count / 8 + 1, 1));
    return m.bits != nullptr || exam_fault(x, "there is not enough memory to search it") != 0;
}

int run_walk(Exam& x, const Fs& fs, int index, Search* s, const Candidate* chosen, const Marks* marks)
{
    auto* w = static_cast<Walk*>(std::malloc(sizeof(Walk)));
    if (w == nullptr)
        return exam_fault(x, "there is not enough memory to search it");
    new (w) Walk{x, fs, index, s, chosen, marks, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
    int ok = new_marks(x, fs, w->directories) && (chosen == nullptr || new_marks(x, fs, w->files)) &&
             walk_file_system(*w);
    std::free(w->directories.bits);
    std::free(w->files.bits);
    Grown* grown[] = {&w->path, &w->walked, &w->pending, &w->names, &w->bytes, &w->shorts};
    for (Grown* g : grown)
        std::free(g->at);
    std::free(w);
    return ok;
}

}  // namespace

int search_file_system(Exam& x, const Fs& fs, int index, Search& s)
{
    return run_walk(x, fs, index, &s, nullptr, nullptr);
}

int check_shared(Exam& x, const Fs& fs, const Candidate& chosen, const Marks& marks)
{
    return run_walk(x, fs, chosen.fs, nullptr, &chosen, &marks);
}
