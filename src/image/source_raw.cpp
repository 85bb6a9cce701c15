// The raw image: the file is the disk, byte for byte.
#include <cerrno>
#include <cstdint>

#include "image/source.h"
#include "sys/host.h"

namespace {

// The host's transfers are counted in 16 bits; pieces of whole pages.
constexpr size_t PIECE = 0xF000;

int raw_recognise(const uint8_t*, size_t, uint64_t)
{
    return 1;
}

int raw_open(Source& s, char*, size_t)
{
    s.size = s.file_size;
    return 1;
}

int raw_read_at(Source& s, uint64_t at, uint8_t* dst, size_t count, size_t* got)
{
    size_t done = 0;
    *got = 0;
    while (done < count) {
        uint16_t piece = static_cast<uint16_t>(count - done < PIECE ? count - done : PIECE);
        uint16_t n = 0;
        int err = host_read_at(s.host, dst + done, piece, at + done, &n);
        done += n;
        *got = done;
        if (err != 0)
            return err;
        if (n < piece)
            break;  // the end of the file
    }
    return 0;
}

int raw_write_at(Source& s, uint64_t at, const uint8_t* src, size_t count, size_t* put)
{
    size_t done = 0;
    *put = 0;
    while (done < count) {
        uint16_t piece = static_cast<uint16_t>(count - done < PIECE ? count - done : PIECE);
        uint16_t n = 0;
        int err = host_write_at(s.host, src + done, piece, at + done, &n);
        done += n;
        *put = done;
        if (err != 0)
            return err;
        if (n < piece)
            return EIO;  // a host that neither wrote all nor failed
    }
    return 0;
}

int raw_commit(Source& s)
{
    return host_commit(s.host);
}

void raw_close(Source&) {}

}  // namespace

extern const SourceOps raw_source = {"raw image", raw_recognise, raw_open, raw_read_at, raw_write_at, raw_commit,
                                     raw_close, nullptr, nullptr, nullptr};
