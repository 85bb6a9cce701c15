// Builds serial files for tests, record by record, so that each test states
// its file in a few readable lines instead of a binary blob.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ser {

using Bytes = std::vector<uint8_t>;

// Value of the pad byte after odd-sized records and item data. Never read by
// the tool, so it is deliberately not 0.
constexpr uint8_t PAD = 0xEE;
// Filler for item data, which the tool must neither read nor write.
constexpr uint8_t DATA = 0xD7;

// Little-endian fields, written into bytes that b already holds (a field
// outside them throws).
inline void put16(Bytes& b, size_t at, uint16_t v)
{
    b.at(at) = static_cast<uint8_t>(v);
    b.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

inline void put32(Bytes& b, size_t at, uint32_t v)
{
    put16(b, at, static_cast<uint16_t>(v));
    put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}

// An item record body: data_length, 4 uninterpreted bytes, the tag text and
// its NUL from index 8, then (from index 14, or right after a tag text that
// runs past it) the name and its NUL.
inline Bytes item_body(uint32_t data_length, std::string_view tag, std::string_view name)
{
    std::string text(tag);
    text.push_back('\0');
    if (text.size() < 6)
        text.resize(6, 't');
    text += name;
    text.push_back('\0');
    // Sized once: GCC's -Warray-bounds misreads an insert into a vector
    // whose size it knows.
    Bytes b(8 + text.size());
    put32(b, 0, data_length);
    b[4] = 0x11; b[5] = 0x22; b[6] = 0x33; b[7] = 0x44;
    std::copy(text.begin(), text.end(), b.begin() + 8);
    return b;
}

// An item record body: data_length, the same 4 uninterpreted bytes, then
// the bytes from index 8 on written as text in which '_' stands for NUL, so
// that a test shows every byte of a tag and a name.
inline Bytes item_body_text(uint32_t data_length, std::string_view from8)
{
    Bytes b(8);
    put32(b, 0, data_length);
    b[4] = 0x11; b[5] = 0x22; b[6] = 0x33; b[7] = 0x44;
    for (char c : from8)
        b.push_back(c == '_' ? 0 : static_cast<uint8_t>(c));
    return b;
}

struct File {
    Bytes bytes;

    size_t size() const { return bytes.size(); }

    File& raw(const Bytes& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }

    File& pad_to_even()
    {
        if (bytes.size() % 2)
            bytes.push_back(PAD);
        return *this;
    }

    // A record of any type; length is the header's value, the body is
    // zero-filled or cut to length - 4 bytes (nothing for a length below 4).
    File& record(uint16_t type, uint16_t length, Bytes body = {})
    {
        Bytes h(4);
        put16(h, 0, type);
        put16(h, 2, length);
        raw(h);
        body.resize(length >= 4 ? length - 4 : 0, 0);
        raw(body);
        return pad_to_even();
    }

    // The fields are written into a body of full size; a record whose length
    // is too short for them keeps the bytes that fit.
    static Bytes fields_body(uint16_t length, size_t fields_end, uint8_t fill)
    {
        return Bytes(std::max<size_t>(length >= 4 ? length - 4 : 0, fields_end), fill);
    }

    File& volume_header(uint16_t volume, uint16_t object_count, uint16_t continued = 0,
                        uint16_t length = 24)
    {
        Bytes body = fields_body(length, 16, 0x5A);
        put16(body, 0, 0xFACE);
        put16(body, 2, 0xD011);
        put16(body, 10, object_count);
        put16(body, 12, volume);
        put16(body, 14, continued);
        body.resize(length >= 4 ? length - 4 : 0);
        return record(1, length, body);
    }

    File& object(uint16_t item_count, uint16_t flags = 0, uint16_t length = 26)
    {
        Bytes body = fields_body(length, 18, 0x0B);
        put16(body, 14, item_count);
        put16(body, 16, flags);
        body.resize(length >= 4 ? length - 4 : 0);
        return record(2, length, body);
    }

    // An item record with the given body, then data_length bytes of data.
    File& item_raw(const Bytes& body, uint32_t data_length)
    {
        record(7, static_cast<uint16_t>(body.size() + 4), body);
        bytes.insert(bytes.end(), data_length, DATA);
        return pad_to_even();
    }

    File& item(uint32_t data_length, std::string_view tag = ".", std::string_view name = "nm")
    {
        return item_raw(item_body(data_length, tag, name), data_length);
    }

    // Keeps the first n bytes: the file ends there.
    File& cut(size_t n)
    {
        bytes.resize(n);
        return *this;
    }
};

}  // namespace ser
