// The Windows host's start-up: the arguments and the console's code page.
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

std::string narrow(const wchar_t* wide)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string text(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
    text.resize(static_cast<size_t>(n - 1));
    return text;
}

void restore_output_page()
{
    SetConsoleOutputCP(saved_output_page);
}

}  // namespace

void host_start(int* argc, char*** argv)
{
    // The runtime's own arguments are in the ANSI code page, where a
    // character outside it has become "?" and would name another file.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide != nullptr) {
        for (int i = 0; i < count; i++)
            utf8_args.push_back(narrow(wide[i]));
        LocalFree(wide);
        for (std::string& a : utf8_args)
            utf8_argv.push_back(a.data());
        utf8_argv.push_back(nullptr);
        *argc = count;
        *argv = utf8_argv.data();
    }
    // The path is printed as the UTF-8 it now is; a console shows it so only
    // in that code page. Redirected output gets the bytes as they are.
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        saved_output_page = GetConsoleOutputCP();
        if (saved_output_page != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
            std::atexit(restore_output_page);
    }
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
