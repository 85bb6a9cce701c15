// Transfers of any length at an offset, through the host's 16-bit counts:
// the image layer, the undo journal and its revert move whole containers,
// sectors and entries with them.
#include <cerrno>

#include "sys/host.h"

namespace {

// Pieces of whole pages.
constexpr uint64_t PIECE = 0xF000;

uint16_t piece_of(uint64_t left)
{
    return static_cast<uint16_t>(left < PIECE ? left : PIECE);
}

}  // namespace

int host_read_all_at(uint16_t handle, uint8_t* dst, uint64_t count, uint64_t at, uint64_t* got)
{
    *got = 0;
    while (*got < count) {
        uint16_t piece = piece_of(count - *got);
        uint16_t n = 0;
        int err = host_read_at(handle, dst + *got, piece, at + *got, &n);
        *got += n;
        if (err != 0)
            return err;
        if (n < piece)
            break;  // the end of the file
    }
    return 0;
}

int host_write_all_at(uint16_t handle, const uint8_t* src, uint64_t count, uint64_t at, uint64_t* put)
{
    *put = 0;
    while (*put < count) {
        uint16_t piece = piece_of(count - *put);
        uint16_t n = 0;
        int err = host_write_at(handle, src + *put, piece, at + *put, &n);
        *put += n;
        if (err != 0)
            return err;
        if (n < piece)
            return EIO;  // a host that neither wrote all nor failed
    }
    return 0;
}
