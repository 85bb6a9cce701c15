// A copy for the reader's short bodies. memcpy of a size it cannot see
// branches on the size, and on bodies of mixed sizes those branches are
// mispredicted often enough to cost more than the copy. Here any size from
// 16 to 64 bytes is the same four 16-byte moves, at offsets that overlap as
// the size needs, with no branch on the size; the rest goes to memcpy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// As memcpy: dst and src hold n bytes each and do not overlap.
[[gnu::always_inline]] inline void short_copy(uint8_t* dst, const uint8_t* src, size_t n)
{
    if (n - 16 > 64 - 16) {  // below 16 (wrapped round) or above 64
        std::memcpy(dst, src, n);
        return;
    }
    // [0, 16) and [n - 16, n) cover up to 32 bytes; from 32 on, [16, 32)
    // and [n - 32, n - 16) cover the middle as well.
    size_t mid = n >= 32 ? 16 : 0;
    struct Block {
        uint8_t b[16];
    };
    Block a, b, c, d;
    std::memcpy(&a, src, 16);
    std::memcpy(&b, src + mid, 16);
    std::memcpy(&c, src + n - 16 - mid, 16);
    std::memcpy(&d, src + n - 16, 16);
    // The start is written last. The reader looks at the first bytes of a
    // body (an item's data length, its tag) right after the copy; with the
    // start's move the last store over them, and its address known early,
    // those loads take their bytes from it at once instead of waiting for
    // the moves whose places depend on the size (about a third of the time
    // a record took when the start went first).
    std::memcpy(dst + n - 16, &d, 16);
    std::memcpy(dst + n - 16 - mid, &c, 16);
    std::memcpy(dst + mid, &b, 16);
    std::memcpy(dst, &a, 16);
}
