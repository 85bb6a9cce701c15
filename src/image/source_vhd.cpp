// Virtual hard disks: a fixed disk is its data followed by a 512-byte
// footer; a dynamic disk keeps a copy of the footer at its start, a header
// that locates the block allocation table, and blocks allocated as they are
// first written, each a sector bitmap followed by the block's data, with
// the footer again at the end of the file. A differencing disk holds only
// what differs from its parent, and is refused. Every number is big-endian.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/container.h"

namespace {

constexpr uint32_t FOOTER = 512, HEADER = 1024, SECTOR = 512;
constexpr uint32_t UNALLOCATED = 0xFFFFFFFF;
enum { FIXED = 2, DYNAMIC = 3, DIFFERENCING = 4 };

struct Vhd {
    int dynamic;
    uint32_t block_size;     // bytes of data in a block
    uint32_t bitmap_bytes;   // the sector bitmap before each block, whole sectors
    uint32_t entries;
    uint64_t table_at;
    uint32_t* table;         // each block's first sector (its bitmap), or UNALLOCATED
    uint8_t* bitmaps;        // entries * bitmap_bytes; only allocated blocks' are read
    uint8_t footer[FOOTER];
};

Vhd& vhd_of(Source& s)
{
    return *static_cast<Vhd*>(s.state);
}

uint32_t checksum(const uint8_t* b, size_t n, size_t field)
{
    uint32_t sum = 0;
    for (size_t i = 0; i < n; i++)
        if (i < field || i >= field + 4)
            sum += b[i];
    return ~sum;
}

bool is_footer(const uint8_t* b)
{
    return std::memcmp(b, "conectix", 8) == 0;
}

int vhd_recognise(const uint8_t* head, size_t got, uint64_t)
{
    return got >= FOOTER && is_footer(head);  // a dynamic disk's copy
}

int vhd_recognise_tail(const uint8_t* tail, size_t got, uint64_t)
{
    return got == FOOTER && is_footer(tail);
}

// A differencing disk, known by a sound footer (at the end, or the copy at
// the start): refused by name, before the disk it could be taken for.
bool is_differencing(const uint8_t* footer, size_t got)
{
    return got >= FOOTER && is_footer(footer) && get_be32(footer + 60) == DIFFERENCING &&
           get_be32(footer + 64) == checksum(footer, FOOTER, 64);
}

int differencing_recognise(const uint8_t* head, size_t got, uint64_t)
{
    return is_differencing(head, got);
}

int differencing_recognise_tail(const uint8_t* tail, size_t got, uint64_t)
{
    return got == FOOTER && is_differencing(tail, got);
}

int refuse(char* why, size_t room, const char* text)
{
    std::snprintf(why, room, "%s", text);
    return 0;
}

int read_exactly(Source& s, uint64_t at, uint8_t* dst, uint64_t n, char* why, size_t room)
{
    uint64_t got = 0;
    int err = at <= s.file_size && n <= s.file_size - at ? host_read_all_at(s.host, dst, n, at, &got) : 0;
    if (err != 0) {
        std::snprintf(why, room, "reading it at byte %llu failed (%s)", static_cast<unsigned long long>(at + got),
                      host_error_text(err));
        return 0;
    }
    if (got != n) {
        std::snprintf(why, room, "it ends at byte %llu, before its %s", static_cast<unsigned long long>(s.file_size),
                      n == HEADER ? "dynamic disk header" : "block allocation table");
        return 0;
    }
    return 1;
}

// The footer at the end (or, where that one is damaged, the copy at the
// start of a dynamic disk, as the format allows).
int read_footer(Source& s, Vhd& v, char* why, size_t room)
{
    if (s.file_size < FOOTER)
        return refuse(why, room, "it is shorter than its footer");
    uint8_t* f = v.footer;
    if (!read_exactly(s, s.file_size - FOOTER, f, FOOTER, why, room))
        return 0;
    if (!is_footer(f) || get_be32(f + 64) != checksum(f, FOOTER, 64)) {
        if (!read_exactly(s, 0, f, FOOTER, why, room))
            return 0;
        if (!is_footer(f) || get_be32(f + 64) != checksum(f, FOOTER, 64))
            return refuse(why, room, "its footer's checksum is wrong");
        return refuse(why, room, "its footer at the end is damaged (the copy at the start is sound)");
    }
    return 1;
}

// The block allocation table and the bitmaps of the allocated blocks,
// every block checked to lie inside the file, apart from the others and
// from the header and the table.
int check_blocks(Source& s, Vhd& v, uint64_t header_at, char* why, size_t room)
{
    uint64_t block_bytes = static_cast<uint64_t>(v.bitmap_bytes) + v.block_size;
    uint64_t data_end = s.file_size - FOOTER;
    uint64_t table_end = v.table_at + 4ull * v.entries;
    auto* order = static_cast<uint64_t*>(std::malloc(sizeof(uint64_t) * (v.entries + 1)));
    if (order == nullptr)
        return refuse(why, room, "there is not enough memory to read it");
    uint32_t allocated = 0;
    for (uint32_t i = 0; i < v.entries; i++) {
        uint32_t e = v.table[i];
        if (e == UNALLOCATED)
            continue;
        uint64_t at = static_cast<uint64_t>(e) * SECTOR;
        if (at < FOOTER || at > data_end || block_bytes > data_end - at) {
            std::free(order);
            std::snprintf(why, room, "block %u lies at byte %llu, outside the file's data", i,
                          static_cast<unsigned long long>(at));
            return 0;
        }
        bool on_header = at < header_at + HEADER && header_at < at + block_bytes;
        bool on_table = at < table_end && v.table_at < at + block_bytes;
        if (on_header || on_table) {
            std::free(order);
            std::snprintf(why, room, "block %u lies over the disk's %s", i, on_header ? "header" : "allocation table");
            return 0;
        }
        order[allocated++] = at;
    }
    std::sort(order, order + allocated);
    for (uint32_t i = 1; i < allocated; i++)
        if (order[i] - order[i - 1] < block_bytes) {
            std::snprintf(why, room, "two blocks share the bytes at %llu", static_cast<unsigned long long>(order[i]));
            std::free(order);
            return 0;
        }
    std::free(order);
    return 1;
}

int read_bitmaps(Source& s, Vhd& v, char* why, size_t room)
{
    v.bitmaps = static_cast<uint8_t*>(std::calloc(v.entries, v.bitmap_bytes));
    if (v.bitmaps == nullptr)
        return refuse(why, room, "there is not enough memory to read it");
    for (uint32_t i = 0; i < v.entries; i++)
        if (v.table[i] != UNALLOCATED &&
            !read_exactly(s, static_cast<uint64_t>(v.table[i]) * SECTOR, v.bitmaps + uint64_t{i} * v.bitmap_bytes,
                          v.bitmap_bytes, why, room))
            return 0;
    return 1;
}

int open_dynamic(Source& s, Vhd& v, char* why, size_t room)
{
    uint64_t header_at = get_be64(v.footer + 16);
    uint8_t h[HEADER];
    if (header_at > s.file_size || !read_exactly(s, header_at, h, HEADER, why, room))
        return header_at > s.file_size ? refuse(why, room, "its dynamic disk header lies outside the file") : 0;
    if (std::memcmp(h, "cxsparse", 8) != 0)
        return refuse(why, room, "its dynamic disk header is missing");
    if (get_be32(h + 36) != checksum(h, HEADER, 36))
        return refuse(why, room, "its dynamic disk header's checksum is wrong");
    v.table_at = get_be64(h + 16);
    v.entries = get_be32(h + 28);
    v.block_size = get_be32(h + 32);
    if (v.block_size < SECTOR || (v.block_size & (v.block_size - 1)) != 0 || v.block_size > (1u << 28))
        return refuse(why, room, "its block size is not a power of two from 512 bytes to 256 MiB");
    v.bitmap_bytes = (v.block_size / SECTOR / 8 + SECTOR - 1) / SECTOR * SECTOR;
    if (s.size > static_cast<uint64_t>(v.entries) * v.block_size)
        return refuse(why, room, "its block allocation table is shorter than the disk");
    if (v.table_at > s.file_size || 4ull * v.entries > s.file_size - v.table_at)
        return refuse(why, room, "its block allocation table lies outside the file");
    v.table = static_cast<uint32_t*>(std::malloc(4ull * v.entries + 4));
    auto* raw = static_cast<uint8_t*>(std::malloc(4ull * v.entries + 4));
    if (v.table == nullptr || raw == nullptr) {
        std::free(raw);
        return refuse(why, room, "there is not enough memory to read it");
    }
    int ok = read_exactly(s, v.table_at, raw, 4ull * v.entries, why, room);
    for (uint32_t i = 0; ok && i < v.entries; i++)
        v.table[i] = get_be32(raw + 4ull * i);
    std::free(raw);
    return ok && check_blocks(s, v, header_at, why, room) && read_bitmaps(s, v, why, room);
}

void vhd_close(Source& s)
{
    if (s.state != nullptr) {
        std::free(vhd_of(s).table);
        std::free(vhd_of(s).bitmaps);
    }
    std::free(s.state);
    s.state = nullptr;
}

int vhd_open(Source& s, char* why, size_t room)
{
    auto* v = static_cast<Vhd*>(std::calloc(1, sizeof(Vhd)));
    if (v == nullptr)
        return refuse(why, room, "there is not enough memory to read it");
    s.state = v;
    int ok = read_footer(s, *v, why, room);
    uint32_t type = ok ? get_be32(v->footer + 60) : 0;
    s.size = get_be64(v->footer + 48);
    if (ok && type == FIXED)
        ok = s.size <= s.file_size - FOOTER ? 1 : refuse(why, room, "it is shorter than the disk its footer gives");
    else if (ok && type == DYNAMIC)
        ok = (v->dynamic = 1) && open_dynamic(s, *v, why, room);
    else if (ok)
        ok = refuse(why, room, "its footer gives a disk type that is neither fixed nor dynamic");
    if (!ok)
        vhd_close(s);
    return ok;
}

bool sector_used(const Vhd& v, uint32_t block, uint32_t sector)
{
    return v.bitmaps[uint64_t{block} * v.bitmap_bytes + sector / 8] & (0x80 >> sector % 8);
}

// The next piece of a transfer at disk offset at: up to the end of a run
// of sectors of one block that are all stored, or all not. *file_at is
// where the piece lies in the file, 0 when it reads as zeros.
size_t piece_of(const Vhd& v, uint64_t at, size_t left, uint64_t* file_at)
{
    uint32_t block = static_cast<uint32_t>(at / v.block_size);
    uint32_t into = static_cast<uint32_t>(at % v.block_size);
    size_t n = std::min<size_t>(left, v.block_size - into);
    if (v.table[block] == UNALLOCATED) {
        *file_at = 0;
        return n;
    }
    uint32_t sector = into / SECTOR;
    bool used = sector_used(v, block, sector);
    size_t run = SECTOR - into % SECTOR;
    while (run < n && sector_used(v, block, ++sector) == used)
        run += SECTOR;
    *file_at = used ? static_cast<uint64_t>(v.table[block]) * SECTOR + v.bitmap_bytes + into : 0;
    return std::min(run, n);
}

int vhd_read_at(Source& s, uint64_t at, uint8_t* dst, size_t count, size_t* got)
{
    *got = 0;
    if (at >= s.size)
        return 0;
    count = static_cast<size_t>(std::min<uint64_t>(count, s.size - at));
    Vhd& v = vhd_of(s);
    if (!v.dynamic) {
        uint64_t n = 0;
        int err = host_read_all_at(s.host, dst, count, at, &n);
        *got = static_cast<size_t>(n);
        return err;
    }
    while (*got < count) {
        uint64_t file_at = 0;
        size_t n = piece_of(v, at + *got, count - *got, &file_at);
        if (file_at == 0) {
            std::memset(dst + *got, 0, n);
        } else {
            uint64_t moved = 0;
            int err = host_read_all_at(s.host, dst + *got, n, file_at, &moved);
            if (err == 0 && moved < n)
                err = EIO;
            if (err != 0) {
                *got += static_cast<size_t>(moved);
                return err;
            }
        }
        *got += n;
    }
    return 0;
}

int write_exactly(Source& s, uint64_t at, const uint8_t* src, uint64_t n)
{
    uint64_t put = 0;
    return host_write_all_at(s.host, src, n, at, &put);
}

// A block given its place at the end of the file, as the format has it:
// the footer written first past the block (the file stays a whole disk
// with the block unallocated), then the block's bitmap, all clear, over
// the old footer, then the table entry, which makes it the block's.
int allocate_block(Source& s, Vhd& v, uint32_t block)
{
    uint64_t at = s.file_size - FOOTER;
    uint64_t end = at + v.bitmap_bytes + v.block_size;
    if (end / SECTOR > UNALLOCATED - 1)
        return EFBIG;
    int err = write_exactly(s, end, v.footer, FOOTER);
    if (err != 0)
        return err;
    s.file_size = end + FOOTER;
    uint8_t* bitmap = v.bitmaps + uint64_t{block} * v.bitmap_bytes;
    std::memset(bitmap, 0, v.bitmap_bytes);
    if ((err = write_exactly(s, at, bitmap, v.bitmap_bytes)) != 0)
        return err;
    uint8_t entry[4];
    put_be32(entry, static_cast<uint32_t>(at / SECTOR));
    if ((err = write_exactly(s, v.table_at + 4ull * block, entry, 4)) != 0)
        return err;
    v.table[block] = static_cast<uint32_t>(at / SECTOR);
    return 0;
}

// One sector's part of a write into an allocated block. A sector not yet
// stored is written whole (zeros round the new bytes), then marked in the
// bitmap.
int write_in_block(Source& s, Vhd& v, uint64_t at, const uint8_t* src, size_t n)
{
    uint32_t block = static_cast<uint32_t>(at / v.block_size);
    uint32_t into = static_cast<uint32_t>(at % v.block_size);
    uint64_t data_at = static_cast<uint64_t>(v.table[block]) * SECTOR + v.bitmap_bytes;
    uint32_t sector = into / SECTOR;
    if (sector_used(v, block, sector))
        return write_exactly(s, data_at + into, src, n);
    uint8_t whole[SECTOR] = {};
    std::memcpy(whole + into % SECTOR, src, n);
    int err = write_exactly(s, data_at + uint64_t{sector} * SECTOR, whole, SECTOR);
    if (err != 0)
        return err;
    uint8_t* byte = v.bitmaps + uint64_t{block} * v.bitmap_bytes + sector / 8;
    *byte = static_cast<uint8_t>(*byte | 0x80 >> sector % 8);
    return write_exactly(s, static_cast<uint64_t>(v.table[block]) * SECTOR + sector / 8, byte, 1);
}

int vhd_write_at(Source& s, uint64_t at, const uint8_t* src, size_t count, size_t* put)
{
    *put = 0;
    if (at > s.size || count > s.size - at)
        return ENOSPC;
    Vhd& v = vhd_of(s);
    if (!v.dynamic) {
        uint64_t n = 0;
        int err = host_write_all_at(s.host, src, count, at, &n);
        *put = static_cast<size_t>(n);
        return err;
    }
    while (*put < count) {
        uint64_t here = at + *put;
        uint32_t block = static_cast<uint32_t>(here / v.block_size);
        size_t n = std::min<size_t>(count - *put, SECTOR - here % SECTOR);
        int err = v.table[block] == UNALLOCATED ? allocate_block(s, v, block) : 0;
        if (err == 0)
            err = write_in_block(s, v, here, src + *put, n);
        if (err != 0)
            return err;
        *put += n;
    }
    return 0;
}

int vhd_commit(Source& s)
{
    return host_commit(s.host);
}

int vhd_where(Source& s, uint64_t at, uint64_t* file_at)
{
    Vhd& v = vhd_of(s);
    if (at >= s.size)
        return 0;
    if (!v.dynamic) {
        *file_at = at;
        return 1;
    }
    piece_of(v, at, 1, file_at);
    return *file_at != 0;
}

}  // namespace

extern const SourceOps vhd_source = {
    "virtual hard disk", vhd_recognise, vhd_open,  vhd_read_at, vhd_write_at,      vhd_commit,
    vhd_close,           nullptr,       vhd_where, vhd_recognise_tail,
};

extern const SourceOps differencing_vhd_source = {
    "differencing virtual hard disk (its parent disk holds the rest of its bytes)",
    differencing_recognise, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    differencing_recognise_tail,
};
