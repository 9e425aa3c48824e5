// Tests of markDirty (making an override copy in the nonprunable tree) and
// moveToPrunable (putting the copy back over the ordinary path), on real files
// in the harness's volume directories. Single-threaded: an lru-mode cache runs
// no pruner thread.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::errnoName;
using dctest::exists;
using dctest::guidFor;
using dctest::makeContext;
using dctest::readFile;
using dctest::ScopedLogCapture;
using dctest::segmentPath;
using dctest::statusValue;
using dctest::writeSegmentFile;

// Tests here plant segment files directly on disk and then run one operation of the cache.
// Planting does not touch the cache's counters, so a change in used() or segments() comes from the
// operation alone. Each test gets its own fixture object, started by SetUp with an LRU limit of
// 100, and a test that needs another limit replaces the cache and calls start() again.
class DirtyTest : public dctest::CacheTest {
protected:
    void SetUp() override { start(100); }
    void start(uint64_t maxLru) {
        CZoError e = h.init(PRUNING_LRU, maxLru);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        // Known figures far below every watermark, so no writer is delayed.
        cache().m_totalCache = uint64_t(1) << 40;
        // Fixed starting figures let the tests check exact differences. 10,000,000 bytes used of a
        // total of 2^40 is about 0.001 percent.
        cache().m_totalCacheUsed = kUsed;
        cache().m_segmentsInCache = kSegments;
        m_ctx = makeContext("ctx", "np");
        // Index 1 must name the directory that volume() returns, because the tests plant files
        // under that directory and the operations look them up through this index.
        m_ctx.vol = 1;
        m_ctx.useNonPrunableDir = true;
    }
    const std::string& volume() { return h.volumes[0]; }
    // The two paths of a segment differ only in the tree below the volume, "ctx" here and "np" for
    // the override copy. Both names must match those given to makeContext in start().
    std::string ordinary() { return segmentPath(volume(), "ctx", m_guid); }
    std::string overrideCopy() { return segmentPath(volume(), "np", m_guid); }
    // Writes a segment with one section, type 1 and sub 3. The result serves as the file's length
    // when a test works out how far the used counter must rise.
    uint64_t store(const std::string& path, const std::string& text) {
        return writeSegmentFile(path, {{1, 3, text}});
    }
    uint64_t used() { return cache().m_totalCacheUsed.value(); }
    // The segment count is read through the status output and so arrives as text, which is why the
    // tests compare it with std::to_string.
    std::string segments() { return statusValue(cache(), "DC.SegmentsInCache"); }
    // Gives the guid at the head of the LRU snapshot, where a use just recorded is expected. An
    // empty index yields "", so a comparison with m_guid fails cleanly instead of calling front()
    // on an empty vector.
    std::string lruFront() {
        std::vector<LruInfo> entries = cache().m_lru.snapshot();
        return entries.empty() ? "" : entries.front().guid;
    }

    static constexpr uint64_t kUsed = 10 * 1000 * 1000;
    static constexpr uint64_t kSegments = 5;

    DiskCacheContext m_ctx;
    // Must differ from guidFor(1) to guidFor(5), which some tests put into the LRU as other
    // entries.
    std::string m_guid = guidFor(0x4321);
};

TEST_F(DirtyTest, WithoutNonprunableTreeOnlyRecordsTheUse) {
    m_ctx.useNonPrunableDir = false;
    // Another guid goes in first, so finding m_guid at the front proves that markDirty added it
    // and placed it ahead of an existing entry.
    ASSERT_FALSE(cache().m_lru.addToLru(guidFor(1), 1, "ctx").IsError());
    store(ordinary(), "segment");
    const std::string before = readFile(ordinary());
    CZoError e = cache().markDirty(m_ctx, m_guid, true);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(m_guid, lruFront());
    EXPECT_EQ(before, readFile(ordinary()));
    // Checking the tree's root directory shows that not even an empty hashed directory was made,
    // although the call asked for a move.
    EXPECT_FALSE(exists(volume() + "/np"));
    EXPECT_FALSE(cache().IsSegmentOpened(m_guid));
}

// One way of calling markDirty: move is passed as its third argument, and name becomes the suffix
// of the test's name.
struct MarkCase {
    const char* name;
    bool move;
};

// Found by googletest through argument lookup when it prints a parameter. Without it a failure
// would show the raw bytes of the struct.
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.name; }

class MarkDirtyTest : public DirtyTest, public ::testing::WithParamInterface<MarkCase> {};

// For a copy both files exist afterwards, the used bytes rise from 10,000,000 by the file's length
// and the segments go from 5 to 6. For a move the ordinary file is gone and both figures stay as
// they were. In both cases the override copy must hold the same bytes as the file it came from.
TEST_P(MarkDirtyTest, CopyAddsTheCopysLengthAndMoveKeepsTheCounter) {
    const MarkCase& c = GetParam();
    const uint64_t length = store(ordinary(), "segment bytes");
    const std::string content = readFile(ordinary());
    CZoError e = cache().markDirty(m_ctx, m_guid, c.move);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(content, readFile(overrideCopy()));
    EXPECT_EQ(!c.move, exists(ordinary()));
    EXPECT_EQ(c.move ? kUsed : kUsed + length, used());
    // A copy is a second file, which its deletion counts off again.
    EXPECT_EQ(std::to_string(c.move ? kSegments : kSegments + 1), segments());
    EXPECT_EQ(m_guid, lruFront());
    EXPECT_FALSE(cache().IsSegmentOpened(m_guid)) << "the pin ends with the call";
}

INSTANTIATE_TEST_SUITE_P(Moves, MarkDirtyTest,
                         ::testing::Values(MarkCase{"Copy", false}, MarkCase{"Move", true}),
                         [](const ::testing::TestParamInfo<MarkCase>& paramInfo) {
                             // Googletest accepts only letters, digits and underscores in these
                             // suffixes and needs them to be unique, so a new MarkCase must have a
                             // name that fits.
                             return paramInfo.param.name;
                         });

// The two files hold different text, so overwriting either one would show. Asking for a move is
// the stricter case, since carrying it out would both replace the copy and remove the ordinary
// file.
TEST_F(DirtyTest, ExistingOverrideCopyIsLeftUnchanged) {
    store(ordinary(), "newer ordinary");
    store(overrideCopy(), "the copy");
    const std::string copy = readFile(overrideCopy());
    const std::string file = readFile(ordinary());
    CZoError e = cache().markDirty(m_ctx, m_guid, true);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(copy, readFile(overrideCopy()));
    EXPECT_EQ(file, readFile(ordinary()));
    EXPECT_EQ(kUsed, used());
}

// The plain file named "np" makes creating a directory below it fail with ENOTDIR. The message
// must reach both the returned error and the log, and the failed attempt must leave the ordinary
// file and the used counter as they were.
TEST_F(DirtyTest, FailedCopyCarriesTheOperationsMessage) {
    store(ordinary(), "segment");
    // A file where the copy's hashed directory must go.
    dctest::writeFile(volume() + "/np", "in the way");
    ScopedLogCapture log;
    CZoError e = cache().markDirty(m_ctx, m_guid, false);
    EXPECT_EQ("ENOTDIR", errnoName(e));
    EXPECT_NE(std::string::npos, e.AsString().find("Error: can't copy override")) << e.AsString();
    EXPECT_TRUE(log->contains("Error: can't copy override", -1)) << log->dump();
    EXPECT_TRUE(exists(ordinary()));
    EXPECT_EQ(kUsed, used());
}

// Both operations refuse before they record the use or touch a file.
TEST_F(DirtyTest, EmptyNonprunableDirIsRefused) {
    m_ctx.nonprunableDir = "";
    store(ordinary(), "segment");
    const std::string before = readFile(ordinary());
    typedef std::function<CZoError()> Operation;
    // The lambdas have two distinct types, so each is wrapped in Operation to give the braced list
    // a single element type.
    for (const Operation& op : {Operation([&] { return cache().markDirty(m_ctx, m_guid, false); }),
                                Operation([&] { return cache().moveToPrunable(m_ctx, m_guid); })}) {
        // A new capture for each pass keeps the first operation's message from satisfying the
        // check on the second.
        ScopedLogCapture log;
        EXPECT_EQ("EINVAL", errnoName(op()));
        EXPECT_TRUE(log->contains("Error: nonprunableDir not set", -1)) << log->dump();
    }
    EXPECT_EQ(before, readFile(ordinary()));
    EXPECT_TRUE(cache().m_lru.snapshot().empty());
    EXPECT_EQ(kUsed, used());
}

// With a limit of 5 and five entries present, m_guid would be the sixth. The context's callback
// returns false for each request, so no entry gives way and the call ends with ENOSPC. Neither the
// copy nor the counter may show a trace of it, which holds markDirty to getting its LRU entry
// before it copies.
TEST_F(DirtyTest, RefusalOfTheLruMakesNoCopy) {
    // The new cache is constructed before reset() deletes the old one, so both exist for a moment.
    // It still has to be started, which the next call does with the smaller limit.
    h.cache.reset(new DiskCache(VOLUMES_PERSISTENT));
    start(5);
    DiskCacheContext refusing = makeContext(
        "ctx", "np",
        [](const std::string&, const std::string&, const std::string&) { return false; });
    ASSERT_FALSE(cache().registerContext(refusing).IsError());
    for (int i = 1; i <= 5; ++i) {
        ASSERT_FALSE(cache().m_lru.addToLru(guidFor(i), 1, "ctx").IsError());
    }
    store(ordinary(), "segment");
    CZoError e = cache().markDirty(m_ctx, m_guid, false);
    EXPECT_EQ("ENOSPC", errnoName(e));
    EXPECT_NE(std::string::npos, e.AsString().find("Error: can't add [" + m_guid + "] to LRU"))
        << e.AsString();
    EXPECT_FALSE(exists(overrideCopy()));
    EXPECT_EQ(kUsed, used());
}

// ---- moving back to the prunable tree

TEST_F(DirtyTest, MoveWithoutOverrideCopyChangesNothingOnDisk) {
    store(ordinary(), "segment");
    const std::string before = readFile(ordinary());
    ScopedLogCapture log;
    CZoError e = cache().moveToPrunable(m_ctx, m_guid);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_TRUE(log->contains("src segment doesn't exist [" + m_guid + "]", 5)) << log->dump();
    EXPECT_EQ(before, readFile(ordinary()));
    EXPECT_FALSE(exists(volume() + "/np"));
    EXPECT_EQ(m_guid, lruFront());

    m_ctx.useNonPrunableDir = false;
    store(overrideCopy(), "copy not used by this context");
    EXPECT_FALSE(cache().moveToPrunable(m_ctx, m_guid).IsError());
    EXPECT_TRUE(exists(overrideCopy()));
    EXPECT_EQ(before, readFile(ordinary()));
}

// The ordinary file is deliberately the longer one. If the copy were written over it without
// cutting the rest, old bytes would remain at the end and the comparison would fail.
TEST_F(DirtyTest, MoveReplacesTheOrdinaryFileWithTheCopy) {
    store(ordinary(), "older ordinary file, longer than the copy");
    store(overrideCopy(), "the copy");
    const std::string copy = readFile(overrideCopy());
    CZoError e = cache().moveToPrunable(m_ctx, m_guid);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(copy, readFile(ordinary()));
    EXPECT_FALSE(exists(overrideCopy()));
    EXPECT_EQ(kUsed, used());
    // Two files became one.
    EXPECT_EQ(std::to_string(kSegments - 1), segments());
    EXPECT_FALSE(cache().IsSegmentOpened(m_guid));
}

TEST_F(DirtyTest, MoveCreatesMissingHashedDirectories) {
    store(overrideCopy(), "the copy");
    const std::string copy = readFile(overrideCopy());
    // Guards the premise of the test: if the tree existed already, the move would not have to
    // create its directories.
    ASSERT_FALSE(exists(volume() + "/ctx"));
    CZoError e = cache().moveToPrunable(m_ctx, m_guid);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(copy, readFile(ordinary()));
    EXPECT_FALSE(exists(overrideCopy()));
}

TEST_F(DirtyTest, MoveFailuresLeaveTheCopyInPlace) {
    store(overrideCopy(), "the copy");
    {
        // A file where the ordinary path's first hashed directory must go.
        dctest::writeFile(volume() + "/ctx/" + m_guid.substr(0, 2), "in the way");
        ScopedLogCapture log;
        EXPECT_EQ("ENOTDIR", errnoName(cache().moveToPrunable(m_ctx, m_guid)));
        EXPECT_TRUE(log->contains("Error: Can't create directory for segment creation: [", -1))
            << log->dump();
        // The blocking file has to go before the next block, which needs a directory at this same
        // place to hold the ordinary path.
        ASSERT_EQ(0, unlink((volume() + "/ctx/" + m_guid.substr(0, 2)).c_str()));
    }
    {
        // A directory at the ordinary path is no segment: nothing replaces it.
        dctest::writeFile(ordinary() + "/inside", "x");
        // Writing "inside" below the ordinary path turns that path into a directory. Finding the
        // file afterwards shows that the directory was not removed to make room for the copy.
        ScopedLogCapture log;
        EXPECT_EQ("EISDIR", errnoName(cache().moveToPrunable(m_ctx, m_guid)));
        EXPECT_TRUE(
            log->contains("Error: [" + ordinary() + "] is a directory, not a segment file", -1))
            << log->dump();
        EXPECT_EQ("x", readFile(ordinary() + "/inside"));
    }
    EXPECT_TRUE(exists(overrideCopy()));
}

// A volume missing from the table has no directory and so no copy to move,
// also where its paths would have been relative to the working directory (the
// test plants a copy there and expects it to stay).
TEST_F(DirtyTest, AVolumeNotInTheTableHasNothingToMove) {
    dctest::TempDir cwd;
    char previous[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
    // The working directory belongs to the whole process, so it has to be restored before the test
    // ends and before the temporary directory is removed.
    ASSERT_EQ(0, chdir(cwd.path().c_str()));
    m_ctx.vol = 9;
    const std::string copy = segmentPath(cwd.path(), "np", m_guid);
    const std::string ordinary = segmentPath(cwd.path(), "ctx", m_guid);
    store(copy, "the copy");
    store(ordinary, "the ordinary file");
    const std::string copyBytes = readFile(copy), ordinaryBytes = readFile(ordinary);
    // Both results are kept and checked only after the old working directory is back. No ASSERT
    // stands between the two chdir calls, so a failed check cannot return early and leave later
    // tests in the wrong directory.
    CZoError moved = cache().moveToPrunable(m_ctx, m_guid);
    CZoError marked = cache().markDirty(m_ctx, m_guid, true);
    EXPECT_EQ(0, chdir(previous));
    EXPECT_FALSE(moved.IsError()) << moved.AsString();
    EXPECT_FALSE(marked.IsError()) << marked.AsString();
    EXPECT_EQ(copyBytes, readFile(copy));
    EXPECT_EQ(ordinaryBytes, readFile(ordinary));
    EXPECT_EQ("", volumePath(9));
}

}  // namespace
