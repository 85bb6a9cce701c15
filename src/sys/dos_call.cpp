#include <cerrno>

#include "sys/dos.h"
#include "sys/host.h"

LastRegs last_regs;

namespace {

uint32_t join(uint16_t high, uint16_t low)
{
    return (static_cast<uint32_t>(high) << 16) | low;
}

// Carries out a function in 2Fh..7Fh; returns 0 or the error code, leaving
// any result in ax (and dx for positions).
int service(uint16_t code, uint16_t bx, uint16_t cx, uint16_t dx, LastRegs& out)
{
    switch (code) {
    case DOS_OPEN_READ_ONLY:
    case DOS_OPEN_READ_WRITE: {
        const char* path = dos_resolve_text(dx);
        if (path == nullptr)
            return EFAULT;
        HostAccess access = code == DOS_OPEN_READ_ONLY ? HOST_READ_ONLY : HOST_READ_WRITE;
        return host_open(path, access, &out.ax);
    }
    case DOS_CLOSE:
        return host_close(bx);
    case DOS_READ: {
        uint8_t* dst = dos_resolve(dx, cx);
        if (dst == nullptr)
            return EFAULT;
        return host_read(bx, dst, cx, &out.ax);
    }
    case DOS_WRITE: {
        // cx comes back as the bytes that reached the file: a write that
        // fails part way has still changed them, and its caller must be able
        // to tell that from a write of nothing.
        out.cx = 0;
        const uint8_t* src = dos_resolve(dx, cx);
        if (src == nullptr)
            return EFAULT;
        int err = host_write(bx, src, cx, &out.cx);
        if (err == 0)
            out.ax = out.cx;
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
        return host_commit(bx);
    default:
        return ENOSYS;
    }
}

}  // namespace

uint16_t dos_call(uint16_t code, uint16_t bx, uint16_t cx, uint16_t dx, uint16_t di,
                  uint16_t si)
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
    int err = service(code, bx, cx, dx, out);
    if (err != 0)
        out.ax = static_cast<uint16_t>(err);
    last_regs = out;
    return err == 0 ? 1 : 0;
}
