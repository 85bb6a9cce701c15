// dos_call itself, included by dos.h. It is defined here, inline, rather
// than in dos_call.cpp because the callers pass constant function codes:
// inlined at a call site, the dispatch below folds to the one service asked
// for, and the register record to the fields that are read afterwards. The
// reader makes four calls a record, and the dispatch was most of their cost.
// (Plain `inline` leaves the decision to the compiler, which declines.)
#pragma once

#include <cerrno>
#include <cstdint>

#include "sys/host.h"

namespace dos_detail {

[[gnu::always_inline]] inline uint32_t join(uint16_t high, uint16_t low)
{
    return (static_cast<uint32_t>(high) << 16) | low;
}

// Carries out a function in 2Fh..7Fh; returns 0 or the error code, leaving
// any result in ax (and dx for positions). Hosts hand their results back
// through locals: the address of a field of out would keep the whole record
// in memory.
[[gnu::always_inline]] inline int service(uint16_t code, uint16_t bx, uint16_t cx, uint16_t dx,
                                          LastRegs& out)
{
    switch (code) {
    case DOS_OPEN_READ_ONLY:
    case DOS_OPEN_READ_WRITE: {
        const char* path = dos_resolve_text(dx);
        if (path == nullptr)
            return EFAULT;
        HostAccess access = code == DOS_OPEN_READ_ONLY ? HOST_READ_ONLY : HOST_READ_WRITE;
        uint16_t handle = 0;
        // plomek-set opens a volume inside a disk image by its volume name.
        int file = inside_ops->selected(path);
        int err = file >= 0 ? host_open_inside(file, access, &handle) : host_open(path, access, &handle);
        if (err == 0)
            out.ax = handle;
        return err;
    }
    // The host reads, writes and moves on a volume inside an image as on a
    // file; opening and closing one, and its flush, are the inside layer's.
    case DOS_CLOSE:
        return inside_handle(bx) ? host_close_inside(bx) : host_close(bx);
    case DOS_READ: {
        uint8_t* dst = dos_resolve(dx, cx);
        if (dst == nullptr)
            return EFAULT;
        uint16_t got = 0;
        int err = host_read(bx, dst, cx, &got);
        if (err == 0)
            out.ax = got;
        return err;
    }
    case DOS_WRITE: {
        // cx comes back as the bytes that reached the file: a write that
        // fails part way has still changed them, and its caller must be able
        // to tell that from a write of nothing.
        out.cx = 0;
        const uint8_t* src = dos_resolve(dx, cx);
        if (src == nullptr)
            return EFAULT;
        uint16_t put = 0;
        int err = host_write(bx, src, cx, &put);
        out.cx = put;
        if (err == 0)
            out.ax = put;
        return err;
    }
    case DOS_SEEK_SET:
    case DOS_SEEK_CUR:
    case DOS_SEEK_END: {
        uint32_t distance = join(cx, dx);
        HostWhence whence = HOST_FROM_START;
        int64_t signed_distance = distance;
        if (code != DOS_SEEK_SET) {
            // Relative moves take CX:DX as a signed distance.
            whence = code == DOS_SEEK_CUR ? HOST_FROM_CURRENT : HOST_FROM_END;
            signed_distance = static_cast<int32_t>(distance);
        }
        uint32_t position = 0;
        int err = host_seek(bx, whence, signed_distance, &position);
        if (err == 0) {
            out.dx = static_cast<uint16_t>(position >> 16);
            out.ax = static_cast<uint16_t>(position & 0xFFFF);
        }
        return err;
    }
    case DOS_COMMIT:
        return inside_handle(bx) ? inside_ops->commit(bx) : host_commit(bx);
    default:
        return ENOSYS;
    }
}

}  // namespace dos_detail

[[gnu::always_inline]] inline uint16_t dos_call(uint16_t code, uint16_t bx, uint16_t cx,
                                                uint16_t dx, uint16_t di, uint16_t si)
{
    // Registers that a service does not set come back as they went in.
    LastRegs out{code, bx, cx, dx, si, di};
    uint8_t function = static_cast<uint8_t>(code >> 8);
    if (function < 0x2F || function > 0x7F) {
        // No service of this form exists on this host: nothing is done and
        // AX comes back as it went in.
        last_regs = out;
        return out.ax;
    }
    int err = dos_detail::service(code, bx, cx, dx, out);
    if (err != 0)
        out.ax = static_cast<uint16_t>(err);
    last_regs = out;
    return err == 0 ? 1 : 0;
}
