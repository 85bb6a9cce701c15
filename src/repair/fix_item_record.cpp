#include <cstdio>

#include "repair/journal.h"
#include "repair/repair.h"
#include "run/run_state.h"
#include "serial/record.h"
#include "sys/host.h"

namespace {

constexpr uint16_t SHORTEST_MOVED_TEXT = 4;
constexpr uint16_t MOVE_DISTANCE = ITEM_NAME_AT - ITEM_TAG_AT;

void report_unfixable()
{
    run_state.unrepaired = 1;
    std::printf(" ***Unable to fixup error detected in object #%u of serial file.\n",
                static_cast<unsigned>(run_state.objects_seen));
    host_release_endings();
}

// Index of the NUL that ends the tag text, or 0 when the body holds none.
uint32_t tag_text_end()
{
    for (uint32_t k = ITEM_TAG_AT; k < run_state.body_length; k++)
        if (run_state.buffer[k] == 0)
            return k;
    return 0;
}

}  // namespace

int item_tag_is_defective()
{
    uint8_t first = body_byte(ITEM_TAG_AT);
    return first != '.' && first != 0;
}

void fix_item_record(uint32_t body_offset)
{
    RunState& s = run_state;
    // Checked here, before a repair is reported or written, not at every
    // record: the walk prints nothing between two repairs but the lines that
    // end it, which the driver checks.
    if (report_lost()) {
        s.failed = 1;
        return;
    }
    uint32_t k = tag_text_end();
    if (k == 0) {
        report_unfixable();
        return;
    }
    if (s.verbose || journal_active())
        keep_body_before_repair();
    uint32_t text_length = k - ITEM_TAG_AT;
    if (text_length >= SHORTEST_MOVED_TEXT) {
        // The moved copy, NUL included, must end inside the body: nothing is
        // cut short and nothing lands past the bytes that are written back.
        if (k + MOVE_DISTANCE >= s.body_length) {
            report_unfixable();
            return;
        }
        // Last byte first: the ranges overlap from 6 characters on.
        for (uint32_t i = k + 1; i-- > ITEM_TAG_AT;)
            s.buffer[i + MOVE_DISTANCE] = s.buffer[i];
        s.buffer[ITEM_TAG_LAST] = 0;
    }
    s.buffer[ITEM_TAG_AT] = 0;
    if (s.check_only) {
        // The edit above stays in the buffer, where the walk never reads it
        // again; the defect stays in the file, left unrepaired.
        s.unrepaired = 1;
        std::printf(" Would fix-up error in object %u of serial file.\n",
                    static_cast<unsigned>(s.objects_seen));
    } else if (write_record_body(body_offset)) {
        std::printf(" Successfully fixed-up error in object %u of serial file.\n",
                    static_cast<unsigned>(s.objects_seen));
    } else {
        report_unfixable();
        return;
    }
    // The detail line is part of the repair's report: a run ended now must
    // not keep the repair's line and lose the line that says what it changed.
    if (s.verbose)
        print_repair_detail();
    host_release_endings();
}
