// The Windows host's start-up: the arguments and the console's code page,
// and the console events that would end the process in the middle of a
// repair.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>
#include <windows.h>
#include <shellapi.h>

#include "sys/host.h"
#include "sys/start.h"

namespace {

std::vector<std::string> utf8_args;
std::vector<char*> utf8_argv;
UINT saved_output_page = 0;
volatile LONG output_page_changed = 0;
// Held by the run from the start of a repair's write-back until its line is
// out, and by a console event that ends the process, for good: the event
// waits for a repair under way, and no repair starts after it. holding is
// the run's own thread's to read.
SRWLOCK repair_lock = SRWLOCK_INIT;
bool holding = false;

// The wide text in UTF-8; false when it holds what UTF-8 cannot tell (an
// unpaired surrogate), unless lossy, which puts U+FFFD in its place.
bool narrow(const wchar_t* wide, std::string* text, bool lossy = false)
{
    DWORD flags = lossy ? 0 : WC_ERR_INVALID_CHARS;
    int n = WideCharToMultiByte(CP_UTF8, flags, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return false;
    text->assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, flags, wide, -1, text->data(), n, nullptr, nullptr);
    text->resize(static_cast<size_t>(n - 1));
    return true;
}

void restore_output_page()
{
    if (InterlockedExchange(&output_page_changed, 0))
        SetConsoleOutputCP(saved_output_page);
}

// Runs on a thread of its own for Ctrl-C, Ctrl-Break, the console closing,
// logoff and shutdown, after the prompt's own handler. The default handler
// then ends the process, with the repairs' lines out and the console as
// the run found it.
BOOL WINAPI on_ending_event(DWORD)
{
    AcquireSRWLockExclusive(&repair_lock);
    std::fflush(stdout);
    restore_output_page();
    return FALSE;
}

// The path is printed as the UTF-8 it is about to become; a console shows
// it so only in that code page. Redirected output gets the bytes as they are.
void show_utf8()
{
    DWORD mode = 0;
    if (!GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
        return;
    saved_output_page = GetConsoleOutputCP();
    if (saved_output_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        InterlockedExchange(&output_page_changed, 1);
        std::atexit(restore_output_page);
    }
}

}  // namespace

int host_start(int* argc, char*** argv)
{
    SetConsoleCtrlHandler(on_ending_event, TRUE);
    show_utf8();
    // The runtime's own arguments are in the ANSI code page, where a
    // character outside it has become "?" and would name another file.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr)
        return 1;
    for (int i = 0; i < count; i++) {
        std::string text;
        if (!narrow(wide[i], &text)) {
            // Told with U+FFFD in its place, it would name another file, and
            // that file would be opened and repaired.
            narrow(wide[i], &text, true);
            std::printf(" Error: Argument %d (%s) is not valid Unicode text; nothing was opened.\n", i,
                        text.c_str());
            LocalFree(wide);
            return 0;
        }
        utf8_args.push_back(text);
    }
    LocalFree(wide);
    for (std::string& a : utf8_args)
        utf8_argv.push_back(a.data());
    utf8_argv.push_back(nullptr);
    *argc = count;
    *argv = utf8_argv.data();
    return 1;
}

void host_hold_endings()
{
    if (holding)
        return;
    AcquireSRWLockExclusive(&repair_lock);
    holding = true;
}

void host_release_endings()
{
    if (!holding)
        return;
    holding = false;
    ReleaseSRWLockExclusive(&repair_lock);
}

int host_ready_std_descriptors()
{
    // A file the Windows host opens is a handle of its own, never one of the
    // runtime's descriptors 0 to 2. The runtime fills those from the standard
    // handles once, at start-up, and keeps none that is not an open handle
    // (it asks GetFileType of each). A handle value is never given to two
    // open handles at once, so no handle opened later can be the one behind
    // descriptor 1: output sent to a missing one is lost, and cannot reach
    // a volume.
    return 1;
}
