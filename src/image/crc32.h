// The CRC-32 of IEEE 802.3 (reflected, polynomial EDB88320h), which a GPT
// keeps over its header and entries and the undo journal over its records.
#pragma once

#include <cstddef>
#include <cstdint>

// The CRC of n more bytes at p, after the bytes whose CRC is crc (0 to
// start).
uint32_t crc32(uint32_t crc, const uint8_t* p, size_t n);
