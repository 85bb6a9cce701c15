#include <cstdio>
#include <cstring>

#include "image/image.h"
#include "repair/repair.h"
#include "run/run_state.h"
#include "serial/record.h"

namespace {

uint8_t body_before[BODY_BUFFER_SIZE];

// The NUL-terminated text at index from of a body, quoted, cut at the end of
// the body. A byte that would not show as itself is written \xHH, so the line
// stays one line and shows every byte exactly.
void print_text(const uint8_t* body, uint32_t from)
{
    std::putchar('"');
    for (uint32_t i = from; i < run_state.body_length && body[i] != 0; i++) {
        uint8_t c = body[i];
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\')
            std::putchar(c);
        else
            std::printf("\\x%02X", static_cast<unsigned>(c));
    }
    std::putchar('"');
}

}  // namespace

void keep_body_before_repair()
{
    std::memcpy(body_before, run_state.buffer, run_state.body_length);
}

const uint8_t* body_as_read()
{
    return body_before;
}

void print_repair_detail()
{
    const RunState& s = run_state;
    std::printf("   Volume %u (%s), item record at offset %u", static_cast<unsigned>(s.volume_number), s.path,
                static_cast<unsigned>(s.current_offset));
    uint64_t image_at = 0;
    uint64_t container_at = 0;
    if (image_offset(s.handle, s.current_offset, &image_at)) {
        std::printf(" (image offset %llu", static_cast<unsigned long long>(image_at));
        if (image_container_offset(s.handle, s.current_offset, &container_at))
            std::printf(", container offset %llu", static_cast<unsigned long long>(container_at));
        std::printf(")");
    }
    std::printf(": tag ");
    print_text(body_before, ITEM_TAG_AT);
    std::printf(" -> ");
    print_text(s.buffer, ITEM_TAG_AT);
    std::printf(", name ");
    print_text(body_before, ITEM_NAME_AT);
    std::printf(" -> ");
    print_text(s.buffer, ITEM_NAME_AT);
    std::printf(".\n");
}
