// Tests of the volume table: index assignment, the volume_info file across
// restarts, measurement failures and the free-space list that initVolumes
// builds. Single-threaded; every test has its own cache root and volumes.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcacheInternal.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

// Names come back sorted because a directory is read in no fixed order. A failed read marks the
// test as failed but still returns whatever names were collected.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    EXPECT_EQ(0, readChildren(names, dir));
    std::sort(names.begin(), names.end());
    return names;
}

// A persistent cache whose root exists; volumes are directories under the
// same temporary directory, created by initVolumes itself.
class VolumeTable : public ::testing::Test {
protected:
    // Members are built in declaration order, so root exists before cacheDir is derived from it.
    // The cache gets its root through restart(), the same path the restart tests use.
    VolumeTable() : cacheDir(root.sub("cache")) {
        createDir(cacheDir);
        restart();
    }

    // A new DiskCache over the same root, as after a restart of the host.
    void restart(PersistentVolumes persistent = VOLUMES_PERSISTENT) {
        // Nothing in memory passes from the old object to the new one, so whatever a test finds
        // again after a restart came from the volume_info file. The current cacheDir is used,
        // which lets a test move the root and then call restart().
        cache.reset(new DiskCache(persistent));
        cache->m_cacheDir = cacheDir;
    }

    std::string infoPath() const { return cacheDir + "/" + VOLUME_INFO_FNAME; }

    // index -> path, checking that every entry is keyed by its own index.
    std::map<VolIndex, std::string> table() {
        // The index check is a non-fatal EXPECT, so tests may call this only for that check and
        // drop the result.
        std::map<VolIndex, std::string> out;
        for (const auto& entry : cache->m_volumes) {
            EXPECT_EQ(entry.first, entry.second.index) << entry.second.path;
            out[entry.first] = entry.second.path;
        }
        return out;
    }

    // Paths in list order, which is the order of placement. Volumes that are in the table but not
    // open for new segments do not appear here.
    std::vector<std::string> freeList() {
        std::vector<std::string> paths;
        for (Volume* v : cache->m_freeSpaceList) paths.push_back(v->path);
        return paths;
    }

    // Throws for an unknown path, so the test fails with a message instead of dereferencing null.
    // The reference points into the cache's own table and must not be used after restart().
    Volume& volume(const std::string& path) {
        Volume* v = cache->findDirInVolumes(path);
        if (v == nullptr) throw std::runtime_error("no volume " + path);
        return *v;
    }

    // Runs the load step alone, under the volumes lock, so that entries can be checked as the file
    // gave them, before initVolumes opens any of them.
    int load() {
        KxCriticalSectionLock hold(cache->m_volumesLock);
        return cache->loadVolumeInfo();
    }

    // Runs the save step alone, under the volumes lock, so that its own error code can be told
    // apart from what initVolumes returns.
    int save() {
        KxCriticalSectionLock hold(cache->m_volumesLock);
        return cache->saveVolumeInfo();
    }

    // Keep this order: the constructor needs root before cacheDir, and destruction in reverse
    // removes the cache before the directory it works in.
    TempDir root;
    std::string cacheDir;
    std::unique_ptr<DiskCache> cache;
};

TEST_F(VolumeTable, FreshRootNumbersVolumesInOrderAndSavesThem) {
    ScopedLogCapture log;
    const std::string a = root.sub("a"), b = root.sub("b");
    ASSERT_EQ(0, cache->initVolumes({a, b}));

    EXPECT_EQ((std::map<VolIndex, std::string>{{1, a}, {2, b}}), table());
    EXPECT_EQ(a + ",1\n" + b + ",2\n", readFile(infoPath()));
    EXPECT_EQ((std::vector<std::string>{a, b}), freeList());
    // On an empty list begin() equals end(), so the cursor check below would pass without proving
    // anything.
    ASSERT_FALSE(cache->m_freeSpaceList.empty());
    EXPECT_TRUE(cache->m_freeListCursor == cache->m_freeSpaceList.begin());
    EXPECT_TRUE(exists(a + "/" + RECYCLE_DIR));
    EXPECT_TRUE(exists(b + "/" + RECYCLE_DIR));

    const Volume& va = volume(a);
    EXPECT_TRUE(va.allow);
    EXPECT_TRUE(va.inFreeList);
    EXPECT_GT(va.total, 0u);
    // The reserve is 5% of the total, cut to a whole number: 1048576 gives 52428.8, so 52428. The
    // expectation repeats the calculation in float because a float holds only 24 significant bits,
    // and integer arithmetic could differ for large totals.
    EXPECT_EQ(static_cast<uint64_t>(static_cast<float>(va.total) * 5.0f / 100.0f), va.res);
    // Each volume adds its full total, although both directories lie under one temporary root.
    EXPECT_EQ(va.total + volume(b).total, cache->m_totalCache.value());
    EXPECT_TRUE(log->contains("Loaded volume " + a + " index=1 allow=1", 3)) << log->dump();
    // A missing file (ENOENT, 2) is the normal first start: it is logged at level 3 and
    // initVolumes still returns 0.
    EXPECT_TRUE(log->contains("Volume file not found - " + infoPath() + " (2)", 3));
}

TEST_F(VolumeTable, RestartKeepsIndexesAndKeepsDroppedVolumesDisallowed) {
    const std::string a = root.sub("a"), b = root.sub("b"), c = root.sub("c");
    ASSERT_EQ(0, cache->initVolumes({a, b}));
    restart();
    // Volume a is no longer named, b is known from the file and c is new. So b must keep 2
    // although it now comes first, and c gets 3, one above the largest index in use.
    ASSERT_EQ(0, cache->initVolumes({b, c}));

    EXPECT_EQ((std::map<VolIndex, std::string>{{1, a}, {2, b}, {3, c}}), table());
    EXPECT_FALSE(volume(a).allow);
    EXPECT_FALSE(volume(a).inFreeList);
    EXPECT_TRUE(volume(b).allow);
    EXPECT_TRUE(volume(c).allow);
    EXPECT_EQ((std::vector<std::string>{b, c}), freeList());
    // The dropped volume does not count towards the cache size, although its entry stays in the
    // table.
    EXPECT_EQ(volume(b).total + volume(c).total, cache->m_totalCache.value());
    // The line of a must survive the save. Without it a later start could give index 1 to another
    // directory, while segments are looked up by volume index.
    EXPECT_EQ(a + ",1\n" + b + ",2\n" + c + ",3\n", readFile(infoPath()));
}

TEST_F(VolumeTable, VolumesThatAreNotPersistentIgnoreTheFile) {
    writeFile(infoPath(), "/elsewhere,1\n");
    restart(VOLUMES_NOT_PERSISTENT);
    const std::string a = root.sub("a");
    ASSERT_EQ(0, cache->initVolumes({a}));
    // Had the file been read, /elsewhere would hold index 1 and a would get 2.
    EXPECT_EQ((std::map<VolIndex, std::string>{{1, a}}), table());
    EXPECT_EQ("/elsewhere,1\n", readFile(infoPath()));
}

TEST_F(VolumeTable, ReinitialisingWithTheSameDirectoriesPlacesAndCountsEachOnce) {
    const std::string a = root.sub("a"), b = root.sub("b");
    ASSERT_EQ(0, cache->initVolumes({a, b}));
    const auto before = table();
    // Named twice in one call, and initialised again: still one entry each.
    ASSERT_EQ(0, cache->initVolumes({a, b, a}));
    ASSERT_EQ(0, cache->initVolumes({a, b}));
    // The repeated calls must find the existing entries by path. A second entry for a would show
    // up here as index 3.
    EXPECT_EQ(before, table());
    EXPECT_EQ((std::vector<std::string>{a, b}), freeList());
    EXPECT_EQ(volume(a).total + volume(b).total, cache->m_totalCache.value());
    EXPECT_EQ(a + ",1\n" + b + ",2\n", readFile(infoPath()));
}

TEST_F(VolumeTable, VolumeThatCannotBeMeasuredIsKeptButNotPlaced) {
    ScopedLogCapture log;
    writeFile(root.sub("file"), "a plain file");
    // Below a plain file nothing can be created or measured (ENOTDIR).
    const std::string a = root.sub("a"), bad = root.sub("file") + "/vol", b = root.sub("b");
    // The bad directory stands in the middle to show that the loop goes on after a failure: b is
    // still numbered 3, measured and placed.
    ASSERT_EQ(0, cache->initVolumes({a, bad, b}));

    EXPECT_EQ((std::map<VolIndex, std::string>{{1, a}, {2, bad}, {3, b}}), table());
    // The two flags differ here: allow says that the volume was asked for, inFreeList that it
    // really takes segments. Only a volume that was measured gets the second.
    EXPECT_TRUE(volume(bad).allow);
    EXPECT_FALSE(volume(bad).inFreeList);
    EXPECT_EQ((std::vector<std::string>{a, b}), freeList());
    EXPECT_EQ(volume(a).total + volume(b).total, cache->m_totalCache.value());
    EXPECT_TRUE(log->contains("Error 20 getting volume size for " + bad + ", skipped", -1))
        << log->dump();
}

struct LoadCase {
    const char* name;
    // The content of the file, not its name. As a C string it ends at the first NUL, so NUL bytes
    // are left to the garbage test below.
    const char* file;
    std::map<VolIndex, std::string> expected;
    const char* logged;  // a level-3 message the load must log, or ""
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& os, const LoadCase& c) { return os << c.name; }

class VolumeInfoLoad : public VolumeTable, public ::testing::WithParamInterface<LoadCase> {};

TEST_P(VolumeInfoLoad, ReadsPathsAndIndexes) {
    ScopedLogCapture log;
    writeFile(infoPath(), GetParam().file);
    ASSERT_EQ(0, load());
    EXPECT_EQ(GetParam().expected, table());
    // Loading only restores the pairing of path and index. Every entry stays closed until
    // initVolumes is given its directory.
    for (const auto& entry : cache->m_volumes) {
        EXPECT_FALSE(entry.second.allow);
        EXPECT_FALSE(entry.second.inFreeList);
    }
    if (*GetParam().logged) {
        EXPECT_TRUE(log->contains(GetParam().logged, 3)) << log->dump();
    }
}

// Worked values: " 12tail" reads as 12, since strtol skips the blank and stops at the t. Cut to 16
// bits, 70000 would become 4464 and -1 would become 65535, both valid indexes, so the range must
// be checked before narrowing. Only one message per case is checked; other skipped lines show by
// their absence from the expected table.
INSTANTIATE_TEST_SUITE_P(
    Lines, VolumeInfoLoad,
    ::testing::Values(
        LoadCase{"LaterLineWinsAndLineWithoutCommaIsSkipped",
                 "/x,7\nno comma here\n/y,7\n",
                 {{7, "/y"}},
                 "Bad volume file line: no comma here"},
        // Index 0 names no volume: the line is skipped, not loaded as a volume 0.
        LoadCase{"IndexThatIsNotANumberIsSkipped", "/z,abc\n", {}, "Bad volume file line: /z,abc"},
        LoadCase{"TrailingBlanksAndNewlinesAreIgnored", "/a,1   \r\n\n", {{1, "/a"}}, ""},
        // An index out of 1..65535 would wrap onto another volume's.
        LoadCase{"IndexIsReadLikeStrtolWithinRange",
                 "/b, 12tail\n/c,70000\n/d,-1\n",
                 {{12, "/b"}},
                 "Bad volume file line: /c,70000"},
        // The save writes a path with a comma as it is; it must read back.
        LoadCase{"LastCommaEndsThePath", "/e,f,3\n", {{3, "/e,f"}}, ""},
        LoadCase{"LastLineWithoutNewline", "/g,2\n/h,5", {{2, "/g"}, {5, "/h"}}, ""},
        LoadCase{"EmptyFile", "", {}, ""}),
    [](const ::testing::TestParamInfo<LoadCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(VolumeTable, BinaryGarbageInTheFileLosesNothingElse) {
    ScopedLogCapture log;
    // Each round holds one newline (byte 10) and one comma (byte 44), so the file has lines
    // without a comma and lines where binary data follows it. Repeating the bytes also gives lines
    // that run from one round into the next.
    std::string garbage;
    for (int round = 0; round < 3; ++round)
        for (int byte = 0; byte < 256; ++byte) garbage += static_cast<char>(byte);
    writeFile(infoPath(), garbage);
    ASSERT_EQ(0, load());
    EXPECT_TRUE(log->contains("Bad volume file line", 3)) << log->dump();
    table();  // every entry keyed by its own index

    // The real volume gets a fresh index next to whatever the garbage produced.
    const auto loaded = cache->m_volumes.size();
    const std::string a = root.sub("a");
    ASSERT_EQ(0, cache->initVolumes({a}));
    // Compared with the count after loading, not with a fixed number, so the test does not depend
    // on how many garbage lines were accepted.
    EXPECT_EQ(loaded + 1, cache->m_volumes.size());
    EXPECT_EQ((std::vector<std::string>{a}), freeList());
    EXPECT_TRUE(volume(a).allow);
}

TEST_F(VolumeTable, UnreadableFileFailsAndLeavesTheListAndTotals) {
    ScopedLogCapture log;
    const std::string a = root.sub("a"), b = root.sub("b");
    ASSERT_EQ(0, cache->initVolumes({a, b}));
    const uint64_t total = cache->m_totalCache.value();
    const uint64_t used = cache->m_totalCacheUsed.value();
    // A directory in place of the file makes reading fail with EISDIR (21) even for root, whom
    // permission bits would not stop.
    ASSERT_EQ(0, rmTree(infoPath()));
    ASSERT_EQ(0, createDir(infoPath()));

    // Only a is named, so a rebuild that had got as far as the list would leave {a}. Finding {a,
    // b} with unchanged figures below shows that the load fails before anything is reset.
    EXPECT_EQ(EISDIR, cache->initVolumes({a}));
    EXPECT_TRUE(log->contains("Can't open " + infoPath() + " (21)", -1)) << log->dump();
    EXPECT_TRUE(log->contains("Can't initialize volumes (21)", -1));
    EXPECT_EQ((std::vector<std::string>{a, b}), freeList());
    EXPECT_EQ(total, cache->m_totalCache.value());
    EXPECT_EQ(used, cache->m_totalCacheUsed.value());
}

TEST_F(VolumeTable, SaveReplacesTheFileAndLeavesNoTemporaryFile) {
    const std::string a = root.sub("a"), b = root.sub("b");
    ASSERT_EQ(0, cache->initVolumes({a}));
    // The added volume changes the content, so the first file has to be replaced and not merely
    // left alone.
    ASSERT_EQ(0, cache->initVolumes({a, b}));
    EXPECT_EQ(a + ",1\n" + b + ",2\n", readFile(infoPath()));
    EXPECT_EQ(std::vector<std::string>{VOLUME_INFO_FNAME}, listDir(cacheDir));
}

TEST_F(VolumeTable, SaveIntoAReadOnlyRootFailsAndKeepsTheOldFile) {
    // Root ignores permission bits, so a read-only file system stands in for a
    // root directory nobody can write.
    TmpfsMount readOnlyRoot(1 << 20);
    DCTEST_REQUIRE_TMPFS(readOnlyRoot);
    cacheDir = readOnlyRoot.path();
    // The fixture's cache already took the old root, so a new one is needed to pick up the changed
    // cacheDir.
    restart();
    const std::string a = root.sub("a"), b = root.sub("b");
    // This save happens while the root is still writable and leaves the old file that must
    // survive. The volumes lie under the temporary directory, outside the mount, so later only the
    // save can fail.
    ASSERT_EQ(0, cache->initVolumes({a}));
    ASSERT_EQ(0, mount("tmpfs", cacheDir.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr))
        << strerror(errno);

    ScopedLogCapture log;
    EXPECT_EQ(EROFS, save());
    // Only the directory part is matched, so the test does not depend on the name of the file that
    // the save opens first.
    EXPECT_TRUE(log->contains("Can't open " + cacheDir + "/", -1)) << log->dump();
    EXPECT_TRUE(log->contains(" (30)", -1));

    // Without this, messages from the direct save above could satisfy the check on initVolumes.
    log->clear();
    EXPECT_EQ(EROFS, cache->initVolumes({a, b}));
    EXPECT_TRUE(log->contains("Can't save volume info (30)", -1)) << log->dump();
    // The table stays as built; only the file keeps the old state.
    EXPECT_EQ((std::map<VolIndex, std::string>{{1, a}, {2, b}}), table());
    EXPECT_EQ(a + ",1\n", readFile(infoPath()));
    EXPECT_EQ(std::vector<std::string>{VOLUME_INFO_FNAME}, listDir(cacheDir));
}

// Ranges [first, last] of indexes in use.
struct IndexCase {
    const char* name;
    std::vector<std::pair<int, int>> used;
    // 0 means that no index is left; it is never a valid index.
    int expected;
};

// Names the case in test listings.
std::ostream& operator<<(std::ostream& os, const IndexCase& c) { return os << c.name; }

std::list<VolIndex> indexes(const std::vector<std::pair<int, int>>& ranges) {
    std::list<VolIndex> out;
    // The counter is an int because ranges include their end: a 16-bit counter would wrap from
    // 65535 to 0 and the loop would not finish.
    for (const auto& r : ranges)
        for (int i = r.first; i <= r.second; ++i) out.push_back(static_cast<VolIndex>(i));
    return out;
}

class UnusedIndex : public ::testing::TestWithParam<IndexCase> {};

TEST_P(UnusedIndex, ChoosesAndInsertsInOrder) {
    std::list<VolIndex> used = indexes(GetParam().used);
    std::list<VolIndex> expectedAfter = used;
    // When nothing is free the list must come back unchanged, so the expected copy gets no 0.
    if (GetParam().expected != 0) {
        expectedAfter.push_back(static_cast<VolIndex>(GetParam().expected));
        expectedAfter.sort();
    }
    EXPECT_EQ(GetParam().expected, getUnusedIndex(used));
    EXPECT_TRUE(expectedAfter == used);
}

// While 65535 is free, the choice is one above the largest: 4 to 9 in use gives 10, not 1, so
// freed low numbers are not reused early. Once 65535 is taken, the lowest gap is chosen: with 1, 3
// to 5, 9 and 65535 in use that is 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusedIndex,
    ::testing::Values(IndexCase{"NoneUsed", {}, 1},
                      IndexCase{"OneAboveTheLargest", {{1, 2}, {65535, 65535}}, 3},
                      IndexCase{"GrowsPastFreedLowNumbers", {{4, 9}}, 10},
                      IndexCase{"OneWhenTheTopIsTakenAndOneIsFree", {{2, 3}, {65535, 65535}}, 1},
                      IndexCase{"OnlyTheTopTaken", {{65535, 65535}}, 1},
                      IndexCase{"LowestGap", {{1, 1}, {3, 5}, {9, 9}, {65535, 65535}}, 2},
                      IndexCase{"LastGapLeft", {{1, 39999}, {40001, 65535}}, 40000},
                      IndexCase{"TopLeft", {{1, 65534}}, 65535},
                      IndexCase{"AllTaken", {{1, 65535}}, 0}),
    [](const ::testing::TestParamInfo<IndexCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(VolumeTable, NoIndexLeftFailsWithEnospcAndKeepsEarlierVolumes) {
    ScopedLogCapture log;
    const std::string a = root.sub("a"), b = root.sub("b");
    ASSERT_EQ(0, createDir(a));  // a volume the table knows is not made anew
    std::string file = a + ",1\n";
    for (int i = 2; i <= 65535; ++i)
        file += "/v" + std::to_string(i) + "," + std::to_string(i) + "\n";
    writeFile(infoPath(), file);

    EXPECT_EQ(ENOSPC, cache->initVolumes({a, b}));
    EXPECT_TRUE(log->contains("Can't find unused volume index", -1));
    EXPECT_EQ(65535u, cache->m_volumes.size());
    EXPECT_EQ(nullptr, cache->findDirInVolumes(b));
    EXPECT_EQ((std::vector<std::string>{a}), freeList());
    EXPECT_TRUE(cache->m_freeListCursor == cache->m_freeSpaceList.begin());
    EXPECT_EQ(volume(a).total, cache->m_totalCache.value());
    EXPECT_EQ(file, readFile(infoPath()));
}

}  // namespace
