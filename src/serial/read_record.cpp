#include <cstdio>
#include <cstring>

#include "run/run_state.h"
#include "serial/record.h"
#include "sys/dos.h"

namespace {

uint32_t access_error()
{
    std::printf("   ***Received error code %d while accessing %s.\n",
                static_cast<int>(static_cast<int16_t>(last_regs.ax)), run_state.path);
    run_state.failed = 1;
    return 0;
}

}  // namespace

uint32_t format_error()
{
    std::printf("SERIAL file \"%s\" has bad record format.\n", run_state.path);
    if (run_state.expecting_header)
        explain_bad_start();
    run_state.failed = 1;
    return 0;
}

// Flattened: the host's fast paths (a move, a read inside its window) are
// inlined here with the dispatch, so a record in the window costs no call.
[[gnu::flatten]] uint32_t read_record(uint32_t offset)
{
    RunState& s = run_state;
    if (!dos_call(DOS_SEEK_SET, s.handle, static_cast<uint16_t>(offset >> 16),
                  static_cast<uint16_t>(offset & 0xFFFF)))
        return access_error();
    if (!dos_call(DOS_READ, s.handle, RECORD_HEADER_SIZE, s.header_selector))
        return access_error();
    uint16_t got = last_regs.ax;
    if (got != RECORD_HEADER_SIZE) {
        if (s.continued != 0 && got == 0) {
            // No record here, so no body in the buffer either: nothing of
            // an earlier record may pass for this one's.
            s.body_length = 0;
            return VOLUME_END;
        }
        return format_error();
    }
    s.body_length = static_cast<uint16_t>(s.record_header.length - RECORD_HEADER_SIZE);
    // A length below 4 would make a body of negative size; it is as invalid
    // as one above the buffer.
    if (s.record_header.length > BODY_BUFFER_SIZE || s.record_header.length < RECORD_HEADER_SIZE)
        return format_error();
    if (!dos_call(DOS_READ, s.handle, s.body_length, s.buffer_selector))
        return access_error();
    got = last_regs.ax;
    if (got != s.body_length) {
        if (s.continued == 0)
            return format_error();
        s.carry_over = static_cast<uint32_t>(s.body_length - got);
        // From here on the body is the part on this volume: an item's tag
        // is mended within it, and only it is written back.
        s.body_length = got;
        return VOLUME_END;
    }
    if (!dos_call(DOS_SEEK_CUR, s.handle, 0, 0))
        return access_error();
    return (static_cast<uint32_t>(last_regs.dx) << 16) | last_regs.ax;
}

uint8_t body_byte(uint32_t index)
{
    return index < run_state.body_length ? run_state.buffer[index] : 0;
}

// A field that lies inside the body, as the walk's always do in a sound
// file, is one load; only one that runs past the end is put together byte
// by byte.
uint16_t body_u16(uint32_t index)
{
    if (static_cast<uint64_t>(index) + 2 <= run_state.body_length) {
        uint16_t v;
        std::memcpy(&v, run_state.buffer + index, sizeof v);
        return v;
    }
    return static_cast<uint16_t>(body_byte(index) | (body_byte(index + 1) << 8));
}

uint32_t body_u32(uint32_t index)
{
    if (static_cast<uint64_t>(index) + 4 <= run_state.body_length) {
        uint32_t v;
        std::memcpy(&v, run_state.buffer + index, sizeof v);
        return v;
    }
    return body_u16(index) | (static_cast<uint32_t>(body_u16(index + 2)) << 16);
}
