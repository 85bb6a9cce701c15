// plomek-set's examination of its volumes before the walk: which are disk
// images, the serial file in each, and whether its chain may be trusted
// with a write. Nothing here opens anything for writing, and nothing here
// prints: the verdict goes back to run/, which says it.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/fat.h"
#include "image/image.h"
#include "image/partition.h"
#include "image/volumes.h"
#include "serial/record.h"

namespace {

Exam exam;
Findings findings;

// A 64-bit number in decimal, into room (21 bytes).
const char* decimal(uint64_t v, char* room)
{
    char* p = room + 20;
    *p = 0;
    do {
        *--p = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    return p;
}

bool is_serial_file(const uint8_t* b, uint32_t got)
{
    return got >= 8 && le16(b) == RECORD_VOLUME_HEADER && le16(b + 4) == SIGNATURE_FIRST &&
           le16(b + 6) == SIGNATURE_SECOND;
}

// "IMAGE:/INSIDE" or "IMAGE:N:/INSIDE", in memory of its own.
char* volume_name(const char* image, const Candidate& c, const Fs* fs)
{
    size_t length = std::strlen(image) + std::strlen(c.inside) + 16;
    char* name = static_cast<char*>(std::malloc(length));
    if (name == nullptr)
        return nullptr;
    int partition = fs[c.fs].partition;
    if (partition == 0)
        std::snprintf(name, length, "%s:%s", image, c.inside);
    else
        std::snprintf(name, length, "%s:%d:%s", image, partition, c.inside);
    return name;
}

void free_search(Search& s)
{
    for (uint32_t i = 0; i < s.count; i++)
        std::free(s.found[i].inside);
    std::free(s.found);
}

void set_kind(ImageVerdict& v, ImageKind kind, const char* text)
{
    v.kind = kind;
    std::snprintf(v.text, sizeof v.text, "%s", text);
}

// The candidates' names, joined, and a --name that picks the first.
void several(ImageVerdict& v, const Search& s, const Fs* fs)
{
    size_t length = 1;
    for (uint32_t i = 0; i < s.count; i++)
        length += std::strlen(v.image) + std::strlen(s.found[i].inside) + 18;
    v.kind = IMAGE_SEVERAL;
    v.list = static_cast<char*>(std::malloc(length));
    if (v.list == nullptr) {
        v.kind = IMAGE_NO_MEMORY;
        return;
    }
    size_t used = 0;
    for (uint32_t i = 0; i < s.count; i++) {
        int partition = fs[s.found[i].fs].partition;
        used += std::snprintf(v.list + used, length - used, "%s%s:", i == 0 ? "" : ", ", v.image);
        if (partition != 0)
            used += std::snprintf(v.list + used, length - used, "%d:", partition);
        used += std::snprintf(v.list + used, length - used, "%s", s.found[i].inside);
    }
    const Candidate& first = s.found[0];
    if (fs[first.fs].partition != 0)
        std::snprintf(v.text, sizeof v.text, "%d:%s", fs[first.fs].partition, first.inside);
    else
        std::snprintf(v.text, sizeof v.text, "%s", first.inside);
}

// The partition that wanted names ("N:/..."), with *path set past it; -1
// when it names none, with *path the whole of it.
int wanted_partition(const char* wanted, const char** path)
{
    *path = wanted;
    if (wanted == nullptr)
        return -1;
    int number = 0;
    const char* c = wanted;
    while (*c >= '0' && *c <= '9' && number < 100000)
        number = number * 10 + (*c++ - '0');
    if (c == wanted || *c != ':')
        return -1;
    *path = c + 1;
    return number;
}

// The disk's file systems searched, the one file found, checked, and
// registered as volume k.
void examine_image(uint32_t k, const char* wanted, ImageVerdict& v)
{
    const char* path = nullptr;
    int partition = wanted_partition(wanted, &path);
    Search s{path, nullptr, 0, 0, false};
    const Fs* fs = findings.fs;
    for (uint32_t i = 0; i < findings.count; i++)
        if ((partition < 0 || fs[i].partition == partition) &&
            !search_file_system(exam, fs[i], static_cast<int>(i), s)) {
            free_search(s);
            return set_kind(v, IMAGE_DAMAGED, exam.fault);
        }
    if (s.count != 1) {
        if (s.count == 0)
            set_kind(v, s.directory ? IMAGE_DIRECTORY : IMAGE_NO_FILE, wanted != nullptr ? wanted : "");
        else
            several(v, s, fs);
        return free_search(s);
    }
    const Candidate& chosen = s.found[0];
    const Fs& home = fs[chosen.fs];
    Extent* extents = nullptr;
    uint32_t extent_count = 0;
    Marks marks{nullptr, 0};
    int ok = file_chain(exam, home, chosen.inside, chosen.first, chosen.size, &extents, &extent_count, &marks) &&
             check_shared(exam, home, chosen, marks);
    std::free(marks.bits);
    if (!ok) {
        std::free(extents);
        free_search(s);
        return set_kind(v, IMAGE_DAMAGED, exam.fault);
    }
    // The first place where the container says the original disk could not
    // be read, or was read with a data error: a repair there would write
    // over bytes nobody knows. The volume is registered all the same, for a
    // check to walk.
    v.kind = IMAGE_VOLUME;
    if (exam.source.ops->flaw != nullptr)
        for (uint32_t i = 0; i < extent_count && v.kind == IMAGE_VOLUME; i++)
            if (exam.source.ops->flaw(exam.source, extents[i].image_at, extents[i].length, v.text, sizeof v.text)) {
                v.kind = IMAGE_FLAWED;
                std::snprintf(v.inside, sizeof v.inside, "%s", chosen.inside);
            }
    char* name = volume_name(v.image, chosen, fs);
    ok = name != nullptr && register_image_volume(k, name, v.image, chosen.size, extents, extent_count);
    free_search(s);
    if (!ok) {
        std::free(name);
        std::free(extents);
        return set_kind(v, IMAGE_NO_MEMORY, "");
    }
    v.partition = home.partition;
}

// What the disk open on host is: 0 when it is not a disk image, -1 when it
// cannot be read (v says why), else 1 with findings filled.
int look(uint16_t host, ImageVerdict& v)
{
    uint8_t head[SOURCE_HEAD];
    size_t head_got = 0;
    int err = source_open(exam.source, host, v.image, head, &head_got, exam.fault, sizeof exam.fault, is_serial_file);
    if (err != 0) {
        v.error = err > 0 ? err : 0;
        set_kind(v, err > 0 ? IMAGE_UNREADABLE : err == SOURCE_REFUSED ? IMAGE_REFUSED_FORMAT : IMAGE_DAMAGED,
                 exam.fault);
        return -1;
    }
    // A serial file is no container: its head is the disk's.
    if (is_serial_file(head, static_cast<uint32_t>(head_got)))
        return 0;
    exam.size = exam.source.size;
    uint8_t first[512];
    uint32_t got = exam.size < sizeof first ? static_cast<uint32_t>(exam.size) : sizeof first;
    if (got > 0 && !exam_read(exam, 0, first, got)) {
        v.error = exam.error;
        set_kind(v, IMAGE_UNREADABLE, "");
        return -1;
    }
    int found = find_file_systems(exam, first, got, findings);
    if (found < 0) {
        set_kind(v, IMAGE_DAMAGED, exam.fault);
        return -1;
    }
    return found;
}

void start_verdict(ImageVerdict& v, const char* path)
{
    v.kind = IMAGE_NOT_IMAGE;
    v.image = path;
    v.partition = 0;
    v.error = 0;
    v.text[0] = 0;
    v.inside[0] = 0;
    v.skipped[0] = 0;
    v.list = nullptr;
}

void reset_exam()
{
    for (ExamBlock& b : exam.blocks)
        b = ExamBlock{0, 0, 0, {}};
    exam.clock = 0;
    exam.fault[0] = 0;
    exam.error = 0;
}

// Opens path read-only for a look. 0 when it cannot be opened.
int open_for_look(const char* path, uint16_t* host)
{
    if (host_open(path, HOST_READ_ONLY, host) != 0)
        return 0;
    reset_exam();
    return 1;
}

void close_look(uint16_t host)
{
    source_close(exam.source);
    host_close(host);
}

}  // namespace

int exam_fault(Exam& x, const char* format, ...)
{
    if (x.fault[0] != 0)
        return 0;  // the first fault found is the one reported
    va_list args;
    va_start(args, format);
    std::vsnprintf(x.fault, sizeof x.fault, format, args);
    va_end(args);
    return 0;
}

namespace {

// The block holding offset at, filled when none does. Null after noting the fault.
ExamBlock* block_of(Exam& x, uint64_t at)
{
    ExamBlock* oldest = &x.blocks[0];
    for (ExamBlock& b : x.blocks) {
        if (b.length != 0 && at >= b.at && at - b.at < b.length) {
            b.used = ++x.clock;
            return &b;
        }
        if (b.used < oldest->used)
            oldest = &b;
    }
    char room[24];
    uint64_t start = at - at % EXAM_BLOCK;
    uint64_t left = x.size - start;
    uint32_t length = static_cast<uint32_t>(left < EXAM_BLOCK ? left : EXAM_BLOCK);
    oldest->length = 0;
    size_t got = 0;
    int err = x.source.ops->read_at(x.source, start, oldest->bytes, length, &got);
    if (err != 0) {
        x.error = err;
        exam_fault(x, "reading the image at byte %s failed with error code %d", decimal(start + got, room), err);
        return nullptr;
    }
    if (got < length) {
        exam_fault(x, "the image ends at byte %s, inside its file system", decimal(start + got, room));
        return nullptr;
    }
    oldest->at = start;
    oldest->length = length;
    oldest->used = ++x.clock;
    return oldest;
}

}  // namespace

int exam_read(Exam& x, uint64_t at, uint8_t* dst, uint32_t n)
{
    char room[24];
    if (at > x.size || n > x.size - at)
        return exam_fault(x, "the image ends at byte %s, inside its file system", decimal(x.size, room));
    while (n > 0) {
        ExamBlock* b = block_of(x, at);
        if (b == nullptr)
            return 0;
        uint32_t into = static_cast<uint32_t>(at - b->at);
        uint32_t piece = b->length - into < n ? b->length - into : n;
        std::memcpy(dst, b->bytes + into, piece);
        dst += piece;
        at += piece;
        n -= piece;
    }
    return 1;
}

void image_examine(const char* path, uint32_t k, const char* wanted, ImageVerdict& v)
{
    start_verdict(v, path);
    uint16_t host = 0;
    // A path that cannot be opened is left to the walk, which says so
    // when it reaches that volume, as it always has.
    if (!open_for_look(path, &host))
        return;
    if (look(host, v) > 0) {
        std::snprintf(v.skipped, sizeof v.skipped, "%s", findings.skipped);
        if (findings.count == 0)
            set_kind(v, IMAGE_NO_FAT, findings.holds);
        else
            examine_image(k, wanted, v);
    }
    close_look(host);
}

int image_is_disk(uint16_t host)
{
    reset_exam();
    ImageVerdict v;
    start_verdict(v, "");
    int disk = look(host, v) > 0 || v.kind == IMAGE_DAMAGED;
    source_close(exam.source);
    return disk;
}
