#include <cstdio>

#include "repair/repair.h"
#include "run/run_state.h"
#include "serial/record.h"

namespace {

uint32_t even(uint32_t offset)
{
    // Offsets are at most the file size, which the driver keeps well below
    // the top of the 32-bit range, so this cannot wrap.
    return offset + (offset & 1u);
}

// The volume's first record must be its header, for the volume we asked for.
// 1 when it is accepted.
int accept_volume_header()
{
    RunState& s = run_state;
    if (s.record_header.type != RECORD_VOLUME_HEADER ||
        body_u16(VOLUME_SIGNATURE_AT) != SIGNATURE_FIRST ||
        body_u16(VOLUME_SIGNATURE_AT + 2) != SIGNATURE_SECOND) {
        std::printf("File \"%s\" is not a SERIAL file.\n", s.path);
        explain_bad_start();
        s.failed = 1;
        return 0;
    }
    s.objects_expected = body_u16(VOLUME_OBJECT_COUNT_AT);
    s.continued = body_u16(VOLUME_CONTINUED_AT);
    if (body_u16(VOLUME_NUMBER_AT) != s.volume_number) {
        std::printf("File \"%s\" is wrong volume , need Vol #%u.\n", s.path,
                    static_cast<unsigned>(s.volume_number));
        s.failed = 1;
        return 0;
    }
    s.expecting_header = 0;
    return 1;
}

// What lies past an object or item record ends at end (a 64-bit sum, so that
// no length can wrap it round to an earlier offset). 1 when the walk goes on.
int within_volume(uint64_t end)
{
    RunState& s = run_state;
    if (end <= s.file_size) {
        s.next_offset = even(static_cast<uint32_t>(end));
        return 1;
    }
    uint64_t missing = end - s.file_size;
    if (s.continued == 0 || missing > 0xFFFFFFFFu)
        format_error();
    else
        s.carry_over = static_cast<uint32_t>(missing);
    s.objects_seen--;
    s.next_offset = VOLUME_END;
    return 0;
}

void count_object()
{
    RunState& s = run_state;
    s.items_expected = body_u16(OBJECT_ITEM_COUNT_AT);
    s.object_flags = body_u16(OBJECT_FLAGS_AT);
    s.items_seen = 0;
    s.objects_seen++;
}

// The end test after each record: every object and every item of the last
// one seen, and the last object does not say more follow.
int all_counted()
{
    const RunState& s = run_state;
    return s.objects_seen == s.objects_expected && s.items_seen == s.items_expected &&
           (s.object_flags & OBJECT_FLAG_NOT_LAST) == 0;
}

// An item record cut by the end of a continued volume is never walked as a
// whole, but its tag may lie on this volume: it is mended with the bytes
// that are here, under the object it belongs to, before the walk hands that
// object on to the next volume.
void repair_cut_item()
{
    const RunState& s = run_state;
    if (s.record_header.type == RECORD_ITEM && item_tag_is_defective())
        fix_item_record(s.current_offset + RECORD_HEADER_SIZE);
}

}  // namespace

void scan_volume()
{
    RunState& s = run_state;
    s.current_offset = 0;
    s.expecting_header = 1;
    s.failed = 0;
    s.modified = 0;
    s.continued = 0;
    for (;;) {
        if (s.failed)
            return;
        s.next_offset = read_record(s.current_offset);
        if (s.next_offset == 0)
            return;
        if (s.next_offset == VOLUME_END) {
            repair_cut_item();
            s.objects_seen--;
            return;
        }
        s.next_offset = even(s.next_offset);
        if (s.expecting_header && !accept_volume_header())
            return;
        if (s.record_header.type == RECORD_OBJECT) {
            count_object();
            uint64_t end = static_cast<uint64_t>(s.next_offset) + s.carry_over;
            s.carry_over = 0;
            if (!within_volume(end))
                return;
        } else if (s.record_header.type == RECORD_ITEM) {
            if (item_tag_is_defective())
                fix_item_record(s.current_offset + RECORD_HEADER_SIZE);
            s.items_seen++;
            uint64_t end = static_cast<uint64_t>(s.next_offset) + body_u32(ITEM_DATA_LENGTH_AT);
            if (!within_volume(end))
                return;
        }
        s.current_offset = s.next_offset;
        if (s.current_offset >= s.file_size) {
            // A continued volume that ends exactly at a record boundary goes
            // on with the next volume, as a read at its end would.
            if (s.continued != 0) {
                s.objects_seen--;
                s.next_offset = VOLUME_END;
            }
            return;
        }
        if (all_counted())
            return;
    }
}
