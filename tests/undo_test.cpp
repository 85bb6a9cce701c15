// plomek-set --undo, --revert and --copy-to end to end, over plain files
// and over disk images the real FAT tools made: every byte a run changes is
// given back, a set changed since is refused whole, and a run killed at any
// write leaves a journal that reverts it.
#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

#include "support/run_tool.h"
#include "support/tool_image.h"
#include "support/undo_set.h"
#include "support/volume_sets.h"

using ser::Bytes;

namespace {

// The set on disk: volume k as diskk/DATA.SER, or as the file DATA.SER in
// the FAT floppy image diskk.img. (Copies of the plain volumes would clash:
// both are DATA.SER.)
struct Scene {
    tool::TempDir dir;
    std::vector<std::string> paths;
    std::vector<std::string> labels;  // the volumes as the lines name them
    std::string journal = dir.file("run.undo");

    Scene(const std::vector<Bytes>& volumes, bool images)
    {
        for (size_t k = 1; k <= volumes.size(); k++) {
            std::string n = std::to_string(k);
            if (images) {
                paths.push_back(dir.file("disk" + n + ".img"));
                img::must_run({"mkfs.fat", "-C", paths.back(), "360"});
                tool::write_file(dir.file("in"), volumes[k - 1]);
                img::must_run({"mcopy", "-i", paths.back(), dir.file("in"), "::/DATA.SER"});
                labels.push_back(paths.back() + ":/DATA.SER");
            } else {
                EXPECT_EQ(mkdir(dir.file("disk" + n).c_str(), 0755), 0);
                paths.push_back(dir.file("disk" + n + "/DATA.SER"));
                tool::write_file(paths.back(), volumes[k - 1]);
                labels.push_back(paths.back());
            }
        }
    }

    std::vector<Bytes> bytes(const std::vector<std::string>& of) const
    {
        std::vector<Bytes> all;
        for (const std::string& p : of)
            all.push_back(tool::read_file(p));
        return all;
    }
    std::vector<Bytes> bytes() const { return bytes(paths); }

    // The serial files themselves, read out of the images by mcopy.
    std::vector<Bytes> files(const std::vector<std::string>& of) const
    {
        std::vector<Bytes> all;
        for (const std::string& p : of) {
            if (p.size() > 4 && p.substr(p.size() - 4) == ".img") {
                img::must_run({"mcopy", "-n", "-i", p, "::/DATA.SER", dir.file("out")});
                all.push_back(tool::read_file(dir.file("out")));
            } else {
                all.push_back(tool::read_file(p));
            }
        }
        return all;
    }
};

std::vector<std::string> with(std::vector<std::string> front, const std::vector<std::string>& paths)
{
    front.insert(front.end(), paths.begin(), paths.end());
    return front;
}

// The four repairs of the set, last first, as the revert's lines give them.
std::string revert_lines(const std::string& what, const std::vector<std::string>& labels)
{
    std::string out;
    for (auto [volume, offset] : {std::pair{1, 502}, {1, 54}, {0, 106}, {0, 54}})
        out += " " + what + " object 1 of serial file: Volume " + std::to_string(volume + 1) + " (" +
               labels[volume] + "), offset " + std::to_string(offset) + ".\n";
    return out;
}

struct Way {
    const char* name;
    bool images;
    bool copies;
};

void PrintTo(const Way& w, std::ostream* os)
{
    *os << w.name;
}

class UndoRevert : public testing::TestWithParam<Way> {};

// The run with a journal prints what the run without one prints, after the
// line naming the journal; the revert checks, reverts, and then finds
// nothing left to do. With --copy-to the originals are never written.
TEST_P(UndoRevert, EveryChangedByteIsGivenBack)
{
    const Way& way = GetParam();
    undo::Set set = undo::four_repairs();
    Scene scene(set.volumes, way.images), plain(set.volumes, way.images);
    std::vector<Bytes> original = scene.bytes();
    tool::Result without = tool::run_set(plain.paths);
    ASSERT_EQ(without.status, 1) << without.out;

    std::vector<std::string> volumes = scene.paths, labels = scene.labels;
    std::string copies = scene.dir.file("copies"), copied;
    std::vector<std::string> options = {"--undo", scene.journal};
    if (way.copies) {
        ASSERT_EQ(mkdir(copies.c_str(), 0755), 0);
        options.insert(options.end(), {"--copy-to", copies});
        for (size_t k = 0; k < volumes.size(); k++) {
            std::string copy = copies + "/" + std::filesystem::path(volumes[k]).filename().string();
            copied += "Copied " + volumes[k] + " to " + copy + "\n";
            labels[k] = way.images ? copy + ":/DATA.SER" : copy;
            volumes[k] = copy;
        }
    }
    std::string want = without.out;
    for (size_t k = 0; k < labels.size(); k++)
        want = sets::replace_all(want, plain.labels[k], labels[k]);
    tool::Result run = tool::run_set(with(options, scene.paths));
    EXPECT_EQ(run.out, copied + "Recording every write in the undo file " + scene.journal + "\n" + want);
    EXPECT_EQ(run.status, 1);
    std::vector<Bytes> repaired = plain.files(plain.paths);
    EXPECT_TRUE(scene.files(volumes) == repaired);
    if (way.copies) {
        EXPECT_TRUE(scene.bytes() == original);
    }

    tool::Result check = tool::run_set({"--revert", scene.journal, "-n"});
    EXPECT_EQ(check.out, revert_lines("Would revert", labels) + "Finished checking , 4 writes would be reverted.\n");
    EXPECT_EQ(check.status, 4);
    EXPECT_TRUE(scene.files(volumes) == repaired);

    tool::Result back = tool::run_set({"--revert", scene.journal});
    EXPECT_EQ(back.out, revert_lines("Reverted", labels) + "Finished successfully , 4 writes were reverted.\n");
    EXPECT_EQ(back.status, 1);
    EXPECT_TRUE(scene.bytes(volumes) == original);

    tool::Result again = tool::run_set({"--revert", scene.journal});
    EXPECT_EQ(again.out, revert_lines("Already reverted:", labels) +
                             "Finished successfully , every volume was already as before.\n");
    EXPECT_EQ(again.status, 0);
    EXPECT_TRUE(scene.bytes(volumes) == original);
}

INSTANTIATE_TEST_SUITE_P(Ways, UndoRevert,
                         testing::Values(Way{"PlainFiles", false, false}, Way{"Images", true, false},
                                         Way{"CopiesOfImages", true, true}),
                         [](const testing::TestParamInfo<Way>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// A repaired set and its journal, for the revert's refusals.
struct Journalled {
    undo::Set set = undo::four_repairs();
    Scene scene{set.volumes, false};
    std::vector<Bytes> original = scene.bytes();
    std::vector<Bytes> repaired;

    Journalled()
    {
        tool::Result r = tool::run_set(with({"--undo", scene.journal}, scene.paths));
        EXPECT_EQ(r.status, 1) << r.out;
        repaired = scene.bytes();
    }
};

// Anything but the old or the new bytes where a write was made, or a size
// other than the run's, is a set changed since: the revert says where and
// writes nothing anywhere, not even to the volumes that are unchanged.
TEST(Revert, AVolumeChangedSinceTheRunIsRefusedWhole)
{
    struct Case {
        const char* name;
        size_t at;  // on volume 2; past the end: the volume grows a byte
        std::string line;
    };
    Journalled j;
    const std::string& v2 = j.scene.paths[1];
    const std::vector<Case> cases = {
        {"in the last write", 502 + 8, " Error: Volume 2 (" + v2 + ") has changed since the run, at offset 502"},
        {"in an earlier write", 54 + 9, " Error: Volume 2 (" + v2 + ") has changed since the run, at offset 54"},
        {"in length", j.repaired[1].size(),
         " Error: Volume 2 (" + v2 + ") has changed since the run: it is " +
             std::to_string(j.repaired[1].size() + 1) + " bytes long, not " + std::to_string(j.repaired[1].size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes changed = j.repaired[1];
        if (c.at < changed.size())
            changed[c.at] = 0x7E;
        else
            changed.push_back(0);
        tool::write_file(v2, changed);
        for (const char* check : {"-n", "--"}) {
            tool::Result r = tool::run_set({"--revert", j.scene.journal, check});
            EXPECT_EQ(r.out, c.line + "; nothing was reverted.\n");
            EXPECT_EQ(r.status, 8);
            EXPECT_TRUE(j.scene.bytes() == (std::vector<Bytes>{j.repaired[0], changed}));
        }
    }
}

// The journal's damage: a last entry cut short is one whose write never
// began (its volume bytes are the old ones) and is skipped with a line; damage
// with a whole entry after it, or a header that is not a journal's, is refused.
TEST(Revert, ATornLastEntryIsSkippedAndOtherDamageRefused)
{
    Journalled j;
    Bytes journal = tool::read_file(j.scene.journal);
    // The last write never began: volume 2 holds its old bytes there.
    Bytes v2 = j.repaired[1];
    std::copy_n(j.original[1].begin() + 502, j.set.torn_body_size, v2.begin() + 502);
    tool::write_file(j.scene.paths[1], v2);
    tool::write_file(j.scene.journal, Bytes(journal.begin(), journal.end() - 3));
    tool::Result r = tool::run_set({"--revert", j.scene.journal});
    std::string lines = revert_lines("Reverted", j.scene.labels);
    EXPECT_EQ(r.out, "WARNING : The last entry of the undo file " + j.scene.journal +
                         " is torn: its write never began, so it is skipped.\n" +
                         lines.substr(lines.find('\n') + 1) + "Finished successfully , 3 writes were reverted.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(j.scene.bytes() == j.original);

    // The header: magic, version, count, a size and two names a volume, CRC.
    size_t header = 8 + 2 + 4 + 4;
    for (const std::string& p : j.scene.paths)
        header += 8 + 2 + p.size() + 2;
    Bytes first_entry_damaged = journal, not_a_journal = journal;
    first_entry_damaged[header + 30] ^= 1;
    not_a_journal[0] = 'X';
    for (const auto& [bytes, line] :
         {std::pair{first_entry_damaged, " Error: The undo file " + j.scene.journal +
                                             " is damaged at its entry 1; nothing was reverted.\n"},
          std::pair{not_a_journal,
                    " Error: " + j.scene.journal + " is not an undo file that this version can read.\n"}}) {
        tool::write_file(j.scene.journal, bytes);
        tool::Result bad = tool::run_set({"--revert", j.scene.journal});
        EXPECT_EQ(bad.out, line);
        EXPECT_EQ(bad.status, 8);
        EXPECT_TRUE(j.scene.bytes() == j.original);
    }
}

// Volume paths after the journal stand for its volumes in order: a set that
// has moved is reverted where it is now; a count that differs is refused.
TEST(Revert, VolumePathsStandForTheJournalsVolumes)
{
    Journalled j;
    tool::TempDir moved;
    std::vector<std::string> now = {moved.file("A.SER"), moved.file("B.SER")};
    for (size_t k = 0; k < now.size(); k++) {
        std::filesystem::rename(j.scene.paths[k], now[k]);
    }
    tool::Result few = tool::run_set({"--revert", j.scene.journal, now[0]});
    EXPECT_EQ(few.out, " Error: The undo file " + j.scene.journal + " names 2 volumes, but 1 volume paths were given.\n");
    EXPECT_EQ(few.status, 16);
    tool::Result r = tool::run_set(with({"--revert", j.scene.journal}, now));
    EXPECT_EQ(r.out, revert_lines("Reverted", now) + "Finished successfully , 4 writes were reverted.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(j.scene.bytes(now) == j.original);
}

// Nothing is opened for writing when the journal's path or a copy's name
// is taken, or when two volumes would be copied under one name.
TEST(UndoCopy, TakenNamesAreRefusedBeforeAnythingIsWritten)
{
    undo::Set set = undo::four_repairs();
    Scene scene(set.volumes, false);
    std::string copies = scene.dir.file("copies");
    ASSERT_EQ(mkdir(copies.c_str(), 0755), 0);
    tool::write_file(scene.journal, Bytes{'k', 'e', 'e', 'p'});
    tool::write_file(scene.dir.file("taken.SER"), set.volumes[0]);
    tool::write_file(copies + "/taken.SER", Bytes{'o', 'l', 'd'});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {with({"--undo", scene.journal}, scene.paths),
         " Error: The undo file " + scene.journal + " exists already; nothing was changed.\n"},
        {with({"--copy-to", copies}, scene.paths), " Error: " + scene.paths[0] + " and " + scene.paths[1] +
                                                         " would both be copied to " + copies +
                                                         "/DATA.SER; nothing was copied.\n"},
        {{"--copy-to", copies, scene.dir.file("taken.SER")},
         " Error: " + copies + "/taken.SER exists already; nothing was copied.\n"},
    };
    for (const Case& c : cases) {
        tool::Result r = tool::run_set(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.status, 16);
        EXPECT_TRUE(scene.bytes() == set.volumes);
        EXPECT_EQ(tool::read_file(scene.journal), (Bytes{'k', 'e', 'e', 'p'}));
        EXPECT_EQ(tool::read_file(copies + "/taken.SER"), (Bytes{'o', 'l', 'd'}));
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(copies), {}), 1);
    }
}

}  // namespace

namespace {

class KilledRun : public testing::TestWithParam<bool> {};

// The run killed (SIGKILL, injected by strace) at its k-th write, for
// every k: whatever it got to do, --revert gives back every
// volume byte for byte. (A kill leaves the page cache to the disk, so a
// kill at a flush is a kill at the next write; the cuts that lose what was
// not flushed are the memory host's.)
TEST_P(KilledRun, RevertGivesBackEveryByte)
{
#ifdef PLOMEK_TARGET_WINDOWS
    GTEST_SKIP() << "strace cannot trace a Windows program";
#endif
    if (std::string why = tool::strace_missing(); !why.empty())
        GTEST_SKIP() << why;
    undo::Set set = undo::four_repairs();
    Scene first(set.volumes, GetParam());
    std::vector<Bytes> original = first.bytes();
    int killed = 0;
    for (int k = 1;; k++) {
        SCOPED_TRACE("write " + std::to_string(k));
        // The first scene's files, afresh under the same names.
        tool::TempDir dir;
        std::vector<std::string> paths;
        for (size_t v = 0; v < original.size(); v++) {
            paths.push_back(dir.file(std::filesystem::path(first.paths[v]).filename().string() + std::to_string(v)));
            tool::write_file(paths.back(), original[v]);
        }
        std::string journal = dir.file("run.undo");
        // Bodies go out by write or pwrite64, as the host has them: the k-th
        // of either (a line of the report too) is where the run dies.
        std::string inject = "inject=pwrite64,write:signal=KILL:when=" + std::to_string(k);
        tool::Result r = tool::run_command(with({"strace", "-f", "-E", "ASAN_OPTIONS=detect_leaks=0", "-o",
                                                 "/dev/null", "-e", inject, PLOMEK_SET_BIN, "--undo", journal},
                                                paths));
        if (r.status != 128 + 9) {
            // k is past the run's last such call: the run was whole.
            EXPECT_EQ(r.status, 1) << r.out;
            break;
        }
        killed++;
        if (std::filesystem::exists(journal)) {
            tool::Result back = tool::run_set({"--revert", journal});
            EXPECT_TRUE(back.status == 0 || back.status == 1) << back.out;
        }
        EXPECT_TRUE(first.bytes(paths) == original);
    }
    // The header, four entries and four bodies are written apart.
    EXPECT_GE(killed, 9);
}

INSTANTIATE_TEST_SUITE_P(Volumes, KilledRun, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) { return i.param ? "InImages" : "PlainFiles"; });

}  // namespace
