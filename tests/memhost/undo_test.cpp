// The undo journal over volumes held in memory: a power cut after every
// host call in turn, with the writes not yet flushed lost or torn, and then
// --revert over whatever survived must give back every volume as it was.
// Without the journal the same cuts show the record a torn write leaves
// half repaired, which is what the journal is for.
#include <gtest/gtest.h>

#include <set>

#include "mem_host.h"
#include "support/undo_set.h"

namespace {

using memhost::Bytes;
using memhost::Call;
using Cut = memhost::Setup::Cut;

const std::string JOURNAL = "/mem/RUN.UNDO";
const std::vector<std::string> PATHS = {"/mem/disk1/DATA.SER", "/mem/disk2/DATA.SER"};

memhost::Result repair(const undo::Set& set, bool journal, uint64_t cut_after = 0, Cut mode = Cut::LOST,
                       uint64_t fail_at = 0, uint16_t fail_write_put = 0)
{
    memhost::Setup s;
    s.fail_write_put = fail_write_put;
    s.volumes = set.volumes;
    s.paths = PATHS;
    s.cut_after = cut_after;
    s.cut_mode = mode;
    s.fail_at = fail_at;
    std::vector<std::string> args = PATHS;
    if (journal)
        args.insert(args.begin(), {"--undo", JOURNAL});
    return memhost::run(s, args);
}

const Bytes* journal_of(const std::vector<std::pair<std::string, Bytes>>& made)
{
    for (const auto& [name, bytes] : made)
        if (name == JOURNAL)
            return &bytes;
    return nullptr;
}

// plomek-set --revert over the volumes and the journal given.
memhost::Result revert(const std::vector<Bytes>& volumes, const Bytes& journal)
{
    memhost::Setup s;
    s.volumes = volumes;
    s.volumes.push_back(journal);
    s.paths = PATHS;
    s.paths.push_back(JOURNAL);
    return memhost::run(s, {"--revert", JOURNAL});
}

TEST(UndoJournal, EveryPowerCutIsRevertedToTheOriginal)
{
    undo::Set set = undo::four_repairs();
    memhost::Result clean = repair(set, true);
    ASSERT_EQ(clean.status, 1) << clean.out;
    int reverted = 0;
    for (Cut mode : {Cut::LOST, Cut::TORN})
        for (uint64_t n = 1; n <= clean.calls; n++) {
            SCOPED_TRACE("cut after call " + std::to_string(n) + (mode == Cut::TORN ? ", torn" : ", lost"));
            memhost::Result cut = repair(set, true, n, mode);
            ASSERT_TRUE(cut.cut.taken);
            const Bytes* journal = journal_of(cut.cut.made);
            if (journal == nullptr) {
                // No volume is written before the journal is safe.
                EXPECT_EQ(cut.cut.volumes, set.volumes);
                continue;
            }
            memhost::Result back = revert(cut.cut.volumes, *journal);
            EXPECT_TRUE(back.status == 0 || back.status == 1) << back.out;
            EXPECT_EQ(std::vector<Bytes>(back.volumes.begin(), back.volumes.begin() + 2), set.volumes) << back.out;
            reverted += back.status == 1;
        }
    EXPECT_GT(reverted, 0);
}

// The model's own proof that the journal is needed: without it, the cuts
// that tear the body written across the 512-byte boundary, and only those,
// leave that record with its tag's text gone and the name not yet written.
TEST(UndoJournal, WithoutItATornWriteLeavesARecordHalfRepaired)
{
    undo::Set set = undo::four_repairs();
    memhost::Result clean = repair(set, false);
    ASSERT_EQ(clean.status, 1) << clean.out;
    const Bytes& before = set.volumes[1];
    const Bytes& after = clean.volumes[1];
    auto range = [&](const Bytes& b) {
        return Bytes(b.begin() + static_cast<long>(set.torn_body_at),
                     b.begin() + static_cast<long>(set.torn_body_at + set.torn_body_size));
    };
    std::set<uint64_t> torn_write;
    for (size_t i = 0; i < clean.events.size(); i++)
        if (clean.events[i].call == Call::WRITE && clean.events[i].volume == 1 &&
            clean.events[i].position == set.torn_body_at)
            torn_write.insert(i + 1);
    ASSERT_EQ(torn_write.size(), 1u);
    for (Cut mode : {Cut::LOST, Cut::TORN}) {
        std::set<uint64_t> half;
        for (uint64_t n = 1; n <= clean.calls; n++) {
            Bytes survived = range(repair(set, false, n, mode).cut.volumes[1]);
            if (survived != range(before) && survived != range(after))
                half.insert(n);
        }
        EXPECT_EQ(half, mode == Cut::TORN ? torn_write : std::set<uint64_t>{});
    }
}

// A journal write or flush that fails stops the run before the volume
// write it was for: no volume is written after it, and the status says so.
// A write that fails part way leaves a torn last entry, which the revert
// skips.
TEST(UndoJournal, AJournalThatCannotTakeAnEntryStopsTheRunBeforeTheWrite)
{
    undo::Set set = undo::four_repairs();
    memhost::Result clean = repair(set, true);
    int entries = 0;
    for (size_t i = 0; i < clean.events.size(); i++) {
        const memhost::Event& e = clean.events[i];
        if ((e.call != Call::WRITE && e.call != Call::COMMIT) || e.volume != 2)
            continue;
        SCOPED_TRACE("failing call " + std::to_string(i + 1));
        memhost::Result r = repair(set, true, 0, Cut::LOST, i + 1, 10);
        EXPECT_NE(r.status & 8, 0) << r.out;
        for (size_t j = i; j < r.events.size(); j++)
            EXPECT_FALSE(r.events[j].call == Call::WRITE && r.events[j].volume < 2) << "call " << j + 1;
        bool header = r.made.empty();
        if (header) {
            // The header could not be written: no journal is left behind.
            EXPECT_NE(r.out.find(" Error: Unable to write the undo file " + JOURNAL + "; nothing was changed.\n"),
                      std::string::npos) << r.out;
            EXPECT_EQ(r.volumes, set.volumes);
        } else {
            entries++;
            EXPECT_NE(r.out.find("   ***Unable to write the undo file; the repair was not made.\n"),
                      std::string::npos) << r.out;
            // What was written before is still accounted for.
            memhost::Result back = revert(r.volumes, r.made[0].second);
            EXPECT_EQ(std::vector<Bytes>(back.volumes.begin(), back.volumes.begin() + 2), set.volumes) << back.out;
            bool torn = back.out.find("WARNING : The last entry of the undo file " + JOURNAL +
                                      " is torn: its write never began, so it is skipped.\n") != std::string::npos;
            EXPECT_EQ(torn, e.call == Call::WRITE) << back.out;
        }
    }
    EXPECT_GT(entries, 0);
}

}  // namespace
