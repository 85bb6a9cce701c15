// plomek-set --revert: puts back every byte an undo journal records, last
// write first, through the same layers the run wrote through. Everything is
// checked before anything is written, so a set changed since the run is
// refused whole.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/image.h"
#include "repair/journal.h"
#include "run/exit_status.h"
#include "run/run_state.h"
#include "serial/record.h"
#include "sys/dos.h"
#include "sys/host.h"

namespace {

enum Verdict { TO_REVERT, ALREADY_REVERTED, CHANGED };

struct Revert {
    const char* journal_path;
    uint8_t* bytes;  // the journal's, which its entries point into
    size_t size;
    JournalContents journal;
    Verdict* verdicts;  // one per entry
    char** paths;
    uint8_t* buffer;
    uint16_t buffer_selector;
};

Revert rv;

// The whole journal into rv.bytes. 0, or the host's error code.
int read_journal(const char* path)
{
    uint16_t handle = 0;
    if (int err = host_open(path, HOST_READ_ONLY, &handle))
        return err;
    uint64_t size = 0;
    int err = host_size(handle, &size);
    if (err == 0 && size != static_cast<size_t>(size))
        err = ENOMEM;
    if (err == 0) {
        rv.bytes = static_cast<uint8_t*>(std::malloc(size + 1));
        if (rv.bytes == nullptr)
            err = ENOMEM;
    }
    if (err == 0) {
        // A file shorter than it was ends the read early: rv.size tells.
        uint64_t got = 0;
        err = host_read_all_at(handle, rv.bytes, size, 0, &got);
        rv.size = static_cast<size_t>(got);
    }
    host_close(handle);
    return err;
}

// take_journal's answer for a journal whose run wrote nothing.
constexpr int NOTHING_WRITTEN = -1;

// Reads the journal and says what is wrong with it. 0, or the exit status
// (NOTHING_WRITTEN when the run never wrote).
int take_journal(const char* path)
{
    if (int err = read_journal(path)) {
        std::printf(" Error: Unable to read the undo file %s.\n", path);
        print_system_reason(err);
        return EXIT_OPERATIONAL;
    }
    switch (journal_parse(rv.bytes, rv.size, &rv.journal)) {
    case JOURNAL_NO_MEMORY:
        std::printf(" Insufficient memory!\n");
        return EXIT_OPERATIONAL;
    case JOURNAL_NO_HEADER:
        std::printf("WARNING : The undo file %s ends inside its header: the run stopped before its first write.\n",
                    path);
        std::printf("Finished successfully , every volume was already as before.\n");
        return NOTHING_WRITTEN;
    case JOURNAL_BAD_HEADER:
        std::printf(" Error: %s is not an undo file that this version can read.\n", path);
        return EXIT_OPERATIONAL;
    case JOURNAL_BAD_ENTRY:
        std::printf(" Error: The undo file %s is damaged at its entry %u; nothing was reverted.\n", path,
                    static_cast<unsigned>(rv.journal.entry_count + 1));
        return EXIT_OPERATIONAL;
    case JOURNAL_TORN_LAST:
        std::printf("WARNING : The last entry of the undo file %s is torn: its write never began, so it is skipped.\n",
                    path);
        break;
    case JOURNAL_READ:
        break;
    }
    for (size_t i = 0; i < rv.journal.entry_count; i++)
        if (rv.journal.entries[i].volume >= rv.journal.volume_count ||
            rv.journal.entries[i].length > BODY_BUFFER_SIZE) {
            std::printf(" Error: The undo file %s is damaged; nothing was reverted.\n", path);
            return EXIT_OPERATIONAL;
        }
    return 0;
}

// The volumes: the paths given, which stand for the journal's in order, or
// else the journal's own. 0, or the exit status.
int take_volumes(char** given, uint32_t count)
{
    RunState& s = run_state;
    uint32_t wanted = rv.journal.volume_count;
    if (count != 0 && count != wanted) {
        std::printf(" Error: The undo file %s names %u volumes, but %u volume paths were given.\n",
                    rv.journal_path, static_cast<unsigned>(wanted), static_cast<unsigned>(count));
        return EXIT_USAGE;
    }
    rv.paths = static_cast<char**>(std::calloc(wanted + 1, sizeof(char*)));
    rv.verdicts = static_cast<Verdict*>(std::calloc(rv.journal.entry_count + 1, sizeof(Verdict)));
    if (rv.paths == nullptr || rv.verdicts == nullptr) {
        std::printf(" Insufficient memory!\n");
        return EXIT_OPERATIONAL;
    }
    for (uint32_t k = 0; k < wanted; k++)
        rv.paths[k] = count != 0 ? given[k] : const_cast<char*>(rv.journal.volumes[k].path);
    s.volume_paths = rv.paths;
    s.paths_given = wanted;
    return 0;
}

// The images are examined as the run examined them, for the same file
// inside: the name the journal gives (its partition first, where it has
// one), when every image's is the same.
int examine_journal_images()
{
    const RunState& s = run_state;
    const char* wanted = nullptr;
    int common = 1;
    for (uint32_t k = 0; k < rv.journal.volume_count; k++) {
        const char* inside = rv.journal.volumes[k].inside;
        if (inside[0] == 0)
            continue;
        const char* name = inside;
        common = common && (wanted == nullptr || std::strcmp(wanted, name) == 0);
        wanted = name;
    }
    if (!examine_images(s.volume_paths, s.paths_given, common ? wanted : nullptr))
        return EXIT_OPERATIONAL;
    for (uint32_t k = 0; k < s.paths_given; k++) {
        const JournalVolume& v = rv.journal.volumes[k];
        if (std::strcmp(inside_name(k), v.inside) == 0)
            continue;
        std::printf(" Error: Volume %u (%s) is not the file the run wrote (%s%s%s); nothing was reverted.\n",
                    static_cast<unsigned>(k + 1), s.volume_paths[k], v.path, v.inside[0] ? ":" : "", v.inside);
        return EXIT_OPERATIONAL;
    }
    return 0;
}

// Opens volume k. 0, or the exit status after its lines.
int open_volume_of_set(uint32_t k, uint16_t access, uint16_t* handle)
{
    RunState& s = run_state;
    use_set_volume(k);
    if (!dos_call(access, 0, 0, s.path_selector)) {
        uint16_t code = last_regs.ax;
        std::printf(" Error: Unable to open file %s.\n", s.path);
        print_system_reason(code);
        return EXIT_OPERATIONAL;
    }
    *handle = last_regs.ax;
    return 0;
}

void print_changed(uint32_t k, uint32_t offset)
{
    std::printf(" Error: Volume %u (%s) has changed since the run, at offset %u; nothing was reverted.\n",
                static_cast<unsigned>(k + 1), run_state.path, static_cast<unsigned>(offset));
}

// The volume's size against the one the journal recorded. 1 when it is the same.
int same_size(uint32_t k, uint16_t handle)
{
    uint64_t recorded = rv.journal.volumes[k].size;
    if (!dos_call(DOS_SEEK_END, handle, 0, 0))
        return 0;
    uint32_t size = (static_cast<uint32_t>(last_regs.dx) << 16) | last_regs.ax;
    if (recorded == JOURNAL_NO_SIZE || recorded == size)
        return 1;
    std::printf(" Error: Volume %u (%s) has changed since the run: it is %u bytes long, not %llu; nothing was reverted.\n",
                static_cast<unsigned>(k + 1), run_state.path, static_cast<unsigned>(size),
                static_cast<unsigned long long>(recorded));
    return 0;
}

// Entry i's range as it will be once the later entries of its volume that
// are to be reverted have been, in rv.buffer: read from the volume, then
// overlaid with their old bytes, the earliest of them last. 0 when it
// cannot be read whole.
int range_as_reverted(size_t i, uint16_t handle)
{
    const JournalEntry& e = rv.journal.entries[i];
    uint16_t n = e.length;
    if (!dos_call(DOS_SEEK_SET, handle, static_cast<uint16_t>(e.offset >> 16), static_cast<uint16_t>(e.offset)) ||
        !dos_call(DOS_READ, handle, n, rv.buffer_selector) || last_regs.ax != n)
        return 0;
    for (size_t j = rv.journal.entry_count; j-- > i + 1;) {
        const JournalEntry& later = rv.journal.entries[j];
        if (later.volume != e.volume || rv.verdicts[j] != TO_REVERT)
            continue;
        uint64_t from = later.offset > e.offset ? later.offset : e.offset;
        uint64_t end = uint64_t{later.offset} + later.length, end_here = uint64_t{e.offset} + n;
        for (uint64_t at = from; at < (end < end_here ? end : end_here); at++)
            rv.buffer[at - e.offset] = later.old_bytes[at - later.offset];
    }
    return 1;
}

// What entry i asks: its range holds the new bytes (to be reverted), the
// old ones (reverted already), or each byte one or the other (a write cut
// part way, to be reverted); anything else is a volume changed since.
Verdict judge(size_t i, uint16_t handle)
{
    const JournalEntry& e = rv.journal.entries[i];
    if (journal_image_at(handle, e.offset) != e.image_at || !range_as_reverted(i, handle))
        return CHANGED;
    int all_old = 1;
    for (size_t b = 0; b < e.length; b++) {
        uint8_t now = rv.buffer[b];
        if (now != e.old_bytes[b] && now != e.new_bytes[b])
            return CHANGED;
        all_old = all_old && now == e.old_bytes[b];
    }
    return all_old ? ALREADY_REVERTED : TO_REVERT;
}

// Judges every entry of volume k, last first. 0, or the exit status.
int check_volume(uint32_t k)
{
    uint16_t handle = 0;
    if (int failed = open_volume_of_set(k, DOS_OPEN_READ_ONLY, &handle))
        return failed;
    int status = same_size(k, handle) ? 0 : EXIT_OPERATIONAL;
    for (size_t i = rv.journal.entry_count; status == 0 && i-- > 0;) {
        if (rv.journal.entries[i].volume != k)
            continue;
        rv.verdicts[i] = judge(i, handle);
        if (rv.verdicts[i] == CHANGED) {
            print_changed(k, rv.journal.entries[i].offset);
            status = EXIT_OPERATIONAL;
        }
    }
    dos_call(DOS_CLOSE, handle);
    return status;
}

void print_entry(const char* what, size_t i)
{
    const JournalEntry& e = rv.journal.entries[i];
    std::printf(" %s object %u of serial file: Volume %u (%s), offset %u.\n", what,
                static_cast<unsigned>(e.object), static_cast<unsigned>(e.volume + 1),
                set_volume_label(e.volume), static_cast<unsigned>(e.offset));
}

void print_write_error()
{
    std::printf("   ***Received error code %d while writing %s.\n",
                static_cast<int>(static_cast<int16_t>(last_regs.ax)), run_state.path);
}

// Flushes and closes the volume open on handle. 0, or the exit status.
int finish_volume(uint16_t handle)
{
    int status = 0;
    if (!dos_call(DOS_COMMIT, handle)) {
        print_write_error();
        status = EXIT_OPERATIONAL;
    }
    dos_call(DOS_CLOSE, handle);
    return status;
}

// Writes back the old bytes of every range to be reverted, last write
// first, each volume flushed once its ranges are written. 0, or the exit
// status; *reverted counts the ranges written.
int revert_all(unsigned* reverted)
{
    uint16_t handle = 0;
    int64_t open_volume = -1;
    int status = 0;
    for (size_t i = rv.journal.entry_count; status == 0 && i-- > 0;) {
        const JournalEntry& e = rv.journal.entries[i];
        if (rv.verdicts[i] != TO_REVERT)
            continue;
        if (e.volume != open_volume) {
            if (open_volume >= 0 && (status = finish_volume(handle)) != 0)
                break;
            open_volume = -1;
            if ((status = open_volume_of_set(e.volume, DOS_OPEN_READ_WRITE, &handle)) != 0)
                break;
            open_volume = e.volume;
        }
        uint16_t n = e.length;
        std::memcpy(rv.buffer, e.old_bytes, n);
        if (!dos_call(DOS_SEEK_SET, handle, static_cast<uint16_t>(e.offset >> 16), static_cast<uint16_t>(e.offset)) ||
            !dos_call(DOS_WRITE, handle, n, rv.buffer_selector)) {
            print_write_error();
            status = EXIT_OPERATIONAL;
            break;
        }
        print_entry("Reverted", i);
        ++*reverted;
    }
    if (open_volume >= 0)
        status |= finish_volume(handle);
    return status;
}

int volume_has_entries(uint32_t k)
{
    for (size_t i = 0; i < rv.journal.entry_count; i++)
        if (rv.journal.entries[i].volume == k)
            return 1;
    return 0;
}

// Every entry judged, then, unless only checking, every range to be
// reverted written back. The run's exit status.
int judge_then_revert()
{
    const RunState& s = run_state;
    for (size_t i = 0; i < rv.journal.entry_count; i++)
        rv.verdicts[i] = ALREADY_REVERTED;
    for (uint32_t k = 0; k < s.paths_given; k++)
        if (volume_has_entries(k))
            if (int refused = check_volume(k))
                return refused;
    unsigned pending = 0;
    // The ranges to be reverted get their lines as they are written.
    for (size_t i = rv.journal.entry_count; i-- > 0;) {
        int to_revert = rv.verdicts[i] == TO_REVERT;
        if (!to_revert || s.check_only)
            print_entry(to_revert ? "Would revert" : "Already reverted:", i);
        pending += to_revert;
    }
    if (s.check_only) {
        std::printf("Finished checking , %u writes would be reverted.\n", pending);
        return pending != 0 ? EXIT_QUIT_ON_ERROR : EXIT_FINISHED;
    }
    if (pending == 0) {
        std::printf("Finished successfully , every volume was already as before.\n");
        return EXIT_FINISHED;
    }
    unsigned reverted = 0;
    int status = revert_all(&reverted);
    if (status != 0) {
        std::printf("WARNING : Quitting due to error, %u of %u writes were reverted.\n", reverted, pending);
        return status | (reverted != 0 ? EXIT_FILE_WRITTEN : 0);
    }
    std::printf("Finished successfully , %u writes were reverted.\n", reverted);
    return EXIT_FILE_WRITTEN;
}

}  // namespace

namespace {

// The revert once its journal is read: the volumes, the images, then every
// entry judged and reverted. The exit status.
int revert_set(char** given, uint32_t count)
{
    int status = take_volumes(given, count);
    if (status == 0)
        status = examine_journal_images();
    if (status == 0 && !set_paths_ready())
        status = EXIT_OPERATIONAL;
    if (status != 0)
        return status;
    rv.buffer = static_cast<uint8_t*>(std::malloc(BODY_BUFFER_SIZE));
    if (rv.buffer == nullptr) {
        std::printf(" Insufficient memory!\n");
        status = EXIT_OPERATIONAL;
    } else {
        rv.buffer_selector = dos_selector(rv.buffer, BODY_BUFFER_SIZE);
        status = judge_then_revert();
    }
    set_paths_done();
    return status;
}

}  // namespace

int run_revert(const char* journal_path, char** given, uint32_t count)
{
    rv = Revert{};
    rv.journal_path = journal_path;
    int status = take_journal(journal_path);
    if (status == NOTHING_WRITTEN)
        status = EXIT_FINISHED;
    else if (status == 0)
        status = revert_set(given, count);
    forget_images();
    journal_forget(&rv.journal);
    std::free(rv.buffer);
    std::free(rv.verdicts);
    std::free(rv.paths);
    std::free(rv.bytes);
    rv = Revert{};
    return status;
}
