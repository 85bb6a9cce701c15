// The keyboard is the console's input (CONIN$), never standard input, so
// that a redirected input cannot answer the volume prompt. A console key
// event carries what the PC keyboard gives: a scan code and a character.
// While the prompt waits, processed input is off so that Ctrl-C arrives as a
// key; the console mode is put back on every way out. Where Ctrl-C still
// comes as a console control event, the handler turns it into the key.
// When standard output goes to a file or a pipe, the prompt is written to
// the console as well, where the key is to be struck.
#include <cstdlib>
#include <string>
#include <windows.h>

#include "sys/dos.h"
#include "sys/windows/win_host.h"

namespace {

// How long one call waits for a key before answering 0.
constexpr DWORD KEY_WAIT_MS = 250;

HANDLE console_in = nullptr;  // null: not opened yet
bool no_console = false;
DWORD saved_mode = 0;
volatile LONG waiting = 0;  // 1 while the prompt's mode is set
HANDLE ctrl_c_event = nullptr;
bool handler_installed = false;

void restore_mode()
{
    if (InterlockedExchange(&waiting, 0))
        SetConsoleMode(console_in, saved_mode);
}

// Runs on a thread of its own when the console sends an event.
BOOL WINAPI on_console_event(DWORD type)
{
    if (type == CTRL_C_EVENT && waiting) {
        SetEvent(ctrl_c_event);
        return TRUE;
    }
    // Ctrl-Break, the console closing, logoff, shutdown: the process ends
    // by the default handler, with the console as it found it.
    restore_mode();
    return FALSE;
}

bool open_console()
{
    if (console_in != nullptr)
        return true;
    if (no_console)
        return false;
    HANDLE h = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (h != INVALID_HANDLE_VALUE && !GetConsoleMode(h, &mode)) {
        CloseHandle(h);
        h = INVALID_HANDLE_VALUE;
    }
    ctrl_c_event = h == INVALID_HANDLE_VALUE ? nullptr : CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ctrl_c_event == nullptr) {
        if (h != INVALID_HANDLE_VALUE)
            CloseHandle(h);
        no_console = true;
        return false;
    }
    console_in = h;
    std::atexit(keyboard_release);
    return true;
}

void lose_console()
{
    keyboard_release();
    CloseHandle(console_in);
    console_in = nullptr;
    no_console = true;
}

bool enter_prompt_mode()
{
    // Taken afresh at each prompt: the user may have changed the mode
    // between two volumes, and that is the mode to give back.
    if (!GetConsoleMode(console_in, &saved_mode))
        return false;
    if (!handler_installed)
        handler_installed = SetConsoleCtrlHandler(on_console_event, TRUE) != 0;
    ResetEvent(ctrl_c_event);
    DWORD mode = saved_mode & ~(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT);
    InterlockedExchange(&waiting, 1);
    if (!SetConsoleMode(console_in, mode)) {
        InterlockedExchange(&waiting, 0);
        return false;
    }
    // Keys typed before the prompt are dropped: the user must see the
    // prompt, mount the next volume, and only then answer.
    FlushConsoleInputBuffer(console_in);
    return true;
}

// Standard output is the console when it is a console screen buffer; a
// file, a pipe or no handle at all is not.
bool output_is_the_console()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

// The console's own screen, whatever standard output is. Its lines end in
// CR LF as the runtime's text mode ends those of standard output.
void write_to_console(const char* text)
{
    HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (out == INVALID_HANDLE_VALUE)
        return;  // a console that takes no output can still give a key
    std::string lines;
    for (const char* c = text; *c != 0; c++) {
        if (*c == '\n')
            lines += '\r';
        lines += *c;
    }
    // Wide, so that a path shows as its characters whatever the console's
    // code page; the bytes as they are where the console takes no wide text.
    std::wstring wide = win_widen(lines.c_str());
    DWORD put = 0;
    if (wide.empty() || !WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &put, nullptr))
        WriteFile(out, lines.data(), static_cast<DWORD>(lines.size()), &put, nullptr);
    CloseHandle(out);
}

bool modifier_only(WORD key)
{
    switch (key) {
    case VK_SHIFT: case VK_CONTROL: case VK_MENU: case VK_LSHIFT: case VK_RSHIFT:
    case VK_LCONTROL: case VK_RCONTROL: case VK_LMENU: case VK_RMENU: case VK_LWIN:
    case VK_RWIN: case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
        return true;
    default:
        return false;
    }
}

}  // namespace

// The keystroke value of a key-down event, as the PC keyboard codes it:
// scan code high, character low. A character beyond one byte, or none (an
// arrow, a function key), gives E0h as the enhanced keys do, so no key other
// than Ctrl-C can give 2E03h and none gives 0. 0 for events that are no key.
uint16_t win_key_value(const KEY_EVENT_RECORD& k)
{
    if (!k.bKeyDown || modifier_only(k.wVirtualKeyCode))
        return 0;
    wchar_t c = k.uChar.UnicodeChar;
    if (c == 3)
        return KEY_CTRL_C;
    uint8_t low = c != 0 && c < 0x100 ? static_cast<uint8_t>(c) : 0xE0;
    return static_cast<uint16_t>((k.wVirtualScanCode & 0xFF) << 8 | low);
}

void keyboard_ready()
{
    if (open_console() && !waiting && !enter_prompt_mode())
        lose_console();
}

int keyboard_available()
{
    return console_in != nullptr;
}

void keyboard_release()
{
    if (console_in == nullptr)
        return;
    restore_mode();
}

// Windows has no suspending a job, so the prompt is never shown again and
// the text need not be kept.
void keyboard_prompt(const char* text)
{
    if (console_in != nullptr && !output_is_the_console())
        write_to_console(text);
}

uint16_t read_key()
{
    keyboard_ready();
    if (!keyboard_available())
        return 0;
    HANDLE wait_on[2] = {ctrl_c_event, console_in};
    DWORD r = WaitForMultipleObjects(2, wait_on, FALSE, KEY_WAIT_MS);
    uint16_t key = 0;
    if (r == WAIT_OBJECT_0) {
        key = KEY_CTRL_C;
    } else if (r == WAIT_OBJECT_0 + 1) {
        // Takes events until a key or until none is left, so that a burst of
        // key-ups or mouse moves does not make the caller spin.
        DWORD pending = 0;
        while (key == 0 && GetNumberOfConsoleInputEvents(console_in, &pending) && pending > 0) {
            INPUT_RECORD rec;
            DWORD got = 0;
            if (!ReadConsoleInputW(console_in, &rec, 1, &got) || got == 0)
                break;
            if (rec.EventType == KEY_EVENT)
                key = win_key_value(rec.Event.KeyEvent);
        }
    } else if (r == WAIT_FAILED) {
        lose_console();
        return 0;
    }
    if (key != 0)
        keyboard_release();
    return key;
}
