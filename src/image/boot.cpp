// The FAT boot sector: recognising one, and the layout its parameter block
// gives the file system.
#include "image/fat.h"
#include "image/partition.h"

namespace {

constexpr uint32_t SECTOR = 512;

bool power_of_two(uint32_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

uint32_t total_sectors(const uint8_t* b)
{
    uint32_t small = le16(b + 19);
    return small != 0 ? small : le32(b + 32);
}

uint32_t fat_sectors(const uint8_t* b)
{
    uint32_t small = le16(b + 22);
    return small != 0 ? small : le32(b + 36);
}

}  // namespace

bool has_parameter_block(const uint8_t* b, uint32_t got)
{
    if (got < SECTOR)
        return false;
    uint32_t sector = le16(b + 11);
    uint8_t media = b[21];
    return sector >= 512 && sector <= 4096 && power_of_two(sector) && power_of_two(b[13]) && le16(b + 14) != 0 &&
           b[16] != 0 && (media == 0xF0 || media >= 0xF8) && total_sectors(b) != 0 && fat_sectors(b) != 0;
}

// A boot sector whose parameter block holds values a FAT file system can
// have. Nothing in a serial file or an MBR's code passes all of these.
bool is_boot_sector(const uint8_t* b, uint32_t got)
{
    bool jump = got >= SECTOR && (b[0] == 0xE9 || (b[0] == 0xEB && b[2] == 0x90));
    return jump && has_parameter_block(b, got);
}

int read_geometry(Exam& x, const uint8_t* b, uint64_t start, uint64_t limit, int partition, Fs& fs)
{
    char room[24];
    const char* where = part_name(partition, room);
    uint64_t sector = le16(b + 11);
    uint64_t reserved = le16(b + 14);
    uint32_t copies = b[16];
    uint32_t root_entries = le16(b + 17);
    uint64_t total = total_sectors(b);
    uint64_t fat_size = fat_sectors(b);
    bool fat32 = le16(b + 22) == 0;
    if (fat32 && root_entries != 0)
        return exam_fault(x, "the boot sector of %s is inconsistent", where);
    if (!fat32 && root_entries == 0)
        return exam_fault(x, "the boot sector of %s gives no root directory", where);
    uint64_t root_bytes = static_cast<uint64_t>(root_entries) * 32;
    uint64_t root_sectors = (root_bytes + sector - 1) / sector;
    uint64_t data_sector = reserved + copies * fat_size + root_sectors;
    if (data_sector >= total)
        return exam_fault(x, "the boot sector of %s gives no data area", where);
    uint64_t clusters = (total - data_sector) / b[13];
    if (clusters == 0)
        return exam_fault(x, "the boot sector of %s gives no data area", where);
    fs.partition = partition;
    fs.start = start;
    fs.end = start + total * sector;
    if (fs.end > limit) {
        if (partition == 0)
            return exam_fault(x, "its file system runs past the end of the image");
        return exam_fault(x, "the file system of %s runs past the end of the partition or the image", where);
    }
    fs.cluster = static_cast<uint32_t>(sector * b[13]);
    fs.bits = fat32 ? 32 : clusters < 4085 ? 12 : 16;
    uint64_t fat_entries = fat_size * sector * 8 / static_cast<uint32_t>(fs.bits);
    uint64_t last = clusters + 1;
    // The FAT must have an entry for every cluster, and no cluster number
    // may reach the values that mark bad clusters and chain ends.
    uint64_t highest = fs.bits == 12 ? 0xFF6 : fs.bits == 16 ? 0xFFF6 : 0x0FFFFFF6;
    if (last >= fat_entries || last > highest)
        return exam_fault(x, "the FAT of %s is too small for its clusters", where);
    fs.last_cluster = static_cast<uint32_t>(last);
    fs.fat_bytes = fat_size * sector;
    fs.fat_at = start + reserved * sector;
    fs.fats = copies;
    if (fat32) {
        uint32_t flags = le16(b + 40);
        if (flags & 0x80) {
            // Mirroring is off: only the active FAT is in use, and the
            // others may hold anything.
            uint32_t active = flags & 0x0F;
            if (active >= copies)
                return exam_fault(x, "the boot sector of %s names a FAT it does not have", where);
            fs.fat_at += active * fs.fat_bytes;
            fs.fats = 1;
        }
        fs.root_cluster = le32(b + 44) & 0x0FFFFFFF;
        if (fs.root_cluster < 2 || fs.root_cluster > fs.last_cluster)
            return exam_fault(x, "the root directory of %s is outside its cluster range", where);
    } else {
        fs.root_cluster = 0;
    }
    fs.root_at = start + (reserved + copies * fat_size) * sector;
    fs.root_bytes = static_cast<uint32_t>(root_bytes);
    fs.data_at = start + data_sector * sector;
    return 1;
}
