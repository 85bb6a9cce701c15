// File operations over Win32 file handles. The error codes are the
// system's own (GetLastError), which are the DOS codes the tool was written
// around: 2 file not found, 3 path not found, 5 access denied, 19 write
// protected, 21 not ready, 112 disk full.
//
// Open, close and commit are here; reads, writes and moves go through the
// read-ahead window (read_window.cpp), as on POSIX, over the operations
// below: ReadFile and WriteFile on the file pointer or at an offset given
// in an OVERLAPPED, the file's size, and GetFileInformationByHandle for
// which file a handle is open on.
#include <cstdint>
#include <cstdio>
#include <string>
#include <windows.h>

#include "sys/host.h"
#include "sys/window/full_transfer.h"
#include "sys/window/read_window.h"
#include "sys/windows/win_host.h"

namespace {

// The tool's handles are small numbers standing for slots of this table,
// starting where DOS starts the handles of files a program opens.
constexpr uint16_t FIRST_HANDLE = 5;
constexpr int HANDLES = 16;
HANDLE handles[HANDLES];
// Handles open on what is not a file on a disk (a device, a pipe): such a
// thing has no size, so the move from its end that measures a volume fails,
// and the run says it cannot access the file before reading a byte of it.
bool sizeless[HANDLES];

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

namespace {

// The wide form of a path, or why there is none.
int widen_path(const char* path, std::wstring* wide)
{
    *wide = win_widen(path);
    if (wide->empty())
        return path[0] == '\0' ? ERROR_PATH_NOT_FOUND : ERROR_NO_UNICODE_TRANSLATION;
    return 0;
}

// Opens path with CreateFileW in a free slot of the table. Others may read
// the file meanwhile, but nobody else may write to it.
int open_in_slot(const char* path, DWORD rights, DWORD disposition, uint16_t* handle)
{
    int slot = 0;
    while (slot < HANDLES && handles[slot] != nullptr)
        slot++;
    if (slot == HANDLES)
        return ERROR_TOO_MANY_OPEN_FILES;
    std::wstring wide;
    if (int err = widen_path(path, &wide))
        return err;
    HANDLE h = CreateFileW(wide.c_str(), rights, FILE_SHARE_READ, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return last_error();
    handles[slot] = h;
    sizeless[slot] = GetFileType(h) != FILE_TYPE_DISK;
    *handle = static_cast<uint16_t>(FIRST_HANDLE + slot);
    window_attach(*handle);
    return 0;
}

}  // namespace

int host_open(const char* path, HostAccess access, uint16_t* handle)
{
    DWORD rights = access == HOST_READ_ONLY ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // OPEN_EXISTING: a mistyped path must not make a new file.
    return open_in_slot(path, rights, OPEN_EXISTING, handle);
}

int host_create(const char* path, uint16_t* handle)
{
    // CREATE_NEW: a file that is there already is someone's, never overwritten.
    return open_in_slot(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, handle);
}

int host_rename(const char* from, const char* to)
{
    std::wstring wide_from, wide_to;
    if (int err = widen_path(from, &wide_from))
        return err;
    if (int err = widen_path(to, &wide_to))
        return err;
    // Write-through: the call returns once the rename is on the disk, which
    // stands in for the folder flush Windows does not offer.
    DWORD flags = MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    return MoveFileExW(wide_from.c_str(), wide_to.c_str(), flags) ? 0 : last_error();
}

int host_remove(const char* path)
{
    std::wstring wide;
    if (int err = widen_path(path, &wide))
        return err;
    return DeleteFileW(wide.c_str()) ? 0 : last_error();
}

// Windows has no flush of a folder for an ordinary program; a new file's
// entry reaches the disk with the FlushFileBuffers of the file itself on
// NTFS, and a rename is written through.
int host_flush_folder(const char*)
{
    return 0;
}

int host_close(uint16_t handle)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    window_detach(handle);
    // The slot is free again whatever CloseHandle says: the handle is gone.
    handles[handle - FIRST_HANDLE] = nullptr;
    return CloseHandle(h) ? 0 : last_error();
}

namespace {

// Windows moves a file pointer before 4 GiB and past it without complaint,
// so the bounds are kept here: a move out of them fails and leaves the
// position where it was.
int refusal(int64_t target)
{
    if (target < 0)
        return ERROR_NEGATIVE_SEEK;
    return static_cast<uint64_t>(target) > LARGEST_POSITION ? ERROR_FILE_TOO_LARGE : 0;
}

OVERLAPPED at_offset(uint64_t at)
{
    OVERLAPPED place{};
    place.Offset = static_cast<DWORD>(at);
    place.OffsetHigh = static_cast<DWORD>(at >> 32);
    return place;
}

// Reads until count bytes or the end of the file, at the file pointer
// (at < 0) or at offset at. *got counts what arrived, also on failure.
int read_fully(HANDLE h, uint8_t* dst, size_t count, int64_t at, size_t* got)
{
    auto once = [h](uint8_t* p, size_t n, int64_t where, size_t* moved) -> int {
        OVERLAPPED place = at_offset(static_cast<uint64_t>(where));
        DWORD got_now = 0;
        if (!ReadFile(h, p, static_cast<DWORD>(n), &got_now, where < 0 ? nullptr : &place))
            // A read at an offset at or past the end says so with this code.
            return GetLastError() == ERROR_HANDLE_EOF ? 0 : last_error();
        *moved = got_now;
        return 0;
    };
    return transfer_fully(once, dst, count, at, got);
}

// Writes all count bytes, at the file pointer (at < 0) or at offset at.
// *put counts what was written, also on failure.
int write_fully(HANDLE h, const uint8_t* src, size_t count, int64_t at, size_t* put)
{
    auto once = [h](const uint8_t* p, size_t n, int64_t where, size_t* moved) -> int {
        OVERLAPPED place = at_offset(static_cast<uint64_t>(where));
        DWORD put_now = 0;
        BOOL ok = WriteFile(h, p, static_cast<DWORD>(n), &put_now, where < 0 ? nullptr : &place);
        *moved = put_now;
        if (!ok)
            return last_error();
        // A write that takes nothing would be made again for ever.
        return put_now == 0 ? ERROR_WRITE_FAULT : 0;
    };
    return transfer_fully(once, src, count, at, put);
}

}  // namespace

// The straight way: the file pointer, one call per service.
[[gnu::noinline]] int os_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    size_t done = 0;
    int err = read_fully(h, dst, count, -1, &done);
    if (err == 0)
        *got = static_cast<uint16_t>(done);
    return err;
}

[[gnu::noinline]] int os_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put)
{
    *put = 0;
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    size_t done = 0;
    int err = write_fully(h, src, count, -1, &done);
    *put = static_cast<uint16_t>(done);
    return err;
}

[[gnu::noinline]] int os_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    if (whence == HOST_FROM_END && sizeless[handle - FIRST_HANDLE])
        return ERROR_INVALID_FUNCTION;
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
        if (int err = refusal(target))
            return err;
        LARGE_INTEGER to{};
        to.QuadPart = target;
        if (!SetFilePointerEx(h, to, nullptr, FILE_BEGIN))
            return last_error();
    }
    if (int err = refusal(target))
        return err;
    *position = static_cast<uint32_t>(target);
    return 0;
}

int os_identity(uint16_t handle, FileIdentity* id)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    // A device (CON, NUL, a pipe) keeps the straight way.
    if (GetFileType(h) != FILE_TYPE_DISK)
        return ERROR_INVALID_FUNCTION;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h, &info))
        return last_error();
    uint64_t index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    *id = FileIdentity{info.dwVolumeSerialNumber, index};
    return 0;
}

int os_read_at(uint16_t handle, uint8_t* dst, size_t count, uint64_t at, size_t* got)
{
    *got = 0;
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    return read_fully(h, dst, count, static_cast<int64_t>(at), got);
}

int os_write_at(uint16_t handle, const uint8_t* src, size_t count, uint64_t at, size_t* put)
{
    *put = 0;
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    return write_fully(h, src, count, static_cast<int64_t>(at), put);
}

int os_seek_end(uint16_t handle, int64_t distance, uint64_t* position)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h, &size))
        return last_error();
    int64_t target = size.QuadPart + distance;
    if (int err = refusal(target))
        return err;
    *position = static_cast<uint64_t>(target);
    return 0;
}

int os_far_move(uint16_t, int64_t target, uint64_t*)
{
    return refusal(target);
}

int host_commit(uint16_t handle)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    return FlushFileBuffers(h) ? 0 : last_error();
}

const char* host_error_text(int code)
{
    // The console shows UTF-8 while the tool runs, so the system's text is
    // taken wide and handed on in UTF-8, without the line end it comes with.
    static char text[512];
    wchar_t wide[256];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             static_cast<DWORD>(code), 0, wide, sizeof wide / sizeof wide[0], nullptr);
    while (n > 0 && (wide[n - 1] == L'\r' || wide[n - 1] == L'\n' || wide[n - 1] == L' '))
        n--;
    int length = n == 0 ? 0
                        : WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), text,
                                              sizeof text - 1, nullptr, nullptr);
    if (length <= 0)
        std::snprintf(text, sizeof text, "system error %d", code);
    else
        text[length] = '\0';
    return text;
}

int host_size(uint16_t handle, uint64_t* size)
{
    HANDLE h = handle_of(handle);
    if (h == nullptr)
        return ERROR_INVALID_HANDLE;
    LARGE_INTEGER length{};
    if (!GetFileSizeEx(h, &length))
        return last_error();
    *size = static_cast<uint64_t>(length.QuadPart);
    return 0;
}
