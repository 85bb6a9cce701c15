#include "mem_host.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "run/run_state.h"
#include "sys/dos.h"

namespace memhost {
namespace {

constexpr uint16_t FIRST_HANDLE = 5;

struct Open {
    bool in_use = false;
    int volume = -1;
    uint64_t position = 0;
    bool writable = true;
};

struct State {
    const Setup* setup = nullptr;
    // Files by number: first the volumes of the setup, then those the run
    // makes. names[k] is file k's path; empty once it is removed, and for
    // plomek's volumes, which are all served at the setup's one path.
    std::vector<Bytes> volumes;
    std::vector<std::string> names;
    size_t given = 0;  // how many of the files are the setup's volumes
    // The power cut's model, by file: the bytes as of the last flush, the
    // writes made since (offset, bytes), and whether its name would survive.
    std::vector<Bytes> durable;
    std::vector<std::vector<std::pair<uint64_t, Bytes>>> pending;
    std::vector<bool> named;
    Survivors cut;
    std::vector<Open> handles;
    std::vector<Event> events;
    uint64_t calls = 0;
    size_t next_key = 0;
    std::vector<std::string> prompts;
    int opens = 0;
    bool interrupted = false;  // the cut read has had its one EINTR
};

State st;

// File k's bytes as the cut leaves them.
Bytes surviving(size_t k)
{
    Bytes b = st.durable[k];
    if (st.setup->cut_mode == Setup::Cut::LOST)
        return b;
    const auto& writes = st.pending[k];
    for (size_t w = 0; w < writes.size(); w++) {
        uint64_t at = writes[w].first;
        size_t n = writes[w].second.size();
        if (w + 1 == writes.size()) {
            uint64_t boundary = (at / 512 + 1) * 512;
            if (at + n > boundary)
                n = static_cast<size_t>(boundary - at);
        }
        if (b.size() < at + n)
            b.resize(at + n);
        std::copy_n(writes[w].second.begin(), n, b.begin() + static_cast<long>(at));
    }
    return b;
}

void take_cut()
{
    st.cut.taken = true;
    for (size_t k = 0; k < st.volumes.size(); k++) {
        if (k < st.given)
            st.cut.volumes.push_back(surviving(k));
        else if (st.named[k] && !st.names[k].empty())
            st.cut.made.emplace_back(st.names[k], surviving(k));
    }
}

void add_file(const std::string& name, Bytes bytes, bool named)
{
    st.names.push_back(name);
    st.durable.push_back(bytes);
    st.volumes.push_back(std::move(bytes));
    st.pending.emplace_back();
    st.named.push_back(named);
}

void flushed(size_t k)
{
    st.durable[k] = st.volumes[k];
    st.pending[k].clear();
}

// Counts the call, notes it, and answers whether the countdown fails it.
Event& begin(Call call, int volume)
{
    if (st.setup->cut_after != 0 && st.calls == st.setup->cut_after && !st.cut.taken)
        take_cut();
    st.calls++;
    Event e{};
    e.call = call;
    e.volume = volume;
    e.out_before = -1;
    if (st.setup->trace_output) {
        std::fflush(stdout);
        e.out_before = static_cast<long>(lseek(1, 0, SEEK_CUR));
    }
    st.events.push_back(e);
    return st.events.back();
}

bool failing()
{
    return st.setup->fail_at != 0 && st.calls == st.setup->fail_at;
}

Open* find(uint16_t handle)
{
    if (handle < FIRST_HANDLE || handle - FIRST_HANDLE >= static_cast<int>(st.handles.size()))
        return nullptr;
    Open& o = st.handles[handle - FIRST_HANDLE];
    return o.in_use ? &o : nullptr;
}

int volume_of(uint16_t handle)
{
    Open* o = find(handle);
    return o ? o->volume : -1;
}

// The kernel's side of a read: it may move fewer bytes than asked (a cut
// read) or be interrupted before moving any.
long kernel_read(Open& o, uint8_t* dst, size_t count, bool cut)
{
    const Bytes& v = st.volumes[o.volume];
    if (cut && !st.interrupted) {
        st.interrupted = true;
        return -EINTR;
    }
    size_t left = o.position < v.size() ? v.size() - o.position : 0;
    size_t n = count < left ? count : left;
    if (cut && n > 1)
        n = n / 2;
    if (n > 0)
        std::memcpy(dst, v.data() + o.position, n);
    o.position += n;
    return static_cast<long>(n);
}

// A file that stdout is pointed at during a run. It is a plain file, gone
// once the process ends, and binary on Windows: the tool's text arrives as
// printed, with no CR added.
int open_capture_file()
{
    std::string path = (std::filesystem::temp_directory_path() /
                        ("plomek-stdout-" + std::to_string(getpid()))).string();
#ifdef _WIN32
    return open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | _O_BINARY | _O_TEMPORARY, 0600);
#else
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0)
        unlink(path.c_str());
    return fd;
#endif
}

int capture_fd()
{
    static int fd = open_capture_file();
    return fd;
}

}  // namespace

uint16_t key_of_byte(uint8_t b)
{
    if (b == 0)
        return 0;
    if (b == 3)
        return KEY_CTRL_C;
    return static_cast<uint16_t>(0x0100 | b);
}

Result run(const Setup& setup)
{
    if (!setup.paths.empty())
        return run(setup, setup.paths);
    return run(setup, {setup.path});
}

Result run(const Setup& setup, const std::vector<std::string>& args)
{
    st = State{};
    st.setup = &setup;
    st.given = setup.volumes.size();
    for (size_t k = 0; k < st.given; k++)
        add_file(k < setup.paths.size() ? setup.paths[k] : std::string(), setup.volumes[k], true);

    bool set = !setup.paths.empty();
    std::vector<std::string> storage{set ? "plomek-set" : "plomek"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);

    int cap = capture_fd();
    if (cap < 0)
        std::abort();
    if (ftruncate(cap, 0) != 0 || lseek(cap, 0, SEEK_SET) != 0)
        std::abort();
    std::fflush(stdout);
    int saved = dup(1);
    dup2(cap, 1);
    Result r;
    int argc = static_cast<int>(argv.size() - 1);
    r.status = set ? run_plomek_set(argc, argv.data()) : run_plomek(argc, argv.data());
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);

    off_t size = lseek(cap, 0, SEEK_END);
    r.out.resize(static_cast<size_t>(size));
    if (lseek(cap, 0, SEEK_SET) != 0 || (size > 0 && read(cap, r.out.data(), r.out.size()) != size))
        std::abort();
    if (setup.cut_after != 0 && !st.cut.taken)
        take_cut();
    r.cut = std::move(st.cut);
    for (size_t k = st.given; k < st.volumes.size(); k++)
        if (!st.names[k].empty())
            r.made.emplace_back(st.names[k], std::move(st.volumes[k]));
    st.volumes.resize(st.given);
    r.volumes = std::move(st.volumes);
    r.events = std::move(st.events);
    r.calls = st.calls;
    r.keys_used = st.next_key;
    r.prompts = std::move(st.prompts);
    r.opens = st.opens;
    st.setup = nullptr;
    return r;
}

}  // namespace memhost

using memhost::Call;
using memhost::st;

namespace memhost {

// The number of the file at path; -1 when there is none.
int file_named(const char* path);
// File number file is gone, and its name with it.
void forget(int file);
// A handle on file `volume`: 0, or why not.
int give_handle(int volume, bool writable, uint16_t* handle);

}  // namespace memhost

int host_open(const char* path, HostAccess access, uint16_t* handle)
{
    memhost::Event& e = memhost::begin(Call::OPEN, -1);
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    // plomek's volumes come in turn at its one path (the run makes no file
    // of its own): asked first, so that a run over tens of thousands of
    // volumes does not search every name at every open.
    bool sequence = st.setup->paths.empty() && st.setup->path == path;
    int volume = -1;
    if (sequence)
        volume = st.opens < static_cast<int>(st.given) ? st.opens : -1;
    else
        volume = memhost::file_named(path);
    if (volume < 0)
        return e.error = ENOENT;
    if (st.setup->read_only && access == HOST_READ_WRITE && volume < static_cast<int>(st.given))
        return e.error = EROFS;
    if (volume < static_cast<int>(st.given))
        st.opens++;
    e.volume = volume;
    return e.error = memhost::give_handle(volume, access == HOST_READ_WRITE, handle);
}

int host_create(const char* path, uint16_t* handle)
{
    memhost::Event& e = memhost::begin(Call::CREATE, -1);
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    if (memhost::file_named(path) >= 0)
        return e.error = EEXIST;
    memhost::add_file(path, {}, false);
    e.volume = static_cast<int>(st.volumes.size() - 1);
    return e.error = memhost::give_handle(e.volume, true, handle);
}

int host_rename(const char* from, const char* to)
{
    memhost::Event& e = memhost::begin(Call::RENAME, memhost::file_named(from));
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    int source = memhost::file_named(from);
    if (source < 0)
        return e.error = ENOENT;
    int target = memhost::file_named(to);
    if (target == source)
        return 0;
    if (target < 0) {
        st.names[source] = to;
        return 0;
    }
    // The file at to keeps its number (a volume stays the volume it was)
    // and takes the bytes; the name from is gone.
    st.volumes[target] = std::move(st.volumes[source]);
    st.durable[target] = std::move(st.durable[source]);
    st.pending[target] = std::move(st.pending[source]);
    st.named[target] = st.named[source];
    memhost::forget(source);
    return 0;
}

int host_remove(const char* path)
{
    int file = memhost::file_named(path);
    memhost::Event& e = memhost::begin(Call::REMOVE, file);
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    if (file < 0)
        return e.error = ENOENT;
    memhost::forget(file);
    return 0;
}

int host_flush_folder(const char*)
{
    memhost::Event& e = memhost::begin(Call::FLUSH_FOLDER, -1);
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    // One folder holds every file of the model.
    for (size_t k = 0; k < st.named.size(); k++)
        st.named[k] = !st.names[k].empty();
    return 0;
}

namespace memhost {

void forget(int file)
{
    st.volumes[file].clear();
    st.durable[file].clear();
    st.pending[file].clear();
    st.names[file].clear();
    st.named[file] = false;
}

int file_named(const char* path)
{
    for (size_t k = 0; k < st.names.size(); k++)
        if (!st.names[k].empty() && st.names[k] == path)
            return static_cast<int>(k);
    return -1;
}

int give_handle(int volume, bool writable, uint16_t* handle)
{
    // A closed handle's number is given again, as a system gives it: a run
    // over tens of thousands of volumes must not run out of numbers.
    size_t slot = 0;
    while (slot < st.handles.size() && st.handles[slot].in_use)
        slot++;
    if (slot == st.handles.size())
        st.handles.emplace_back();
    st.handles[slot] = Open{true, volume, 0, writable};
    *handle = static_cast<uint16_t>(FIRST_HANDLE + slot);
    return 0;
}

}  // namespace memhost

int host_close(uint16_t handle)
{
    memhost::Event& e = memhost::begin(Call::CLOSE, memhost::volume_of(handle));
    memhost::Open* o = memhost::find(handle);
    if (o == nullptr)
        return e.error = EBADF;
    // As on Linux, the handle is gone even when close reports an error.
    o->in_use = false;
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    return 0;
}

namespace {

// host_read and host_read_at, from the handle's position.
int read_here(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got, const uint64_t* at)
{
    memhost::Event& e = memhost::begin(Call::READ, memhost::volume_of(handle));
    e.count = count;
    memhost::Open* o = memhost::find(handle);
    if (o == nullptr)
        return e.error = EBADF;
    if (at != nullptr)
        o->position = *at;
    e.position = o->position;
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    if (st.setup->shrink_at == st.calls) {
        memhost::Bytes& v = st.volumes[o->volume];
        if (o->position < v.size())
            v.resize(o->position);
    }
    bool cut = st.setup->cut_at == st.calls;
    // The same loop as the POSIX host's: a cut or interrupted transfer is
    // carried on, and only a transfer of nothing is the end of the file.
    uint16_t done = 0;
    while (done < count) {
        long n = memhost::kernel_read(*o, dst + done, count - done, cut);
        if (n == -EINTR)
            continue;
        if (n == 0)
            break;
        done = static_cast<uint16_t>(done + n);
    }
    *got = done;
    e.done = done;
    return 0;
}

int write_here(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put, const uint64_t* at)
{
    memhost::Event& e = memhost::begin(Call::WRITE, memhost::volume_of(handle));
    e.count = count;
    memhost::Open* o = memhost::find(handle);
    if (o == nullptr || !o->writable)
        return e.error = EBADF;
    if (at != nullptr)
        o->position = *at;
    e.position = o->position;
    uint16_t n = count;
    int err = 0;
    if (memhost::failing()) {
        n = st.setup->fail_write_put < count ? st.setup->fail_write_put : count;
        err = st.setup->fail_error;
    }
    memhost::Bytes& v = st.volumes[o->volume];
    if (o->position + n > v.size())
        v.resize(o->position + n);
    if (n > 0)
        std::memcpy(v.data() + o->position, src, n);
    if (n > 0 && st.setup->cut_after != 0)
        st.pending[o->volume].emplace_back(o->position, memhost::Bytes(src, src + n));
    o->position += n;
    *put = n;
    e.done = n;
    return e.error = err;
}

}  // namespace

// A volume inside a disk image is served by the layer registered for it,
// whose transfers come back here at offsets in the image.
int host_open_inside(int file, HostAccess access, uint16_t* handle)
{
    return inside_ops->open(file, access, handle);
}

int host_close_inside(uint16_t handle)
{
    return inside_ops->close(handle);
}

int host_read(uint16_t handle, uint8_t* dst, uint16_t count, uint16_t* got)
{
    if (inside_handle(handle))
        return inside_ops->read(handle, dst, count, got);
    return read_here(handle, dst, count, got, nullptr);
}

int host_read_at(uint16_t handle, uint8_t* dst, uint16_t count, uint64_t at, uint16_t* got)
{
    return read_here(handle, dst, count, got, &at);
}

int host_write(uint16_t handle, const uint8_t* src, uint16_t count, uint16_t* put)
{
    if (inside_handle(handle))
        return inside_ops->write(handle, src, count, put);
    return write_here(handle, src, count, put, nullptr);
}

int host_write_at(uint16_t handle, const uint8_t* src, uint16_t count, uint64_t at, uint16_t* put)
{
    return write_here(handle, src, count, put, &at);
}

int host_seek(uint16_t handle, HostWhence whence, int64_t distance, uint32_t* position)
{
    if (inside_handle(handle))
        return inside_ops->seek(handle, whence, distance, position);
    memhost::Event& e = memhost::begin(Call::SEEK, memhost::volume_of(handle));
    e.whence = whence;
    memhost::Open* o = memhost::find(handle);
    if (o == nullptr)
        return e.error = EBADF;
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    int64_t base = whence == HOST_FROM_START     ? 0
                   : whence == HOST_FROM_CURRENT ? static_cast<int64_t>(o->position)
                                                 : static_cast<int64_t>(st.volumes[o->volume].size());
    int64_t at = base + distance;
    if (at < 0)
        return e.error = EINVAL;
    if (at > 0xFFFFFFFFll)
        return e.error = EFBIG;
    o->position = static_cast<uint64_t>(at);
    *position = static_cast<uint32_t>(at);
    e.position = *position;
    return 0;
}

int host_size(uint16_t handle, uint64_t* size)
{
    memhost::Event& e = memhost::begin(Call::SIZE, memhost::volume_of(handle));
    memhost::Open* o = memhost::find(handle);
    if (o == nullptr)
        return e.error = EBADF;
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    *size = st.volumes[o->volume].size();
    e.position = *size;
    return 0;
}

int host_commit(uint16_t handle)
{
    memhost::Event& e = memhost::begin(Call::COMMIT, memhost::volume_of(handle));
    if (memhost::find(handle) == nullptr)
        return e.error = EBADF;
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    memhost::flushed(static_cast<size_t>(e.volume));
    return 0;
}

uint16_t read_key()
{
    if (st.next_key >= st.setup->keys.size())
        return 0;
    return st.setup->keys[st.next_key++];
}

void keyboard_ready() {}

int keyboard_available()
{
    return st.next_key < st.setup->keys.size();
}

void keyboard_release() {}

void keyboard_prompt(const char* text)
{
    st.prompts.push_back(text);
}

// The memory host's codes are errno numbers, as the POSIX host's are.
const char* host_error_text(int code)
{
    return std::strerror(code);
}

// Nothing from outside ends a run in memory.
void host_hold_endings() {}
void host_release_endings() {}

int host_copy(uint16_t from, uint16_t to)
{
    int source = memhost::volume_of(from);
    memhost::Event& e = memhost::begin(Call::WRITE, memhost::volume_of(to));
    memhost::Open* o = memhost::find(to);
    if (source < 0 || o == nullptr || !o->writable)
        return e.error = EBADF;
    if (memhost::failing())
        return e.error = st.setup->fail_error;
    st.volumes[o->volume] = st.volumes[source];
    if (st.setup->cut_after != 0)
        st.pending[o->volume].emplace_back(0, st.volumes[source]);
    e.count = e.done = static_cast<uint32_t>(st.volumes[source].size());
    return 0;
}
