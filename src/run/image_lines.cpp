// What plomek-set says of the disk images among its volumes, from the
// verdicts of the image layer's examination; and the line after the walk's
// own when a volume's file turned out to be a disk image it could not read.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/image.h"
#include "run/run_state.h"

namespace {

// What each volume given holds instead of FAT, when it is a disk image with
// no FAT file system; null for the others.
char** holds = nullptr;
uint32_t holds_count = 0;

ImageVerdict verdict;

void keep_holds(uint32_t k, const char* text)
{
    if (holds == nullptr)
        return;
    holds[k] = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    if (holds[k] != nullptr)
        std::strcpy(holds[k], text);
}

// The lines for one path's verdict. 0 when the path must not be walked.
int say_verdict(const ImageVerdict& v, uint32_t k, const char* wanted)
{
    if (v.skipped[0] != 0 && run_state.verbose)
        std::printf(" Image %s: no FAT file system in %s; left alone.\n", v.image, v.skipped);
    switch (v.kind) {
    case IMAGE_NOT_IMAGE:
    case IMAGE_VOLUME:
        return 1;
    case IMAGE_NO_FAT:
        // The walk reads it as a file and says what it makes of it first.
        keep_holds(k, v.text);
        return 1;
    case IMAGE_DAMAGED:
        std::printf(" Error: Image %s is damaged: %s; nothing was written.\n", v.image, v.text);
        return 0;
    case IMAGE_NO_FILE:
        if (wanted != nullptr)
            std::printf(" Error: Image %s holds no file %s.\n", v.image, wanted);
        else
            std::printf(" Error: Image %s holds no .SER file.\n", v.image);
        return 0;
    case IMAGE_DIRECTORY:
        std::printf(" Error: Image %s holds no file %s: it is a directory.\n", v.image, wanted);
        return 0;
    case IMAGE_SEVERAL:
        std::printf(" Error: Image %s holds several .SER files: %s; name one with --name, as in --name %s.\n",
                    v.image, v.list, v.text);
        return 0;
    case IMAGE_UNREADABLE:
        // A volume that cannot be read from its start: the line of a walk
        // that cannot measure or rewind a volume's file, then the system's
        // reason when a call failed (none: the image was shorter than it said).
        std::printf(" Error accessing file %s.\n", v.image);
        if (v.error != 0)
            print_system_reason(v.error);
        return 0;
    case IMAGE_NO_MEMORY:
        std::printf(" Insufficient memory!\n");
        return 0;
    case IMAGE_REFUSED_FORMAT:
        std::printf(" Error: Image %s is a %s, which plomek-set does not read: convert it to a raw image first; "
                    "nothing was written.\n",
                    v.image, v.text);
        return 0;
    case IMAGE_FLAWED:
        // A check goes on: the bytes are read as the container holds them.
        if (run_state.check_only) {
            std::printf(" Warning: Image %s: bytes of %s lie where %s.\n", v.image, v.inside, v.text);
            return 1;
        }
        std::printf(" Error: Image %s: bytes of %s lie where %s; nothing was written.\n", v.image, v.inside, v.text);
        return 0;
    }
    return 0;
}

}  // namespace

int examine_images(char* const* paths, uint32_t count, const char* wanted)
{
    // The volumes found inside images are served to the walk from here on.
    host_serve_inside(&image_inside);
    holds = static_cast<char**>(std::calloc(count, sizeof(char*)));
    holds_count = holds != nullptr ? count : 0;
    int all = 1;
    for (uint32_t k = 0; k < count; k++) {
        image_examine(paths[k], k, wanted, verdict);
        if (!say_verdict(verdict, k, wanted))
            all = 0;
        std::free(verdict.list);
    }
    return all;
}

void forget_images()
{
    for (uint32_t k = 0; k < holds_count; k++)
        std::free(holds[k]);
    std::free(holds);
    holds = nullptr;
    holds_count = 0;
    image_forget_all();
    host_serve_inside(nullptr);
}

void explain_bad_start(const char* otherwise)
{
    const RunState& s = run_state;
    if (s.volume_paths == nullptr) {
        // plomek's own lines stay as they are; one more points the way.
        // Asked of the volume's own handle, where the walk stops: a second
        // open would be refused where a file open for writing is locked.
        if (image_is_disk(s.handle))
            std::printf("   (a disk image: plomek-set reads the serial file inside it)\n");
        return;
    }
    uint32_t k = s.volume_number - 1u;
    if (k < holds_count && holds[k] != nullptr) {
        char why[320];
        std::snprintf(why, sizeof why, "a disk image with no FAT file system: %s", holds[k]);
        print_reason(why);
        return;
    }
    if (otherwise != nullptr)
        print_reason(otherwise);
}
