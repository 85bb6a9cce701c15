// plomek-set's ways of keeping the original bytes: --undo, which journals
// every write before it is made, and --copy-to, which repairs copies and
// never opens an original for writing.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/image.h"
#include "repair/journal.h"
#include "repair/repair.h"
#include "run/exit_status.h"
#include "run/run_state.h"
#include "sys/dos.h"
#include "sys/host.h"

namespace {

// --copy-to: the copies' paths, which the run takes for the volumes' own.
char** copy_paths = nullptr;
uint32_t copy_count = 0;

// The last part of a path: a volume is copied under its own name.
const char* base_name(const char* path)
{
    const char* name = path;
    for (const char* c = path; *c != 0; c++)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
}

// "first" and "second" joined, in memory of their own; null without memory.
char* joined(const char* first, const char* second)
{
    size_t a = std::strlen(first), b = std::strlen(second);
    char* text = static_cast<char*>(std::malloc(a + b + 1));
    if (text != nullptr) {
        std::memcpy(text, first, a);
        std::memcpy(text + a, second, b + 1);
    }
    return text;
}

int exists(const char* path)
{
    uint16_t handle = 0;
    if (host_open(path, HOST_READ_ONLY, &handle) != 0)
        return 0;
    host_close(handle);
    return 1;
}

// The copies' paths, or the exit status when one of them is refused: two
// volumes of the same name, or a file in dir under a copy's name.
int plan_copies(const char* dir)
{
    const RunState& s = run_state;
    copy_paths = static_cast<char**>(std::calloc(s.paths_given, sizeof(char*)));
    char* folder = joined(dir, "/");
    if (copy_paths == nullptr || folder == nullptr) {
        std::free(folder);
        std::printf(" Insufficient memory!\n");
        return EXIT_OPERATIONAL;
    }
    int status = 0;
    for (copy_count = 0; copy_count < s.paths_given && status == 0; copy_count++) {
        uint32_t k = copy_count;
        char* copy = copy_paths[k] = joined(folder, base_name(s.volume_paths[k]));
        if (copy == nullptr) {
            std::printf(" Insufficient memory!\n");
            status = EXIT_OPERATIONAL;
            break;
        }
        for (uint32_t j = 0; j < k && status == 0; j++)
            if (std::strcmp(copy_paths[j], copy) == 0) {
                std::printf(" Error: %s and %s would both be copied to %s; nothing was copied.\n",
                            s.volume_paths[j], s.volume_paths[k], copy);
                status = EXIT_USAGE;
            }
        if (status == 0 && exists(copy)) {
            std::printf(" Error: %s exists already; nothing was copied.\n", copy);
            status = EXIT_USAGE;
        }
    }
    std::free(folder);
    return status;
}

// Copies path to copy, through a name of its own until the copy is whole
// and flushed: a copy cut short never stands under the volume's name.
// 0, or the host's error code.
int copy_one(const char* path, const char* copy)
{
    char* part = joined(copy, ".part");
    if (part == nullptr)
        return ENOMEM;
    uint16_t from = 0, to = 0;
    int err = host_open(path, HOST_READ_ONLY, &from);
    if (err == 0) {
        err = host_create(part, &to);
        if (err == 0) {
            err = host_copy(from, to);
            if (err == 0)
                err = host_commit(to);
            host_close(to);
            if (err == 0)
                err = host_rename(part, copy);
            if (err != 0)
                host_remove(part);
        }
        host_close(from);
    }
    std::free(part);
    return err;
}

}  // namespace

void print_journal_failure(int code)
{
    std::printf("   ***Unable to write the undo file; the repair was not made.\n");
    print_system_reason(code);
}

int refuse_existing_journal(const char* path)
{
    if (!exists(path))
        return 0;
    std::printf(" Error: The undo file %s exists already; nothing was changed.\n", path);
    return EXIT_USAGE;
}

int copy_volumes(const char* dir)
{
    RunState& s = run_state;
    if (int refused = plan_copies(dir))
        return refused;
    for (uint32_t k = 0; k < s.paths_given; k++) {
        if (int err = copy_one(s.volume_paths[k], copy_paths[k])) {
            std::printf(" Error: Unable to copy %s to %s.\n", s.volume_paths[k], copy_paths[k]);
            print_system_reason(err);
            return EXIT_OPERATIONAL;
        }
        std::printf("Copied %s to %s\n", s.volume_paths[k], copy_paths[k]);
    }
    if (int err = host_flush_folder(copy_paths[0])) {
        std::printf(" Error: Unable to flush the folder %s.\n", dir);
        print_system_reason(err);
        return EXIT_OPERATIONAL;
    }
    s.volume_paths = copy_paths;
    return 0;
}

void forget_copies()
{
    for (uint32_t k = 0; k < copy_count; k++)
        std::free(copy_paths[k]);
    std::free(copy_paths);
    copy_paths = nullptr;
    copy_count = 0;
}

const char* inside_name(uint32_t k)
{
    const char* label = image_volume_name(k);
    // The label is the image's path, a colon, and the file inside.
    return label == nullptr ? "" : label + std::strlen(run_state.volume_paths[k]) + 1;
}

int start_journal(const char* path)
{
    RunState& s = run_state;
    JournalVolume* volumes = static_cast<JournalVolume*>(std::calloc(s.paths_given, sizeof(JournalVolume)));
    if (volumes == nullptr) {
        std::printf(" Insufficient memory!\n");
        return EXIT_OPERATIONAL;
    }
    for (uint32_t k = 0; k < s.paths_given; k++) {
        use_set_volume(k);
        // A volume that cannot be measured now is left to the walk to
        // report, as it always has; its size is recorded as unknown.
        uint64_t size = JOURNAL_NO_SIZE;
        if (dos_call(DOS_OPEN_READ_ONLY, 0, 0, s.path_selector)) {
            uint16_t handle = last_regs.ax;
            if (dos_call(DOS_SEEK_END, handle, 0, 0))
                size = (static_cast<uint32_t>(last_regs.dx) << 16) | last_regs.ax;
            dos_call(DOS_CLOSE, handle);
        }
        volumes[k] = JournalVolume{s.volume_paths[k], inside_name(k), size};
    }
    int err = journal_create(path, volumes, s.paths_given);
    std::free(volumes);
    if (err != 0) {
        std::printf(" Error: Unable to write the undo file %s; nothing was changed.\n", path);
        print_system_reason(err);
        return EXIT_OPERATIONAL;
    }
    std::printf("Recording every write in the undo file %s\n", path);
    return 0;
}
