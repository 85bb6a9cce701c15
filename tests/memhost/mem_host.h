// A host that keeps the volumes of one serial file in memory, answers the
// volume prompt from a script and can make any one service call fail. It is
// linked with plomek_core in place of plomek_posix_host, so the walk, the
// reader and the repair run exactly as they do over real files.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sys/host.h"

namespace memhost {

using Bytes = std::vector<uint8_t>;

enum class Call { OPEN, CLOSE, READ, WRITE, SEEK, COMMIT, SIZE, CREATE, RENAME, REMOVE, FLUSH_FOLDER };

// Keystroke values as the terminal host codes them.
constexpr uint16_t KEY_X = 0x0100 | 'x';
uint16_t key_of_byte(uint8_t b);  // 0 stays "no key yet", 3 is Ctrl-C

// One host_* call, in the order made.
struct Event {
    Call call;
    int volume;         // index of the volume behind the handle; -1 when none
    uint64_t position;  // read/write: where the transfer started; seek: where it went
    uint32_t count;     // read/write: bytes asked for
    uint32_t done;      // read/write: bytes moved
    HostWhence whence;  // seek only
    int error;          // what the call returned
    long out_before;    // bytes the tool had printed before the call (trace_output)
};

struct Setup {
    std::string path = "/mem/FILE.SER";
    std::vector<Bytes> volumes;
    // Answers of read_key, one per call; 0 is "no key yet". When they run out
    // keyboard_available says there is no keyboard.
    std::vector<uint16_t> keys;
    // 1-based number of the host call that fails with fail_error; 0: none.
    uint64_t fail_at = 0;
    int fail_error = 5;
    // When the failing call is a write: the bytes that reach the volume
    // before it fails (a write the kernel cut short, then an error).
    uint16_t fail_write_put = 0;
    // 1-based number of a read call at which the volume shrinks to the read's
    // starting position (the disk lost the rest of the file); 0: none.
    uint64_t shrink_at = 0;
    // 1-based number of a read call whose transfers the kernel model cuts
    // short and interrupts once; host_read carries it on as a real host
    // must. 0: none.
    uint64_t cut_at = 0;
    // Flush stdout at each call and note its length in Event::out_before.
    bool trace_output = false;
    // plomek-set: volume k is the file at paths[k], opened by that path in
    // whatever order the run asks; empty for plomek, which gets the volumes
    // in turn at path.
    std::vector<std::string> paths;
    // The volumes sit on a read-only mount: an open for writing fails.
    bool read_only = false;
};

struct Result {
    int status = -1;
    std::string out;
    std::vector<Bytes> volumes;  // the volumes as the run left them
    // The files the run made (host_create), by the path they have at the
    // end, in the order made; a removed one is not here.
    std::vector<std::pair<std::string, Bytes>> made;
    std::vector<Event> events;
    uint64_t calls = 0;  // host calls made
    size_t keys_used = 0;
    std::vector<std::string> prompts;  // the texts given to keyboard_prompt
    int opens = 0;  // volumes served
};

// Runs the whole tool in this process over the setup: plomek-set when the
// setup names paths, else plomek. args default to the paths, or the path.
Result run(const Setup& setup);
Result run(const Setup& setup, const std::vector<std::string>& args);

}  // namespace memhost
