// Tests of DiskCache::init and destruction: what each pruning mode starts, how
// the LRU maximum is set, and the failures that end init early. Each test owns
// its cache; the pruner thread, where one runs, is observed through the log.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

const char kEntering[] = "cache: entering pruner thread";
const char kExiting[] = "cache: exiting pruner thread";

TEST(CacheInit, CacheRootThatCannotBeCreatedFailsWithItsErrnoAndStartsNoThread) {
    ScopedLogCapture log;
    TempDir dir;
    writeFile(dir.sub("file"), "not a directory");
    const std::string root = dir.sub("file/cache");
    {
        DiskCache cache(VOLUMES_PERSISTENT);
        CZoError e = cache.init(root, {dir.sub("vol1")}, 90, 80, 95, 100, nullptr, PRUNING_RANDOM);
        EXPECT_EQ(ENOTDIR, FXErrorUtil::GetErrNo(e));
        EXPECT_TRUE(log->contains("Error: Can't create [" + root + "] (20)", -1)) << log->dump();
        EXPECT_TRUE(cache.m_volumes.empty());
    }
    // A thread started by init would have logged on entry before the destructor's join.
    EXPECT_FALSE(log->contains(kEntering)) << log->dump();
    EXPECT_FALSE(log->contains(kExiting));
    EXPECT_FALSE(exists(dir.sub("vol1/recycle")));
}

TEST(CacheInit, VolumeTableThatCannotBeReadEndsInitBeforeThePrunerStarts) {
    ScopedLogCapture log;
    CacheHarness h;
    ASSERT_EQ(0, createDir(h.cacheDir + "/" + VOLUME_INFO_FNAME));
    CZoError e = h.init(PRUNING_RANDOM);
    EXPECT_EQ(EISDIR, FXErrorUtil::GetErrNo(e)) << e.AsString();
    EXPECT_TRUE(log->contains("Error: Can't init volumes (21)", -1)) << log->dump();
    h.cache.reset();
    EXPECT_FALSE(log->contains(kEntering));
}

TEST(CacheInit, LogsAndStoresTheWatermarksUnchecked) {
    ScopedLogCapture log;
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU, 7, {}, 150, -1, 0).IsError());
    EXPECT_TRUE(log->contains("watermarks=[150/-1/0] maxLruEntries=[7]", 1)) << log->dump();
    int high = 0, low = 0, alarm = 1;
    h.cache->getCurrentWatermarks(high, low, alarm);
    EXPECT_EQ(150, high);
    EXPECT_EQ(-1, low);
    EXPECT_EQ(0, alarm);
    EXPECT_EQ(h.cacheDir, h.cache->m_cacheDir);
}

struct LruSizeCase {
    uint64_t requested;
    bool raised;
    const char* max;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& os, const LruSizeCase& c) { return os << c.requested; }

class CacheInitLruSize : public ::testing::TestWithParam<LruSizeCase> {};

TEST_P(CacheInitLruSize, RaisesMaximumsBelowFiveToFive) {
    ScopedLogCapture log;
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU, GetParam().requested).IsError());
    EXPECT_EQ(GetParam().raised ? 1 : 0, log->count("maxLruEntries set too low, setting to 5", 1))
        << log->dump();
    EXPECT_EQ(GetParam().max, statusValue(*h.cache, "DC.LRUEntriesMax"));
}

INSTANTIATE_TEST_SUITE_P(Maximums, CacheInitLruSize,
                         ::testing::Values(LruSizeCase{0, true, "5"}, LruSizeCase{4, true, "5"},
                                           LruSizeCase{5, false, "5"}, LruSizeCase{6, false, "6"}));

TEST(CacheInit, LruRaisedToFiveEvictsAtTheSixthEntry) {
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_RANDOM, 0).IsError());
    for (int i = 1; i <= 6; ++i)
        ASSERT_FALSE(h.cache->m_lru.addToLru(guidFor(i), 1, "c").IsError());
    auto entries = h.cache->m_lru.snapshot();
    ASSERT_EQ(5u, entries.size());
    EXPECT_EQ(guidFor(6), entries.front().guid);
    EXPECT_EQ(guidFor(2), entries.back().guid);
}

struct ModeCase {
    const char* name;
    PruningMode mode;
    bool thread;   // a pruner thread runs after init
    bool scanned;  // the segments on disk are in the LRU when init returns
    const char* status;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& os, const ModeCase& c) { return os << c.name; }

class CacheInitMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CacheInitMode, StartsThePrunerOrScansTheVolumes) {
    const ModeCase& c = GetParam();
    ScopedLogCapture log;
    CacheHarness h;
    const std::set<std::string> onDisk = {guidFor(1), guidFor(2), guidFor(3)};
    writeSegmentFile(segmentPath(h.volumes[0], "ctx", guidFor(1)), {{0, 0, "one"}});
    writeSegmentFile(segmentPath(h.volumes[0], "ctx", guidFor(2)), {{1, 0, "two"}});
    writeSegmentFile(segmentPath(h.volumes[1], "other", guidFor(3)), {{2, 0, "three"}});

    ASSERT_FALSE(h.init(c.mode).IsError()) << log->dump();
    EXPECT_EQ(c.status, statusValue(*h.cache, "DC.PruningMode"));

    std::set<std::string> inLru;
    for (const auto& e : h.cache->m_lru.snapshot()) inLru.insert(e.guid);
    EXPECT_EQ(c.scanned ? onDisk : std::set<std::string>(), inLru);

    if (c.thread) {
        EXPECT_TRUE(waitUntil([&] { return log->contains(kEntering, 3); })) << log->dump();
    }
    h.cache.reset();
    // The destructor returns only after the thread has logged its exit.
    EXPECT_EQ(c.thread ? 1 : 0, log->count(kEntering, 3));
    EXPECT_EQ(c.thread ? 1 : 0, log->count(kExiting, 3)) << log->dump();
}

INSTANTIATE_TEST_SUITE_P(
    Modes, CacheInitMode,
    ::testing::Values(ModeCase{"random", PRUNING_RANDOM, true, false, "random"},
                      ModeCase{"lru", PRUNING_LRU, false, true, "lru"},
                      ModeCase{"undefined", static_cast<PruningMode>(7), false, false, "lru"}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

TEST(CacheInit, DestroyingANeverInitialisedCacheStartsAndJoinsNothing) {
    ScopedLogCapture log;
    {
        DiskCache cache(VOLUMES_NOT_PERSISTENT);
        cache.m_pruner.shutdown();
    }
    EXPECT_FALSE(log->contains(kEntering));
    EXPECT_FALSE(log->contains(kExiting));
}

int g_migrationCalls = 0;
void countMigration(int, const std::string&, const std::string&) { ++g_migrationCalls; }

TEST(CacheInit, MigratorWithoutARecordedMigrationStartsNothing) {
    CacheHarness h;
    g_migrationCalls = 0;
    CZoError e = h.cache->init(h.cacheDir, h.volumes, 90, 80, 95, 100, countMigration, PRUNING_LRU);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(0, h.cache->m_migrator.init(countMigration));
    EXPECT_EQ(0, h.cache->m_migrator.init(nullptr));
    EXPECT_EQ(0, g_migrationCalls);
    EXPECT_FALSE(exists(h.cacheDir + "/" + MIGRATE_FILE));
}

}  // namespace
