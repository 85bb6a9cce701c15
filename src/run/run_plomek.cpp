#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "run/exit_status.h"
#include "run/run_state.h"
#include "sys/dos.h"

namespace {

// The driver reserves the two offsets at the top of the 32-bit range as
// markers (VOLUME_END among them), so a volume must stay clear of them for a
// real offset never to be taken for a marker.
constexpr uint32_t LARGEST_VOLUME = 0xFFFFFFFC;

void print_usage()
{
    std::printf("Tessary Serial File Fix Utility Version 1.0\n");
    std::printf("   Usage:   plomek <filepath>\n");
    std::printf("       filepath :   full pathname to .SER file, including the .SER\n");
    std::printf(" WARNING: The file will be modified, so you may wish to first back it up.\n");
}

// The prompt for the next volume: its number, then the path.
#define PROMPT_LINES "Mount Volume %u of file %s\a\n  Strike any key to continue ...  Ctrl-C quits\n"

// Hands the prompt's lines, as printed, to the keyboard's host, which shows
// them where the key is to be struck when the output goes to a log or a pipe.
void show_prompt_at_keyboard(unsigned volume, const char* path)
{
    int length = std::snprintf(nullptr, 0, PROMPT_LINES, volume, path);
    char* text = length < 0 ? nullptr : static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr)
        return;  // the prompt is on standard output all the same
    std::snprintf(text, static_cast<size_t>(length) + 1, PROMPT_LINES, volume, path);
    keyboard_prompt(text);
    std::free(text);
}

// Asks for the next volume and waits for a key. Returns 0 to go on, else the
// exit status that ends the run.
int wait_for_volume()
{
    const RunState& s = run_state;
    // Ready the keyboard first: a key struck as soon as the prompt shows must count.
    keyboard_available();
    unsigned volume = s.volume_number;
    std::printf(PROMPT_LINES, volume, s.path);
    std::fflush(stdout);
    show_prompt_at_keyboard(volume, s.path);
    uint16_t key = 0;
    while (key == 0) {
        if (!keyboard_available()) {
            std::printf(" Error: No keyboard to answer the prompt (no terminal); quitting.\n");
            return EXIT_OPERATIONAL;
        }
        key = read_key();
    }
    return key == KEY_CTRL_C ? EXIT_QUIT_AT_PROMPT : 0;
}

// plomek-set follows a failed open or move with the system's reason;
// plomek's lines stay as they always were.
void explain_failed_call(uint16_t code)
{
    if (run_state.volume_paths != nullptr)
        print_system_reason(code);
}

// A volume that opened but could not be measured or rewound. code: the
// failing call's error code, or -1 when the tool refused the size itself.
int access_failed(int code)
{
    std::printf(" Error accessing file %s.\n", run_state.path);
    if (code >= 0)
        explain_failed_call(static_cast<uint16_t>(code));
    return 0;
}

// Opens, measures and rewinds the volume's file. 1 when it is ready to walk.
// Each error code is taken from last_regs right after its call, before
// anything is printed: read later, it made the compiler keep the record in
// memory at every call, the reader's too (209 instructions a record, not 158).
int open_volume()
{
    RunState& s = run_state;
    uint16_t open_code = s.check_only ? DOS_OPEN_READ_ONLY : DOS_OPEN_READ_WRITE;
    if (!dos_call(open_code, 0, 0, s.path_selector)) {
        uint16_t code = last_regs.ax;
        std::printf(" Error: Unable to open file %s.\n", s.path);
        explain_failed_call(code);
        return 0;
    }
    s.handle = last_regs.ax;
    if (!dos_call(DOS_SEEK_END, s.handle, 0, 0))
        return access_failed(last_regs.ax);
    s.file_size = (static_cast<uint32_t>(last_regs.dx) << 16) | last_regs.ax;
    if (s.file_size == 0 || s.file_size > LARGEST_VOLUME)
        return access_failed(-1);
    if (!dos_call(DOS_SEEK_SET, s.handle, 0, 0))
        return access_failed(last_regs.ax);
    return 1;
}

int final_report()
{
    const RunState& s = run_state;
    if (s.failed) {
        std::printf("WARNING : Quitting due to error, file was %s.\n",
                    s.modified ? "partially modified" : "unchanged");
        return EXIT_QUIT_ON_ERROR;
    }
    std::printf("Finished successfully , file was %smodified.\n", s.modified ? "" : "not ");
    return EXIT_FINISHED;
}

// The bits that speak of the whole run rather than of how it ended.
int run_bits(int written)
{
    return (written ? EXIT_FILE_WRITTEN : 0) | (run_state.unrepaired ? EXIT_QUIT_ON_ERROR : 0);
}

int walk_volumes()
{
    RunState& s = run_state;
    int written = 0;
    for (;;) {
        uint16_t previous = s.volume_number++;
        if (previous != 0) {
            int quit = s.volume_paths ? next_volume_of_set() : wait_for_volume();
            if (quit)
                return quit | run_bits(written);
        }
        // The exits of a volume that could not be opened or measured leave
        // the file to be closed by the end of the process.
        if (!open_volume())
            return EXIT_OPERATIONAL | run_bits(written);
        scan_volume();
        dos_call(DOS_CLOSE, s.handle);
        written |= s.modified;
        if (s.failed || s.next_offset != VOLUME_END)
            return final_report() | run_bits(written);
    }
}

}  // namespace

int run_plomek(int argc, char** argv)
{
    reset_run_state();
    dos_clear_selectors();
    if (argc != 2) {
        print_usage();
        return EXIT_USAGE;
    }
    // The path is used as given, at any length: a path cut to fit a buffer
    // could name another file, and that file would be modified.
    run_state.path = argv[1];
    return run_serial_file();
}

int run_serial_file()
{
    RunState& s = run_state;
    s.buffer = static_cast<uint8_t*>(std::malloc(BODY_BUFFER_SIZE));
    if (s.buffer == nullptr) {
        std::printf(" Insufficient memory!\n");
        return EXIT_OPERATIONAL;
    }
    s.path_selector = dos_selector(s.path, std::strlen(s.path) + 1);
    s.header_selector = dos_selector(&s.record_header, sizeof s.record_header);
    s.buffer_selector = dos_selector(s.buffer, BODY_BUFFER_SIZE);
    int status = walk_volumes();
    std::free(s.buffer);
    s.buffer = nullptr;
    return status;
}
