// Tests of replaceSegment through the public interface on a real volume
// directory: the new file holds exactly the given sections, every failure
// leaves the old segment intact with its ".temp" beside it, and no counter
// moves. Single-threaded, lru mode (no pruner thread).
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

// The fixture starts from one volume holding one closed segment and keeps two baselines, the
// file's bytes and the used-space counter. Each test calls replaceSegment once and compares the
// result with what SetUp recorded, so a failed replace can be told from one that changed
// something.
class ReplaceSegment : public dctest::CacheTest {
protected:
    ReplaceSegment() : CacheTest(1) {}
    void SetUp() override {
        CZoError e = h.init(PRUNING_LRU, 100);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ctx = makeContext("ctx", "np");
        cache().registerContext(ctx);
        // The paths below are built from h.volumes[0], so they are right only if the context was
        // placed on volume 1, the first volume.
        ASSERT_EQ(1, ctx.vol);
        path = segmentPath(h.volumes[0], "ctx", guid);
        temp = path + ".temp";
        std::string old = "the old segment's only section";
        ASSERT_FALSE(cache()
                         .createSegment(ctx, guid, {sectionOver(1, 9, old)}, false, false, false)
                         .IsError());
        oldBytes = readFile(path);
        // Read after the create, so whatever the create added is in the baseline and a later
        // difference can only come from the replace.
        usedBefore = cache().m_totalCacheUsed.value();
    }
    // The count of 1 is the segment SetUp created: a replace swaps its content and adds no
    // segment. The last check catches a path through replaceSegment, failing ones included, that
    // returns with the segment still open.
    void expectCountersUnchanged() {
        EXPECT_EQ(usedBefore, cache().m_totalCacheUsed.value());
        EXPECT_EQ("1", statusValue(cache(), "DC.SegmentsInCache"));
        EXPECT_FALSE(cache().IsSegmentOpened(guid));
    }

    DiskCacheContext ctx;
    const std::string guid = guidFor(1);
    std::string path, temp, oldBytes;
    uint64_t usedBefore = 0;
};

TEST_F(ReplaceSegment, NewFileHoldsExactlyTheGivenSectionsInOrder) {
    // An override copy is not the ordinary path and keeps its content.
    ctx.useNonPrunableDir = true;
    const std::string overridePath = segmentPath(h.volumes[0], "np", guid);
    writeSegmentFile(overridePath, {{1, 9, "override copy"}});
    const std::string overrideBytes = readFile(overridePath);
    std::string a(70, 'a'), b(3, 'b'), c(1000, 'c');
    // Puts another guid at the front of the LRU list. Without it the segment under test would be
    // at the front already, and the front() check below would pass even if replaceSegment recorded
    // no use.
    cache().m_lru.addToLru(guidFor(2), 1, "ctx");

    // The types 4, 0, 5 are deliberately out of order: a writer that sorted sections by type would
    // give a different file from the expected image.
    CZoError e = cache().replaceSegment(
        ctx, guid, {sectionOver(4, 1, a), sectionOver(0, 2, b), sectionOver(5, 3, c)});
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(segmentImage({{4, 1, a}, {0, 2, b}, {5, 3, c}}), readFile(path));
    EXPECT_FALSE(exists(temp));
    EXPECT_EQ(overrideBytes, readFile(overridePath));
    EXPECT_EQ(guid, cache().m_lru.snapshot().front().guid);
    expectCountersUnchanged();
}

// A ".temp" left longer by an earlier failure is truncated, so the new segment
// carries none of its bytes and takes no more space than its own.
TEST_F(ReplaceSegment, LeftoverTempFileContributesNothing) {
    writeFile(temp, std::string(64 << 10, 'x'));
    std::string a(10, 'a'), b(20, 'b');
    ASSERT_FALSE(
        cache().replaceSegment(ctx, guid, {sectionOver(2, 0, a), sectionOver(3, 0, b)}).IsError());
    const std::string file = readFile(path);
    // The header takes 136 bytes and each section a 16-byte descriptor before its data, which
    // makes 198 bytes here.
    EXPECT_EQ(136u + 16 + 10 + 16 + 20, file.size());
    EXPECT_EQ(segmentImage({{2, 0, a}, {3, 0, b}}), file);
    struct stat st;
    ASSERT_EQ(0, stat(path.c_str(), &st));
    // st_blocks counts units of 512 bytes whatever the file system's block size. The size check
    // alone would miss blocks kept from the 64 KiB leftover; 198 bytes in one 4 KiB block give 8
    // units, or 4096 bytes, well below the limit.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 64u << 10);
    EXPECT_FALSE(exists(temp));
}

struct FailingSecondCase {
    const char* name;
    uint64_t len, bufSize;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of a dump
// of the struct's raw bytes.
void PrintTo(const FailingSecondCase& c, std::ostream* os) { *os << c.name; }

class ReplaceSegmentFailure : public ReplaceSegment,
                              public ::testing::WithParamInterface<FailingSecondCase> {};

TEST_P(ReplaceSegmentFailure, RefusedSecondSectionLeavesTheOldSegmentAndTheTemp) {
    const FailingSecondCase& c = GetParam();
    std::string a(10, 'a'), b(8, 'b'), z(5, 'z');
    // Built as a valid section over 8 bytes, then given the case's len and bufSize. With 9 and 8
    // the length passes the buffer by one; with 0 and 8 there is nothing to write.
    Section second = sectionOver(2, 0, b);
    second.len = c.len;
    second.bufSize = c.bufSize;
    ScopedLogCapture log;
    CZoError e =
        cache().replaceSegment(ctx, guid, {sectionOver(0, 0, a), second, sectionOver(3, 0, z)});
    EXPECT_EQ("EINVAL", errnoName(e));
    EXPECT_TRUE(log->contains(c.message, -1)) << log->dump();
    EXPECT_TRUE(log->contains("Error: can't append section to " + path, -1)) << log->dump();
    EXPECT_EQ(oldBytes, readFile(path));
    EXPECT_EQ(segmentImage({{0, 0, a}}), readFile(temp));  // later sections not written
    expectCountersUnchanged();
}

INSTANTIATE_TEST_SUITE_P(Refusals, ReplaceSegmentFailure,
                         ::testing::Values(FailingSecondCase{"ZeroLength", 0, 8,
                                                             "Error: zero length"},
                                           FailingSecondCase{"LongerThanBuffer", 9, 8,
                                                             "Error: len exceeds vector size"}),
                         [](const ::testing::TestParamInfo<FailingSecondCase>& paramInfo) {
                             // The name becomes part of the test's name, so it must be unique
                             // among the cases and hold only letters, digits and underscores.
                             return paramInfo.param.name;
                         });

// This guid was never stored, so its parent directory does not exist and the open fails with
// ENOENT, which is the 2 in the message. The replace must not create that directory either.
TEST_F(ReplaceSegment, MissingHashedDirectoryFailsAtTheOpen) {
    const std::string other = guidFor(0x7777);
    const std::string otherPath = segmentPath(h.volumes[0], "ctx", other);
    ScopedLogCapture log;
    std::string a(10, 'a');
    CZoError e = cache().replaceSegment(ctx, other, {sectionOver(0, 0, a)});
    EXPECT_EQ("ENOENT", errnoName(e));
    EXPECT_TRUE(log->contains("Error: can't open file [" + otherPath + "] (2)", -1)) << log->dump();
    EXPECT_FALSE(exists(otherPath.substr(0, otherPath.rfind('/'))));
    EXPECT_EQ(other, cache().m_lru.snapshot().front().guid);  // the use stays recorded
    EXPECT_FALSE(cache().IsSegmentOpened(other));
}

TEST_F(ReplaceSegment, ADirectoryAtThePathIsNoSegmentAndIsNotReplaced) {
    ASSERT_EQ(0, unlink(path.c_str()));
    // The path is now a directory with a file in it. Renaming a file onto a directory also gives
    // EISDIR, so the error code alone would not show when the refusal came; the log message and
    // the absent ".temp" do.
    writeFile(path + "/occupant", "x");
    ScopedLogCapture log;
    std::string a(10, 'a');
    EXPECT_EQ("EISDIR", errnoName(cache().replaceSegment(ctx, guid, {sectionOver(0, 0, a)})));
    EXPECT_TRUE(log->contains("Error: [" + path + "] is a directory, not a segment file", -1))
        << log->dump();
    EXPECT_FALSE(exists(temp)) << "refused before anything was written";
    EXPECT_TRUE(exists(path + "/occupant"));
    EXPECT_FALSE(cache().IsSegmentOpened(guid));
}

}  // namespace
