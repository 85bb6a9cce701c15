// plomek-set: the run of plomek over a set of volumes named on the command
// line, volume k from the k-th path, with no keyboard. Everything but the
// command line and the hand-over between volumes is plomek's own driver.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/image.h"
#include "repair/journal.h"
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
// --undo, --revert, --copy-to: the journal to write or to read back, and
// the folder to repair copies in; null when not given.
const char* undo_path = nullptr;
const char* revert_path = nullptr;
const char* copy_dir = nullptr;

struct ValuedOption {
    const char* name;
    const char** value;
    const char* what;
};

const ValuedOption valued_options[] = {
    {"--name", &wanted_name, "a path"},
    {"--undo", &undo_path, "a file"},
    {"--revert", &revert_path, "a file"},
    {"--copy-to", &copy_dir, "a folder"},
};

void print_usage()
{
    print_banner();
    std::printf("   Usage:   plomek-set [--check|-n] [--verbose|-v] [--name PATH] [--undo FILE] [--copy-to DIR]\n");
    std::printf("                      <volume1> [<volume2> ...]\n");
    std::printf("            plomek-set --revert FILE [--check|-n] [<volume1> ...]\n");
    std::printf("       volumeN       :   full pathname to the .SER file of volume N, including the .SER,\n");
    std::printf("                         or to a FAT disk image that holds it\n");
    std::printf("       --name PATH   :   the file inside each disk image (else its only .SER file)\n");
    std::printf("       --check, -n   :   only check: open every volume read-only, write nothing\n");
    std::printf("       --verbose, -v :   after each repair, show the tag and name bytes it changes\n");
    std::printf("       --undo FILE   :   first record every write, with the bytes it replaces, in the new FILE\n");
    std::printf("       --revert FILE :   put back every byte that the run which wrote FILE changed\n");
    std::printf("       --copy-to DIR :   copy each volume (or image) into DIR and repair the copies\n");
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
    if (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0) {
        print_usage();
        return EXIT_FINISHED;
    }
    if (std::strcmp(word, "--version") == 0) {
        print_version("plomek-set");
        return EXIT_FINISHED;
    }
    if (take_option(word))
        return -1;
    // Named first: a script's mistyped option must not hide in the usage.
    std::printf("plomek-set: unknown option '%s'\n", word);
    print_usage();
    return EXIT_USAGE;
}

constexpr int VALUE_TAKEN = -1;
constexpr int NOT_VALUED = -2;

// An option that takes a value, as two words or as --option=value: argv[*i]
// is taken (and the value's word after it). VALUE_TAKEN, NOT_VALUED when
// the word is no such option, or the exit status when its value is missing.
int take_valued_option(int argc, char** argv, int* i)
{
    const char* word = argv[*i];
    for (const ValuedOption& o : valued_options) {
        size_t n = std::strlen(o.name);
        if (std::strncmp(word, o.name, n) != 0)
            continue;
        if (word[n] == '=') {
            *o.value = word + n + 1;
            return VALUE_TAKEN;
        }
        if (word[n] != 0)
            continue;
        if (++*i == argc) {
            std::printf("plomek-set: option '%s' needs %s\n", o.name, o.what);
            print_usage();
            return EXIT_USAGE;
        }
        *o.value = argv[*i];
        return VALUE_TAKEN;
    }
    return NOT_VALUED;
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
            int taken = take_valued_option(argc, argv, &i);
            if (taken >= 0)
                return taken;
            if (taken == VALUE_TAKEN)
                continue;
            int ended = answer_option(word);
            if (ended >= 0)
                return ended;
            continue;
        }
        argv[1 + paths++] = word;
    }
    s.volume_paths = argv + 1;
    s.paths_given = paths;
    if (paths == 0 && revert_path == nullptr) {
        print_usage();
        return EXIT_USAGE;
    }
    return -1;
}

// The line that names where a volume is read from, when no other line would:
// how is "Starting with" or "Continuing with".
void print_volume_source(const char* how, unsigned volume, const char* label)
{
    std::printf("%s Volume %u of file %s\n", how, volume, label);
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
    if (!set_paths_ready())
        return EXIT_OPERATIONAL;
    int status = undo_path != nullptr ? start_journal(undo_path) : 0;
    if (status == 0) {
        use_set_volume(0);
        // A plain file is named on the command line; the file that an image
        // holds is chosen, and otherwise named only by lines about errors.
        if (image_volume_name(0) != nullptr)
            print_volume_source("Starting with", 1, s.path);
        status = run_serial_file();
        status |= paths_left_over(status);
        // The journal was not written to: the run stopped before the write
        // it was for.
        if (s.journal_failed)
            status |= EXIT_OPERATIONAL;
    }
    journal_close();
    set_paths_done();
    return status;
}

// The combinations that cannot be: --revert takes its volumes from its
// journal and writes no journal or copy of its own, and --check, which
// writes nothing, neither.
int refuse_combination()
{
    const char* clash = nullptr;
    if (revert_path != nullptr && (undo_path != nullptr || copy_dir != nullptr || wanted_name != nullptr))
        clash = "--revert goes with no --undo, --copy-to or --name";
    else if (run_state.check_only && (undo_path != nullptr || copy_dir != nullptr))
        clash = "--check writes nothing: it goes with no --undo or --copy-to";
    if (clash == nullptr)
        return 0;
    std::printf("plomek-set: %s\n", clash);
    print_usage();
    return EXIT_USAGE;
}

// The run over the volumes given, repaired in place or in copies, with or
// without a journal.
int repair_set()
{
    RunState& s = run_state;
    if (undo_path != nullptr)
        if (int refused = refuse_existing_journal(undo_path))
            return refused;
    if (copy_dir != nullptr)
        if (int failed = copy_volumes(copy_dir)) {
            forget_copies();
            return failed;
        }
    // Every image is examined before anything is opened for writing: a
    // damaged one stops the run while no volume has been touched.
    int status = EXIT_OPERATIONAL;
    if (examine_images(s.volume_paths, s.paths_given, wanted_name))
        status = run_set_volumes();
    forget_images();
    forget_copies();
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
    print_volume_source("Continuing with", wanted, set_volume_label(wanted - 1));
    use_set_volume(wanted - 1);
    return 0;
}

void print_reason(const char* reason)
{
    if (run_state.volume_paths != nullptr)
        std::printf("   (%s)\n", reason);
}

void print_system_reason(int code)
{
    print_reason(host_error_text(code));
}

const char* set_volume_label(uint32_t k)
{
    const char* name = image_volume_name(k);
    return name != nullptr ? name : run_state.volume_paths[k];
}

int set_paths_ready()
{
    RunState& s = run_state;
    size_t longest = 0;
    for (uint32_t k = 0; k < s.paths_given; k++)
        longest = std::max(longest, std::strlen(set_volume_label(k)));
    path_room = static_cast<char*>(std::malloc(longest + 1));
    if (path_room == nullptr) {
        std::printf(" Insufficient memory!\n");
        return 0;
    }
    return 1;
}

void set_paths_done()
{
    run_state.path = "";
    std::free(path_room);
    path_room = nullptr;
}

// Volume k is the next to be opened, by its label.
void use_set_volume(uint32_t k)
{
    RunState& s = run_state;
    image_select(k);
    std::strcpy(path_room, set_volume_label(k));
    s.path = path_room;
    s.path_selector = dos_selector(path_room, std::strlen(path_room) + 1);
}

int run_plomek_set(int argc, char** argv)
{
    reset_run_state();
    dos_clear_selectors();
    wanted_name = undo_path = revert_path = copy_dir = nullptr;
    int ended = take_command_line(argc, argv);
    if (ended >= 0)
        return ended;
    if (int refused = refuse_combination())
        return refused;
    RunState& s = run_state;
    if (revert_path != nullptr)
        return run_revert(revert_path, s.volume_paths, s.paths_given);
    return repair_set();
}
