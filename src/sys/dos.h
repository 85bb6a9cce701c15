// The host's file and keyboard services, shaped like the DOS calls the tool
// was designed around: every file operation goes through dos_call, and what a
// call leaves behind (handle, count, position, error code) is read from
// last_regs right after it. This header is the whole contract; the POSIX and
// Windows hosts and the test hosts implement it and are chosen at link time.
// dos_call is defined inline in dos_call.h, included at the end of this
// header, so that a constant function code folds its dispatch at every call
// site; the hosts provide the host_* operations of host.h beneath it.
#pragma once

#include <cstddef>
#include <cstdint>

struct LastRegs {
    uint16_t ax;
    uint16_t bx;
    uint16_t cx;
    uint16_t dx;
    uint16_t si;
    uint16_t di;
};

extern LastRegs last_regs;

// Function codes: DOS function number in the high byte, sub-function in the low.
constexpr uint16_t DOS_OPEN_READ_ONLY = 0x3D00;
constexpr uint16_t DOS_OPEN_READ_WRITE = 0x3D02;
constexpr uint16_t DOS_CLOSE = 0x3E00;
constexpr uint16_t DOS_READ = 0x3F00;
constexpr uint16_t DOS_WRITE = 0x4000;
constexpr uint16_t DOS_SEEK_SET = 0x4200;
constexpr uint16_t DOS_SEEK_CUR = 0x4201;
constexpr uint16_t DOS_SEEK_END = 0x4202;
// Commit File: flushes a handle's written data to stable storage.
constexpr uint16_t DOS_COMMIT = 0x6800;

// For function numbers 2Fh..7Fh: 1 on success, 0 on failure (error code in
// last_regs.ax). For any other function number: the AX the host left.
// All six last_regs fields are written by every call. After a Write,
// last_regs.cx holds the bytes that reached the file, also when it failed.
[[gnu::always_inline]] inline uint16_t dos_call(uint16_t code, uint16_t bx = 0,
                                                uint16_t cx = 0, uint16_t dx = 0,
                                                uint16_t di = 0, uint16_t si = 0);

// A 16-bit register cannot hold a 64-bit address, so an address travels as a
// selector: a small number standing for a block of the tool's memory and its
// size, much like a protected-mode descriptor. A service that is given a
// selector together with a count that does not fit the block fails with the
// host's "bad address" code instead of touching memory outside it.
uint16_t dos_selector(const void* base, size_t size);
// Forgets every selector (called at the start of each run).
void dos_clear_selectors();
// The memory a selector stands for, when count bytes fit in it; else null.
uint8_t* dos_resolve(uint16_t selector, size_t count);
// The NUL-terminated text a selector stands for; null when its block holds no NUL.
const char* dos_resolve_text(uint16_t selector);

// Keyboard. read_key returns 0 when no keystroke came (it may wait a short
// while for one, so that a caller polling in a loop does not burn a
// processor), else the keystroke value; Ctrl-C is KEY_CTRL_C.
constexpr uint16_t KEY_CTRL_C = 0x2E03;
uint16_t read_key();
// Readies the keyboard for read_key: keys typed before this call are
// dropped, so call it before showing the prompt that a key answers. It
// never stops the run: a run in the background, which must not take the
// terminal from the foreground, is readied by read_key, which first stops
// it as a job that reads its terminal is stopped (its prompt is out by
// then). read_key also readies it again after the run was suspended.
void keyboard_ready();
// 0 when there is no keyboard from which a keystroke could ever come: none
// at all, one that went away, or one that a run in the background could not
// be stopped to wait for. Asked after keyboard_ready.
int keyboard_available();
// Puts the keyboard back as it was before the prompt's wait.
void keyboard_release();
// The text of the prompt the next keystroke answers, as printed to standard
// output (called after printing it). The host keeps
// it until keyboard_release: it is shown on the keyboard's own screen as
// well when standard output goes elsewhere, and shown again when the wait
// is resumed after the run was suspended.
void keyboard_prompt(const char* text);

#include "sys/dos_call.h"
