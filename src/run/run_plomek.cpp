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
constexpr uint16_t LAST_VOLUME = 0xFFFF;

void print_usage()
{
    print_banner();
    std::printf("   Usage:   plomek <filepath>\n");
    std::printf("       filepath :   full pathname to .SER file, including the .SER\n");
    std::printf(" WARNING: The file will be modified, so you may wish to first back it up.\n");
}

// The prompt for the next volume: its number, then the path.
#define PROMPT_LINES "Mount Volume %u of file %s\a\n  Strike any key to continue ...  Ctrl-C quits\n"

// The prompt's lines for volume; null when there is no memory for them.
char* format_prompt(unsigned volume, const char* path)
{
    int length = std::snprintf(nullptr, 0, PROMPT_LINES, volume, path);
    char* text = length < 0 ? nullptr : static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text != nullptr)
        std::snprintf(text, static_cast<size_t>(length) + 1, PROMPT_LINES, volume, path);
    return text;
}

// Asks for the next volume and waits for a key. Returns 0 to go on, else the
// exit status that ends the run.
int wait_for_volume()
{
    const RunState& s = run_state;
    // Ready the keyboard first: a key struck as soon as the prompt shows must
    // count. (A run in the background is stopped only later, in read_key,
    // once its prompt is out for its log to say what it waits for.)
    keyboard_ready();
    unsigned volume = s.volume_number;
    char* text = format_prompt(volume, s.path);
    if (text != nullptr)
        std::printf("%s", text);
    else
        std::printf(PROMPT_LINES, volume, s.path);
    std::fflush(stdout);
    // The keyboard's host shows the same lines where the key is to be struck
    // when the output goes to a log or a pipe. Without memory for them, they
    // are on standard output all the same.
    if (text != nullptr)
        keyboard_prompt(text);
    std::free(text);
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
    // A disk image is often too large for a volume. plomek-set knows its
    // images already; plomek looks only when the size was its own to
    // refuse, so that a failed call costs it no more calls than before.
    if (code < 0 || run_state.volume_paths != nullptr)
        explain_bad_start();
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
        // Volume numbers are 16 bits: there is no volume after 65535 to ask
        // for, and a wrapped number would ask for volume 0.
        if (s.volume_number == LAST_VOLUME) {
            std::printf(" Error: File %s goes on past Volume %u.\n", s.path,
                        static_cast<unsigned>(LAST_VOLUME));
            return EXIT_OPERATIONAL | run_bits(written);
        }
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

void print_banner()
{
    std::printf("Tessary Serial File Fix Utility Version 1.0\n");
}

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
