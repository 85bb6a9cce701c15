// plomek-set's examination of its volumes before the walk: which are disk
// images, the serial file in each, and whether its chain may be trusted
// with a write. Nothing here opens anything for writing.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/fat.h"
#include "image/image.h"
#include "image/volumes.h"
#include "run/run_state.h"
#include "serial/record.h"

namespace {

Exam exam;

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
    size_t length = std::strlen(image) + std::strlen(c.inside) + 4;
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

int damaged(const char* path)
{
    std::printf(" Error: Image %s is damaged: %s; nothing was written.\n", path, exam.fault);
    return 0;
}

// A volume that cannot be read from its start: the line of a walk that
// cannot measure or rewind a volume's file, then the system's reason when a
// call failed (0: the image was shorter than it said).
int access_error(const char* path, int code)
{
    std::printf(" Error accessing file %s.\n", path);
    if (code != 0)
        print_system_reason(code);
    return 0;
}

int no_memory()
{
    std::printf(" Insufficient memory!\n");
    return 0;
}

// The one candidate, or the line that says why there is not one.
int one_candidate(const char* path, const char* wanted, const Search& s, const Fs* fs)
{
    if (s.count == 1)
        return 1;
    if (s.count == 0) {
        if (wanted != nullptr)
            std::printf(" Error: Image %s holds no file %s.\n", path, wanted);
        else
            std::printf(" Error: Image %s holds no .SER file.\n", path);
        return 0;
    }
    std::printf(" Error: Image %s holds several .SER files: ", path);
    for (uint32_t i = 0; i < s.count; i++) {
        char* name = volume_name(path, s.found[i], fs);
        std::printf("%s%s", i == 0 ? "" : ", ", name != nullptr ? name : s.found[i].inside);
        std::free(name);
    }
    std::printf("; name one with --name.\n");
    return 0;
}

// The file's bytes where the container says the original disk could not be
// read, or was read with a data error: a repair there would write over
// bytes nobody knows, so the image is refused before anything is written;
// a check says so and goes on. 1 when the file may be walked.
int flawless(const char* path, const char* inside, const Extent* extents, uint32_t count)
{
    const Source& src = exam.source;
    if (src.ops->flaw == nullptr)
        return 1;
    char why[200];
    for (uint32_t i = 0; i < count; i++) {
        if (!src.ops->flaw(exam.source, extents[i].image_at, extents[i].length, why, sizeof why))
            continue;
        if (run_state.check_only) {
            std::printf(" Warning: Image %s: bytes of %s lie where %s.\n", path, inside, why);
            return 1;
        }
        std::printf(" Error: Image %s: bytes of %s lie where %s; nothing was written.\n", path, inside, why);
        return 0;
    }
    return 1;
}

// The image's file systems searched, the one file found and checked, and
// registered as volume k. 0 after printing the line that says why not.
int examine_image(const char* path, uint32_t k, const char* wanted, const Fs* fs, int systems)
{
    Search s{wanted, nullptr, 0, 0};
    for (int i = 0; i < systems; i++)
        if (!search_file_system(exam, fs[i], i, s)) {
            free_search(s);
            return damaged(path);
        }
    if (!one_candidate(path, wanted, s, fs)) {
        free_search(s);
        return 0;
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
        return damaged(path);
    }
    if (!flawless(path, chosen.inside, extents, extent_count)) {
        std::free(extents);
        free_search(s);
        return 0;
    }
    char* name = volume_name(path, chosen, fs);
    ok = name != nullptr && register_image_volume(k, name, path, chosen.size, extents, extent_count);
    free_search(s);
    if (!ok) {
        std::free(name);
        std::free(extents);
        return no_memory();
    }
    return 1;
}

// One path, open read-only on host.
int examine_open(const char* path, uint16_t host, uint32_t k, const char* wanted)
{
    uint8_t head[SOURCE_HEAD];
    size_t head_got = 0;
    int err = source_open(exam.source, host, path, head, &head_got, exam.fault, sizeof exam.fault);
    if (err > 0)
        return access_error(path, err);
    if (err == SOURCE_REFUSED) {
        std::printf(" Error: Image %s is a %s, which plomek-set does not read: convert it to a raw image first; "
                    "nothing was written.\n", path, exam.fault);
        return 0;
    }
    if (err < 0)
        return damaged(path);
    // A serial file is no container: its head is the disk's.
    if (is_serial_file(head, static_cast<uint32_t>(head_got)))
        return 1;
    exam.size = exam.source.size;
    uint8_t first[512];
    uint32_t got = exam.size < sizeof first ? static_cast<uint32_t>(exam.size) : sizeof first;
    if (got > 0 && !exam_read(exam, 0, first, got))
        return access_error(path, exam.error);
    Fs fs[4];
    int systems = find_file_systems(exam, first, got, fs);
    if (systems == 0)
        return 1;  // not an image: the walk says what it is
    if (systems < 0)
        return damaged(path);
    return examine_image(path, k, wanted, fs, systems);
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

int image_examine_all(char* const* paths, uint32_t count, const char* wanted)
{
    int all = 1;
    for (uint32_t k = 0; k < count; k++) {
        uint16_t host = 0;
        // A path that cannot be opened is left to the walk, which says so
        // when it reaches that volume, as it always has.
        if (host_open(paths[k], HOST_READ_ONLY, &host) != 0)
            continue;
        for (ExamBlock& b : exam.blocks)
            b = ExamBlock{0, 0, 0, {}};
        exam.clock = 0;
        exam.fault[0] = 0;
        exam.error = 0;
        if (!examine_open(paths[k], host, k, wanted))
            all = 0;
        source_close(exam.source);
        host_close(host);
    }
    return all;
}
