// Small FAT file systems built in memory for the image layer's tests: a
// boot sector, FAT copies, a root directory, subdirectories, files in any
// clusters the test names, long names; and a disk with an MBR around one.
// It writes what the tests need and nothing more (one cluster a directory).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/ser_builder.h"

namespace fat {

using ser::Bytes;
using ser::put16;
using ser::put32;

constexpr uint32_t ROOT = 0;

struct Image {
    Bytes bytes;
    int bits = 12;
    uint32_t sector = 512;
    uint32_t per_cluster = 1;
    uint32_t fats = 2;
    uint32_t fat_sectors = 0;
    uint32_t clusters = 0;
    uint64_t fat_at = 0, root_at = 0, data_at = 0;
    uint32_t root_cluster = 0;  // FAT32
    uint32_t next_free = 2;
    std::vector<std::pair<uint32_t, uint32_t>> used_entries;  // directory cluster (0: root), entries used

    uint32_t cluster_bytes() const { return sector * per_cluster; }
    uint64_t cluster_at(uint32_t c) const { return data_at + uint64_t(c - 2) * cluster_bytes(); }

    // A file system of bits 12, 16 or 32 with the given cluster count.
    Image(int fat_bits, uint32_t sector_size, uint32_t sectors_per_cluster, uint32_t cluster_count)
        : bits(fat_bits), sector(sector_size), per_cluster(sectors_per_cluster), clusters(cluster_count)
    {
        uint32_t reserved = bits == 32 ? 8 : 1;
        uint32_t root_entries = bits == 32 ? 0 : 64;
        uint64_t fat_bytes = (uint64_t(clusters) + 2) * bits / 8 + 2;
        fat_sectors = uint32_t((fat_bytes + sector - 1) / sector);
        uint32_t root_sectors = (root_entries * 32 + sector - 1) / sector;
        uint32_t data_sector = reserved + fats * fat_sectors + root_sectors;
        uint32_t total = data_sector + clusters * per_cluster;
        bytes.assign(uint64_t(total) * sector, 0);
        Bytes& b = bytes;
        b[0] = 0xEB; b[1] = 0x3C; b[2] = 0x90;
        put16(b, 11, uint16_t(sector));
        b[13] = uint8_t(per_cluster);
        put16(b, 14, uint16_t(reserved));
        b[16] = uint8_t(fats);
        put16(b, 17, uint16_t(root_entries));
        if (total < 65536)
            put16(b, 19, uint16_t(total));
        else
            put32(b, 32, total);
        b[21] = 0xF8;
        if (bits == 32) {
            put32(b, 36, fat_sectors);
            root_cluster = take_cluster();
        } else {
            put16(b, 22, uint16_t(fat_sectors));
        }
        // The extended parameter block, with no label, as mkfs.fat writes it.
        size_t extended = bits == 32 ? 64 : 36;
        b[extended + 2] = 0x29;
        std::string label = bits == 32 ? "NO NAME    FAT32   " : "NO NAME    FAT     ";
        std::copy(label.begin(), label.end(), b.begin() + long(extended) + 7);
        b[510] = 0x55; b[511] = 0xAA;
        fat_at = uint64_t(reserved) * sector;
        root_at = fat_at + uint64_t(fats) * fat_sectors * sector;
        data_at = uint64_t(data_sector) * sector;
        uint32_t top = bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF;
        set_fat(0, top & 0xFFFFFF8);
        set_fat(1, top);
        if (bits == 32) {
            put32(b, 44, root_cluster);
            set_fat(root_cluster, top);
            // The FSINFO sector (free count and hint unknown) and the boot
            // sector's backup, which fsck.fat looks for.
            put16(b, 48, 1);
            put16(b, 50, 6);
            put32(b, sector, 0x41615252);
            put32(b, sector + 484, 0x61417272);
            put32(b, sector + 488, 0xFFFFFFFF);
            put32(b, sector + 492, 0xFFFFFFFF);
            put32(b, sector + 508, 0xAA550000);
            std::copy(b.begin(), b.begin() + 512, b.begin() + 6 * long(sector));
        }
    }

    uint32_t end_mark() const { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }

    // Entry c of FAT copy (every copy when copy < 0).
    void set_fat(uint32_t c, uint32_t v, int copy = -1)
    {
        for (uint32_t k = 0; k < fats; k++) {
            if (copy >= 0 && uint32_t(copy) != k)
                continue;
            uint64_t at = fat_at + uint64_t(k) * fat_sectors * sector;
            if (bits == 12) {
                at += c + c / 2;
                uint32_t pair = bytes[at] | (bytes[at + 1] << 8);
                pair = c & 1 ? (pair & 0x000F) | (v << 4) : (pair & 0xF000) | (v & 0xFFF);
                put16(bytes, at, uint16_t(pair));
            } else if (bits == 16) {
                put16(bytes, at + 2 * c, uint16_t(v));
            } else {
                put32(bytes, at + 4 * c, v);
            }
        }
    }

    uint32_t take_cluster() { return next_free++; }

    // Links clusters into a chain ending with an end mark.
    void chain(const std::vector<uint32_t>& cs)
    {
        for (size_t i = 0; i < cs.size(); i++)
            set_fat(cs[i], i + 1 < cs.size() ? cs[i + 1] : end_mark());
    }

    static Bytes short_name(const std::string& name)
    {
        Bytes n(11, ' ');
        if (name == "." || name == "..") {
            std::copy(name.begin(), name.end(), n.begin());
            return n;
        }
        size_t dot = name.find('.');
        std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
        for (size_t i = 0; i < base.size() && i < 8; i++)
            n[i] = uint8_t(base[i]);
        for (size_t i = 0; i < ext.size() && i < 3; i++)
            n[8 + i] = uint8_t(ext[i]);
        return n;
    }

    // Where the next entry of directory dir goes.
    uint64_t next_entry(uint32_t dir)
    {
        for (auto& [d, used] : used_entries)
            if (d == dir)
                return entry_at(dir, used++);
        used_entries.push_back({dir, 1});
        return entry_at(dir, 0);
    }

    uint64_t entry_at(uint32_t dir, uint32_t k) const
    {
        if (dir == ROOT)
            return bits == 32 ? cluster_at(root_cluster) + 32 * k : root_at + 32 * k;
        return cluster_at(dir) + 32 * k;
    }

    void write_entry(uint32_t dir, const Bytes& name11, uint8_t attr, uint32_t first, uint32_t size,
                     const std::string& long_name)
    {
        if (!long_name.empty()) {
            uint8_t sum = 0;
            for (uint8_t c : name11)
                sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + c);
            size_t parts = (long_name.size() + 12) / 13;
            static const int AT[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
            for (size_t p = parts; p-- > 0;) {
                uint64_t at = next_entry(dir);
                bytes[at] = uint8_t((p + 1) | (p + 1 == parts ? 0x40 : 0));
                bytes[at + 11] = 0x0F;
                bytes[at + 13] = sum;
                for (int i = 0; i < 13; i++) {
                    size_t k = p * 13 + i;
                    uint16_t ch = k < long_name.size() ? uint8_t(long_name[k]) : k == long_name.size() ? 0 : 0xFFFF;
                    put16(bytes, at + AT[i], ch);
                }
            }
        }
        uint64_t at = next_entry(dir);
        std::copy(name11.begin(), name11.end(), bytes.begin() + at);
        bytes[at + 11] = attr;
        put16(bytes, at + 26, uint16_t(first));
        if (bits == 32)
            put16(bytes, at + 20, uint16_t(first >> 16));
        put32(bytes, at + 28, size);
    }

    // A subdirectory of parent, one cluster; returns its cluster.
    uint32_t add_dir(uint32_t parent, const std::string& name, const std::string& long_name = "")
    {
        uint32_t c = take_cluster();
        chain({c});
        write_entry(parent, short_name(name), 0x10, c, 0, long_name);
        write_entry(c, short_name("."), 0x10, c, 0, "");
        write_entry(c, short_name(".."), 0x10, parent == ROOT ? 0 : parent, 0, "");
        return c;
    }

    // Directories cross-linked levels deep: each level lists the next one
    // twice, as A and B. Returns the clusters of the levels.
    std::vector<uint32_t> cross_linked_levels(int levels)
    {
        std::vector<uint32_t> level;
        for (int i = 0; i < levels; i++) {
            level.push_back(take_cluster());
            chain({level.back()});
            uint32_t parent = i == 0 ? ROOT : level[size_t(i) - 1];
            for (const char* name : {"A", "B"})
                write_entry(parent, short_name(name), 0x10, level.back(), 0, "");
            write_entry(level.back(), short_name("."), 0x10, level.back(), 0, "");
            write_entry(level.back(), short_name(".."), 0x10, parent, 0, "");
        }
        return level;
    }

    // A file of content in directory dir, in the clusters given (in chain
    // order), or in the next free ones. Returns the clusters used.
    std::vector<uint32_t> add_file(uint32_t dir, const std::string& name, const Bytes& content,
                                   std::vector<uint32_t> cs = {}, const std::string& long_name = "")
    {
        size_t need = (content.size() + cluster_bytes() - 1) / cluster_bytes();
        while (cs.size() < need)
            cs.push_back(take_cluster());
        for (uint32_t c : cs)
            if (c >= next_free)
                next_free = c + 1;
        chain(cs);
        for (size_t i = 0; i < need; i++) {
            size_t from = i * cluster_bytes();
            size_t n = std::min<size_t>(cluster_bytes(), content.size() - from);
            std::copy(content.begin() + from, content.begin() + from + n, bytes.begin() + cluster_at(cs[i]));
        }
        write_entry(dir, short_name(name), 0x20, cs.empty() ? 0 : cs[0], uint32_t(content.size()), long_name);
        return cs;
    }

    // The bytes of a file in clusters cs, size bytes long.
    Bytes read(const std::vector<uint32_t>& cs, size_t size) const
    {
        Bytes out;
        for (uint32_t c : cs) {
            size_t n = std::min<size_t>(cluster_bytes(), size - out.size());
            out.insert(out.end(), bytes.begin() + cluster_at(c), bytes.begin() + cluster_at(c) + n);
        }
        return out;
    }
};

// A disk whose MBR holds the file system fs as primary partition number
// (1 to 4), starting at sector start (512-byte sectors).
inline Bytes with_mbr(const Bytes& fs, int number, uint32_t start, uint8_t type = 0x06)
{
    Bytes disk(uint64_t(start) * 512, 0);
    uint64_t e = 446 + 16 * (number - 1);
    disk[e + 4] = type;
    put32(disk, e + 8, start);
    put32(disk, e + 12, uint32_t((fs.size() + 511) / 512));
    disk[510] = 0x55; disk[511] = 0xAA;
    disk.insert(disk.end(), fs.begin(), fs.end());
    return disk;
}

}  // namespace fat
