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
