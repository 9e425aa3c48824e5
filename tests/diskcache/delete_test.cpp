// Tests of deleting and recycling a segment's files, syncing them and asking
// whether they exist, on real files in the harness's volume directories (and a
// tmpfs remounted read-only where an unlink has to fail). Single-threaded: an
// lru-mode cache runs no pruner thread.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::allocatedBytes;
using dctest::CacheHarness;
using dctest::errnoName;
using dctest::exists;
using dctest::guidFor;
using dctest::makeContext;
using dctest::readFile;
using dctest::ScopedLogCapture;
using dctest::segmentPath;
using dctest::statusValue;
using dctest::writeFile;
using dctest::writeSegmentFile;

// Runs the scope in another working directory: a volume missing from the table
// gives relative paths, so a test must control what they find.
class ScopedChdir {
public:
    explicit ScopedChdir(const std::string& dir) {
        char buf[PATH_MAX];
        // If the current directory cannot be read, m_previous stays empty and the destructor
        // changes nothing.
        if (getcwd(buf, sizeof(buf)) != nullptr) m_previous = buf;
        // A non-fatal check, because GoogleTest's fatal assertions cannot be used in a
        // constructor.
        EXPECT_EQ(0, chdir(dir.c_str())) << dir;
    }
    ~ScopedChdir() {
        if (!m_previous.empty() && chdir(m_previous.c_str()) != 0) ADD_FAILURE() << "chdir back";
    }

private:
    std::string m_previous;
};

class DeleteTest : public dctest::CacheTest {
protected:
    void SetUp() override { start({}); }
    // Brings the cache to a known state and can be called again: a test that replaces h.cache
    // calls it with other volumes or a smaller LRU limit. An empty list keeps the harness's own
    // volumes. It also resets m_ctx, so changes to the context have to come after it.
    void start(std::vector<std::string> volumes, uint64_t maxLru = 100) {
        CZoError e = h.init(PRUNING_LRU, maxLru, std::move(volumes));
        ASSERT_FALSE(e.IsError()) << e.AsString();
        // Known figures far below every watermark.
        cache().m_totalCache = uint64_t(1) << 40;
        // Set by hand so that the tests can expect exact values. Files stored directly on disk do
        // not move these counters; only the deletion under test does. Both start high enough for
        // the subtractions: 10,000,000 bytes against a few small files, 5 segments against at most
        // 2 removed.
        cache().m_totalCacheUsed = kUsed;
        cache().m_segmentsInCache = kSegments;
        m_ctx = makeContext("ctx", "np");
        m_ctx.vol = 1;
        m_ctx.useNonPrunableDir = true;
    }
    std::string volume() { return volumePath(1); }
    std::string ordinary(const std::string& volumeDir = "") {
        return segmentPath(volumeDir.empty() ? volume() : volumeDir, "ctx", m_guid);
    }
    std::string overrideCopy() { return segmentPath(volume(), "np", m_guid); }
    // The recycle directory is flat, with the guid as the file name and no context or hashed
    // levels, so recycling the same guid again hits the same path.
    std::string recycled() { return volume() + "/recycle/" + m_guid; }
    // Stores a one-section segment file holding text.
    void store(const std::string& path, const std::string& text) {
        writeSegmentFile(path, {{0, 0, text}});
    }
    uint64_t used() { return cache().m_totalCacheUsed.value(); }
    std::string segments() { return statusValue(cache(), "DC.SegmentsInCache"); }

    static constexpr uint64_t kUsed = 10 * 1000 * 1000;
    static constexpr uint64_t kSegments = 5;

    DiskCacheContext m_ctx;
    std::string m_guid = guidFor(0x1234);
};

// nonPrun limits the deletion to the copy in the nonprunable tree and prun limits it to the
// ordinary file. Each one excludes the other file, so setting both removes nothing. The last two
// fields say which files must be gone.
struct DeleteCase {
    const char* name;
    bool useNonPrunableDir, nonPrun, prun;
    bool overrideGoes, ordinaryGoes;
};

void PrintTo(const DeleteCase& c, std::ostream* os) { *os << c.name; }

class DeleteFlagsTest : public DeleteTest, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteFlagsTest, RemovesTheChosenFilesOrdinaryFirstAndTakesThemOffTheCounters) {
    const DeleteCase& c = GetParam();
    store(overrideCopy(), "override copy");
    store(ordinary(), "ordinary file, a little longer");
    // Measured before the deletion, since the blocks of a removed file can no longer be looked up.
    // The two texts differ in length, and the sum covers just the files this case removes.
    uint64_t expectedDrop = (c.overrideGoes ? allocatedBytes(overrideCopy()) : 0) +
                            (c.ordinaryGoes ? allocatedBytes(ordinary()) : 0);
    int removed = (c.overrideGoes ? 1 : 0) + (c.ordinaryGoes ? 1 : 0);
    m_ctx.useNonPrunableDir = c.useNonPrunableDir;

    ScopedLogCapture log;
    CZoError e = cache().deleteSegment(m_ctx, m_guid, c.nonPrun, c.prun, RECYCLE_NO);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(!c.overrideGoes, exists(overrideCopy()));
    EXPECT_EQ(!c.ordinaryGoes, exists(ordinary()));
    EXPECT_EQ(kUsed - expectedDrop, used());
    EXPECT_EQ(std::to_string(kSegments - removed), segments());

    // The order of removal cannot be seen from the files afterwards, so it is taken from the log:
    // level 5 messages that begin with the deletion text. rfind with position 0 matches only at
    // the start of the string.
    std::vector<std::string> deleted;
    for (const auto& m : log->messages()) {
        if (m.level == 5 && m.text.rfind("cache: deleting [", 0) == 0) deleted.push_back(m.text);
    }
    // The ordinary file first: beside a copy it is the older version, which must not be
    // what a failure or a crash between the two removals leaves readable.
    std::vector<std::string> expected;
    if (c.ordinaryGoes) expected.push_back("cache: deleting [" + ordinary() + "]");
    if (c.overrideGoes) expected.push_back("cache: deleting [" + overrideCopy() + "]");
    EXPECT_EQ(expected, deleted);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, DeleteFlagsTest,
    ::testing::Values(DeleteCase{"Both", true, false, false, true, true},
                      DeleteCase{"NonPrunOnly", true, true, false, true, false},
                      DeleteCase{"PrunOnly", true, false, true, false, true},
                      DeleteCase{"Neither", true, true, true, false, false},
                      DeleteCase{"NoNonprunableTree", false, false, false, false, true},
                      DeleteCase{"NoNonprunableTreeNonPrun", false, true, false, false, false}),
    [](const ::testing::TestParamInfo<DeleteCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(DeleteTest, SegmentWithoutFilesIsDeletedWithoutTouchingTheCounters) {
    // Deleting is idempotent at this level: missing files count as success. deleteSegmentInternal,
    // given a path directly, reports ENOENT for the same situation.
    CZoError e = cache().deleteSegment(m_ctx, m_guid, false, false, RECYCLE_NO);
    EXPECT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(kUsed, used());
    EXPECT_EQ(std::to_string(kSegments), segments());
}

TEST_F(DeleteTest, EmptyNonprunableDirIsRefusedAndNothingIsDeleted) {
    // The context still has useNonPrunableDir set, so it claims a second tree without naming one.
    // The call refuses this before it removes the ordinary file, which would otherwise be lost in
    // a half-done deletion.
    m_ctx.nonprunableDir = "";
    store(ordinary(), "kept");
    ScopedLogCapture log;
    CZoError e = cache().deleteSegment(m_ctx, m_guid, false, false, RECYCLE_NO);
    EXPECT_EQ("EINVAL", errnoName(e));
    EXPECT_TRUE(log->contains("Error: nonprunableDir not set", -1)) << log->dump();
    // The stored text begins at 152: a 136-byte segment header and a 16-byte section head come
    // first.
    EXPECT_EQ("kept", readFile(ordinary()).substr(152));
    EXPECT_EQ(std::to_string(kSegments), segments());
}

TEST_F(DeleteTest, RecyclingMovesTheFileOverAnEarlierOneAndKeepsItCounted) {
    // Leaves only the ordinary file to move. With two files, both would be recycled under the same
    // name.
    m_ctx.useNonPrunableDir = false;
    // Occupies the destination with different bytes, so the comparison below shows that the move
    // replaced them and did not fail on an existing name.
    writeFile(recycled(), "recycled earlier");
    store(ordinary(), "the segment");
    const std::string content = readFile(ordinary());
    CZoError e = cache().deleteSegment(m_ctx, m_guid, false, false, RECYCLE_YES);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_FALSE(exists(ordinary()));
    EXPECT_EQ(content, readFile(recycled()));
    // A recycled segment still takes up room on the volume, so neither usage nor the segment count
    // goes down.
    EXPECT_EQ(kUsed, used());
    EXPECT_EQ(std::to_string(kSegments), segments());
}

TEST_F(DeleteTest, RecyclingRemakesARecycleDirectoryRemovedByHand) {
    store(overrideCopy(), "the copy");
    const std::string content = readFile(overrideCopy());
    // Takes away the directory that the move needs as its destination, after the cache has
    // started.
    ASSERT_EQ(0, rmTree(volume() + "/recycle"));
    // nonPrun is set, so the file that gets moved comes from the nonprunable tree; it lands at the
    // same flat recycle path as an ordinary file would.
    CZoError e = cache().deleteSegment(m_ctx, m_guid, true, false, RECYCLE_YES);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_FALSE(exists(overrideCopy()));
    EXPECT_EQ(content, readFile(recycled()));
}

// A volume missing from the table has no directory and so no files: nothing is
// deleted or recycled, also where its paths would have been relative to the
// working directory (the test plants files there).
TEST_F(DeleteTest, AVolumeNotInTheTableHasNoFilesToRemove) {
    dctest::TempDir cwd;
    // Declared after cwd and so destroyed first: the process leaves the temporary directory before
    // that is removed.
    ScopedChdir inside(cwd.path());
    m_ctx.vol = 9;
    // The paths that result from an empty volume directory, relative to the working directory. If
    // the code built such paths, it would find and remove these files.
    const std::string plantedOrdinary = segmentPath(".", "ctx", m_guid);
    const std::string plantedOverride = segmentPath(".", "np", m_guid);
    store(plantedOrdinary, "ordinary");
    store(plantedOverride, "override");
    // Compared again at the end, because a lookup that inserts a default entry for index 9 would
    // add a volume to the table just by asking.
    const size_t volumes = volumeCount();
    for (Recycle recycle : {RECYCLE_YES, RECYCLE_NO}) {
        EXPECT_FALSE(cache().deleteSegment(m_ctx, m_guid, false, false, recycle).IsError());
        EXPECT_TRUE(exists(plantedOrdinary));
        EXPECT_TRUE(exists(plantedOverride));
    }
    EXPECT_FALSE(cache().doesSegmentExist(m_ctx, m_guid));
    EXPECT_EQ("ENOENT", errnoName(cache().syncSegment(m_ctx, m_guid)));
    EXPECT_EQ(volumes, volumeCount());
    EXPECT_EQ("", volumePath(9));
}

// As root, permissions do not stop an unlink; a read-only file system does,
// while stat still works.
TEST_F(DeleteTest, FailedUnlinkLeavesFilesAndCountersAsTheyWere) {
    dctest::TmpfsMount mount(4 << 20);
    DCTEST_REQUIRE_TMPFS(mount);
    // Replaces the cache that SetUp started with one whose only volume is the mount. start then
    // sets the counters and the context again for this new object.
    h.cache.reset(new DiskCache(VOLUMES_NOT_PERSISTENT));
    start({mount.path()});
    store(overrideCopy(), "override");
    store(ordinary(), "ordinary");
    // The remount comes after both files are stored, since nothing can be written afterwards. It
    // keeps the contents of the tmpfs and only turns off writing.
    ASSERT_EQ(0, ::mount("tmpfs", mount.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr))
        << strerror(errno);

    ScopedLogCapture log;
    CZoError e = cache().deleteSegment(m_ctx, m_guid, false, false, RECYCLE_NO);
    EXPECT_EQ("errno " + std::to_string(EROFS), errnoName(e));
    EXPECT_TRUE(log->contains("Error: can't unlink file [" + ordinary() + "]", -1)) << log->dump();
    // The ordinary file is tried first, and its failure ends the operation, so the copy that reads
    // prefer is still there and not even attempted.
    EXPECT_TRUE(exists(overrideCopy()));
    EXPECT_TRUE(exists(ordinary()));
    EXPECT_FALSE(log->contains("cache: deleting [" + overrideCopy() + "]")) << "copy untouched";

    // The override copy alone: its failure carries the operation's own message.
    e = cache().deleteSegment(m_ctx, m_guid, true, false, RECYCLE_NO);
    EXPECT_EQ("errno " + std::to_string(EROFS), errnoName(e));
    EXPECT_NE(std::string::npos, e.AsString().find("Error: Can't delete [" + m_guid + "]"))
        << e.AsString();
    EXPECT_TRUE(exists(overrideCopy()));
    EXPECT_EQ(kUsed, used());
    EXPECT_EQ(std::to_string(kSegments), segments());
}

// Calls the lower-level step with a path where nothing was stored. It must fail at the stat,
// before any counter is changed, because the file's size would be needed to adjust them.
TEST_F(DeleteTest, DeletingAPathThatCannotBeStatFails) {
    ScopedLogCapture log;
    CZoError e = cache().deleteSegmentInternal(ordinary());
    EXPECT_EQ("ENOENT", errnoName(e));
    EXPECT_TRUE(log->contains("Error: can't stat [" + ordinary() + "] (2)", -1)) << log->dump();
    EXPECT_EQ(kUsed, used());
}

// ---- syncing

enum Place { NONE, FILE_THERE, DIR_THERE, LINK_THERE };

// One arrangement of the two files and the errno name that syncSegment must return for it, with
// "OK" for success. A missing file is an error only if the other is missing too; any other failure
// is reported even when the other file syncs.
struct SyncCase {
    const char* name;
    Place ordinary, overrideCopy;
    const char* nonprunableDir;
    const char* result;
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.name; }

class SyncTest : public DeleteTest, public ::testing::WithParamInterface<SyncCase> {
protected:
    void place(Place p, const std::string& path) {
        if (p == FILE_THERE) store(path, "data");
        if (p == DIR_THERE) {
            ASSERT_EQ(0, createDir(path));
        }
        if (p == LINK_THERE) {
            store(path + ".target", "data");
            ASSERT_EQ(0, symlink((path + ".target").c_str(), path.c_str()));
        }
    }
};

TEST_P(SyncTest, ReportsTheFirstRealFailureAndEnoentOnlyWhenBothFilesAreMissing) {
    const SyncCase& c = GetParam();
    m_ctx.nonprunableDir = c.nonprunableDir;
    place(c.ordinary, ordinary());
    place(c.overrideCopy, segmentPath(volume(), c.nonprunableDir, m_guid));
    CZoError e = cache().syncSegment(m_ctx, m_guid);
    EXPECT_EQ(c.result, errnoName(e)) << e.AsString();
    // Checked for every case, so the LRU entry has to be made before the files are opened; a
    // missing or refused file does not undo it.
    EXPECT_TRUE(cache().m_lru.isInLru(m_guid, false)) << "the use is recorded whatever the result";
}

INSTANTIATE_TEST_SUITE_P(
    Places, SyncTest,
    ::testing::Values(SyncCase{"NoFiles", NONE, NONE, "np", "ENOENT"},
                      SyncCase{"OrdinaryOnly", FILE_THERE, NONE, "np", "OK"},
                      SyncCase{"OverrideOnly", NONE, FILE_THERE, "np", "OK"},
                      SyncCase{"Both", FILE_THERE, FILE_THERE, "np", "OK"},
                      // A link is refused (ELOOP), never followed to its target.
                      SyncCase{"OrdinaryFailsFirst", LINK_THERE, FILE_THERE, "np", "ELOOP"},
                      // The copy that reads use did not sync: no success.
                      SyncCase{"OverrideFailureNotHidden", FILE_THERE, LINK_THERE, "np", "ELOOP"},
                      // A directory is no segment: as if nothing were there.
                      SyncCase{"DirectoryIsNoSegment", DIR_THERE, FILE_THERE, "np", "OK"},
                      SyncCase{"DirectoriesOnly", DIR_THERE, DIR_THERE, "np", "ENOENT"},
                      // An empty nonprunableDir names no tree: a stray file
                      // under the volume's hashed levels is no copy.
                      SyncCase{"EmptyNonprunableDir", NONE, FILE_THERE, "", "ENOENT"}),
    [](const ::testing::TestParamInfo<SyncCase>& paramInfo) { return paramInfo.param.name; });

// Shows that the LRU step comes first in a sync: if the index refuses the guid, the call ends with
// ENOSPC and no file is opened.
TEST_F(DeleteTest, SyncRefusedByTheLruSyncsNothing) {
    h.cache.reset(new DiskCache(VOLUMES_PERSISTENT));
    start({}, 5);
    DiskCacheContext refusing = makeContext(
        "ctx", "np",
        [](const std::string&, const std::string&, const std::string&) { return false; });
    // The sync below is made with m_ctx, not with this object. Both are named "ctx", and the
    // refusing callback is reached through the registered context of that name.
    ASSERT_FALSE(cache().registerContext(refusing).IsError());
    // Fills the index to its limit of 5. The guids 1 to 5 are distinct from m_guid, so the sync
    // needs a sixth entry and has to ask the callback.
    for (int i = 1; i <= 5; ++i) {
        ASSERT_FALSE(cache().m_lru.addToLru(guidFor(i), 1, "ctx").IsError());
    }
    store(ordinary(), "data");

    ScopedLogCapture log;
    CZoError e = cache().syncSegment(m_ctx, m_guid);
    EXPECT_EQ("ENOSPC", errnoName(e));
    EXPECT_TRUE(log->contains("Error: can't add [" + m_guid + "] to LRU", -1)) << log->dump();
    // The file exists, so an open would succeed; the absence of both file messages together with
    // the ENOSPC result points to the LRU as the only step that failed.
    EXPECT_FALSE(log->contains("can't open file")) << log->dump();
    EXPECT_FALSE(log->contains("can't fsync file")) << log->dump();
}

TEST(SyncFnameTest, FlushesAnExistingFileAndReportsAMissingOne) {
    dctest::TempDir dir;
    writeFile(dir.sub("f"), "bytes");
    EXPECT_FALSE(syncFname(dir.sub("f")).IsError());
    EXPECT_EQ("bytes", readFile(dir.sub("f")));
    ScopedLogCapture log;
    EXPECT_EQ("ENOENT", errnoName(syncFname(dir.sub("missing"))));
    EXPECT_TRUE(log->contains("can't open file [" + dir.sub("missing") + "] (2)", 5))
        << log->dump();
}

// ---- existence

struct ExistCase {
    const char* name;
    bool useNonPrunableDir;
    const char* nonprunableDir;
    const char* fileTop;  // top-level directory of the one file made
    int fileVol;
    bool exists;
};

void PrintTo(const ExistCase& c, std::ostream* os) { *os << c.name; }

class ExistTest : public DeleteTest, public ::testing::WithParamInterface<ExistCase> {};

// Covers both directions: a file in a tree the context uses on volume 1 is found, and the same
// file on volume 2, in a disabled tree or under an unnamed one is not.
TEST_P(ExistTest, LooksAtTheContextsTreesOnItsVolumeOnly) {
    const ExistCase& c = GetParam();
    m_ctx.useNonPrunableDir = c.useNonPrunableDir;
    m_ctx.nonprunableDir = c.nonprunableDir;
    store(segmentPath(volumePath(c.fileVol), c.fileTop, m_guid), "data");
    EXPECT_EQ(c.exists, cache().doesSegmentExist(m_ctx, m_guid));
}

INSTANTIATE_TEST_SUITE_P(
    Trees, ExistTest,
    ::testing::Values(ExistCase{"Ordinary", true, "np", "ctx", 1, true},
                      ExistCase{"OverrideCopy", true, "np", "np", 1, true},
                      ExistCase{"OverrideCopyUnused", false, "np", "np", 1, false},
                      ExistCase{"EmptyNonprunableDirOrdinary", true, "", "ctx", 1, true},
                      ExistCase{"EmptyNonprunableDirStray", true, "", "", 1, false},
                      ExistCase{"OtherVolume", true, "np", "ctx", 2, false},
                      ExistCase{"OtherVolumeOverride", true, "np", "np", 2, false}),
    [](const ::testing::TestParamInfo<ExistCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(DeleteTest, UnsafeGuidDoesNotExist) {
    ScopedLogCapture log;
    // A guid becomes a path component, so ".." would name a directory above the segment's own. It
    // is rejected by its form and answered as not existing, with the reason in the log.
    EXPECT_FALSE(cache().doesSegmentExist(m_ctx, ".."));
    EXPECT_TRUE(log->contains("Error: invalid guid [..]", -1)) << log->dump();
}

// The call reports success and changes nothing. Unlike syncSegment it does not record a use
// either, so the guid stays out of the LRU.
TEST_F(DeleteTest, SetSparseFileAttributeTouchesNothing) {
    store(ordinary(), "data");
    const std::string before = readFile(ordinary());
    EXPECT_FALSE(cache().setSparseFileAttribute(m_ctx, m_guid).IsError());
    EXPECT_EQ(before, readFile(ordinary()));
    EXPECT_FALSE(exists(overrideCopy()));
    EXPECT_FALSE(cache().m_lru.isInLru(m_guid, false));
}

}  // namespace
