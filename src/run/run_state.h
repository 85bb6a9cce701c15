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

// The whole run: argument vector in, exit status out.
int run_plomek(int argc, char** argv);
