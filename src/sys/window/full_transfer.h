// The full-length reads and writes of every host, over the one system call
// each host provides. The kernel may move fewer bytes than asked (a pipe, a
// signal, a large count); the callers take a short read to mean the end of
// the file, and a write must reach the file whole, so every transfer is
// carried on until it is complete, a call moves nothing, or a call fails.
#pragma once

#include <cstddef>
#include <cstdint>

// What a host's one-call transfer answers, besides 0 and the host's error
// codes, when the call was interrupted before it moved anything: it is
// made again.
constexpr int TRANSFER_INTERRUPTED = -1;

// once(buffer, count, at, &moved) is one system call: at the handle's
// position when at < 0, else at offset at. moved is what it moved, also when
// it fails. A read that moves nothing has met the end of the file; a host's
// write reports a write of nothing as an error of its own. *done counts what
// was moved in all, also on failure.
template <typename Byte, typename Once>
int transfer_fully(Once once, Byte* buffer, size_t count, int64_t at, size_t* done)
{
    size_t moved_in_all = 0;
    int err = 0;
    while (moved_in_all < count) {
        size_t moved = 0;
        int64_t where = at < 0 ? at : at + static_cast<int64_t>(moved_in_all);
        err = once(buffer + moved_in_all, count - moved_in_all, where, &moved);
        moved_in_all += moved;
        if (err == TRANSFER_INTERRUPTED) {
            err = 0;
            continue;
        }
        if (err != 0 || moved == 0)
            break;
    }
    *done = moved_in_all;
    return err;
}
