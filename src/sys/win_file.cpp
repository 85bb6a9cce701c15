// File operations over Win32 file handles. The error codes are the
// system's own (GetLastError), which are the DOS codes the tool was written
// around: 2 file not found, 3 path not found, 5 access denied, 19 write
// protected, 21 not ready, 112 disk full.
//
// Every service is one system call (or one loop of them) on the handle's own
// file pointer: this host has no read-ahead window, and Windows' cache
// serves the reader's small reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <windows.h>

#include "sys/host.h"
#include "sys/win_host.h"

namespace {

// A position of 4 GiB or more cannot be described in 32 bits. Windows moves
// there without complaint, so the bound is kept here.
constexpr uint64_t LARGEST_POSITION = 0xFFFFFFFFu;

// The tool's handles are small numbers standing for slots of this table,
// starting where DOS starts the handles of files a program opens.
constexpr uint16_t FIRST_HANDLE = 5;
constexpr int HANDLES = 16;
HANDLE handles[HANDLES];

HANDLE handle_of(uint16_t handle)
{
    if (handle < FIRST_HANDLE || handle - FIRST_HANDLE >= HANDLES)
        return nullptr;
    return handles[handle - FIRST_HANDLE];
}

int last_error()
{
    DWORD err = GetLastError();
    // A code of 0 would pass for success.
    return err == 0 ? ERROR_GEN_FAILURE : static_cast<int>(err);
}

int where(HANDLE h, int64_t* at)
{
    LARGE_INTEGER zero{}, now{};
    if (!SetFilePointerEx(h, zero, &now, FILE_CURRENT))
        return last_error();
    *at = now.QuadPart;
    return 0;
}

}  // namespace

std::wstring win_widen(const char* text)
{
    // The path comes from the wide command line as UTF-8; a text that is not
    // UTF-8 (written by some other caller) is taken in the ANSI code page.
    for (UINT page : {static_cast<UINT>(CP_UTF8), static_cast<UINT>(CP_ACP)}) {
        DWORD flags = page == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0;
        int n = MultiByteToWideChar(page, flags, text, -1, nullptr, 0);
        if (n <= 0)
            continue;
        std::wstring wide(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(page, flags, text, -1, wide.data(), n);
        wide.resize(static_cast<size_t>(n - 1));
        return wide;
    }
    return std::wstring();
}

int host_open(const char* path, HostAccess access, uint16_t* handle)
{
    int slot = 0;
    while (slot < HANDLES && handles[slot] != nullptr)
        slot++;
    if (slot == HANDLES)
        return ERROR_TOO_MANY_OPEN_FILES;
    std::wstring wide = win_widen(path);
    if (wide.empty())
        return path[0] == '\0' ? ERROR_PATH_NOT_FOUND : ERROR_NO_UNICODE_TRANSLATION;
    DWORD rights = access == HOST_READ_ONLY ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // OPEN_EXISTING: a mistyped path must not make a new file. Others may
    // read the file meanwhile, but nobody else may write to it.
    HANDLE h = CreateFileW(wide.c_str(), rights, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    handles[slot] = h;
    *handle = static_cast<uint16_t>(FIRST_HANDLE + slot);
    return 0;
}

int host_close(uint16_t handle)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    // The slot is free again whatever CloseHandle says: the handle is gone.
    handles[handle - FIRST_HANDLE] = nullptr;
    return CloseHandle(h) ? 0 : last_error();
}

int host_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    // A short count means the end of the file to the caller, so a read that
    // comes back short of it is carried on until a read of nothing.
    uint16_t done = 0;
    while (done < count) {
        DWORD n = 0;
        if (!ReadFile(h, dst + done, count - done, &n, nullptr))
            return last_error();
        if (n == 0)
            break;
        done = static_cast<uint16_t>(done + n);
    }
    *got = done;
    return 0;
}

int host_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put)
{
    *put = 0;
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    uint16_t done = 0;
    int err = 0;
    while (done < count) {
        DWORD n = 0;
        BOOL ok = WriteFile(h, src + done, count - done, &n, nullptr);
        done = static_cast<uint16_t>(done + n);
        if (!ok) {
            err = last_error();
            break;
        }
        if (n == 0) {
            err = ERROR_WRITE_FAULT;
            break;
        }
    }
    *put = done;
    return err;
}

int host_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    // Where the move would land is worked out first, so that a move out of
    // the 32-bit range fails and leaves the file pointer where it was.
    int64_t base = 0;
    if (whence == HOST_FROM_END) {
        LARGE_INTEGER size{};
        if (!GetFileSizeEx(h, &size))
            return last_error();
        base = size.QuadPart;
    } else if (whence == HOST_FROM_CURRENT && distance != 0) {
        if (int err = where(h, &base))
            return err;
    }
    int64_t target = base + distance;
    if (whence == HOST_FROM_CURRENT && distance == 0) {
        // The reader's question of where it is: one call.
        if (int err = where(h, &target))
            return err;
    } else {
        if (target < 0)
            return ERROR_NEGATIVE_SEEK;
        if (static_cast<uint64_t>(target) > LARGEST_POSITION)
            return ERROR_FILE_TOO_LARGE;
        LARGE_INTEGER to{};
        to.QuadPart = target;
        if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN))
            return last_error();
    }
    if (static_cast<uint64_t>(target) > LARGEST_POSITION)
        return ERROR_FILE_TOO_LARGE;
    *position = static_cast<uint32_t>(target);
    return 0;
}

int host_commit(uint16_t handle)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    return FlushFileBuffers(h) ? 0 : last_error();
}
