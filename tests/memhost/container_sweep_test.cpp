// A repair that must change a compressed sector of an ImageDisk container
// rewrites the container. Every host call of that run made to fail in
// turn: the container is then the old one or the new one, whole, each
// sector it holds the old sector or the repaired one (the repair's writes
// in place before or after the rewrite may have failed), and no other file
// is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mem_host.h"
#include "support/containers.h"
#include "support/fat_image.h"

namespace {

using memhost::Bytes;
using memhost::Call;

const std::string PATH = "/mem/disk1.imd";

// A volume whose one defective item's tag, 600 bytes of 'X', begins at a
// sector boundary of the file: its sector is one byte repeated, which the
// container compresses, and the repair moves and ends the tag there.
Bytes volume_with_tag_on_a_sector()
{
    const std::string tag(600, 'X');
    for (uint32_t data = 0;; data += 2) {
        ser::File f;
        f.volume_header(1, 1).object(2).item(data, ".ok").item(0, tag, std::string(40, 'n'));
        auto at = std::search(f.bytes.begin(), f.bytes.end(), tag.begin(), tag.end()) - f.bytes.begin();
        if (at % 512 == 0)
            return f.bytes;
    }
}

// The FAT12 disk of 36 sectors a track holding the volume, and the same
// disk as an ImageDisk file compressing every sector it can.
struct Disk {
    fat::Image image{12, 512, 1, 300};
    std::vector<uint32_t> clusters;
    Bytes imd;
    explicit Disk(const Bytes& volume)
    {
        clusters = image.add_file(fat::ROOT, "DATA.SER", volume);
        imd = to_imd(image.bytes);
    }
    static Bytes to_imd(Bytes raw)
    {
        raw.resize((raw.size() + 18 * 512 - 1) / (18 * 512) * (18 * 512));
        containers::ImdPlan plan = containers::imd_geometry(static_cast<uint32_t>(raw.size() / (18 * 512)), 2, 9, 512);
        plan.plan = [](uint32_t, uint32_t, uint32_t) { return containers::SectorPlan{containers::Record::FILLED}; };
        return containers::write_imd(raw, plan);
    }
    // The disk a container holds, sector by sector.
    static Bytes contents(const Bytes& imd)
    {
        Bytes disk;
        for (const containers::ImdRecord& r : containers::decode_imd(imd).records)
            disk.insert(disk.end(), r.bytes.begin(), r.bytes.end());
        return disk;
    }
};

TEST(ContainerSweep, EveryFailingCallOfARewriteLeavesTheOldContainerOrTheNewOneWhole)
{
    const Bytes volume = volume_with_tag_on_a_sector();
    Disk disk(volume);
    memhost::Setup s;
    s.paths = {PATH};
    s.volumes = {disk.imd};
    memhost::Result clean = memhost::run(s);
    ASSERT_NE(clean.out.find("Successfully fixed-up"), std::string::npos) << clean.out;
    ASSERT_TRUE(std::any_of(clean.events.begin(), clean.events.end(), [](const memhost::Event& e) {
        return e.call == Call::RENAME;
    })) << "the repair was written in place";
    const Bytes old_disk = Disk::contents(disk.imd);
    const Bytes new_disk = Disk::contents(clean.volumes[0]);
    ASSERT_NE(old_disk, new_disk);
    EXPECT_TRUE(clean.made.empty());
    for (const containers::ImdRecord& r : containers::decode_imd(clean.volumes[0]).records)
        EXPECT_TRUE(r.type == 1 || r.type == 2);

    size_t olds = 0, news = 0;
    for (uint64_t n = 1; n <= clean.calls; n++) {
        SCOPED_TRACE("call " + std::to_string(n));
        s.fail_at = n;
        memhost::Result r = memhost::run(s);
        ASSERT_EQ(r.volumes.size(), 1u);
        for (const auto& [name, bytes] : r.made)
            ADD_FAILURE() << name << " was left behind";
        containers::ImdFile f = containers::decode_imd(r.volumes[0]);
        EXPECT_EQ(f.header, containers::decode_imd(disk.imd).header);
        Bytes now = Disk::contents(r.volumes[0]);
        ASSERT_EQ(now.size(), old_disk.size());
        for (size_t at = 0; at < now.size(); at += 512) {
            auto sector = [&](const Bytes& b) { return Bytes(b.begin() + at, b.begin() + at + 512); };
            EXPECT_TRUE(sector(now) == sector(old_disk) || sector(now) == sector(new_disk)) << "sector " << at / 512;
        }
        if (r.volumes[0] == disk.imd)
            olds++;
        else if (now == new_disk)
            news++;
    }
    EXPECT_GT(olds, 0u);
    EXPECT_GT(news, 0u);
}

}  // namespace
