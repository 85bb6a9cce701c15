// The benchmark's reference for what a walk of small records can cost on
// this machine: the same checks as plomek's walk of one volume (the volume
// header, the record lengths, every object and item inside the file, the
// counts, the tag of every item), with none of the tool's architecture.
// Records are looked at in place in a buffer the size of cat's, filled with
// pread; nothing goes through a service layer or a second copy. It never
// writes; a defective tag is only counted. Never part of the tool.
//
//   ref_walk PATH
//
// Prints one line with the counts; status 0 when the volume is sound and
// complete, 1 when the walk found it is not, 2 when the file cannot be read.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t BUFFER_SIZE = 128 * 1024;
uint8_t buffer[BUFFER_SIZE];
uint64_t buffer_start = 0;
size_t buffer_length = 0;
int fd = -1;

// n bytes of the file at offset, in the buffer; null when the file ends
// before them. n is at most a record's largest length.
const uint8_t* bytes_at(uint64_t offset, size_t n)
{
    if (offset >= buffer_start && offset + n <= buffer_start + buffer_length)
        return buffer + (offset - buffer_start);
    size_t got = 0;
    while (got < BUFFER_SIZE) {
        ssize_t r = pread(fd, buffer + got, BUFFER_SIZE - got, static_cast<off_t>(offset + got));
        if (r <= 0)
            break;
        got += static_cast<size_t>(r);
    }
    buffer_start = offset;
    buffer_length = got;
    return n <= got ? buffer : nullptr;
}

uint16_t u16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t u32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

int bad(uint64_t offset)
{
    std::printf("ref_walk: bad record format at %llu\n", static_cast<unsigned long long>(offset));
    return 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: ref_walk PATH\n");
        return 2;
    }
    fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        std::perror(argv[1]);
        return 2;
    }
    const uint64_t file_size = static_cast<uint64_t>(st.st_size);
    uint64_t offset = 0;
    uint32_t objects_expected = 0, objects_seen = 0;
    uint32_t items_expected = 0, items_seen = 0, items_total = 0, defective = 0;
    uint16_t object_flags = 0;
    bool header_seen = false;
    for (;;) {
        const uint8_t* header = bytes_at(offset, 4);
        if (header == nullptr)
            return bad(offset);
        uint16_t type = u16(header);
        uint16_t length = u16(header + 2);
        if (length < 4 || length > 32767)
            return bad(offset);
        const uint8_t* body = bytes_at(offset + 4, length - 4u);
        if (body == nullptr)
            return bad(offset);
        uint32_t body_length = length - 4u;
        uint64_t next = offset + length;
        next += next & 1;
        if (!header_seen) {
            if (type != 1 || body_length < 16 || u16(body) != 0xFACE || u16(body + 2) != 0xD011 ||
                u16(body + 12) != 1 || u16(body + 14) != 0)
                return bad(offset);
            objects_expected = u16(body + 10);
            header_seen = true;
        } else if (type == 2) {
            if (body_length < 18)
                return bad(offset);
            items_expected = u16(body + 14);
            object_flags = u16(body + 16);
            items_seen = 0;
            objects_seen++;
        } else if (type == 7) {
            if (body_length < 9)
                return bad(offset);
            uint8_t tag = body[8];
            defective += tag != '.' && tag != 0;
            items_seen++;
            items_total++;
            uint64_t end = next + u32(body);
            if (end > file_size)
                return bad(offset);
            next = end + (end & 1);
        }
        offset = next;
        if (offset >= file_size)
            break;
        if (objects_seen == objects_expected && items_seen == items_expected && (object_flags & 2) == 0)
            break;
    }
    std::printf("ref_walk: %u objects, %u items, %u defective tags\n", objects_seen, items_total,
                defective);
    return objects_seen == objects_expected && items_seen == items_expected ? 0 : 1;
}
