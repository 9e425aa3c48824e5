// Tests of space refresh and of the choice of a volume for each new segment,
// over tmpfs volumes of known size so that free space and reserves are exact.
// Single-threaded; each test mounts its own volumes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

constexpr uint64_t kMiB = 1 << 20;

uint64_t freeBytes(const std::string& path) {
    uint64_t free = 0;
    EXPECT_EQ(0, getFreeBytes(&free, nullptr, path));
    return free;
}

// Three volumes A, B, C of 1, 2 and 1 MiB on their own tmpfs mounts, in that
// list order, under a cache in lru mode (no pruner thread touches the figures).
class Placement : public ::testing::Test {
protected:
    void SetUp() override {
        for (const TmpfsMount* m : mounts) DCTEST_REQUIRE_TMPFS(*m);
        for (const TmpfsMount* m : mounts) paths.push_back(m->path());
        CZoError e = h.init(PRUNING_LRU, 100, paths);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }

    DiskCache& cache() { return *h.cache; }
    Volume& vol(size_t i) { return *cache().findDirInVolumes(paths[i]); }
    VolIndex idx(size_t i) { return vol(i).index; }

    // Declared before the cache so that they are unmounted after it is gone.
    TmpfsMount a{kMiB}, b{2 * kMiB}, c{kMiB};
    const TmpfsMount* mounts[3] = {&a, &b, &c};
    CacheHarness h{0};
    std::vector<std::string> paths;  // A, B, C
};

TEST_F(Placement, RotationVisitsTheVolumesInListOrder) {
    std::vector<VolIndex> chosen;
    for (int i = 0; i < 5; ++i) chosen.push_back(cache().getNextVolWithSpace());
    EXPECT_EQ((std::vector<VolIndex>{idx(0), idx(1), idx(2), idx(0), idx(1)}), chosen);
}

TEST_F(Placement, VolumeBelowItsReserveIsSkippedUntilItHasRoomAgain) {
    const std::string filler = paths[1] + "/filler";
    dctest::fillFileSystem(filler);
    ASSERT_LT(freeBytes(paths[1]), vol(1).res);

    std::vector<VolIndex> chosen;
    for (int i = 0; i < 4; ++i) chosen.push_back(cache().getNextVolWithSpace());
    EXPECT_EQ((std::vector<VolIndex>{idx(0), idx(2), idx(0), idx(2)}), chosen);
    // The skipped volume's free figure was updated by the look.
    EXPECT_LT(vol(1).free.value(), vol(1).res);

    ASSERT_EQ(0, unlink(filler.c_str()));
    chosen.clear();
    for (int i = 0; i < 3; ++i) chosen.push_back(cache().getNextVolWithSpace());
    EXPECT_EQ((std::vector<VolIndex>{idx(0), idx(1), idx(2)}), chosen);
}

struct ReserveCase {
    const char* name;
    uint64_t aboveFree;  // the reserve is set to the measured free space plus this
    bool chosen;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& os, const ReserveCase& c) { return os << c.name; }

class PlacementReserve : public Placement, public ::testing::WithParamInterface<ReserveCase> {};

TEST_P(PlacementReserve, FreeSpaceEqualToTheReserveIsEnough) {
    {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        for (size_t i = 1; i < 3; ++i) vol(i).res = UINT64_MAX;
        vol(0).res = freeBytes(paths[0]) + GetParam().aboveFree;
    }
    EXPECT_EQ(GetParam().chosen ? idx(0) : 0, cache().getNextVolWithSpace());
}

INSTANTIATE_TEST_SUITE_P(Boundary, PlacementReserve,
                         ::testing::Values(ReserveCase{"Equal", 0, true},
                                           ReserveCase{"OneByteShort", 1, false}),
                         [](const ::testing::TestParamInfo<ReserveCase>& paramInfo) {
                             return paramInfo.param.name;
                         });

TEST_F(Placement, AllBelowTheirReserveGivesZeroAfterOnePassAndKeepsTheCursor) {
    ASSERT_EQ(idx(0), cache().getNextVolWithSpace());
    FreeSpaceList::iterator start;
    {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        for (size_t i = 0; i < 3; ++i) {
            vol(i).res = UINT64_MAX;
            vol(i).free = 0;
        }
        start = cache().m_freeListCursor;
    }
    EXPECT_EQ(0, cache().getNextVolWithSpace());
    EXPECT_TRUE(start == cache().m_freeListCursor);
    // One query per volume: each free figure was measured again.
    for (size_t i = 0; i < 3; ++i) EXPECT_GT(vol(i).free.value(), 0u) << paths[i];
}

// A volume that cannot be measured is passed over for that call, reported once
// a minute at most and counted apart from a lack of space; the next call
// starts past it, and it is used again once it can be measured.
TEST_F(Placement, UnreadableFreeSpaceIsSkippedReportedOnceAndCounted) {
    TempDir dir;
    writeFile(dir.sub("file"), "x");
    const std::string bad = dir.sub("file") + "/vol";
    {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        vol(0).path = bad;
    }
    ScopedLogCapture log;
    std::vector<VolIndex> chosen;
    for (int i = 0; i < 4; ++i) chosen.push_back(cache().getNextVolWithSpace());
    EXPECT_EQ((std::vector<VolIndex>{idx(1), idx(2), idx(1), idx(2)}), chosen);
    EXPECT_EQ(1, log->count("Can't get free space for " + bad + " (20)", 4)) << log->dump();
    EXPECT_EQ("2", operationCounterValue(cache(), "DC.errVolumeUnmeasurable"));
    {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        for (auto& entry : cache().m_volumes)
            if (entry.second.path == bad) entry.second.path = paths[0];
    }
    EXPECT_EQ(idx(0), cache().getNextVolWithSpace());
}

// Volumes that cannot be measured are no lack of space: a create that finds
// no other volume fails as before (ENOSPC) but counts them, not
// "DC.errOutOfSpace"; a volume below its reserve beside them still counts as
// out of space.
TEST_F(Placement, CreateRefusedForUnmeasurableVolumesIsNotCountedAsOutOfSpace) {
    DiskCacheContext ctx = makeContext("ctx");
    ASSERT_FALSE(cache().registerContext(ctx).IsError());
    const VolIndex second = idx(1);
    {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        for (size_t i = 0; i < 3; ++i) vol(i).path = paths[i] + "/missing";
    }
    CZoError e = cache().createSegment(ctx, guidFor(1), {}, false, false, false);
    EXPECT_EQ(ENOSPC, FXErrorUtil::GetErrNo(e));
    EXPECT_EQ("0", counterValue(cache(), "DC.errOutOfSpace"));
    EXPECT_EQ("3", operationCounterValue(cache(), "DC.errVolumeUnmeasurable"));
    {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        Volume& v = cache().m_volumes.at(second);
        v.path = paths[1];
        v.res = UINT64_MAX;
    }
    e = cache().createSegment(ctx, guidFor(1), {}, false, false, false);
    EXPECT_EQ(ENOSPC, FXErrorUtil::GetErrNo(e));
    EXPECT_EQ("1", counterValue(cache(), "DC.errOutOfSpace"));
}

TEST_F(Placement, RefreshSumsTheAllowedVolumesAndReportsTheOthers) {
    writeFile(paths[0] + "/not-a-segment", std::string(256 * 1024, 'x'));
    TempDir dir;
    writeFile(dir.sub("file"), "x");
    const std::string bad = dir.sub("file") + "/vol";
    // A volume that cannot be measured stays allowed in the table, off the list.
    ASSERT_EQ(0, cache().initVolumes({paths[0], paths[1], paths[2], bad}));
    {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        vol(2).allow = false;
    }
    const uint64_t used =
        (vol(0).total - freeBytes(paths[0])) + (vol(1).total - freeBytes(paths[1]));

    ScopedLogCapture log;
    EXPECT_EQ(0, cache().refreshCacheUtilizationData());
    EXPECT_EQ(3 * kMiB, cache().m_totalCache.value());
    EXPECT_EQ(used, cache().m_totalCacheUsed.value());
    EXPECT_GE(used, 256u * 1024);
    EXPECT_TRUE(log->contains("Skipped volume [" + paths[2] + "] allow=0", 1)) << log->dump();
    EXPECT_TRUE(log->contains("Error 20 getting updated volume size for " + bad + ", skipped", -1));
    EXPECT_TRUE(log->contains("New m_totalCacheUsed " + std::to_string(used) + " m_totalCache " +
                                  std::to_string(3 * kMiB),
                              3));
}

TEST_F(Placement, RefreshSeesWhatAnotherProgramWrote) {
    ASSERT_EQ(0, cache().refreshCacheUtilizationData());
    const uint64_t before = cache().m_totalCacheUsed.value();
    const std::string cmd = "head -c 524288 /dev/zero > '" + paths[1] + "/written-elsewhere'";
    ASSERT_EQ(0, system(cmd.c_str()));
    ASSERT_EQ(0, cache().refreshCacheUtilizationData());
    const uint64_t grown = cache().m_totalCacheUsed.value() - before;
    EXPECT_GE(grown, 512u * 1024);
    EXPECT_LT(grown, 576u * 1024);
}

TEST(PlacementWithoutVolumes, EmptyFreeListGivesZero) {
    DiskCache fresh(VOLUMES_NOT_PERSISTENT);
    EXPECT_EQ(0, fresh.getNextVolWithSpace());
    ASSERT_EQ(0, fresh.initVolumes({}));
    EXPECT_EQ(0, fresh.getNextVolWithSpace());
    EXPECT_EQ(0u, fresh.m_totalCache.value());
}

}  // namespace

namespace {

// A volume whose directory went (an unmounted disk, a removed tree) is skipped
// by each placement, not a reason to refuse every segment; and a restart starts
// with the volumes that are there, without making the missing one anew.
class MissingVolume : public ::testing::TestWithParam<PruningMode> {};

TEST_P(MissingVolume, CreatesGoToTheOtherVolumeAndARestartStartsWithIt) {
    ScopedLogCapture log;
    CacheHarness h;
    const std::string gone = h.volumes[0];
    ASSERT_FALSE(h.init(GetParam()).IsError()) << log->dump();
    DiskCacheContext ctx = makeContext("ctx");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    ASSERT_EQ(0, rmTree(gone));
    for (int i = 0; i < 20; ++i) {
        CZoError e = h.cache->createSegment(ctx, guidFor(i), {}, false, false, false);
        ASSERT_FALSE(e.IsError()) << i << ": " << e.AsString() << log->dump();
        EXPECT_EQ(2, ctx.vol);
    }
    EXPECT_EQ("0", counterValue(*h.cache, "DC.errOutOfSpace"));
    EXPECT_EQ("20",
              operationCounterValue(*h.cache, "DC.errVolumeUnmeasurable"));  // tried first by each
    EXPECT_EQ(1, log->count("Can't get free space for " + gone + " (2)", 4)) << log->dump();

    // The next cache on the same root and volumes.
    h.cache.reset(new DiskCache(VOLUMES_PERSISTENT));
    log->clear();
    CZoError e = h.init(GetParam());
    ASSERT_FALSE(e.IsError()) << e.AsString() << log->dump();
    EXPECT_FALSE(exists(gone));
    EXPECT_TRUE(log->contains("Error 2 getting volume size for " + gone + ", skipped", -1))
        << log->dump();
    ctx = makeContext("ctx");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    CZoError created = h.cache->createSegment(ctx, guidFor(20), {}, false, false, false);
    ASSERT_FALSE(created.IsError()) << created.AsString();
    EXPECT_EQ(2, ctx.vol);
    if (GetParam() == PRUNING_LRU) {
        EXPECT_EQ("21", statusValue(*h.cache, "DC.LRUEntriesCur"));
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, MissingVolume, ::testing::Values(PRUNING_RANDOM, PRUNING_LRU),
                         [](const ::testing::TestParamInfo<PruningMode>& mode) {
                             return std::string(mode.param == PRUNING_LRU ? "Lru" : "Random");
                         });

}  // namespace
