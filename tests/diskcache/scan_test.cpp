// Tests of the start-up rescan of the volumes into the LRU index (mode lru),
// of readChildren, and of clearCache. Single-threaded; files are crafted on
// disk before the cache is started, as a previous run would have left them.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

constexpr uint64_t kMiB = 1 << 20;

typedef std::tuple<std::string, VolIndex, std::string> Entry;  // guid, volume, root

// A multiset drops the LRU order, which these tests do not compare, but keeps duplicates, so a
// guid indexed twice would show up as two entries.
std::multiset<Entry> lruEntries(DiskCache& cache) {
    std::multiset<Entry> out;
    for (const auto& e : cache.m_lru.snapshot()) out.insert(Entry(e.guid, e.volIndex, e.dir));
    return out;
}

// Sorted because a directory is read in no fixed order. The check is an EXPECT since GoogleTest's
// ASSERT macros can't be used in a function that returns a value.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    EXPECT_EQ(0, readChildren(names, dir)) << dir;
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Rescan, EveryFileEntersWithItsVolumeAndRoot) {
    ScopedLogCapture log;
    CacheHarness h;
    const std::string& v1 = h.volumes[0];
    const std::string& v2 = h.volumes[1];
    writeSegmentFile(segmentPath(v2, "A", guidFor(1)), {{0, 0, "a"}});
    writeSegmentFile(segmentPath(v2, "A", guidFor(2)), {{0, 0, "b"}});
    writeSegmentFile(std::string(v1) + "/" + RECYCLE_DIR + "/" + guidFor(3), {{0, 0, "c"}});
    writeSegmentFile(segmentPath(v1, "A", guidFor(4)) + ".temp", {{0, 0, "d"}});
    writeSegmentFile(segmentPath(v1, "np", guidFor(5)), {{0, 0, "e"}});
    writeFile(segmentPath(v1, "A", "short"), "not even a segment");

    writeFile(segmentPath(v1, "A", "empty"), "");
    writeFile(v1 + "/A/elsewhere", "");

    ASSERT_FALSE(h.init(PRUNING_LRU).IsError()) << log->dump();
    // The ".temp" a killed create left is no segment: not entered, and removed;
    // nor is a file too short for a header at a segment's place (what a power
    // cut leaves of a create). One elsewhere is nothing the cache placed, and
    // stays. Recycled files are the host's no longer: no context evicts them.
    EXPECT_EQ((std::multiset<Entry>{Entry(guidFor(1), 2, "A"), Entry(guidFor(2), 2, "A"),
                                    Entry(guidFor(5), 1, "np"), Entry("elsewhere", 1, "A")}),
              lruEntries(*h.cache));
    EXPECT_FALSE(exists(segmentPath(v1, "A", guidFor(4)) + ".temp"));
    EXPECT_FALSE(exists(segmentPath(v1, "A", "short")));
    EXPECT_FALSE(exists(segmentPath(v1, "A", "empty")));
    EXPECT_TRUE(exists(v1 + "/A/elsewhere"));
    EXPECT_TRUE(
        log->contains("removed leftover [" + segmentPath(v1, "A", guidFor(4)) + ".temp]", 5))
        << log->dump();
    EXPECT_TRUE(log->contains("scanning segments", 0));
    EXPECT_TRUE(log->contains("scanning root [np]", 5));
    EXPECT_TRUE(log->contains("root [recycle] holds no indexed segments: not scanned", 5));
    EXPECT_TRUE(log->contains("Finished scanning segments", 5));
}

// A file an older version made under a guid now refused (too long for the
// names derived from it) would sit in the index for good: no operation, the
// host's eviction included, can remove it.
TEST(Rescan, AFileUnderARefusedGuidIsNotEntered) {
    ScopedLogCapture log;
    CacheHarness h(1);
    const std::string tooLong(250, 'g');
    writeSegmentFile(segmentPath(h.volumes[0], "A", tooLong), {{0, 0, "a"}});
    writeSegmentFile(segmentPath(h.volumes[0], "A", guidFor(1)), {{0, 0, "b"}});
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError()) << log->dump();
    EXPECT_EQ((std::multiset<Entry>{Entry(guidFor(1), 1, "A")}), lruEntries(*h.cache));
    EXPECT_TRUE(log->contains(
        "[" + segmentPath(h.volumes[0], "A", tooLong) + "] is no guid the cache takes", 3))
        << log->dump();
    EXPECT_TRUE(exists(segmentPath(h.volumes[0], "A", tooLong)));
}

// Volume 1 is scanned before volume 2, so the copy under "np" is recorded first. The later find of
// the same guid neither adds a second entry nor moves the first to volume 2.
TEST(Rescan, GuidFoundTwiceKeepsTheRootRecordedFirst) {
    CacheHarness h;
    writeSegmentFile(segmentPath(h.volumes[0], "np", guidFor(1)), {{0, 0, "copy"}});
    writeSegmentFile(segmentPath(h.volumes[1], "A", guidFor(1)), {{0, 0, "original"}});
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    EXPECT_EQ((std::multiset<Entry>{Entry(guidFor(1), 1, "np")}), lruEntries(*h.cache));
}

// What a previous run left that no registered context can evict must not fill
// the index: with only such entries in a full index, every new segment would
// fail with ENOSPC. A context's nonprunable tree, which the rescan cannot tell
// from a context's tree, leaves the index when the context registers; the
// recycle directory is not entered. The volume is a tmpfs, which lists a
// directory's newest entries first: the nonprunable tree, made after the
// context's, is scanned first, and the recycle directory, made at init, last.
struct LeftCase {
    const char* name;
    // Leaves guid, just created in ctx, as the case has it.
    void (*leave)(DiskCache& cache, DiskCacheContext& ctx, const guid_t& guid);
};

std::ostream& operator<<(std::ostream& os, const LeftCase& c) { return os << c.name; }

class RescanLeftovers : public ::testing::TestWithParam<LeftCase> {};

TEST_P(RescanLeftovers, EntriesNoContextEvictsDoNotWedgeTheIndex) {
    TmpfsMount vol(8 * kMiB);
    DCTEST_REQUIRE_TMPFS(vol);
    ScopedLogCapture log;
    CacheHarness h(0);
    const std::vector<std::string> volumes{vol.path()};
    // A host's pruner: it removes the file it is offered.
    const PrunerCallback prune = [](const std::string&, const std::string& path,
                                    const std::string&) {
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    };
    DiskCacheContext ctx = makeContext("ctx", "pin", prune);
    ctx.useNonPrunableDir = true;
    ASSERT_FALSE(h.init(PRUNING_LRU, 100, volumes).IsError()) << log->dump();
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string bytes = "kept";
    for (int i = 0; i < 6; ++i) {
        ASSERT_FALSE(
            h.cache->createSegment(ctx, guidFor(i), {sectionOver(0, 0, bytes)}, false, false, false)
                .IsError());
        GetParam().leave(*h.cache, ctx, guidFor(i));
    }

    h.cache.reset(new DiskCache(VOLUMES_PERSISTENT));
    ASSERT_FALSE(h.init(PRUNING_LRU, 5, volumes).IsError()) << log->dump();
    ctx = makeContext("ctx", "pin", prune);
    ctx.useNonPrunableDir = true;
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    for (const auto& e : h.cache->m_lru.snapshot()) EXPECT_EQ("ctx", e.dir) << e.guid;
    log->clear();
    for (int i = 100; i < 120; ++i) {
        CZoError e = h.cache->createSegment(ctx, guidFor(i), {}, false, false, false);
        ASSERT_FALSE(e.IsError()) << i << ": " << e.AsString() << log->dump();
    }
    EXPECT_EQ("5", statusValue(*h.cache, "DC.LRUEntriesCur"));
    EXPECT_FALSE(log->contains("Can't find [")) << log->dump();
    // Pinned segments are still there to read.
    if (std::string(GetParam().name) != "Recycled") {
        for (int i = 0; i < 6; ++i) {
            std::vector<SectionV> sections;
            EXPECT_FALSE(h.cache->readAllSections(ctx, guidFor(i), sections).IsError()) << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Left, RescanLeftovers,
    ::testing::Values(
        LeftCase{"PinnedByCopy",
                 [](DiskCache& cache, DiskCacheContext& ctx, const guid_t& guid) {
                     ASSERT_FALSE(cache.markDirty(ctx, guid, false).IsError());
                 }},
        LeftCase{"PinnedByMove",
                 [](DiskCache& cache, DiskCacheContext& ctx, const guid_t& guid) {
                     ASSERT_FALSE(cache.markDirty(ctx, guid, true).IsError());
                 }},
        LeftCase{"Recycled",
                 [](DiskCache& cache, DiskCacheContext& ctx, const guid_t& guid) {
                     ASSERT_FALSE(
                         cache.deleteSegment(ctx, guid, false, false, RECYCLE_YES).IsError());
                 }}),
    [](const ::testing::TestParamInfo<LeftCase>& c) { return std::string(c.param.name); });

// A context registered before a rescan names its nonprunable tree, which the
// rescan then passes over; a tree another context has as its dir is scanned.
TEST(Rescan, ANonprunableTreeOfARegisteredContextIsNotScanned) {
    ScopedLogCapture log;
    CacheHarness h;
    writeSegmentFile(segmentPath(h.volumes[0], "pin", guidFor(1)), {{0, 0, "copy"}});
    writeSegmentFile(segmentPath(h.volumes[0], "other", guidFor(2)), {{0, 0, "copy"}});
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = makeContext("ctx", "pin");
    ctx.useNonPrunableDir = true;
    DiskCacheContext other = makeContext("other");
    DiskCacheContext pinsIntoOther = makeContext("third", "other");
    pinsIntoOther.useNonPrunableDir = true;
    for (DiskCacheContext* c : {&ctx, &other, &pinsIntoOther})
        ASSERT_FALSE(h.cache->registerContext(*c).IsError());
    EXPECT_TRUE(log->contains("dropped 1 entries of nonprunable tree [pin] from the LRU index", 3))
        << log->dump();
    EXPECT_EQ((std::multiset<Entry>{Entry(guidFor(2), 1, "other")}), lruEntries(*h.cache));
    h.cache->m_lru.clearLru();
    ASSERT_FALSE(h.cache->scanSegmentsIntoLru().IsError());
    EXPECT_EQ((std::multiset<Entry>{Entry(guidFor(2), 1, "other")}), lruEntries(*h.cache));
    EXPECT_TRUE(log->contains("root [pin] holds no indexed segments: not scanned", 5));
}

TEST(Rescan, EmptyVolumesGiveAnEmptyIndex) {
    ScopedLogCapture log;
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    EXPECT_TRUE(h.cache->m_lru.snapshot().empty());
    EXPECT_TRUE(log->contains("Finished scanning segments", 5));
    EXPECT_FALSE(log->contains("Error"));
}

// Each name at the top of a volume is opened as a root directory. For a plain file that fails with
// 20, ENOTDIR, which costs only that name: init succeeds and root "A" is still indexed.
TEST(Rescan, PlainFileAtTheTopOfAVolumeIsLoggedAndTheOtherRootsScanned) {
    ScopedLogCapture log;
    CacheHarness h;
    const std::string stray = h.volumes[0] + "/stray";
    writeFile(stray, "left by someone");
    writeSegmentFile(segmentPath(h.volumes[0], "A", guidFor(1)), {{0, 0, "a"}});
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError()) << log->dump();
    EXPECT_TRUE(log->contains("Error: can't open directory [" + stray + "] (20)", -1))
        << log->dump();
    EXPECT_EQ((std::multiset<Entry>{Entry(guidFor(1), 1, "A")}), lruEntries(*h.cache));
}

// A link below a volume is not followed, nor entered as a segment: the scan of
// its root goes on past it.
TEST(Rescan, ALinkIsPassedOverAndItsRootScannedOn) {
    ScopedLogCapture log;
    CacheHarness h;
    const std::string dangling = segmentPath(h.volumes[0], "A", guidFor(1));
    // symlink() creates no parent directories, so the hashed directory is made first, from the
    // path without its file name.
    createDir(dangling.substr(0, dangling.rfind('/')));
    ASSERT_EQ(0, symlink("/nonexistent/target", dangling.c_str()));
    // One segment shares root "A" with the link and one lies in root "B", so the test would notice
    // if the link ended the scan of its own root or of the whole volume.
    writeSegmentFile(segmentPath(h.volumes[0], "A", guidFor(3)), {{0, 0, "a"}});
    writeSegmentFile(segmentPath(h.volumes[0], "B", guidFor(2)), {{0, 0, "b"}});
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError()) << log->dump();
    EXPECT_TRUE(log->contains("link [" + dangling + "] not followed", 3)) << log->dump();
    EXPECT_EQ(0, log->count("", -1)) << log->dump();
    EXPECT_EQ((std::multiset<Entry>{Entry(guidFor(2), 1, "B"), Entry(guidFor(3), 1, "A")}),
              lruEntries(*h.cache));
}

TEST(Rescan, MoreFilesThanTheIndexHoldsStopTheScanOfTheirRootButNotInit) {
    ScopedLogCapture log;
    CacheHarness h;
    for (int i = 1; i <= 7; ++i)
        writeSegmentFile(segmentPath(h.volumes[0], "A", guidFor(i)), {{0, 0, "x"}});
    // No context is registered yet, so a full index cannot evict anything.
    ASSERT_FALSE(h.init(PRUNING_LRU, 5).IsError()) << log->dump();
    EXPECT_EQ(5u, h.cache->m_lru.snapshot().size());
    // With room for 5 of the 7 files, the sixth add fails and ends the scan of root "A". A scan
    // that carried on would fail on the seventh too and log the message twice.
    EXPECT_EQ(1, log->count("Error: can't add to lru: [", -1)) << log->dump();
}

// A volume recorded by an earlier run whose directory has gone since is passed
// over with its messages; only a table of which no volume can be read fails.
TEST(Rescan, VolumeDirectoryThatCannotBeReadIsPassedOverUnlessNoneCanBeRead) {
    for (const bool others : {true, false}) {
        SCOPED_TRACE(others ? "with readable volumes" : "alone");
        ScopedLogCapture log;
        CacheHarness h(others ? 2 : 0);
        const std::string gone = h.root.sub("gone");
        writeFile(h.cacheDir + "/" + VOLUME_INFO_FNAME, gone + ",9\n");
        if (others) writeSegmentFile(segmentPath(h.volumes[1], "A", guidFor(1)), {{0, 0, "a"}});
        CZoError e = h.init(PRUNING_LRU);
        EXPECT_TRUE(log->contains("Error: can't open directory [" + gone + "] (2)", -1));
        EXPECT_TRUE(log->contains("Error: Can't read root directories", -1)) << log->dump();
        if (others) {
            EXPECT_FALSE(e.IsError()) << e.AsString();
            const std::vector<LruInfo> entries = h.cache->m_lru.snapshot();
            ASSERT_EQ(1u, entries.size());
            EXPECT_EQ(guidFor(1), entries[0].guid);
            continue;
        }
        EXPECT_EQ(ENOENT, FXErrorUtil::GetErrNo(e));
        EXPECT_NE(std::string::npos, e.AsString().find("Error: Can't scan segments"))
            << e.AsString();
        EXPECT_TRUE(log->contains(": Error: Can't scan segments", -1));
    }
}

TEST(Rescan, ScanOfADirectoryThatIsMissingReturnsItsErrno) {
    ScopedLogCapture log;
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    const std::string missing = h.root.sub("missing");
    EXPECT_EQ(ENOENT, h.cache->scanDirForSegments(missing, 1, "A"));
    EXPECT_TRUE(log->contains("Error: can't open directory [" + missing + "] (2)", -1));

    writeSegmentFile(h.root.sub("loose/x/y/seg"), {{0, 0, "x"}});
    // Volume 3 and root "T" appear nowhere in the path, so the entry shows that both are taken
    // from the arguments. The file is two directories down, and only its last name becomes the
    // guid.
    EXPECT_EQ(0, h.cache->scanDirForSegments(h.root.sub("loose"), 3, "T"));
    EXPECT_EQ((std::multiset<Entry>{Entry("seg", 3, "T")}), lruEntries(*h.cache));
}

TEST(ReadChildren, AppendsNamesWithoutClearing) {
    TempDir dir;
    writeFile(dir.sub("file"), "x");
    createDir(dir.sub("sub"));
    std::vector<std::string> names = {"kept"};
    ASSERT_EQ(0, readChildren(names, dir.path()));
    // The kept name plus the two children: "." and ".." are not reported.
    ASSERT_EQ(3u, names.size());
    EXPECT_EQ("kept", names[0]);
    // Sorting starts after the first element, so the name that was there before the call stays in
    // place while the two read names, which come in no fixed order, become comparable.
    std::sort(names.begin() + 1, names.end());
    EXPECT_EQ((std::vector<std::string>{"kept", "file", "sub"}), names);
}

TEST(ReadChildren, MissingDirectoryReturnsItsErrnoAndAddsNothing) {
    ScopedLogCapture log;
    TempDir dir;
    std::vector<std::string> names = {"kept"};
    EXPECT_EQ(ENOENT, readChildren(names, dir.sub("missing")));
    EXPECT_EQ(std::vector<std::string>{"kept"}, names);
    EXPECT_TRUE(log->contains("Error: can't open directory [" + dir.sub("missing") + "] (2)", -1));
}

// Mounts a small tmpfs inside a volume, where rmdir of the mount point fails
// with EBUSY, and unmounts it at the end.
class InnerMount {
public:
    // Mounting needs privileges the test may lack. A failure is therefore stored with its reason
    // rather than raised, so that the test using the mount can decide what to do.
    explicit InnerMount(const std::string& path) : m_path(path) {
        createDir(path);
        m_mounted = mount("tmpfs", path.c_str(), "tmpfs", 0, "size=65536") == 0;
        if (!m_mounted) m_reason = std::string("cannot mount a tmpfs: ") + strerror(errno);
    }
    ~InnerMount() {
        // MNT_DETACH takes the mount out of the tree even if something still uses it. As a local
        // of the test body, the object goes before the fixture's own tmpfs volumes are unmounted,
        // so they are not held busy by it.
        if (m_mounted) umount2(m_path.c_str(), MNT_DETACH);
    }
    bool mounted() const { return m_mounted; }
    const std::string& skipReason() const { return m_reason; }

private:
    std::string m_path;
    bool m_mounted = false;
    std::string m_reason;
};

// Two 1 MiB tmpfs volumes, so the figures after clearing are exact.
class ClearCache : public ::testing::Test {
protected:
    void SetUp() override {
        DCTEST_REQUIRE_TMPFS(a);
        DCTEST_REQUIRE_TMPFS(b);
        paths = {a.path(), b.path()};
    }

    // Kept apart from SetUp because tests that need indexed segments must write their files first:
    // the scan runs only during init.
    void initCache() {
        CZoError e = h.init(PRUNING_LRU, 100, paths);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }

    // Uses the guids first to first + 2, so calls for two volumes need starts at least 3 apart;
    // otherwise the same guid would be found twice and indexed once. The empty directory tree adds
    // no entry but must be cleared as well.
    void fillVolume(const std::string& v, int first) {
        writeSegmentFile(segmentPath(v, "A", guidFor(first)), {{0, 0, std::string(5000, 'a')}});
        writeSegmentFile(segmentPath(v, "np", guidFor(first + 1)), {{0, 0, "np"}});
        writeSegmentFile(v + "/" + RECYCLE_DIR + "/" + guidFor(first + 2), {{0, 0, "recycled"}});
        createDir(v + "/empty/dir");
    }

    // Call only after initCache, since the lookup goes through the cache's own volumes. The
    // reference is to the live entry, so changes made through it change the cache's state.
    Volume& vol(size_t i) { return *h.cache->findDirInVolumes(paths[i]); }

    TmpfsMount a{kMiB}, b{kMiB};  // unmounted after the cache below is gone
    // The harness gets no volumes of its own; initCache passes the tmpfs paths instead.
    CacheHarness h{0};
    std::vector<std::string> paths;
};

TEST_F(ClearCache, EmptiesEveryVolumeButKeepsItAndItsRecycleDirectory) {
    fillVolume(paths[0], 1);
    fillVolume(paths[1], 10);
    initCache();
    h.cache->m_segmentsInCache = 4;
    const auto lruBefore = lruEntries(*h.cache);
    ASSERT_EQ(4u, lruBefore.size());  // the recycled files are not entered

    ScopedLogCapture log;
    CZoError e = h.cache->clearCache();
    ASSERT_FALSE(e.IsError()) << e.AsString();
    uint64_t used = 0;
    for (const auto& p : paths) {
        EXPECT_EQ(std::vector<std::string>{RECYCLE_DIR}, listDir(p)) << p;
        EXPECT_TRUE(listDir(p + "/" + RECYCLE_DIR).empty()) << p;
        uint64_t free = 0, total = 0;
        ASSERT_EQ(0, getFreeBytes(&free, &total, p));
        used += total - free;
    }
    EXPECT_EQ(2 * kMiB, h.cache->m_totalCache.value());
    EXPECT_EQ(used, h.cache->m_totalCacheUsed.value());
    EXPECT_EQ(lruBefore, lruEntries(*h.cache));
    EXPECT_EQ("4", statusValue(*h.cache, "DC.SegmentsInCache"));
    EXPECT_TRUE(log->contains("cache: clearing cache", 0));
    EXPECT_TRUE(log->contains("Trace: m_totalCacheUsed (", 9));

    // Placement still works on the emptied volumes.
    EXPECT_NE(0, h.cache->getNextVolWithSpace());
}

TEST_F(ClearCache, PutsAVolumeWithItsReserveFreeBackOnTheFreeList) {
    initCache();
    {
        // Takes volume 2 off the free list by hand, as if it had run short of space. The block
        // ends the hold on the lock before clearCache is called.
        KxCriticalSectionLock hold(h.cache->m_volumesLock);
        Volume& off = vol(1);
        off.allow = false;
        h.cache->m_freeSpaceList.erase(off.freeListPos);
        off.inFreeList = false;
        // Erasing invalidates iterators to the erased element, and the cursor may have been one of
        // them, so it is set to a valid position before the cache uses the list again.
        h.cache->m_freeListCursor = h.cache->m_freeSpaceList.begin();
    }
    ASSERT_FALSE(h.cache->clearCache().IsError());
    EXPECT_TRUE(vol(1).inFreeList);
    EXPECT_EQ(
        (std::vector<Volume*>{&vol(0), &vol(1)}),
        std::vector<Volume*>(h.cache->m_freeSpaceList.begin(), h.cache->m_freeSpaceList.end()));
    // The iterator stored before the erase is dead. It must have been replaced by one to the new
    // element, or the next removal through freeListPos would erase through an invalid iterator.
    EXPECT_TRUE(*vol(1).freeListPos == &vol(1));
}

TEST_F(ClearCache, VolumeThatCannotBeClearedStopsWithItsPathAfterTheFirstIsEmpty) {
    fillVolume(paths[0], 1);
    fillVolume(paths[1], 10);
    initCache();
    // Mounted after initCache, so the start-up scan never sees it. Removing the tree then fails at
    // the mount point, deep inside the second volume.
    InnerMount busy(paths[1] + "/A/busy");
    DCTEST_REQUIRE_TMPFS(busy);
    writeFile(paths[1] + "/A/busy/file", "inside another file system");

    ScopedLogCapture log;
    CZoError e = h.cache->clearCache();
    EXPECT_EQ(EBUSY, FXErrorUtil::GetErrNo(e)) << e.AsString();
    // The path is looked for in the detailed form of the error, which tells the caller which
    // volume stopped the clearing.
    EXPECT_NE(std::string::npos, e.AsString(ERROR_OUTPUT_DETAILED).find(paths[1]))
        << e.AsString(ERROR_OUTPUT_DETAILED);
    EXPECT_TRUE(log->contains("Error: can't remove tree [" + paths[1], -1)) << log->dump();
    // Volumes are cleared in order, and a failure does not undo earlier work: the first volume is
    // already empty when the second one fails.
    EXPECT_EQ(std::vector<std::string>{RECYCLE_DIR}, listDir(paths[0]));
}

}  // namespace
