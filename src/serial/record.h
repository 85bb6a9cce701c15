// The record format of a serial file and the reading of one record.
#pragma once

#include <bit>
#include <cstdint>

constexpr uint16_t RECORD_VOLUME_HEADER = 1;
constexpr uint16_t RECORD_OBJECT = 2;
constexpr uint16_t RECORD_ITEM = 7;

constexpr uint16_t SIGNATURE_FIRST = 0xFACE;
constexpr uint16_t SIGNATURE_SECOND = 0xD011;

constexpr uint16_t OBJECT_FLAG_NOT_LAST = 0x0002;

constexpr uint16_t BODY_BUFFER_SIZE = 32767;
constexpr uint16_t RECORD_HEADER_SIZE = 4;
constexpr uint32_t VOLUME_END = 0xFFFFFFFE;

// Body offsets of the fields the walk and the repair use.
constexpr uint16_t VOLUME_SIGNATURE_AT = 0;
constexpr uint16_t VOLUME_OBJECT_COUNT_AT = 10;
constexpr uint16_t VOLUME_NUMBER_AT = 12;
constexpr uint16_t VOLUME_CONTINUED_AT = 14;
constexpr uint16_t OBJECT_ITEM_COUNT_AT = 14;
constexpr uint16_t OBJECT_FLAGS_AT = 16;
constexpr uint16_t ITEM_DATA_LENGTH_AT = 0;
constexpr uint16_t ITEM_TAG_AT = 8;
constexpr uint16_t ITEM_TAG_LAST = 13;
constexpr uint16_t ITEM_NAME_AT = 14;

// Read straight from the file into memory: the fields are little-endian on
// disk and must be in memory too.
struct RecordHeader {
    uint16_t type;
    uint16_t length;
};
static_assert(std::endian::native == std::endian::little && sizeof(RecordHeader) == 4);

// Reads the record at offset of the open volume into the run state. Returns
// the offset just past the record, VOLUME_END when a continued volume ends at
// offset or inside the body, or 0 after a failure it has reported. After
// VOLUME_END, body_length counts the body bytes that were on this volume (0
// when the volume ended at offset) and carry_over the ones that were not.
uint32_t read_record(uint32_t offset);

// Says that the file's records are not as they must be, and fails the walk.
// The reader's and the walk's one printer of that line; returns 0, the
// reader's failure.
uint32_t format_error();

// Body fields of the record just read. A body is read as if zero bytes
// followed it, so a field of a short body never picks up bytes that an
// earlier record left in the buffer.
uint8_t body_byte(uint32_t index);
uint16_t body_u16(uint32_t index);
uint32_t body_u32(uint32_t index);
