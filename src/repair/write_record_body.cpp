#include <cstdio>

#include "repair/journal.h"
#include "repair/repair.h"
#include "run/run_state.h"
#include "sys/dos.h"
#include "sys/host.h"

namespace {

uint16_t write_error()
{
    std::printf("   ***Received error code %d while writing %s.\n",
                static_cast<int>(static_cast<int16_t>(last_regs.ax)), run_state.path);
    run_state.failed = 1;
    return 0;
}

// With an undo journal, the write is recorded there, and flushed, first:
// a journal that cannot take the entry stops the run before the write.
uint16_t journal_write(uint32_t body_offset)
{
    RunState& s = run_state;
    JournalEntry entry{static_cast<uint32_t>(s.volume_number - 1), body_offset,
                       journal_image_at(s.handle, body_offset), s.objects_seen,
                       s.body_length, body_as_read(), s.buffer};
    if (int err = journal_add(entry)) {
        print_journal_failure(err);
        s.failed = 1;
        s.journal_failed = 1;
        return 0;
    }
    return 1;
}

}  // namespace

uint16_t write_record_body(uint32_t body_offset)
{
    RunState& s = run_state;
    // Held until the repair's line is out (fix_item_record lets go): the
    // bytes must never reach the disk without the line that reports them.
    host_hold_endings();
    if (journal_active() && !journal_write(body_offset))
        return 0;
    if (!dos_call(DOS_SEEK_SET, s.handle, static_cast<uint16_t>(body_offset >> 16),
                  static_cast<uint16_t>(body_offset & 0xFFFF)))
        return write_error();
    if (!dos_call(DOS_WRITE, s.handle, s.body_length, s.buffer_selector)) {
        // Bytes that reached the file before the failure changed it: the
        // report must not call such a file unchanged.
        if (last_regs.cx != 0)
            s.modified = 1;
        return write_error();
    }
    // The bytes are in the file now, whatever the flush below gives.
    s.modified = 1;
    // A repair is reported as made only once it would survive a crash or a
    // power loss; until the flush it may sit in the page cache alone.
    if (!dos_call(DOS_COMMIT, s.handle))
        return write_error();
    return 1;
}
