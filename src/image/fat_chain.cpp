// The FAT: reading an entry, telling what it links to, and checking the
// chain of the file that will be written.
#include <cstdlib>

#include "image/fat.h"

namespace {

uint32_t top_value(const Fs& fs)
{
    return fs.bits == 12 ? 0xFFF : fs.bits == 16 ? 0xFFFF : 0x0FFFFFFF;
}

int read_entry(Exam& x, const Fs& fs, uint64_t fat_at, uint32_t cluster, uint32_t* value)
{
    uint8_t b[4];
    if (fs.bits == 12) {
        // Two entries share three bytes: an odd cluster's is the high 12 bits.
        if (!exam_read(x, fat_at + cluster + cluster / 2, b, 2))
            return 0;
        uint32_t pair = le16(b);
        *value = cluster & 1 ? pair >> 4 : pair & 0xFFF;
    } else if (fs.bits == 16) {
        if (!exam_read(x, fat_at + 2ull * cluster, b, 2))
            return 0;
        *value = le16(b);
    } else {
        // The top four bits of a FAT32 entry are not part of it.
        if (!exam_read(x, fat_at + 4ull * cluster, b, 4))
            return 0;
        *value = le32(b) & 0x0FFFFFFF;
    }
    return 1;
}

// Read against the file system's own last cluster, as the count of its
// clusters gives it: on a FAT12 of 4,079 clusters or more (a FAT16 of
// 65,519 or more) the values next below the bad mark are cluster numbers,
// not reserved ones. Between the last cluster and the bad mark a value
// points at no cluster at all.
Link classify(const Fs& fs, uint32_t value)
{
    uint32_t top = top_value(fs);
    if (value == 0)
        return LINK_FREE;
    if (value == 1)
        return LINK_RESERVED;
    if (value >= top - 7)
        return LINK_END;
    if (value == top - 8)
        return LINK_BAD;
    return value > fs.last_cluster ? LINK_OUT : LINK_NEXT;
}

// The fault of a chain whose cluster's entry is link (neither a next
// cluster nor the end).
int link_fault(Exam& x, const char* owner, uint32_t cluster, Link link)
{
    switch (link) {
    case LINK_FREE:
        return exam_fault(x, "the cluster chain of %s uses free cluster %u", owner, cluster);
    case LINK_RESERVED:
        return exam_fault(x, "the cluster chain of %s uses reserved cluster %u", owner, cluster);
    case LINK_BAD:
        return exam_fault(x, "the cluster chain of %s uses bad cluster %u", owner, cluster);
    case LINK_DISAGREE:
        return exam_fault(x, "the FAT copies disagree on the cluster chain of %s at cluster %u", owner, cluster);
    case LINK_LOOP:
        return exam_fault(x, "the cluster chain of %s loops at cluster %u", owner, cluster);
    case LINK_TOO_LONG:
        return exam_fault(x, "the cluster chain of %s runs past the 65536 entries a directory may hold", owner);
    default:
        return exam_fault(x, "the cluster chain of %s leaves the cluster range at cluster %u", owner, cluster);
    }
}

int add_extent(Exam& x, Extent** extents, uint32_t* count, uint32_t* room, uint32_t file_at, uint32_t length,
               uint64_t image_at)
{
    if (*count > 0) {
        Extent& last = (*extents)[*count - 1];
        if (last.image_at + last.length == image_at) {
            last.length += length;
            return 1;
        }
    }
    if (*count == *room) {
        uint32_t more = *room == 0 ? 8 : *room * 2;
        auto* grown = static_cast<Extent*>(std::realloc(*extents, more * sizeof(Extent)));
        if (grown == nullptr)
            return exam_fault(x, "there is not enough memory to map its file");
        *extents = grown;
        *room = more;
    }
    (*extents)[(*count)++] = Extent{file_at, length, image_at};
    return 1;
}

}  // namespace

int fat_link_read(Exam& x, const Fs& fs, uint32_t cluster, uint32_t* next, Link* link)
{
    if (!read_entry(x, fs, fs.fat_at, cluster, next))
        return 0;
    *link = classify(fs, *next);
    return 1;
}

int fat_link(Exam& x, const Fs& fs, uint32_t cluster, uint32_t* next, Link* link)
{
    if (!fat_link_read(x, fs, cluster, next, link))
        return 0;
    for (uint32_t copy = 1; copy < fs.fats; copy++) {
        uint32_t other = 0;
        if (!read_entry(x, fs, fs.fat_at + copy * fs.fat_bytes, cluster, &other))
            return 0;
        if (other != *next)
            *link = LINK_DISAGREE;
    }
    return 1;
}

int file_chain(Exam& x, const Fs& fs, const char* name, uint32_t first, uint32_t size, Extent** extents,
               uint32_t* extent_count, Marks* marks)
{
    *extents = nullptr;
    *extent_count = 0;
    uint32_t room = 0;
    marks->count = fs.last_cluster + 1;
    marks->bits = static_cast<uint8_t*>(std::calloc(marks->count / 8 + 1, 1));
    if (marks->bits == nullptr)
        return exam_fault(x, "there is not enough memory to check its clusters");
    uint64_t need = size == 0 ? 0 : (static_cast<uint64_t>(size) - 1) / fs.cluster + 1;
    if (need == 0) {
        if (first != 0)
            return exam_fault(x, "%s is empty but has a cluster chain", name);
        return 1;
    }
    if (first < 2 || first > fs.last_cluster)
        return exam_fault(x, "the first cluster of %s, %u, is outside the cluster range", name, first);
    uint32_t cluster = first;
    for (uint64_t i = 1;; i++) {
        if (marked(*marks, cluster))
            return link_fault(x, name, cluster, LINK_LOOP);
        marks->bits[cluster >> 3] = static_cast<uint8_t>(marks->bits[cluster >> 3] | (1u << (cluster & 7)));
        uint64_t file_at = (i - 1) * fs.cluster;
        uint32_t used = static_cast<uint32_t>(size - file_at < fs.cluster ? size - file_at : fs.cluster);
        uint64_t image_at = cluster_at(fs, cluster);
        if (image_at + used > x.size)
            return exam_fault(x, "cluster %u of %s lies past the end of the image", cluster, name);
        if (!add_extent(x, extents, extent_count, &room, static_cast<uint32_t>(file_at), used, image_at))
            return 0;
        uint32_t next = 0;
        Link link = LINK_END;
        if (!fat_link(x, fs, cluster, &next, &link))
            return 0;
        if (i == need) {
            if (link == LINK_NEXT)
                return exam_fault(x, "the cluster chain of %s goes on past the %u cluster%s its size needs",
                                  name, static_cast<unsigned>(need), need == 1 ? "" : "s");
            return link == LINK_END ? 1 : link_fault(x, name, cluster, link);
        }
        if (link == LINK_END)
            return exam_fault(x, "the cluster chain of %s ends after %u cluster%s, its size needs %u", name,
                              static_cast<unsigned>(i), i == 1 ? "" : "s", static_cast<unsigned>(need));
        if (link != LINK_NEXT)
            return link_fault(x, name, cluster, link);
        cluster = next;
    }
}

int chain_link_fault(Exam& x, const char* owner, uint32_t cluster, Link link)
{
    return link_fault(x, owner, cluster, link);
}
