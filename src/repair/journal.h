// The undo journal of plomek-set --undo: a file made before the first
// write of a run, holding every write the run makes with the bytes it
// replaced, so that --revert can put them back. Each entry reaches stable
// storage before the write it records is begun: a run ended at any point
// leaves a journal that accounts for every byte it changed.
//
// All numbers are little-endian. The header:
//   8  "PLMKUNDO"
//   2  format version (1)
//   4  volume count
//   per volume: 8 size of the volume (of the file inside, for a volume in
//      an image; all ones when it could not be measured), 2 + n the path as
//      given, 2 + n the name of the file inside its image (0 bytes for a
//      plain file)
//   4  CRC-32 of the header's bytes before it
// Then one entry per write:
//   4  "ENTR"
//   4  volume (0-based, in the header's order)
//   4  offset in the volume (the file inside, where there is an image)
//   8  offset of that byte in the image (all ones without one)
//   2  object number of the repaired record
//   2  length n
//   n  the old bytes, n the new bytes
//   4  CRC-32 of the entry's bytes before it
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t JOURNAL_NO_IMAGE = ~0ull;
constexpr uint64_t JOURNAL_NO_SIZE = ~0ull;
constexpr uint16_t JOURNAL_VERSION = 1;

struct JournalVolume {
    const char* path;
    const char* inside;  // "" for a plain file
    uint64_t size;
};

struct JournalEntry {
    uint32_t volume;
    uint32_t offset;
    uint64_t image_at;
    uint16_t object;
    uint16_t length;
    const uint8_t* old_bytes;
    const uint8_t* new_bytes;
};

// Creates the journal at path (never over an existing file) and writes its
// header, flushed with the folder that holds it. 0, or the host's error code.
int journal_create(const char* path, const JournalVolume* volumes, uint32_t count);
// 1 while a journal is being written.
int journal_active();
// Appends the entry and flushes it. 0, or the host's error code; after a
// failure the entry may be part written (a torn last entry).
int journal_add(const JournalEntry& entry);
// Closes the journal. 0, or the host's error code.
int journal_close();

// Where byte offset of the volume open on handle lies in its image;
// JOURNAL_NO_IMAGE for a plain file.
uint64_t journal_image_at(uint16_t handle, uint32_t offset);

// The journal as read back.
enum JournalReading {
    JOURNAL_READ,        // every entry whole
    JOURNAL_TORN_LAST,   // every entry whole but the last, which is dropped
    JOURNAL_NO_HEADER,   // empty, or cut inside the header: the run wrote nothing
    JOURNAL_BAD_HEADER,  // not a journal of this format
    JOURNAL_BAD_ENTRY,   // an entry before the last is damaged
    JOURNAL_NO_MEMORY,
};
// The entries' bytes point into the journal's bytes, which must outlive it.
struct JournalContents {
    JournalVolume* volumes;
    uint32_t volume_count;
    JournalEntry* entries;
    size_t entry_count;
    char* names;  // the volumes' names, each ended by a NUL
};
JournalReading journal_parse(const uint8_t* bytes, size_t size, JournalContents* out);
void journal_forget(JournalContents* contents);
