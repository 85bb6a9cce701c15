// The window's copy of short bodies against memcpy, for every size up to
// and past the sizes it handles itself. The buffers are heap blocks of
// exactly the size copied, so that under AddressSanitizer a move that
// reaches one byte outside either of them fails the test; the guarded
// destination catches a stray write in any build.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "sys/window/short_copy.h"

namespace {

std::unique_ptr<uint8_t[]> pattern(size_t n, uint8_t seed)
{
    std::unique_ptr<uint8_t[]> b(new uint8_t[n]);
    for (size_t i = 0; i < n; i++)
        b[i] = static_cast<uint8_t>(seed + i * 13);
    return b;
}

TEST(ShortCopy, CopiesEverySizeLikeMemcpyWithinExactBuffers)
{
    for (size_t n = 0; n <= 100; n++) {
        SCOPED_TRACE(n);
        auto src = pattern(n, 1);
        auto dst = pattern(n, 200);
        auto want = pattern(n, 200);
        if (n != 0)
            std::memcpy(want.get(), src.get(), n);
        short_copy(dst.get(), src.get(), n);
        EXPECT_EQ(std::memcmp(dst.get(), want.get(), n), 0);
    }
}

TEST(ShortCopy, WritesNothingOutsideTheDestination)
{
    constexpr size_t GUARD = 32;
    for (size_t n = 0; n <= 100; n++) {
        SCOPED_TRACE(n);
        auto src = pattern(n, 7);
        std::vector<uint8_t> area(GUARD + n + GUARD, 0xA5);
        short_copy(area.data() + GUARD, src.get(), n);
        std::vector<uint8_t> want(GUARD + n + GUARD, 0xA5);
        if (n != 0)
            std::memcpy(want.data() + GUARD, src.get(), n);
        EXPECT_EQ(area, want);
    }
}

}  // namespace
