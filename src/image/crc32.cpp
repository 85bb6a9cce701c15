/*
 * Computes the CRC-32 one byte at a time from a 256-entry table, which the first call fills, while
 * entry 1 is still zero.
 */
#include "image/crc32.h"

namespace {

uint32_t table[256];

}  // namespace

uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n)
{
    if (table[1] == 0)
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    // Inverting on entry and on return lets a returned CRC be passed back in to continue over
    // further bytes.
    crc = ~crc;
    for (size_t i = 0; i < n; i++)
        crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}
