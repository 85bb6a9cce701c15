// TeleDisk's check value, for the writers of TeleDisk files beside the
// byte source (the tests and the fuzz target make files to read).
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-16 with polynomial A097h from 0, most significant bit first: the
// header's, a track header's (low byte) and a sector's (low byte).
uint16_t teledisk_crc(const uint8_t* b, size_t n);
