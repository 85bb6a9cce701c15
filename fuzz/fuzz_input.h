// The byte layout of one fuzz input, shared by the fuzz target that reads it
// and the seed corpus generator that writes it:
//
//   control   u8   bits 0-1: volumes - 1; bit 2: a failure point follows;
//                  bit 3: a read is cut short by the kernel model
//   [failure  u16 le: the host call that fails, 1-based; u8: its error code]
//   [cut      u16 le: the host call whose read is cut]
//   keys      u8   count (low 4 bits), then that many key bytes
//                  (0: no key yet, 3: Ctrl-C, else a key)
//   volumes   every volume but the last: u16 le length, then its bytes
//             (cut to what is left); the last volume: the rest
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fuzz_input {

using Bytes = std::vector<uint8_t>;

struct Input {
    std::vector<Bytes> volumes;
    Bytes keys;
    uint16_t fail_at = 0;
    uint8_t fail_error = 0;
    uint16_t cut_at = 0;
};

inline Input decode(const uint8_t* data, size_t size)
{
    Input in;
    size_t at = 0;
    auto byte = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
    auto u16 = [&]() -> uint16_t {
        uint16_t lo = byte();
        return static_cast<uint16_t>(lo | (byte() << 8));
    };
    uint8_t control = byte();
    size_t volumes = (control & 3u) + 1;
    if (control & 4u) {
        in.fail_at = u16();
        in.fail_error = byte();
    }
    if (control & 8u)
        in.cut_at = u16();
    size_t keys = byte() & 15u;
    for (size_t i = 0; i < keys; i++)
        in.keys.push_back(byte());
    for (size_t v = 0; v < volumes; v++) {
        size_t length = size - at;
        if (v + 1 < volumes) {
            size_t asked = u16();
            length = asked < size - at ? asked : size - at;
        }
        in.volumes.emplace_back(data + at, data + at + length);
        at += length;
    }
    return in;
}

inline Bytes encode(const Input& in)
{
    Bytes out;
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    };
    uint8_t control = static_cast<uint8_t>(in.volumes.size() - 1);
    if (in.fail_at != 0)
        control |= 4;
    if (in.cut_at != 0)
        control |= 8;
    out.push_back(control);
    if (in.fail_at != 0) {
        u16(in.fail_at);
        out.push_back(in.fail_error);
    }
    if (in.cut_at != 0)
        u16(in.cut_at);
    out.push_back(static_cast<uint8_t>(in.keys.size()));
    out.insert(out.end(), in.keys.begin(), in.keys.end());
    for (size_t v = 0; v < in.volumes.size(); v++) {
        if (v + 1 < in.volumes.size())
            u16(static_cast<uint16_t>(in.volumes[v].size()));
        out.insert(out.end(), in.volumes[v].begin(), in.volumes[v].end());
    }
    return out;
}

}  // namespace fuzz_input
