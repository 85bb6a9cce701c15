// The bottom floor of the image stack: the disk's bytes in the order a raw
// dump of the disk holds them, whatever file keeps them (a raw image, or a
// container that records sectors with flags of its own and compresses the
// rest). The partition table and the FAT floors above read and write the
// disk only through these operations, so a new container is one file and
// one line in the table of formats. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>

struct SourceOps;

struct Source {
    const SourceOps* ops;
    uint16_t host;       // the container file, open through the host
    uint64_t file_size;  // of the container file
    uint64_t size;       // of the disk it holds
    void* state;         // the format's own, made by open, freed by close
    const char* path;    // the container's path, for the formats that rewrite it
};

struct SourceOps {
    // The format's name as lines give it ("raw image", "ImageDisk", ...).
    const char* name;
    // 1 when a file of file_size bytes that begins with head (got bytes of
    // it) is in this format. Decided by content, never by the file's name.
    int (*recognise)(const uint8_t* head, size_t got, uint64_t file_size);
    // Parses the container open on s.host and sets s.size. 0 after writing
    // what is wrong with it into why (room bytes, one line's worth). Null
    // for a format recognised only to be refused by name.
    int (*open)(Source& s, char* why, size_t room);
    // Transfers at offset at of the disk. The read stops early only at the
    // disk's end; *got and *put count what was moved, also on failure.
    int (*read_at)(Source& s, uint64_t at, uint8_t* dst, size_t count, size_t* got);
    int (*write_at)(Source& s, uint64_t at, const uint8_t* src, size_t count, size_t* put);
    // Makes every write so far durable (a flush, or a container rewritten).
    int (*commit)(Source& s);
    void (*close)(Source& s);
    // Null for a format that stores every byte of the disk as it is. Else 1
    // after describing into why the first place in [at, at + count) of the
    // disk whose bytes the container does not hold as they were on the
    // original disk (a sector never read, or read with a data error): a
    // write there is refused before anything is written.
    int (*flaw)(Source& s, uint64_t at, uint64_t count, char* why, size_t room);
    // Where byte at of the disk lies in the container file, for -v: 0 when
    // it is not stored there as it is (a compressed sector, a block of a
    // dynamic disk not yet allocated). Null: at itself.
    int (*where)(Source& s, uint64_t at, uint64_t* file_at);
    // The same as recognise for a format known by the end of its file: tail
    // holds the file's last got bytes (SOURCE_TAIL at most). Null when the
    // head says it all.
    int (*recognise_tail)(const uint8_t* tail, size_t got, uint64_t file_size);
};

// The formats a file may be in, containers first: raw recognises anything
// and comes last.
extern const SourceOps* const source_formats[];
extern const size_t source_format_count;

// How many bytes of a file's head recognise is given (fewer when the file
// is shorter).
constexpr size_t SOURCE_HEAD = 4096;
constexpr size_t SOURCE_TAIL = 512;

// Opens s over the file open on host (read-only or not, as it was opened),
// in the first format that recognises it; head (SOURCE_HEAD bytes) gets
// the file's first bytes, *got how many. Returns 0; the host's error code
// when the file cannot be measured or read; -1 when the format's own open
// refused it, after writing why; or SOURCE_REFUSED when the file is in a
// format that is refused by name, after writing the format's name into
// why. The host stays the caller's to close.
constexpr int SOURCE_REFUSED = -2;
// path is the container's, kept for the formats that rewrite it. When
// as_is says the head is a file's own (a serial file, which is no
// container), the file is taken raw with no read more.
int source_open(Source& s, uint16_t host, const char* path, uint8_t* head, size_t* got, char* why, size_t room,
                bool (*as_is)(const uint8_t* head, uint32_t got) = nullptr);
// Gives back what the format keeps; the host stays open.
void source_close(Source& s);
