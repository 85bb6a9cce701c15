// The register record of the last dos_call. dos_call itself is defined
// inline in dos_call.h (included by dos.h), so that each call site folds
// the dispatch to the one service it asks for.
#include "sys/dos.h"

#include <cerrno>

LastRegs last_regs;

namespace {

// No file lies inside another until a program says how.
int no_name(const char*)
{
    return -1;
}
int no_open(int, HostAccess, uint16_t*)
{
    return ENOENT;
}
int no_handle(uint16_t)
{
    return EBADF;
}
int no_read(uint16_t, uint8_t*, uint16_t, uint16_t*)
{
    return EBADF;
}
int no_write(uint16_t, const uint8_t*, uint16_t, uint16_t*)
{
    return EBADF;
}
int no_seek(uint16_t, HostWhence, int64_t, uint32_t*)
{
    return EBADF;
}
int no_read_at(uint16_t, uint8_t*, size_t, uint64_t, size_t* got)
{
    *got = 0;
    return EBADF;
}
int no_write_at(uint16_t, const uint8_t*, size_t, uint64_t, size_t* put)
{
    *put = 0;
    return EBADF;
}
int no_file(uint16_t)
{
    return -1;
}
uint16_t no_host(uint16_t)
{
    return 0;
}

const InsideOps none_inside = {no_name,  no_open,    no_handle,   no_read, no_write, no_seek,
                               no_handle, no_read_at, no_write_at, no_file, no_host};

}  // namespace

const InsideOps* inside_ops = &none_inside;

void host_serve_inside(const InsideOps* ops)
{
    inside_ops = ops != nullptr ? ops : &none_inside;
}
