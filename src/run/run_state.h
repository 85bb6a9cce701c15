// The one program-wide state of a run. The walk, the reader and the repair
// share it and pass one another nothing but file offsets.
#pragma once

#include <cstdint>

#include "serial/record.h"

constexpr uint16_t ITEMS_EXPECTED_START = 999;

struct RunState {
    const char* path;
    uint8_t* buffer;
    uint16_t handle;
    uint32_t file_size;
    uint32_t current_offset;
    uint32_t next_offset;
    RecordHeader record_header;
    // Body bytes of the record just read that are in buffer: length - 4,
    // or fewer for a body cut by the end of a continued volume.
    uint16_t body_length;
    uint16_t expecting_header;
    uint16_t continued;
    uint16_t failed;
    uint16_t modified;
    uint16_t volume_number;
    uint16_t objects_seen;
    uint16_t objects_expected;
    uint16_t items_seen;
    uint16_t items_expected;
    uint32_t carry_over;
    uint16_t object_flags;
    // 1 once a defect has been found and left unrepaired anywhere in the
    // run; unlike failed, it is not reset between volumes.
    uint16_t unrepaired;
    // plomek-set --check: volumes are opened read-only and a repair is only
    // reported, never made.
    uint16_t check_only;
    // plomek-set --verbose: each repair is followed by the bytes it changes.
    uint16_t verbose;
    // plomek-set --undo: the journal could not take an entry, and the run
    // stopped before the write it was for.
    uint16_t journal_failed;
    // plomek-set: volume k is read from volume_paths[k - 1]; null for plomek,
    // which opens path again for every volume.
    char** volume_paths;
    uint32_t paths_given;
    // Selectors under which dos_call reaches path, record_header and buffer.
    uint16_t path_selector;
    uint16_t header_selector;
    uint16_t buffer_selector;
};

extern RunState run_state;

// Puts every field back to its start value, for a fresh run.
void reset_run_state();

// Walks the records of the open volume.
void scan_volume();

// The first line of both programs' usage text.
void print_banner();
// The answer to --version: the program's name and the project's version.
void print_version(const char* program);

// The whole run: argument vector in, exit status out.
int run_plomek(int argc, char** argv);
// The same for plomek-set, which takes the volumes' paths in turn.
int run_plomek_set(int argc, char** argv);

// The run once the command line is taken: path (and, for a set, the fields
// above) are set. Obtains the buffer, walks every volume, reports.
int run_serial_file();
// Readies the next volume of a set: the line naming its path, which becomes
// path. 0 to go on, else the exit status that ends the run.
int next_volume_of_set();
// plomek-set's line after a refusal: why, in parentheses on a line of its
// own. plomek's lines stay as they always were: for it, this prints nothing.
void print_reason(const char* reason);
// The same with the system's own words for the error code that a failing
// call left.
void print_system_reason(int code);

// 1 once a line of the report could not be written out. The run then stops
// before it writes anything more: a repair made after a lost line would be
// on disk with no line to say so.
int report_lost();
// plomek-set's room for the path of the volume in use: readied (1, or 0
// after the memory line) and freed around a walk or a revert.
int set_paths_ready();
void set_paths_done();
// What volume k (0-based) is called: the file inside its image, or its path.
const char* set_volume_label(uint32_t k);
// Volume k is the next to be opened: path and path_selector name it.
void use_set_volume(uint32_t k);
// The name of the file inside volume k's image (the partition first where
// there is one); empty for a plain file.
const char* inside_name(uint32_t k);

// --undo: refuses a journal path that exists already (the exit status, or
// 0), and creates the journal with the volumes' names and sizes (0, or the
// exit status after its lines).
int refuse_existing_journal(const char* path);
int start_journal(const char* path);
// --copy-to: copies every volume into dir and makes the copies the volumes
// of the run. 0, or the exit status after its lines; nothing is copied when
// a copy's name is refused.
int copy_volumes(const char* dir);
void forget_copies();
// --revert: the whole run, given the journal and the volume paths that
// stand for its volumes (none: the journal's own). The exit status.
int run_revert(const char* journal_path, char** given, uint32_t count);
// plomek-set, before the walk: examines every path given that is a disk
// image and says what it found. 1 when every path may be walked.
int examine_images(char* const* paths, uint32_t count, const char* wanted);
// Forgets what examine_images kept, and the volumes inside images.
void forget_images();
// After the walk's line that the volume cannot be walked as a serial file
// (it does not begin as one, or its size is refused): the line that says
// what the file is when it is a disk image, else (plomek-set) otherwise as
// the reason, when it is not null.
// Out of line: read_record, flattened on the walk's path, calls it, and
// the look at a disk image it may make would swell the walk past inlining.
[[gnu::noinline, gnu::cold]] void explain_bad_start(const char* otherwise);
