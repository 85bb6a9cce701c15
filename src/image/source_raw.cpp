// The raw image: the file is the disk, byte for byte.
#include <cstdint>

#include "image/source.h"
#include "sys/host.h"

namespace {

// Accepts any file, whatever its first bytes or size, since a raw image carries no signature.
int raw_recognise(const uint8_t*, size_t, uint64_t)
{
    return 1;
}

int raw_open(Source& s, char*, size_t)
{
    // The disk is exactly as long as the file; there is no header or footer to take off.
    s.size = s.file_size;
    return 1;
}

int raw_read_at(Source& s, uint64_t at, uint8_t* dst, size_t count, size_t* got)
{
    uint64_t n = 0;
    // The disk offset is the file offset unchanged, and the bytes moved are passed back even when
    // err is nonzero.
    int err = host_read_all_at(s.host, dst, count, at, &n);
    *got = static_cast<size_t>(n);
    return err;
}

int raw_write_at(Source& s, uint64_t at, const uint8_t* src, size_t count, size_t* put)
{
    uint64_t n = 0;
    int err = host_write_all_at(s.host, src, count, at, &n);
    *put = static_cast<size_t>(n);
    return err;
}

int raw_commit(Source& s)
{
    return host_commit(s.host);
}

void raw_close(Source&) {}

}  // namespace

// The last three entries (flaw, where and tail recognition) are null.
extern const SourceOps raw_source = {"raw image", raw_recognise, raw_open, raw_read_at, raw_write_at, raw_commit,
                                     raw_close, nullptr, nullptr, nullptr};
