// plomek-set's ways of keeping the original bytes: --undo, which journals
// every write before it is made, and --copy-to, which repairs copies and
// never opens an original for writing.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "repair/journal.h"
#include "repair/repair.h"
#include "run/exit_status.h"
#include "run/run_state.h"
#include "sys/dos.h"
#include "sys/host.h"

namespace {

// --copy-to: the copies' paths, which the run takes for the volumes' own.
std::vector<std::string> copy_paths;
std::vector<char*> copy_path_list;

// The last part of a path: a volume is copied under its own name.
const char* base_name(const char* path)
{
    const char* name = path;
    for (const char* c = path; *c != 0; c++)
        if (*c == '/' || *c == '\\')
            name = c + 1;
    return name;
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
    copy_paths.clear();
    for (uint32_t k = 0; k < s.paths_given; k++) {
        std::string copy = std::string(dir) + "/" + base_name(s.volume_paths[k]);
        for (uint32_t j = 0; j < k; j++)
            if (copy_paths[j] == copy) {
                std::printf(" Error: %s and %s would both be copied to %s; nothing was copied.\n",
                            s.volume_paths[j], s.volume_paths[k], copy.c_str());
                return EXIT_USAGE;
            }
        if (exists(copy.c_str())) {
            std::printf(" Error: %s exists already; nothing was copied.\n", copy.c_str());
            return EXIT_USAGE;
        }
        copy_paths.push_back(copy);
    }
    return 0;
}

// Copies path to copy, through a name of its own until the copy is whole
// and flushed: a copy cut short never stands under the volume's name.
// 0, or the host's error code.
int copy_one(const char* path, const std::string& copy)
{
    std::string part = copy + ".part";
    uint16_t from = 0, to = 0;
    if (int err = host_open(path, HOST_READ_ONLY, &from))
        return err;
    int err = host_create(part.c_str(), &to);
    if (err != 0) {
        host_close(from);
        return err;
    }
    err = host_copy(from, to);
    if (err == 0)
        err = host_commit(to);
    host_close(from);
    host_close(to);
    if (err == 0)
        err = host_rename(part.c_str(), copy.c_str());
    if (err != 0)
        host_remove(part.c_str());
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
    copy_path_list.clear();
    for (uint32_t k = 0; k < s.paths_given; k++) {
        const char* copy = copy_paths[k].c_str();
        if (int err = copy_one(s.volume_paths[k], copy_paths[k])) {
            std::printf(" Error: Unable to copy %s to %s.\n", s.volume_paths[k], copy);
            print_system_reason(err);
            return EXIT_OPERATIONAL;
        }
        std::printf("Copied %s to %s\n", s.volume_paths[k], copy);
        copy_path_list.push_back(copy_paths[k].data());
    }
    if (int err = host_flush_folder(copy_paths[0].c_str())) {
        std::printf(" Error: Unable to flush the folder %s.\n", dir);
        print_system_reason(err);
        return EXIT_OPERATIONAL;
    }
    s.volume_paths = copy_path_list.data();
    return 0;
}

std::string inside_name(uint32_t k)
{
    const char* label = image_volume_name(k);
    if (label == nullptr)
        return std::string();
    // The label is the image's path, a colon, and the file inside.
    return std::string(label + std::strlen(run_state.volume_paths[k]) + 1);
}

int start_journal(const char* path)
{
    RunState& s = run_state;
    std::vector<JournalVolume> volumes;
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
        volumes.push_back(JournalVolume{s.volume_paths[k], inside_name(k), size});
    }
    if (int err = journal_create(path, volumes)) {
        std::printf(" Error: Unable to write the undo file %s; nothing was changed.\n", path);
        print_system_reason(err);
        return EXIT_OPERATIONAL;
    }
    std::printf("Recording every write in the undo file %s\n", path);
    return 0;
}
