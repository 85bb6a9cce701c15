// plomek-set: the run of plomek over a set of volumes named on the command
// line, volume k from the k-th path, with no keyboard. Everything but the
// command line and the hand-over between volumes is plomek's own driver.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/image.h"
#include "run/exit_status.h"
#include "run/run_state.h"
#include "sys/dos.h"
#include "sys/host.h"

namespace {

// Holds the current volume's path; path points here. One block for every
// volume, so that the open reaches each path under the same selector.
char* path_room = nullptr;
// --name: the path of the serial file inside every disk image given.
const char* wanted_name = nullptr;

void print_usage()
{
    print_banner();
    std::printf("   Usage:   plomek-set [--check|-n] [--verbose|-v] [--name PATH] <volume1> [<volume2> ...]\n");
    std::printf("       volumeN       :   full pathname to the .SER file of volume N, including the .SER,\n");
    std::printf("                         or to a FAT disk image that holds it\n");
    std::printf("       --name PATH   :   the file inside each disk image (else its only .SER file)\n");
    std::printf("       --check, -n   :   only check: open every volume read-only, write nothing\n");
    std::printf("       --verbose, -v :   after each repair, show the tag and name bytes it changes\n");
    std::printf(" WARNING: Without --check the files will be modified, so you may wish to first back them up.\n");
}

// One option word: --check, --verbose, or a bundle of n and v after one
// dash. 0 for anything else.
int take_option(const char* word)
{
    RunState& s = run_state;
    if (std::strcmp(word, "--check") == 0) {
        s.check_only = 1;
        return 1;
    }
    if (std::strcmp(word, "--verbose") == 0) {
        s.verbose = 1;
        return 1;
    }
    if (word[1] == '-')
        return 0;
    for (const char* c = word + 1; *c != 0; c++) {
        if (*c == 'n')
            s.check_only = 1;
        else if (*c == 'v')
            s.verbose = 1;
        else
            return 0;
    }
    return 1;
}

// The option words that end the run before any volume is opened: --help,
// --version, and a word that is no option. Returns the exit status to end
// with, or -1 when word is an option of the run.
int answer_option(const char* word)
{
    if (std::strcmp(word, "--help") == 0) {
        print_usage();
        return EXIT_FINISHED;
    }
    if (std::strcmp(word, "--version") == 0) {
        std::printf("plomek-set %s\n", PLOMEK_VERSION);
        return EXIT_FINISHED;
    }
    if (take_option(word))
        return -1;
    // Named first: a script's mistyped option must not hide in the usage.
    std::printf("plomek-set: unknown option '%s'\n", word);
    print_usage();
    return EXIT_USAGE;
}

// Options may stand anywhere before "--", so that an option put after the
// paths (say, -n) is never taken for a volume and the run for a repair. The
// paths are gathered at the front of argv in their order. -1 when the command
// line names at least one path and nothing that ends the run first; else the
// exit status to end with.
int take_command_line(int argc, char** argv)
{
    RunState& s = run_state;
    uint32_t paths = 0;
    int options_end = 0;
    for (int i = 1; i < argc; i++) {
        char* word = argv[i];
        if (!options_end && word[0] == '-' && word[1] != 0) {
            if (std::strcmp(word, "--") == 0) {
                options_end = 1;
                continue;
            }
            if (std::strcmp(word, "--name") == 0) {
                if (++i == argc) {
                    std::printf("plomek-set: option '--name' needs a path\n");
                    print_usage();
                    return EXIT_USAGE;
                }
                wanted_name = argv[i];
                continue;
            }
            if (std::strncmp(word, "--name=", 7) == 0) {
                wanted_name = word + 7;
                continue;
            }
            int ended = answer_option(word);
            if (ended >= 0)
                return ended;
            continue;
        }
        argv[1 + paths++] = word;
    }
    s.volume_paths = argv + 1;
    s.paths_given = paths;
    if (paths == 0) {
        print_usage();
        return EXIT_USAGE;
    }
    return -1;
}

// What volume k is called: the file inside its image, or its path.
const char* volume_label(uint32_t k)
{
    const char* name = image_volume_name(k);
    return name != nullptr ? name : run_state.volume_paths[k];
}

// Volume k is the next to be opened, by its label.
void use_volume(uint32_t k)
{
    RunState& s = run_state;
    image_select(k);
    std::strcpy(path_room, volume_label(k));
    s.path = path_room;
    s.path_selector = dos_selector(path_room, std::strlen(path_room) + 1);
}

// Paths given after the volume on which the file ended were never read: the
// set does not match the file. Only a walk that reached the end of the file
// knows how many volumes it has; after an error nothing is said of the rest.
int paths_left_over(int status)
{
    const RunState& s = run_state;
    int walked_to_end = (status & (EXIT_OPERATIONAL | EXIT_QUIT_AT_PROMPT)) == 0 && !s.failed;
    if (!walked_to_end || s.volume_number >= s.paths_given)
        return 0;
    std::printf("WARNING : The file ended on Volume %u, but %u volume paths were given.\n",
                static_cast<unsigned>(s.volume_number), static_cast<unsigned>(s.paths_given));
    return EXIT_QUIT_ON_ERROR;
}

int run_set_volumes()
{
    RunState& s = run_state;
    size_t longest = 0;
    for (uint32_t k = 0; k < s.paths_given; k++)
        longest = std::max(longest, std::strlen(volume_label(k)));
    path_room = static_cast<char*>(std::malloc(longest + 1));
    if (path_room == nullptr) {
        std::printf(" Insufficient memory!\n");
        return EXIT_OPERATIONAL;
    }
    use_volume(0);
    int status = run_serial_file();
    status |= paths_left_over(status);
    s.path = "";
    std::free(path_room);
    path_room = nullptr;
    return status;
}

}  // namespace

int next_volume_of_set()
{
    const RunState& s = run_state;
    unsigned wanted = s.volume_number;
    if (wanted > s.paths_given) {
        std::printf(" Error: File %s continues on Volume %u, but no path was given for it.\n", s.path,
                    wanted);
        return EXIT_OPERATIONAL;
    }
    std::printf("Continuing with Volume %u of file %s\n", wanted, volume_label(wanted - 1));
    use_volume(wanted - 1);
    return 0;
}

void print_system_reason(int code)
{
    std::printf("   (%s)\n", host_error_text(code));
}

int run_plomek_set(int argc, char** argv)
{
    reset_run_state();
    dos_clear_selectors();
    wanted_name = nullptr;
    int ended = take_command_line(argc, argv);
    if (ended >= 0)
        return ended;
    RunState& s = run_state;
    // Every image is examined before anything is opened for writing: a
    // damaged one stops the run while no volume has been touched.
    int status = EXIT_OPERATIONAL;
    if (examine_images(s.volume_paths, s.paths_given, wanted_name))
        status = run_set_volumes();
    forget_images();
    return status;
}
