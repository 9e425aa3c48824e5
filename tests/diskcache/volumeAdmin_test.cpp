// Tests of volume administration: adding, removing, closing and reopening
// volumes of a running cache, emptying its table and reading it, over tmpfs
// volumes of known size. Placement is observed through createSegment. The last
// test changes the volumes from one thread while others create and read
// segments and the pruner thread runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

constexpr uint64_t kMiB = 1 << 20;

std::string infoPath(const CacheHarness& h) { return h.cacheDir + "/" + VOLUME_INFO_FNAME; }

// Whether the segment guid, whose only section holds guid itself, reads back
// whole from volume vol.
bool readsBack(DiskCache& cache, DiskCacheContext ctx, const std::string& guid, VolIndex vol) {
    ctx.vol = vol;
    std::vector<unsigned char> data;
    CZoError e = cache.readCompleteSection(ctx, guid, 0, data);
    return !e.IsError() && std::string(data.begin(), data.end()) == guid;
}

// A persistent cache in lru mode (no pruner thread moves the figures) over the
// 1 MiB volumes A, B and C, indexes 1 to 3; D is mounted but not a volume yet.
class VolumeAdmin : public dctest::CacheTest {
protected:
    VolumeAdmin() : CacheTest(0) {}
    void SetUp() override {
        for (const TmpfsMount* m : mounts) DCTEST_REQUIRE_TMPFS(*m);
        for (const TmpfsMount* m : mounts) paths.push_back(m->path());
        CZoError e = h.init(PRUNING_LRU, 1000, {paths[0], paths[1], paths[2]});
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ctx = makeContext("ctx");
        ASSERT_FALSE(cache().registerContext(ctx).IsError());
    }

    VolIndex indexOf(const std::string& path) {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        Volume* v = cache().findDirInVolumes(path);
        return v == nullptr ? 0 : v->index;
    }

    // Creates n segments: the volume each went to, 0 for a refusal (which must
    // be ENOSPC).
    std::vector<VolIndex> place(int n) {
        std::vector<VolIndex> vols;
        for (int i = 0; i < n; ++i) {
            const std::string guid = guidFor(++attempts);
            CZoError e =
                cache().createSegment(ctx, guid, {sectionOver(0, 0, guid)}, false, false, false);
            if (e.IsError()) {
                EXPECT_EQ("ENOSPC", errnoName(e)) << e.AsString();
                vols.push_back(0);
                continue;
            }
            vols.push_back(ctx.vol);
            stored[guid] = ctx.vol;
        }
        return vols;
    }

    // Every segment place() stored, read back from its volume.
    void expectAllReadBack() {
        for (const auto& s : stored)
            EXPECT_TRUE(readsBack(cache(), ctx, s.first, s.second))
                << s.first << " on " << s.second;
    }

    // The free-space list as indexes, in placement order.
    std::vector<VolIndex> freeList() {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        std::vector<VolIndex> out;
        for (Volume* v : cache().m_freeSpaceList) out.push_back(v->index);
        return out;
    }

    // index -> allow, from getVolumeStats.
    std::map<VolIndex, bool> allowed() {
        std::vector<Volume> stats;
        cache().getVolumeStats(stats);
        std::map<VolIndex, bool> out;
        for (const Volume& v : stats) out[v.index] = v.allow;
        return out;
    }

    // The volume_info line of volume i under index.
    std::string line(size_t i, int index) { return paths[i] + "," + std::to_string(index) + "\n"; }

    // Declared before the cache so that they are unmounted after it is gone.
    TmpfsMount a{kMiB}, b{kMiB}, c{kMiB}, d{kMiB};
    const TmpfsMount* mounts[4] = {&a, &b, &c, &d};
    std::vector<std::string> paths;  // A, B, C, D
    DiskCacheContext ctx;
    std::map<std::string, VolIndex> stored;  // guid -> volume, of every segment created
    int attempts = 0;
};

TEST_F(VolumeAdmin, AddedVolumeTakesTheNextIndexAndComesLastInTheRotation) {
    ScopedLogCapture log;
    ASSERT_EQ(0, cache().addVolume(paths[3]));
    EXPECT_TRUE(log->contains("Adding volume: " + paths[3], 3)) << log->dump();

    EXPECT_EQ(4, indexOf(paths[3]));
    EXPECT_EQ((std::vector<VolIndex>{1, 2, 3, 4, 1}), place(5));
    EXPECT_EQ(line(0, 1) + line(1, 2) + line(2, 3) + line(3, 4), readFile(infoPath(h)));
    EXPECT_EQ(4 * kMiB, cache().m_totalCache.value());

    // Adding an active directory again measures it again and nothing more; a
    // closed volume stays closed.
    ASSERT_EQ(0, cache().disableNewSegments(paths[1]));
    ASSERT_EQ(0, cache().addVolume(paths[0]));
    EXPECT_EQ((std::vector<VolIndex>{1, 3, 4}), freeList());
    EXPECT_EQ((std::map<VolIndex, bool>{{1, true}, {2, false}, {3, true}, {4, true}}), allowed());
    EXPECT_EQ(3 * kMiB, cache().m_totalCache.value());
    EXPECT_EQ(line(0, 1) + line(1, 2) + line(2, 3) + line(3, 4), readFile(infoPath(h)));
}

TEST_F(VolumeAdmin, RemovedVolumeTakesNoSegmentsButKeepsItsEntryLineAndSegments) {
    EXPECT_EQ((std::vector<VolIndex>{1, 2, 3}), place(3));
    ScopedLogCapture log;
    ASSERT_EQ(0, cache().removeVolume(paths[1]));
    EXPECT_TRUE(log->contains("Removing volume: " + paths[1], 3)) << log->dump();
    EXPECT_TRUE(log->contains("disable new segments: " + paths[1], 3));

    EXPECT_EQ((std::vector<VolIndex>{1, 3, 1, 3}), place(4));
    EXPECT_EQ((std::map<VolIndex, bool>{{1, true}, {2, false}, {3, true}}), allowed());
    EXPECT_EQ(line(0, 1) + line(1, 2) + line(2, 3), readFile(infoPath(h)));
    // It stops counting at once, not at the next refresh.
    EXPECT_EQ(2 * kMiB, cache().m_totalCache.value());
    expectAllReadBack();
}

struct RefusalCase {
    const char* name;
    int (DiskCache::*op)(const std::string&);
    const char* logged;  // the level -1 message, followed by the directory
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& os, const RefusalCase& c) { return os << c.name; }

class UnknownDirectory : public VolumeAdmin, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UnknownDirectory, IsRefusedWithEnoentAndChangesNothing) {
    // C closed, and the cursor left on B, where no reset would leave it.
    ASSERT_EQ(0, cache().disableNewSegments(paths[2]));
    ASSERT_EQ((std::vector<VolIndex>{1}), place(1));
    // Refusals must not save the table: a file written again would reappear.
    ASSERT_EQ(0, unlink(infoPath(h).c_str()));
    const uint64_t total = cache().m_totalCache.value();
    const auto flags = allowed();

    // Paths match byte for byte: a trailing slash names another directory.
    for (const std::string& dir : {std::string("/no/such/volume"), paths[1] + "/"}) {
        ScopedLogCapture log;
        EXPECT_EQ(ENOENT, (cache().*GetParam().op)(dir)) << dir;
        EXPECT_TRUE(log->contains(GetParam().logged + dir, -1)) << log->dump();
    }
    EXPECT_EQ(flags, allowed());
    EXPECT_EQ((std::vector<VolIndex>{1, 2}), freeList());
    EXPECT_EQ(total, cache().m_totalCache.value());
    EXPECT_FALSE(exists(infoPath(h)));
    EXPECT_EQ((std::vector<VolIndex>{2, 1}), place(2));  // the cursor did not move
}

INSTANTIATE_TEST_SUITE_P(
    Operations, UnknownDirectory,
    ::testing::Values(RefusalCase{"RemoveVolume", &DiskCache::removeVolume,
                                  "Can't disable new segment "},
                      RefusalCase{"DisableNewSegments", &DiskCache::disableNewSegments,
                                  "Can't disable new segment "},
                      RefusalCase{"EnableNewSegments", &DiskCache::enableNewSegments,
                                  "Can't enable new segment "}),
    [](const ::testing::TestParamInfo<RefusalCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(VolumeAdmin, ReopenedVolumeComesAfterTheOthersInTheRotation) {
    ASSERT_EQ(0, unlink(infoPath(h).c_str()));
    ScopedLogCapture log;
    ASSERT_EQ(0, cache().enableNewSegments(paths[0]));  // already active: stays once
    EXPECT_EQ((std::vector<VolIndex>{1, 2, 3}), freeList());
    EXPECT_EQ((std::vector<VolIndex>{1, 2}), place(2));

    ASSERT_EQ(0, cache().disableNewSegments(paths[0]));
    EXPECT_TRUE(log->contains("disable new segments: " + paths[0], 3)) << log->dump();
    // Closing puts the cursor back on the first entry, from C to B.
    EXPECT_EQ((std::vector<VolIndex>{2, 3, 2}), place(3));
    // A closed volume counts until the next refresh.
    EXPECT_EQ(3 * kMiB, cache().m_totalCache.value());
    ASSERT_EQ(0, cache().refreshCacheUtilizationData());
    EXPECT_EQ(2 * kMiB, cache().m_totalCache.value());

    ASSERT_EQ(0, cache().enableNewSegments(paths[0]));
    EXPECT_TRUE(log->contains("enable new segments: " + paths[0], 3));
    EXPECT_EQ((std::vector<VolIndex>{2, 3, 1}), freeList());
    // Reopening leaves the cursor where it was, on C.
    EXPECT_EQ((std::vector<VolIndex>{3, 1, 2}), place(3));
    // Neither saves the table: the allow flag is not in the file.
    EXPECT_FALSE(exists(infoPath(h)));
    expectAllReadBack();
}

TEST_F(VolumeAdmin, VolumeReopenedIntoAnEmptyListIsFoundByTheNextPlacement) {
    for (size_t i = 0; i < 3; ++i) ASSERT_EQ(0, cache().disableNewSegments(paths[i]));
    EXPECT_EQ((std::vector<VolIndex>{0}), place(1));
    ASSERT_EQ(0, cache().enableNewSegments(paths[1]));
    EXPECT_EQ((std::vector<VolIndex>{2, 2}), place(2));
}

TEST_F(VolumeAdmin, RemovingOneVolumeReopensTheVolumesClosedBefore) {
    ASSERT_EQ(0, cache().disableNewSegments(paths[2]));
    ASSERT_EQ(0, cache().disableNewSegments(paths[0]));
    ASSERT_EQ(0, cache().removeVolume(paths[1]));
    EXPECT_EQ((std::vector<VolIndex>{1, 3}), freeList());
    EXPECT_EQ((std::map<VolIndex, bool>{{1, true}, {2, false}, {3, true}}), allowed());
    EXPECT_EQ(2 * kMiB, cache().m_totalCache.value());
    EXPECT_EQ(line(0, 1) + line(1, 2) + line(2, 3), readFile(infoPath(h)));
}

TEST_F(VolumeAdmin, RemovingAllVolumesLeavesNothingToPlaceOnUntilOneIsAdded) {
    EXPECT_EQ((std::vector<VolIndex>{1, 2, 3}), place(3));
    ASSERT_NE("0", statusValue(cache(), "DC.UsedCache"));
    ASSERT_EQ("3", statusValue(cache(), "DC.SegmentsInCache"));
    const std::string total = statusValue(cache(), "DC.TotalCache");
    const std::string info = readFile(infoPath(h));

    ScopedLogCapture log;
    ASSERT_EQ(0, cache().removeAllVolumes());
    EXPECT_TRUE(log->contains("Removing all volumes", 3)) << log->dump();
    EXPECT_EQ(0, cache().getFirstVolume());
    EXPECT_TRUE(allowed().empty());
    {
        KxCriticalSectionLock hold(cache().m_volumesLock);
        EXPECT_TRUE(cache().m_freeListCursor == cache().m_freeSpaceList.end());
    }
    EXPECT_EQ((std::vector<VolIndex>{0}), place(1));
    EXPECT_EQ("0", statusValue(cache(), "DC.UsedCache"));
    EXPECT_EQ("0", statusValue(cache(), "DC.SegmentsInCache"));
    EXPECT_EQ(total, statusValue(cache(), "DC.TotalCache"));  // until the next refresh
    ASSERT_EQ(0, cache().refreshCacheUtilizationData());
    EXPECT_EQ("0", statusValue(cache(), "DC.TotalCache"));
    EXPECT_EQ(info, readFile(infoPath(h)));

    // The file still names every old volume, so B gets its own index back and
    // the others return closed: every segment is reachable again.
    ASSERT_EQ(0, cache().addVolume(paths[1]));
    EXPECT_EQ((std::map<VolIndex, bool>{{1, false}, {2, true}, {3, false}}), allowed());
    EXPECT_EQ((std::vector<VolIndex>{2}), place(1));
    expectAllReadBack();

    // The figures restarted at 0 while the older files stayed: deleting them
    // floors the figures at 0 instead of wrapping to a full cache.
    for (const auto& s : stored) {
        DiskCacheContext on = ctx;
        on.vol = s.second;
        ASSERT_FALSE(cache().deleteSegment(on, s.first, false, false, RECYCLE_NO).IsError());
    }
    EXPECT_EQ("0", statusValue(cache(), "DC.SegmentsInCache"));
    EXPECT_FALSE(cache().isOverHighWatermark());
}

// Taking a volume's measurement failure for success would leave the host
// believing in a volume that never receives a segment.
TEST_F(VolumeAdmin, AddingAVolumeThatCannotBeMeasuredReportsItsError) {
    TempDir dir;
    writeFile(dir.sub("file"), "x");
    const std::string bad = dir.sub("file") + "/vol";  // below a plain file: ENOTDIR

    ScopedLogCapture log;
    EXPECT_EQ(ENOTDIR, cache().addVolume(bad));
    EXPECT_TRUE(log->contains("Error 20 getting volume size for " + bad + ", skipped", -1))
        << log->dump();
    // It stays in the table and the file, like any volume that failed its
    // measurement, and the others serve on.
    EXPECT_EQ(4, indexOf(bad));
    EXPECT_EQ(line(0, 1) + line(1, 2) + line(2, 3) + bad + ",4\n", readFile(infoPath(h)));
    EXPECT_EQ((std::vector<VolIndex>{1, 2, 3}), freeList());
    EXPECT_EQ(3 * kMiB, cache().m_totalCache.value());
    EXPECT_EQ((std::vector<VolIndex>{1, 2, 3}), place(3));

    // Once its file system answers, adding it again places it under its index.
    ASSERT_EQ(0, unlink(dir.sub("file").c_str()));
    ASSERT_EQ(0, createDir(dir.sub("file")));
    ASSERT_EQ(0, cache().addVolume(bad));
    EXPECT_EQ((std::vector<VolIndex>{1, 2, 3, 4}), freeList());
}

TEST_F(VolumeAdmin, UnreadableVolumeFileFailsAdditionAndRemovalWithItsError) {
    ASSERT_EQ(0, rmTree(infoPath(h)));
    ASSERT_EQ(0, createDir(infoPath(h)));

    ScopedLogCapture log;
    EXPECT_EQ(EISDIR, cache().addVolume(paths[3]));
    EXPECT_TRUE(log->contains("Can't initialize volumes (21)", -1)) << log->dump();
    EXPECT_EQ(0, indexOf(paths[3]));
    EXPECT_EQ((std::vector<VolIndex>{1, 2, 3}), freeList());
    EXPECT_EQ(3 * kMiB, cache().m_totalCache.value());

    // The volume is closed before the table is rebuilt, so it takes no more
    // segments even though the rebuild failed.
    EXPECT_EQ(EISDIR, cache().removeVolume(paths[1]));
    EXPECT_EQ((std::vector<VolIndex>{1, 3}), freeList());
    EXPECT_EQ((std::map<VolIndex, bool>{{1, true}, {2, false}, {3, true}}), allowed());
}

// Plain directories: nothing here depends on a volume's size.
TEST(VolumeAdminTable, StatsAndFirstVolumeFollowIndexOrderAndAppend) {
    CacheHarness h(2);
    // vol2 is recorded under 7 and a retired directory under 5; vol1 is new.
    // The retired directory exists: the start-up rescan reads every entry.
    const std::string retired = h.root.sub("retired");
    ASSERT_EQ(0, createDir(retired));
    writeFile(infoPath(h), h.volumes[1] + ",7\n" + retired + ",5\n");
    CZoError e = h.init(PRUNING_LRU, 100, {h.volumes[1], h.volumes[0]});
    ASSERT_FALSE(e.IsError()) << e.AsString();

    EXPECT_EQ(5, h.cache->getFirstVolume());  // closed, but the smallest index
    Volume kept;
    kept.path = "kept";
    std::vector<Volume> stats{kept};
    h.cache->getVolumeStats(stats);
    ASSERT_EQ(4u, stats.size());
    EXPECT_EQ("kept", stats[0].path);
    EXPECT_EQ(retired, stats[1].path);
    EXPECT_EQ(5, stats[1].index);
    EXPECT_FALSE(stats[1].allow);
    EXPECT_EQ(h.volumes[1], stats[2].path);
    EXPECT_EQ(7, stats[2].index);
    EXPECT_TRUE(stats[2].allow);
    EXPECT_EQ(h.volumes[0], stats[3].path);
    EXPECT_EQ(8, stats[3].index);
    EXPECT_GT(stats[3].total, 0u);  // copies carry the measurement
    EXPECT_EQ(static_cast<uint64_t>(static_cast<float>(stats[3].total) * 5.0f / 100.0f),
              stats[3].res);
}

TEST(VolumeAdminTable, VolumesThatAreNotPersistentNeverWriteTheFile) {
    CacheHarness h(3, VOLUMES_NOT_PERSISTENT);
    CZoError e = h.init(PRUNING_LRU, 100, {h.volumes[0], h.volumes[1]});
    ASSERT_FALSE(e.IsError()) << e.AsString();
    ASSERT_EQ(0, h.cache->addVolume(h.volumes[2]));
    ASSERT_EQ(0, h.cache->removeVolume(h.volumes[0]));
    ASSERT_EQ(0, h.cache->disableNewSegments(h.volumes[1]));
    ASSERT_EQ(0, h.cache->enableNewSegments(h.volumes[1]));
    EXPECT_FALSE(exists(infoPath(h)));

    std::vector<Volume> stats;
    h.cache->getVolumeStats(stats);
    ASSERT_EQ(3u, stats.size());
    EXPECT_FALSE(stats[0].allow);  // vol1, removed
    EXPECT_TRUE(stats[1].allow);
    EXPECT_TRUE(stats[2].allow);
    EXPECT_EQ(3, stats[2].index);
}

// Host threads create and read segments while another thread adds, removes,
// closes and reopens volumes, and the pruner thread refreshes and sweeps (the
// high watermark is 1%, so every creation wakes it). A creation may find no
// volume open (ENOSPC); nothing else may fail, and every segment created reads
// back from the volume it was placed on.
TEST(VolumeAdminConcurrency, AdministrationWhileHostThreadsCreateAndRead) {
    TmpfsMount mounts[4] = {TmpfsMount(4 * kMiB), TmpfsMount(4 * kMiB), TmpfsMount(4 * kMiB),
                            TmpfsMount(4 * kMiB)};
    std::vector<std::string> paths;
    for (const TmpfsMount& m : mounts) {
        DCTEST_REQUIRE_TMPFS(m);
        paths.push_back(m.path());
    }
    ScopedLogCapture log(3);  // outlives the cache and its pruner thread
    CacheHarness h(0);
    CZoError e = h.init(PRUNING_RANDOM, 100000, {paths[0], paths[1], paths[2]}, 1, 0, 2);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    std::atomic<int> handed{0};
    DiskCacheContext ctx =
        makeContext("ctx", "", [&](const std::string&, const std::string&, const std::string&) {
            ++handed;  // keeps the file: every segment must read back
            return false;
        });
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    DiskCache& cache = *h.cache;

    std::mutex mutex;  // guards failures and created
    std::vector<std::string> failures;
    std::map<std::string, VolIndex> created;
    auto fail = [&](const std::string& what) {
        std::lock_guard<std::mutex> hold(mutex);
        failures.push_back(what);
    };
    std::atomic<int> writersLeft{4};
    std::atomic<int> refused{0};

    auto writer = [&](int t) {
        DiskCacheContext mine = ctx;
        std::vector<std::pair<std::string, VolIndex>> own;
        for (int i = 0; i < 150; ++i) {
            const std::string guid = guidFor(t * 4096 + i);
            CZoError r =
                cache.createSegment(mine, guid, {sectionOver(0, 0, guid)}, false, false, false);
            if (FXErrorUtil::IsErrNo(r, ENOSPC)) {
                ++refused;
                continue;
            }
            if (r.IsError()) {
                fail("create " + guid + ": " + r.AsString());
                continue;
            }
            own.emplace_back(guid, mine.vol);
            if (!readsBack(cache, mine, guid, mine.vol)) fail("read " + guid);
            const auto& earlier = own[static_cast<size_t>(i * 7919) % own.size()];
            if (!readsBack(cache, mine, earlier.first, earlier.second)) fail("reread " + guid);
        }
        std::lock_guard<std::mutex> hold(mutex);
        created.insert(own.begin(), own.end());
        --writersLeft;
    };
    auto admin = [&] {
        const std::string &A = paths[0], &B = paths[1], &C = paths[2], &D = paths[3];
        for (int round = 0; round < 1000 && (round < 3 || writersLeft > 0); ++round) {
            cache.m_pruner.wakeupPrunerThread();
            const std::vector<std::pair<std::string, int>> steps = {
                {"disable A", cache.disableNewSegments(A)},
                {"enable A", cache.enableNewSegments(A)},
                {"remove B", cache.removeVolume(B)},
                {"add B", cache.addVolume(B)},
                {"add D", cache.addVolume(D)},
                {"remove D", cache.removeVolume(D)},
                // A moment with no volume open: creations get ENOSPC.
                {"disable A", cache.disableNewSegments(A)},
                {"disable B", cache.disableNewSegments(B)},
                {"disable C", cache.disableNewSegments(C)},
                {"enable C", cache.enableNewSegments(C)},
                {"enable B", cache.enableNewSegments(B)},
                {"add A", cache.addVolume(A)},
            };
            for (const auto& step : steps)
                if (step.second != 0) fail(step.first + " gave " + errnoName(step.second));
            std::vector<Volume> stats;
            cache.getVolumeStats(stats);
            if (stats.size() != 4 || cache.getFirstVolume() != 1) fail("table");
        }
    };

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(writer, t);
    threads.emplace_back(admin);
    for (std::thread& t : threads) t.join();

    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, first: " << failures[0];
    EXPECT_EQ(600u, created.size() + static_cast<size_t>(refused.load()));
    EXPECT_GT(created.size(), 0u);
    for (const auto& s : created)
        EXPECT_TRUE(readsBack(cache, ctx, s.first, s.second)) << s.first << " on " << s.second;
    EXPECT_EQ(std::to_string(created.size()), statusValue(cache, "DC.SegmentsInCache"));
    EXPECT_TRUE(waitUntil([&] { return log->contains("New m_totalCacheUsed", 3); }));
    EXPECT_EQ(0, log->count("", -1)) << log->dump();
}

}  // namespace
