#include "repair/journal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "image/crc32.h"
#include "image/image.h"
#include "serial/record.h"
#include "sys/host.h"

namespace {

constexpr char HEADER_MAGIC[8] = {'P', 'L', 'M', 'K', 'U', 'N', 'D', 'O'};
constexpr char ENTRY_MAGIC[4] = {'E', 'N', 'T', 'R'};
constexpr size_t HEADER_FIXED = sizeof HEADER_MAGIC + 2 + 4;
constexpr size_t VOLUME_FIXED = 8 + 2 + 2;
constexpr size_t ENTRY_FIXED = 4 + 4 + 4 + 8 + 2 + 2;
constexpr size_t CHECKSUM = 4;

struct Writer {
    int open = 0;
    uint16_t handle = 0;
    uint64_t end = 0;  // where the next entry goes
};

Writer journal;
// One entry as it is written: a body's old and new bytes at the most.
uint8_t entry_room[ENTRY_FIXED + 2 * BODY_BUFFER_SIZE + CHECKSUM];

// Puts value's size low bytes at *at and moves past them.
void put(uint8_t** at, uint64_t value, int size)
{
    for (int k = 0; k < size; k++)
        *(*at)++ = static_cast<uint8_t>(value >> (8 * k));
}

void put_bytes(uint8_t** at, const void* bytes, size_t size)
{
    if (size != 0)
        std::memcpy(*at, bytes, size);
    *at += size;
}

void put_text(uint8_t** at, const char* text)
{
    size_t n = std::strlen(text);
    put(at, n, 2);
    put_bytes(at, text, n);
}

// The checksum of the bytes from start to *at, put at *at. The length of the
// whole.
size_t seal(uint8_t* start, uint8_t** at)
{
    put(at, crc32(0, start, static_cast<size_t>(*at - start)), 4);
    return static_cast<size_t>(*at - start);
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
    // A name of 2 + n bytes: where its n bytes begin, or null when the
    // journal ends inside it.
    const uint8_t* text(size_t* n)
    {
        if (!has(2))
            return nullptr;
        *n = take(2);
        if (!has(*n))
            return nullptr;
        at += *n;
        return bytes + at - *n;
    }
    // The 4-byte checksum at the front matches the bytes from `from` on.
    bool sealed(size_t from)
    {
        uint32_t want = crc32(0, bytes + from, at - from);
        return take(4) == want;
    }
};

int write_all(const uint8_t* bytes, size_t size, uint64_t at)
{
    uint64_t put = 0;
    return host_write_all_at(journal.handle, bytes, size, at, &put);
}

int write_header(const JournalVolume* volumes, uint32_t count)
{
    size_t size = HEADER_FIXED + CHECKSUM;
    for (uint32_t k = 0; k < count; k++)
        size += VOLUME_FIXED + std::strlen(volumes[k].path) + std::strlen(volumes[k].inside);
    uint8_t* header = static_cast<uint8_t*>(std::malloc(size));
    if (header == nullptr)
        return ENOMEM;
    uint8_t* at = header;
    put_bytes(&at, HEADER_MAGIC, sizeof HEADER_MAGIC);
    put(&at, JOURNAL_VERSION, 2);
    put(&at, count, 4);
    for (uint32_t k = 0; k < count; k++) {
        put(&at, volumes[k].size, 8);
        put_text(&at, volumes[k].path);
        put_text(&at, volumes[k].inside);
    }
    seal(header, &at);
    int err = write_all(header, size, 0);
    journal.end = size;
    std::free(header);
    return err;
}

// The volumes of the header from r.at on, their names copied into one block.
// JOURNAL_READ, or JOURNAL_NO_HEADER when the journal ends inside them.
JournalReading read_volumes(Reader& r, uint64_t count, JournalContents* out)
{
    // Each volume takes at least VOLUME_FIXED bytes: a count that lies is
    // caught before anything is allocated for it.
    if (count > (r.size - r.at) / VOLUME_FIXED)
        return JOURNAL_NO_HEADER;
    out->volume_count = static_cast<uint32_t>(count);
    out->volumes = static_cast<JournalVolume*>(std::calloc(count + 1, sizeof(JournalVolume)));
    // The names, with a NUL each, are shorter than the rest of the journal.
    out->names = static_cast<char*>(std::malloc(r.size - r.at + 2 * count + 1));
    if (out->volumes == nullptr || out->names == nullptr)
        return JOURNAL_NO_MEMORY;
    char* name = out->names;
    for (uint64_t k = 0; k < count; k++) {
        if (!r.has(8))
            return JOURNAL_NO_HEADER;
        out->volumes[k].size = r.take(8);
        const char** fields[2] = {&out->volumes[k].path, &out->volumes[k].inside};
        for (const char** field : fields) {
            size_t n = 0;
            const uint8_t* text = r.text(&n);
            if (text == nullptr)
                return JOURNAL_NO_HEADER;
            std::memcpy(name, text, n);
            name[n] = 0;
            *field = name;
            name += n + 1;
        }
    }
    return JOURNAL_READ;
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
    if (!r.has(HEADER_FIXED))
        return JOURNAL_NO_HEADER;
    r.at = sizeof HEADER_MAGIC;
    if (r.take(2) != JOURNAL_VERSION)
        return JOURNAL_BAD_HEADER;
    JournalReading volumes = read_volumes(r, r.take(4), out);
    if (volumes != JOURNAL_READ)
        return volumes;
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
    e->length = static_cast<uint16_t>(r.take(2));
    if (!r.has(2 * size_t{e->length} + CHECKSUM))
        return 0;
    e->old_bytes = r.bytes + r.at;
    e->new_bytes = r.bytes + r.at + e->length;
    r.at += 2 * size_t{e->length};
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
    size_t n = static_cast<size_t>(bytes[start + ENTRY_FIXED - 2]) |
               static_cast<size_t>(bytes[start + ENTRY_FIXED - 1]) << 8;
    if (ENTRY_FIXED + 2 * n + CHECKSUM >= left)
        return true;
    for (size_t i = start; i < size; i++)
        if (bytes[i] != 0)
            return false;
    return true;
}

JournalReading read_entries(Reader& r, JournalContents* out)
{
    // Each entry takes at least ENTRY_FIXED + CHECKSUM bytes.
    size_t most = (r.size - r.at) / (ENTRY_FIXED + CHECKSUM) + 1;
    out->entries = static_cast<JournalEntry*>(std::calloc(most, sizeof(JournalEntry)));
    if (out->entries == nullptr)
        return JOURNAL_NO_MEMORY;
    while (r.at < r.size) {
        size_t start = r.at;
        if (!read_entry(r, &out->entries[out->entry_count]))
            return torn_at_end(r.bytes, r.size, start) ? JOURNAL_TORN_LAST : JOURNAL_BAD_ENTRY;
        out->entry_count++;
    }
    return JOURNAL_READ;
}

}  // namespace

int journal_create(const char* path, const JournalVolume* volumes, uint32_t count)
{
    if (int err = host_create(path, &journal.handle))
        return err;
    journal.open = 1;
    // The folder is flushed too: a journal whose name a power cut lost
    // would leave the run's writes unaccounted for.
    int err = write_header(volumes, count);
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

int journal_add(const JournalEntry& e)
{
    uint8_t* at = entry_room;
    put_bytes(&at, ENTRY_MAGIC, sizeof ENTRY_MAGIC);
    put(&at, e.volume, 4);
    put(&at, e.offset, 4);
    put(&at, e.image_at, 8);
    put(&at, e.object, 2);
    put(&at, e.length, 2);
    put_bytes(&at, e.old_bytes, e.length);
    put_bytes(&at, e.new_bytes, e.length);
    size_t size = seal(entry_room, &at);
    if (int err = write_all(entry_room, size, journal.end))
        return err;
    if (int err = host_commit(journal.handle))
        return err;
    journal.end += size;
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
    *out = JournalContents{};
    Reader r{bytes, size, 0};
    JournalReading header = read_header(r, out);
    return header != JOURNAL_READ ? header : read_entries(r, out);
}

void journal_forget(JournalContents* contents)
{
    std::free(contents->volumes);
    std::free(contents->entries);
    std::free(contents->names);
    *contents = JournalContents{};
}
