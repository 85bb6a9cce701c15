// The register record of the last dos_call. dos_call itself is defined
// inline in dos_call.h (included by dos.h), so that each call site folds
// the dispatch to the one service it asks for.
#include "sys/dos.h"

LastRegs last_regs;

namespace dos_detail {

// The services of dos_call for a handle of the image layer; the same
// register work as the host's, in a function of its own.
ImageResult image_service(uint16_t code, uint16_t bx, uint16_t cx, uint16_t dx)
{
    ImageResult r{0, code, cx, dx};
    switch (code) {
    case DOS_CLOSE:
        r.err = image_close(bx);
        break;
    case DOS_READ: {
        uint8_t* dst = dos_resolve(dx, cx);
        uint16_t got = 0;
        r.err = dst == nullptr ? EFAULT : image_read(bx, dst, cx, &got);
        if (r.err == 0)
            r.ax = got;
        break;
    }
    case DOS_WRITE: {
        const uint8_t* src = dos_resolve(dx, cx);
        uint16_t put = 0;
        r.err = src == nullptr ? EFAULT : image_write(bx, src, cx, &put);
        r.cx = put;
        if (r.err == 0)
            r.ax = put;
        break;
    }
    case DOS_SEEK_SET:
    case DOS_SEEK_CUR:
    case DOS_SEEK_END: {
        uint32_t distance = join(cx, dx);
        int64_t signed_distance = code == DOS_SEEK_SET ? static_cast<int64_t>(distance)
                                                       : static_cast<int32_t>(distance);
        HostWhence whence = code == DOS_SEEK_SET   ? HOST_FROM_START
                            : code == DOS_SEEK_CUR ? HOST_FROM_CURRENT
                                                   : HOST_FROM_END;
        uint32_t position = 0;
        r.err = image_seek(bx, whence, signed_distance, &position);
        if (r.err == 0) {
            r.dx = static_cast<uint16_t>(position >> 16);
            r.ax = static_cast<uint16_t>(position & 0xFFFF);
        }
        break;
    }
    case DOS_COMMIT:
        r.err = image_commit(bx);
        break;
    default:
        r.err = ENOSYS;
    }
    return r;
}

}  // namespace dos_detail
