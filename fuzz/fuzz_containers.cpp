// The container parsers under libFuzzer: plomek-set runs in memory over one
// file that the input makes an ImageDisk container (its tracks, records
// and maps all from the input), a TeleDisk one (its header given a right
// CRC; in advanced mode the input is the coded stream itself), or a
// virtual hard disk (a footer, and the dynamic disk header it points at,
// given right checksums so that the input reaches the allocation table and
// the blocks). Whatever the input:
//
// - nothing reads or writes outside the file (the sanitizers);
// - a container refused, or checked with -n, is not written at all, and no
//   run leaves a file of its own behind.
//
// Input: byte 0 picks the format (modulo 4: ImageDisk, virtual disk,
// TeleDisk, TeleDisk advanced); ImageDisk: the rest follows a header line
// ended by 1Ah; TeleDisk: the rest follows a 12-byte header; virtual disk:
// the rest is the file before its footer, whose bytes 16..23 (header
// offset), 48..55 (disk size) and 60..63 (type) come from the input's
// first 20 bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mem_host.h"
#include "image/teledisk.h"

namespace {

using memhost::Bytes;

void put_be(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

uint64_t get_be(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; i++)
        v = v << 8 | p[i];
    return v;
}

void set_checksum(uint8_t* b, size_t n, size_t field)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++)
        sum += i >= field && i < field + 4 ? 0 : b[i];
    put_be(b + field, ~sum, 4);
}

Bytes imd_file(const uint8_t* data, size_t size)
{
    std::string head = "IMD 1.18: 01/01/2000 00:00:00\r\nfuzz\x1a";
    Bytes b(head.begin(), head.end());
    b.insert(b.end(), data, data + size);
    return b;
}

Bytes vhd_file(const uint8_t* data, size_t size)
{
    uint8_t fields[20] = {};
    std::memcpy(fields, data, size < 20 ? size : 20);
    Bytes b(data + (size < 20 ? size : 20), data + size);
    b.resize((b.size() + 511) / 512 * 512);
    uint8_t footer[512] = {};
    std::memcpy(footer, "conectix", 8);
    std::memcpy(footer + 16, fields, 8);
    std::memcpy(footer + 48, fields + 8, 8);
    put_be(footer + 60, fields[16] % 5, 4);
    set_checksum(footer, 512, 64);
    uint64_t header = get_be(footer + 16, 8);
    if (header <= b.size() && b.size() - header >= 1024) {
        std::memcpy(&b[header], "cxsparse", 8);
        set_checksum(&b[header], 1024, 36);
    }
    b.insert(b.end(), footer, footer + 512);
    return b;
}

Bytes td0_file(const uint8_t* data, size_t size, bool advanced)
{
    Bytes b{static_cast<uint8_t>(advanced ? 't' : 'T'), static_cast<uint8_t>(advanced ? 'd' : 'D'), 0, 0, 21, 2,
            4, 0, 0, 2};
    uint16_t crc = teledisk_crc(b.data(), 10);
    b.push_back(static_cast<uint8_t>(crc));
    b.push_back(static_cast<uint8_t>(crc >> 8));
    b.insert(b.end(), data, data + size);
    return b;
}

void check(const memhost::Result& r, const Bytes& before, bool must_not_write)
{
    if (!r.made.empty()) {
        std::fprintf(stderr, "a file was left behind: %s\n%s", r.made[0].first.c_str(), r.out.c_str());
        std::abort();
    }
    bool refused = r.out.find(" Error: Image ") != std::string::npos;
    if ((must_not_write || refused) && r.volumes.at(0) != before) {
        std::fprintf(stderr, "a container was written although refused or checked:\n%s", r.out.c_str());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > (1u << 20))
        return 0;
    Bytes file = data[0] % 4 == 0   ? imd_file(data + 1, size - 1)
                 : data[0] % 4 == 1 ? vhd_file(data + 1, size - 1)
                                    : td0_file(data + 1, size - 1, data[0] % 4 == 3);
    memhost::Setup s;
    s.paths = {"/mem/disk.img"};
    s.volumes = {file};
    check(memhost::run(s, {"-n", "/mem/disk.img"}), file, true);
    check(memhost::run(s), file, false);
    return 0;
}
