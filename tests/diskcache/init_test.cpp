// Tests of DiskCache::init and destruction: what each pruning mode starts, how
// the LRU maximum is set, the failures that end init early, and what a cache
// that init has not set up, or a second init, answers. Each test owns
// its cache; the pruner thread, where one runs, is observed through the log.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

// These texts are matched against the log word for word. The absence checks would also pass if the
// wording changed, so the random case of CacheInitMode, which expects one of each line, is what
// keeps them meaningful.
const char kEntering[] = "cache: entering pruner thread";
const char kExiting[] = "cache: exiting pruner thread";

TEST(CacheInit, CacheRootThatCannotBeCreatedFailsWithItsErrnoAndStartsNoThread) {
    ScopedLogCapture log;
    TempDir dir;
    writeFile(dir.sub("file"), "not a directory");
    const std::string root = dir.sub("file/cache");
    {
        // The root's parent is a regular file, so creating the root fails with ENOTDIR, the 20 in
        // the message. The inner block destroys the cache before the log is checked for thread
        // lines, so the outcome no longer depends on timing.
        DiskCache cache(VOLUMES_PERSISTENT);
        CZoError e = cache.init(root, {dir.sub("vol1")}, 90, 80, 95, 100, nullptr, PRUNING_RANDOM);
        EXPECT_EQ(ENOTDIR, FXErrorUtil::GetErrNo(e));
        EXPECT_TRUE(log->contains("Error: Can't create [" + root + "] (20)", -1)) << log->dump();
        EXPECT_TRUE(cache.m_volumes.empty());
    }
    // A thread started by init would have logged on entry before the destructor's join.
    EXPECT_FALSE(log->contains(kEntering)) << log->dump();
    EXPECT_FALSE(log->contains(kExiting));
    // The recycle directory is looked for under the volume that was passed in: its absence shows
    // that the failure on the root came before that volume was set up.
    EXPECT_FALSE(exists(dir.sub("vol1/recycle")));
}

// A relative root would be resolved against the working directory at each use,
// so a host's chdir would move it; a line end or NUL cannot be kept in a path.
TEST(CacheInit, CacheRootThatIsRelativeOrHoldsALineEndIsRefusedBeforeAnythingIsMade) {
    TempDir dir;
    char previous[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
    // With the temporary directory as working directory, a relative root that was wrongly accepted
    // would appear inside it, where the check at the end of the test can find it.
    ASSERT_EQ(0, chdir(dir.path().c_str()));
    // Each pair holds a root and the part of the message that names its reason. The last root
    // needs the explicit length 7: built from the bare literal, the string would stop at the NUL
    // and become a plain "ca".
    const std::vector<std::pair<std::string, std::string>> roots = {
        {"cache", "is not absolute"},
        {"./cache", "is not absolute"},
        {"", "is not absolute"},
        {dir.sub("ca\nche"), "holds a line end or a NUL"},
        {dir.sub("ca\rche"), "holds a line end or a NUL"},
        {dir.sub(std::string("ca\0che", 7)), "holds a line end or a NUL"}};
    for (const auto& root : roots) {
        ScopedLogCapture log;
        DiskCache cache(VOLUMES_PERSISTENT);
        CZoError e =
            cache.init(root.first, {dir.sub("vol1")}, 90, 80, 95, 100, nullptr, PRUNING_LRU);
        EXPECT_EQ(EINVAL, FXErrorUtil::GetErrNo(e)) << root.first;
        EXPECT_TRUE(log->contains("Error: cache root [", -1)) << log->dump();
        EXPECT_TRUE(log->contains(root.second + ": refused", -1)) << log->dump();
    }
    // The working directory is restored before the temporary directory goes away, so later tests
    // do not start in a directory that was removed.
    ASSERT_EQ(0, chdir(previous));
    std::set<std::string> made;
    // "ca" is in the list because a path with a NUL after those two letters is cut there when it
    // reaches a C call. "vol1" shows whether the volume was made although the root was refused.
    for (const char* name : {"cache", "vol1", "ca\nche", "ca\rche", "ca"})
        if (exists(dir.sub(name))) made.insert(name);
    // The streamed value is evaluated just when the expectation fails, so begin() is dereferenced
    // on a set that has an element.
    EXPECT_TRUE(made.empty()) << *made.begin();
}

TEST(CacheInit, VolumeTableThatCannotBeReadEndsInitBeforeThePrunerStarts) {
    ScopedLogCapture log;
    CacheHarness h;
    // A directory stands where the table file belongs, so reading it fails with EISDIR, the 21 in
    // the message. The root itself is usable, which places the failure at the volume table step.
    ASSERT_EQ(0, createDir(h.cacheDir + "/" + VOLUME_INFO_FNAME));
    CZoError e = h.init(PRUNING_RANDOM);
    EXPECT_EQ(EISDIR, FXErrorUtil::GetErrNo(e)) << e.AsString();
    EXPECT_TRUE(log->contains("Error: Can't init volumes (21)", -1)) << log->dump();
    // Destroying the cache first means that a pruner thread, had one been started, would have been
    // joined and its entry line logged before the next check.
    h.cache.reset();
    EXPECT_FALSE(log->contains(kEntering));
}

TEST(CacheInit, LogsAndStoresOddWatermarksAsGivenWithAWarning) {
    ScopedLogCapture log;
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU, 7, {}, 150, -1, 0).IsError());
    EXPECT_TRUE(log->contains("watermarks=[150/-1/0] maxLruEntries=[7]", 1)) << log->dump();
    EXPECT_EQ(1, log->count("Warning: watermarks [150/-1/0] (high/low/alarm) are not percentages "
                            "from 0 to 100 with low at most high; stored as given",
                            0))
        << log->dump();
    // The starting values differ from the expected 150, -1 and 0, so a getter that left its
    // arguments untouched could not pass. That is why alarm starts at 1 and not at 0.
    int high = 0, low = 0, alarm = 1;
    h.cache->getCurrentWatermarks(high, low, alarm);
    EXPECT_EQ(150, high);
    EXPECT_EQ(-1, low);
    EXPECT_EQ(0, alarm);
    EXPECT_EQ(h.cacheDir, h.cache->m_cacheDir);
}

// Before init, or after an init that could not set up the root and the volume
// table, every operation that would reach a file is refused: the paths would
// otherwise be taken relative to the working directory.
TEST(CacheInit, OperationsBeforeInitOrAfterItFailedEarlyAreRefusedWithEinval) {
    TempDir here("cwd");
    // The working directory is a fresh, empty one, so a file made through a relative path would
    // show up in the listing at the end.
    ASSERT_EQ(0, chdir(here.path().c_str()));
    DiskCacheContext ctx = makeContext("A", "P");
    const std::string bytes = "payload";
    const Section s = sectionOver(0, 0, bytes);
    const std::string g = guidFor(1);
    CacheHarness failed;
    ASSERT_EQ(0, createDir(failed.cacheDir + "/" + VOLUME_INFO_FNAME));  // init fails there
    ASSERT_TRUE(failed.init(PRUNING_LRU).IsError());
    DiskCache never(VOLUMES_PERSISTENT);
    // Both caches go through the same table: one on which init was not called, and one whose init
    // stopped at the volume table. A failed init must leave the cache as closed to operations as
    // no init.
    for (DiskCache* cache : {&never, failed.cache.get()}) {
        DiskCache& c = *cache;
        std::vector<Section> window = {s};
        std::vector<SectionV> all;
        std::vector<unsigned char> data;
        uint64_t size = 0;
        // The lambdas capture by reference and run within the same pass of the loop, while c and
        // the buffers are alive. addVolume and migrate return an errno number, so they are wrapped
        // into a CZoError to fit the common signature.
        const std::vector<std::pair<const char*, std::function<CZoError()>>> ops = {
            {"createSegment", [&] { return c.createSegment(ctx, g, {s}, false, false, false); }},
            {"writeSections",
             [&] { return c.writeSections(ctx, g, {s}, false, FORCE_DISK_LOC_NONE); }},
            {"readSections", [&] { return c.readSections(ctx, g, window, true); }},
            {"readAllSections", [&] { return c.readAllSections(ctx, g, all); }},
            {"readCompleteSection", [&] { return c.readCompleteSection(ctx, g, 0, data); }},
            {"getSectionSize", [&] { return c.getSectionSize(size, ctx, g, 0, 0); }},
            {"truncateSection", [&] { return c.truncateSection(ctx, g, 0, 0, 1); }},
            {"deleteSegment", [&] { return c.deleteSegment(ctx, g, false, false, RECYCLE_YES); }},
            {"syncSegment", [&] { return c.syncSegment(ctx, g); }},
            {"markDirty", [&] { return c.markDirty(ctx, g, false); }},
            {"moveToPrunable", [&] { return c.moveToPrunable(ctx, g); }},
            {"replaceSegment", [&] { return c.replaceSegment(ctx, g, {s}); }},
            {"copyOverrideSegment", [&] { return c.copyOverrideSegment(ctx, g, false); }},
            {"clearCache", [&] { return c.clearCache(); }},
            {"addVolume",
             [&] { return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, c.addVolume("v")); }},
            {"migrate",
             [&] {
                 return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION,
                                                c.m_migrator.migrate(1, "a", "b"));
             }},
        };
        for (const auto& op : ops) {
            // A new capture for each operation makes the count of 1 apply to that operation alone,
            // so a refusal logged twice, or not at all, is pinned to its name.
            ScopedLogCapture log;
            EXPECT_EQ("EINVAL", errnoName(op.second())) << op.first;
            EXPECT_EQ(1, log->count("Error: the cache is not initialised", -1)) << op.first << "\n"
                                                                                << log->dump();
        }
        // doesSegmentExist returns a bool and cannot carry EINVAL. The log line is what tells a
        // refusal apart from a segment that is merely absent.
        ScopedLogCapture log;
        EXPECT_FALSE(c.doesSegmentExist(ctx, g));
        EXPECT_EQ(1, log->count("Error: the cache is not initialised", -1)) << log->dump();
    }
    std::vector<std::string> left;
    ASSERT_EQ(0, readChildren(left, here.path()));
    EXPECT_TRUE(left.empty()) << left[0];
}

// A second init, whether the first succeeded or not, would start a second
// pruner thread and add its volumes to the table: it is refused and changes
// nothing.
TEST(CacheInit, ASecondInitIsRefusedWithEalreadyAndChangesNothing) {
    ScopedLogCapture log;
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_RANDOM).IsError());
    const std::string volumeInfo = readFile(h.cacheDir + "/" + VOLUME_INFO_FNAME);
    TempDir other;
    const std::string extra = other.sub("vol9");
    ASSERT_EQ(0, createDir(extra));
    // The arguments differ from those of the first init: root, volumes, watermarks, maximum and
    // mode. The volume exists, so the refusal cannot come from a bad path, and a setting that
    // leaked through would show below, such as 50 in place of 90 for DC.HighWM.
    CZoError e = h.cache->init(other.sub("cache"), {extra}, 50, 40, 60, 10, nullptr, PRUNING_LRU);
    EXPECT_EQ("EALREADY", errnoName(e));
    EXPECT_EQ(1, log->count("Error: init called again (cache at [" + h.cacheDir +
                                "]): a cache is initialised once",
                            -1))
        << log->dump();
    EXPECT_EQ(h.cacheDir, h.cache->m_cacheDir);
    EXPECT_EQ(volumeInfo, readFile(h.cacheDir + "/" + VOLUME_INFO_FNAME));
    EXPECT_EQ(2u, h.cache->m_volumes.size());
    EXPECT_FALSE(exists(other.sub("cache")));
    EXPECT_EQ("90", statusValue(*h.cache, "DC.HighWM"));
    EXPECT_EQ("random", statusValue(*h.cache, "DC.PruningMode"));
    // The thread lines are counted after destruction, when a second thread would also have had to
    // log its entry.
    h.cache.reset();
    EXPECT_EQ(1, log->count(kEntering, 3)) << "one pruner thread\n" << log->dump();

    CacheHarness failed;
    ASSERT_EQ(0, createDir(failed.cacheDir + "/" + VOLUME_INFO_FNAME));
    ASSERT_TRUE(failed.init(PRUNING_LRU).IsError());
    // The obstacle is removed before the retry, so init could now succeed on its merits. EALREADY
    // shows that the first attempt counts even though it failed, and that recovery takes a new
    // cache object.
    ASSERT_EQ(0, rmTree(failed.cacheDir + "/" + VOLUME_INFO_FNAME));
    EXPECT_EQ("EALREADY", errnoName(failed.init(PRUNING_LRU)));
}

// raised tells whether the warning about a low maximum is expected, and max is the status text
// afterwards. The two are separate because 4 and 5 both end as "5" but only 4 is raised.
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

// The values surround the limit: 0 and 4 are raised with a warning, 5 is the lowest taken as
// given, and 6 shows that larger values are not pulled down to 5.
INSTANTIATE_TEST_SUITE_P(Maximums, CacheInitLruSize,
                         ::testing::Values(LruSizeCase{0, true, "5"}, LruSizeCase{4, true, "5"},
                                           LruSizeCase{5, false, "5"}, LruSizeCase{6, false, "6"}));

// The requested 0 becomes 5, so adding guid 6 pushes out guid 1, the oldest. The snapshot runs
// from newest to oldest, which leaves 6 at the front and 2 at the back.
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
    // The segments are written before init, across two volumes and two contexts, so a scan that
    // stopped after the first volume or context would miss at least one guid.
    const std::set<std::string> onDisk = {guidFor(1), guidFor(2), guidFor(3)};
    writeSegmentFile(segmentPath(h.volumes[0], "ctx", guidFor(1)), {{0, 0, "one"}});
    writeSegmentFile(segmentPath(h.volumes[0], "ctx", guidFor(2)), {{1, 0, "two"}});
    writeSegmentFile(segmentPath(h.volumes[1], "other", guidFor(3)), {{2, 0, "three"}});

    ASSERT_FALSE(h.init(c.mode).IsError()) << log->dump();
    EXPECT_EQ(c.status, statusValue(*h.cache, "DC.PruningMode"));

    // The guids are gathered in a set because the order in which a scan finds them is not part of
    // what is tested.
    std::set<std::string> inLru;
    for (const auto& e : h.cache->m_lru.snapshot()) inLru.insert(e.guid);
    EXPECT_EQ(c.scanned ? onDisk : std::set<std::string>(), inLru);

    // The entry line is awaited while the cache is still alive, which shows that init started the
    // thread. Checked after destruction alone, it would not show that the thread ran in normal
    // service.
    if (c.thread) {
        EXPECT_TRUE(waitUntil([&] { return log->contains(kEntering, 3); })) << log->dump();
    }
    h.cache.reset();
    // The destructor returns only after the thread has logged its exit.
    EXPECT_EQ(c.thread ? 1 : 0, log->count(kEntering, 3));
    EXPECT_EQ(c.thread ? 1 : 0, log->count(kExiting, 3)) << log->dump();
}

// 7 stands for a value outside the named modes: it starts no thread and scans nothing, yet the
// status reports "lru". The last argument builds the test name suffix, so the case names must be
// unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Modes, CacheInitMode,
    ::testing::Values(ModeCase{"random", PRUNING_RANDOM, true, false, "random"},
                      ModeCase{"lru", PRUNING_LRU, false, true, "lru"},
                      ModeCase{"undefined", static_cast<PruningMode>(7), false, false, "lru"}),
    [](const ::testing::TestParamInfo<ModeCase>& paramInfo) { return paramInfo.param.name; });

TEST(CacheInit, DestroyingANeverInitialisedCacheStartsAndJoinsNothing) {
    ScopedLogCapture log;
    {
        DiskCache cache(VOLUMES_NOT_PERSISTENT);
        // shutdown runs here with no thread started and the destructor follows it, so neither may
        // depend on a thread to join.
        cache.m_pruner.shutdown();
    }
    EXPECT_FALSE(log->contains(kEntering));
    EXPECT_FALSE(log->contains(kExiting));
}

// countMigration is a plain function without captured state, so its counter lives at namespace
// scope. It outlasts a test, hence the reset to 0 before use.
int g_migrationCalls = 0;
void countMigration(int, const std::string&, const std::string&) { ++g_migrationCalls; }

TEST(CacheInit, MigratorWithoutARecordedMigrationStartsNothing) {
    CacheHarness h;
    g_migrationCalls = 0;
    CZoError e = h.cache->init(h.cacheDir, h.volumes, 90, 80, 95, 100, countMigration, PRUNING_LRU);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    // The migrator is initialised again directly, with a callback and with none. With no migration
    // recorded, both calls return 0, the callback is not run and no MIGRATE_FILE is left behind.
    EXPECT_EQ(0, h.cache->m_migrator.init(countMigration));
    EXPECT_EQ(0, h.cache->m_migrator.init(nullptr));
    EXPECT_EQ(0, g_migrationCalls);
    EXPECT_FALSE(exists(h.cacheDir + "/" + MIGRATE_FILE));
}

// A cache root on a file system that turns read-only: a start with the table
// volume_info holds saves nothing and serves, saying so; one that changes the
// table must save it and fails.
TEST(CacheInit, ReadOnlyRootServesAnUnchangedTableAndRefusesAChangedOne) {
    TmpfsMount rootFs(1 << 20);
    DCTEST_REQUIRE_TMPFS(rootFs);
    ScopedLogCapture log;
    // Three volumes are made but the first start is given two, so the third is at hand to change
    // the table later. They lie outside the tmpfs and stay writable when the root does not.
    CacheHarness h(3);
    const std::string root = rootFs.path() + "/cache";
    const std::vector<std::string> two{h.volumes[0], h.volumes[1]};
    {
        // This start writes volume_info while the root is writable. Its block ends before the
        // remount because Linux refuses to turn a file system read-only while a file on it is open
        // for writing.
        DiskCache first(VOLUMES_PERSISTENT);
        ASSERT_FALSE(first.init(root, two, 90, 80, 95, 100, nullptr, PRUNING_LRU).IsError())
            << log->dump();
    }
    const std::string info = readFile(root + "/" + VOLUME_INFO_FNAME);
    if (mount(nullptr, rootFs.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        GTEST_SKIP() << "cannot remount a tmpfs read-only here: " << strerror(errno);
    }
    // Clearing the log keeps lines from the first start out of the checks on the second.
    log->clear();
    {
        DiskCache again(VOLUMES_PERSISTENT);
        CZoError e = again.init(root, two, 90, 80, 95, 100, nullptr, PRUNING_LRU);
        ASSERT_FALSE(e.IsError()) << e.AsString() << log->dump();
        EXPECT_TRUE(log->contains(
            "Warning: cache root [" + root + "] cannot be written (30): nothing can be saved", 0))
            << log->dump();
        EXPECT_FALSE(log->contains("Can't save volume info")) << log->dump();
        DiskCacheContext ctx = makeContext("ctx");
        ASSERT_FALSE(again.registerContext(ctx).IsError());
        // Creating a segment succeeds because its data goes to a volume, not to the read-only
        // root.
        EXPECT_FALSE(again.createSegment(ctx, guidFor(1), {}, false, false, false).IsError());
    }
    {
        DiskCache grown(VOLUMES_PERSISTENT);
        // h.volumes adds the third volume to the two on record, so the table must be saved. That
        // fails with EROFS, the 30 in the message, and init returns the error instead of serving a
        // table that a restart would lose.
        CZoError e = grown.init(root, h.volumes, 90, 80, 95, 100, nullptr, PRUNING_LRU);
        EXPECT_EQ(EROFS, FXErrorUtil::GetErrNo(e)) << e.AsString();
        EXPECT_TRUE(log->contains("Can't save volume info (30)", -1)) << log->dump();
    }
    EXPECT_EQ(info, readFile(root + "/" + VOLUME_INFO_FNAME));
}

}  // namespace

// A volume_info holding a line no volume could have written, beside the very
// table init is given: the start writes the file again without that line,
// though the table itself did not change.
TEST(CacheInit, UnchangedTableIsWrittenAgainWithoutLinesThatCannotBeRead) {
    CacheHarness h(2);
    const std::vector<std::string> one{h.volumes[0]};
    {
        DiskCache first(VOLUMES_PERSISTENT);
        ASSERT_FALSE(first.init(h.cacheDir, one, 90, 80, 95, 100, nullptr, PRUNING_LRU).IsError());
    }
    const std::string path = h.cacheDir + "/" + VOLUME_INFO_FNAME;
    const std::string info = readFile(path);
    // The added line has no comma, so it cannot be read as a table entry. It goes in between two
    // starts, when no cache is using the file.
    writeFile(path, info + "no comma here\n");
    {
        DiskCache again(VOLUMES_PERSISTENT);
        ASSERT_FALSE(again.init(h.cacheDir, one, 90, 80, 95, 100, nullptr, PRUNING_LRU).IsError());
    }
    // Comparing with the bytes saved before the damage checks two things at once: the bad line is
    // gone, and the valid entry was written back exactly as it was.
    EXPECT_EQ(info, readFile(path));
}
