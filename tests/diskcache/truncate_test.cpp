// Tests of truncateSection on real segment files: shrinking, extending and
// cutting the last section, creating a missing one, refusals, the override
// copy, and a full volume. Files are crafted byte for byte and read back raw.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/scopedHandles.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::descAt;
using dctest::errnoName;
using dctest::guidFor;
using dctest::RawSection;
using dctest::readFile;
using dctest::ScopedLogCapture;
using dctest::segmentPath;
using dctest::TmpfsMount;
using dctest::writeFile;
using dctest::writeSegmentFile;

// Runs truncateSection against files whose every byte is known, then checks the result in the raw
// file and not only through the cache. The fixture starts a cache and registers a context; a test
// crafts a segment with writeStandard or writeSegmentFile, calls truncate and decodes the file
// with headerOf and descAt. Three things have to agree afterwards: the slot in the header, the
// length in the descriptor and the end of the file. Refusal tests compare the whole file before
// and after, and open their log capture before the call. The full-volume test builds its own cache
// on a small mount.
SegmentHeader headerOf(const std::string& file) {
    SegmentHeader header;
    memset(&header, 0, sizeof(header));
    // A file too short for a header leaves the zeroed one in place, so it counts as having no
    // sections.
    if (file.size() >= sizeof(header)) memcpy(&header, file.data(), sizeof(header));
    return header;
}

// The type whose slot holds the highest offset, -1 for none.
int lastType(const std::string& file) {
    SegmentHeader header = headerOf(file);
    int last = -1;
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) {
        // The test for last < 0 comes first because it keeps -1 from being used as an index. In
        // the standard file type 0 at 252 is taken first, and type 2 at 136 does not replace it.
        if (header.sectionOffset[t] != 0 &&
            (last < 0 || header.sectionOffset[t] > header.sectionOffset[last]))
            last = t;
    }
    return last;
}

// One volume, mode lru, context "A" with nonprunable tree "NP". The standard
// file: type 2 (sub 7, 100 bytes) at 136, then type 0 (sub 0, 20 bytes) at 252,
// 288 bytes in all.
class TruncateTest : public dctest::CacheTest {
protected:
    TruncateTest() : CacheTest(1) {}
    // Header 136, then descriptor 16 and data 100 of type 2, give 252. Another 16 + 20 for type 0
    // give the length of 288.
    static constexpr uint64_t kLastDesc = 252;
    static constexpr uint64_t kLength = 288;

    // A fatal failure here keeps the test body from running, so tests can rely on a running cache
    // and a registered context.
    void SetUp() override {
        CZoError e = h.init(PRUNING_LRU);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ctx = dctest::makeContext("A", "NP");
        ASSERT_FALSE(cache().registerContext(ctx).IsError());
    }
    std::string ordinary() { return segmentPath(h.volumes[0], "A", guid); }
    // The copy in tree "NP". With useNonPrunableDir set, truncateSection works on this file if it
    // exists or if moveOnWrite lets it be made.
    std::string overridden() { return segmentPath(h.volumes[0], "NP", guid); }
    // Writes the file straight to disk, past the cache, and returns its length.
    uint64_t writeStandard(const std::string& path) {
        return writeSegmentFile(path, {{2, 7, std::string(100, 'a')}, {0, 0, lastData}});
    }
    CZoError truncate(int type, int sub, uint64_t size) {
        return cache().truncateSection(ctx, guid, type, sub, size);
    }

    DiskCacheContext ctx;
    const std::string guid = guidFor(3);
    // Ten b and ten c: the two halves show which end of the data a cut has kept.
    const std::string lastData = "bbbbbbbbbbcccccccccc";
};

struct ResizeCase {
    const char* name;
    uint64_t size;
    std::string trailing;  // bytes stored after the section before the call
};

void PrintTo(const ResizeCase& c, std::ostream* os) { *os << c.name; }

class Resize : public TruncateTest, public ::testing::WithParamInterface<ResizeCase> {};

TEST_P(Resize, TheLastSectionEndsTheFileAtItsNewLength) {
    const ResizeCase& c = GetParam();
    writeStandard(ordinary());
    // The descriptor still says 20 bytes, so the trailing bytes belong to no section.
    writeFile(ordinary(), readFile(ordinary()) + c.trailing);
    const uint64_t used = cache().m_totalCacheUsed.value();

    // The stored sub is 0. Passing 9 shows that the sub does not select the section; the type
    // alone does.
    CZoError e = truncate(0, 9, c.size);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    const std::string file = readFile(ordinary());
    SectionDesc d = descAt(file, kLastDesc);
    EXPECT_EQ(0, d.type);
    EXPECT_EQ(9, d.sub) << "the sub given replaces the stored one";
    EXPECT_EQ(c.size, d.len);
    ASSERT_EQ(kLastDesc + 16 + c.size, file.size());
    // Padding first and cutting afterwards covers both directions: size 5 gives "bbbbb", and size
    // 60 gives the 20 old bytes and 40 zeros.
    std::string expected = (lastData + std::string(c.size, '\0')).substr(0, c.size);
    EXPECT_EQ(expected, file.substr(kLastDesc + 16)) << "kept bytes, then zeros";
    EXPECT_EQ(std::string(100, 'a'), file.substr(152, 100)) << "the section before is untouched";
    // Resizing in place leaves the used total alone, even for Extend, where the file grows from
    // 288 to 4268 bytes.
    EXPECT_EQ(used, cache().m_totalCacheUsed.value());
}

// In the failed-append case the file starts at 388 bytes and must end at 252 + 16 + 60 = 328. The
// section grows while the file shrinks, so setting the new length alone would leave G bytes at 288
// to 327 where zeros belong.
INSTANTIATE_TEST_SUITE_P(
    Sizes, Resize,
    ::testing::Values(ResizeCase{"Shrink", 5, ""}, ResizeCase{"ToZero", 0, ""},
                      ResizeCase{"Extend", 4000, ""},
                      ResizeCase{"SameSizeCutsTrailingBytes", 20, "junk"},
                      // Bytes a failed append left behind never
                      // show through as section data.
                      ResizeCase{"ExtendOverBytesOfAFailedAppend", 60, std::string(100, 'G')}),
    [](const ::testing::TestParamInfo<ResizeCase>& i) { return std::string(i.param.name); });

TEST_F(TruncateTest, ASectionCutToZeroReadsAsEmptyAndCanGrowAgain) {
    writeStandard(ordinary());
    ASSERT_FALSE(truncate(0, 0, 0).IsError());

    unsigned char buf[8];
    Section s;
    s.type = 0;
    // A wrong length on purpose: the 0 checked below must have been written by the read.
    s.len = 99;
    s.buf = buf;
    s.bufSize = sizeof(buf);
    std::vector<Section> wanted{s};
    CZoError e = cache().readSections(ctx, guid, wanted, false);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(0u, wanted[0].len);
    EXPECT_EQ(0, wanted[0].err);
    std::vector<SectionV> all;
    ASSERT_FALSE(cache().readAllSections(ctx, guid, all).IsError());
    // The emptied section is still listed. It comes second because type 2 lies before it in the
    // file.
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(0, all[1].type);
    EXPECT_TRUE(all[1].data.empty());
    // The vector starts with three bytes, so reading an empty section must clear what the caller
    // passed in.
    std::vector<unsigned char> data{1, 2, 3};
    ASSERT_FALSE(cache().readCompleteSection(ctx, guid, 0, data).IsError());
    EXPECT_TRUE(data.empty());

    ASSERT_FALSE(truncate(0, 0, 7).IsError());
    const std::string file = readFile(ordinary());
    // A cut to zero keeps descriptor and slot, so the section grows again at its old place and no
    // new one is appended.
    EXPECT_EQ(kLastDesc, headerOf(file).sectionOffset[0]);
    EXPECT_EQ(7u, descAt(file, kLastDesc).len);
    EXPECT_EQ(std::string(7, '\0'), file.substr(kLastDesc + 16));
}

TEST_F(TruncateTest, ASectionThatIsNotLastIsRefusedWithEEXIST) {
    ScopedLogCapture log;
    writeStandard(ordinary());
    const std::string before = readFile(ordinary());
    // Type 2 at 136 has type 0 behind it at 252. Since a truncated section must end the file,
    // resizing it would destroy the later one.
    EXPECT_EQ("EEXIST", errnoName(truncate(2, 7, 10)));
    EXPECT_EQ(before, readFile(ordinary()));
    EXPECT_TRUE(log->contains("Error: 2 is not last section in [" + ordinary() + "]", -1));
}

TEST_F(TruncateTest, AMissingSectionIsAddedAtTheEndAsLastWithZeroBytes) {
    writeStandard(ordinary());
    ASSERT_FALSE(truncate(4, 3, 30).IsError());
    const std::string file = readFile(ordinary());
    // The new descriptor goes to the old end of the file at 288. With 16 bytes for it and 30 of
    // data, the file ends at 334.
    EXPECT_EQ(kLength, headerOf(file).sectionOffset[4]);
    SectionDesc d = descAt(file, kLength);
    EXPECT_EQ(4, d.type);
    EXPECT_EQ(3, d.sub);
    EXPECT_EQ(30u, d.len);
    ASSERT_EQ(kLength + 16 + 30, file.size());
    EXPECT_EQ(std::string(30, '\0'), file.substr(kLength + 16));
    EXPECT_EQ(4, lastType(file));
    EXPECT_EQ("EEXIST", errnoName(truncate(0, 0, 1))) << "the old last section is last no more";
}

TEST_F(TruncateTest, AMissingSectionOfSizeZeroWritesNothing) {
    ScopedLogCapture log;
    writeStandard(ordinary());
    const std::string before = readFile(ordinary());
    // This succeeds without creating a slot. A missing section therefore stays missing at size
    // zero, while an existing one cut to zero stays present.
    EXPECT_FALSE(truncate(4, 0, 0).IsError());
    EXPECT_EQ(before, readFile(ordinary()));
    EXPECT_TRUE(log->contains("empty section", 5));
}

TEST_F(TruncateTest, ALastSectionOfTypeFiveCanBeTruncated) {
    // Type 5 uses the highest slot, which a search that stops one short would miss. Type 0 would
    // then pass for the last section and its truncation would cut off this one.
    writeSegmentFile(ordinary(), {{0, 0, "first"}, {5, 1, "fifth section"}});
    EXPECT_EQ("EEXIST", errnoName(truncate(0, 0, 1)));
    ASSERT_FALSE(truncate(5, 1, 5).IsError());
    const std::string file = readFile(ordinary());
    const uint64_t d = headerOf(file).sectionOffset[5];
    EXPECT_EQ(5u, descAt(file, d).len);
    EXPECT_EQ("fifth", file.substr(d + 16));
}

// A length the file may not reach (here the process's file-size limit) fails
// the extension before the descriptor claims it: the section keeps its old
// length and every byte.
TEST_F(TruncateTest, AFailedExtensionKeepsTheOldLengthReadable) {
    writeStandard(ordinary());
    const std::string before = readFile(ordinary());
    ScopedLogCapture log;
    CZoError e;
    {
        // The limit of 64 KiB is far above the file's 288 bytes and far below the 1 MiB asked for,
        // so only the extension can hit it. The block lifts it again before the checks.
        dctest::ScopedFileSizeLimit limit(64 * 1024);
        e = truncate(0, 0, 1 << 20);
    }
    EXPECT_EQ(EFBIG, FXErrorUtil::GetErrNo(e));
    EXPECT_TRUE(log->contains("Error: can't truncate [" + ordinary() + "]", -1)) << log->dump();
    EXPECT_EQ(before, readFile(ordinary()));
    std::vector<unsigned char> data;
    // Reading through the cache shows that descriptor and file still agree, not just that the
    // bytes are the same.
    ASSERT_FALSE(cache().readCompleteSection(ctx, guid, 0, data).IsError());
    EXPECT_EQ(lastData, std::string(data.begin(), data.end()));
}

// A length whose end no file offset can hold is refused before anything is
// written, rather than wrapping round to cut the file below the section.
TEST_F(TruncateTest, ALengthPastTheLargestOffsetIsRefused) {
    writeStandard(ordinary());
    const std::string before = readFile(ordinary());
    // The data starts at 268. INT64_MAX plus 268 no longer fits a signed offset. In 64 bits
    // UINT64_MAX wraps to an end of 267, one byte before the data, and UINT64_MAX - 200 wraps to
    // 67, inside the header.
    for (uint64_t size : {uint64_t(INT64_MAX), UINT64_MAX, UINT64_MAX - 200}) {
        ScopedLogCapture log;
        EXPECT_EQ("EINVAL", errnoName(truncate(0, 0, size))) << size;
        EXPECT_TRUE(log->contains("Error: section end out of range", -1)) << log->dump();
        EXPECT_EQ(before, readFile(ordinary()));
    }
}

// One call that must fail, with the errno name and the start of the log message expected for it.
struct RefusalCase {
    const char* name;
    int type;
    bool crafted;  // whether the segment file exists
    const char* errnoText;
    const char* logged;  // the path is appended
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class Refusal : public TruncateTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, FailsAndChangesNothing) {
    const RefusalCase& c = GetParam();
    ScopedLogCapture log;
    if (c.crafted) writeStandard(ordinary());
    const std::string before = readFile(ordinary());
    // The size of 10 is a valid one, so the type or the missing file is the only ground for
    // refusal.
    EXPECT_EQ(c.errnoText, errnoName(truncate(c.type, 0, 10)));
    EXPECT_EQ(before, readFile(ordinary()));
    EXPECT_TRUE(log->contains(std::string(c.logged) + ordinary() + "]", -1)) << log->dump();
    EXPECT_FALSE(cache().IsSegmentOpened(guid)) << "the open-segment entry is released";
}

// The bad types fail once the file is open, the missing segment at the open itself. The check that
// the entry is released thus covers an early and a late way out. Types 6 and -1 lie just outside
// the valid range on either side.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(
        RefusalCase{"TypeAboveFive", 6, true, "EINVAL", "Error: can't find section ["},
        RefusalCase{"NegativeType", -1, true, "EINVAL", "Error: can't find section ["},
        RefusalCase{"MissingSegment", 0, false, "ENOENT", "Error: can't open file ["}),
    [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

TEST_F(TruncateTest, ABadHeaderIsRefused) {
    ScopedLogCapture log;
    // 300 bytes are more than a header needs, so the refusal comes from the content and not from a
    // short read.
    writeFile(ordinary(), std::string(300, 'x'));
    EXPECT_EQ("EINVAL", errnoName(truncate(0, 0, 1)));
    EXPECT_EQ(std::string(300, 'x'), readFile(ordinary()));
    EXPECT_TRUE(log->contains("Error: invalid segment header for [" + ordinary() + "]", -1));
}

TEST_F(TruncateTest, AnUnnamedNonprunableTreeIsRefusedBeforeTheLru) {
    ScopedLogCapture log;
    ctx.useNonPrunableDir = true;
    // Only the test's own context is changed, after it was registered with a name, so the call
    // itself must check the name.
    ctx.nonprunableDir.clear();
    writeStandard(ordinary());
    EXPECT_EQ("EINVAL", errnoName(truncate(0, 0, 1)));
    EXPECT_TRUE(log->contains("Error: nonprunableDir not set", -1));
    // The refusal must come before the segment is entered in the LRU, or a failed call would leave
    // an entry behind.
    EXPECT_FALSE(cache().m_lru.isInLru(guid, false));
    EXPECT_EQ(kLength, readFile(ordinary()).size());
}

TEST_F(TruncateTest, MoveOnWriteTruncatesAFreshCopyAndLeavesTheOrdinaryFile) {
    ctx.useNonPrunableDir = true;
    ctx.moveOnWrite = true;
    writeStandard(ordinary());
    const uint64_t used = cache().m_totalCacheUsed.value();
    ASSERT_FALSE(truncate(0, 0, 4).IsError());
    EXPECT_EQ(kLength, readFile(ordinary()).size());
    EXPECT_EQ(kLastDesc + 16 + 4, readFile(overridden()).size());
    // The copy adds its full 288 bytes, the length at the time of copying, although it is then cut
    // to 272.
    EXPECT_EQ(used + kLength, cache().m_totalCacheUsed.value()) << "only the copy is counted";
}

TEST_F(TruncateTest, AnExistingCopyIsTruncatedWithoutMoveOnWrite) {
    ctx.useNonPrunableDir = true;
    writeStandard(ordinary());
    // The copy is already there, so nothing has to be moved and the call goes to it. The ordinary
    // file keeps its length.
    writeStandard(overridden());
    ASSERT_FALSE(truncate(0, 0, 4).IsError());
    EXPECT_EQ(kLength, readFile(ordinary()).size());
    EXPECT_EQ(kLastDesc + 16 + 4, readFile(overridden()).size());
}

// A full file system: the new section's descriptor cannot be written past the
// file's last page, and the header must not be left pointing at it.
TEST(TruncateFullVolume, AFailedNewSectionLeavesTheHeaderAsItWas) {
    // Declared before the cache, so it is destroyed after it and the cache is gone when the mount
    // is released.
    TmpfsMount mount(1 << 20);
    DCTEST_REQUIRE_TMPFS(mount);
    ScopedLogCapture log;
    // The harness gets no volumes of its own; the mount passed to init is the only one.
    CacheHarness h(0);
    ASSERT_FALSE(h.init(PRUNING_LRU, 100, {mount.path()}).IsError());
    DiskCacheContext ctx = dctest::makeContext("A");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string guid = guidFor(3);
    const std::string path = segmentPath(mount.path(), "A", guid);
    // 136 + 16 + 3944 = 4096: the next byte needs a new page.
    writeSegmentFile(path, {{0, 0, std::string(3944, 's')}});
    // Filling comes last, since registering the context and writing the segment still need free
    // space.
    dctest::fillFileSystem(mount.path() + "/filler");
    const std::string before = readFile(path);
    // Type 3 is missing, so its descriptor would go to offset 4096, the first byte of a page that
    // cannot be allocated.
    EXPECT_EQ("ENOSPC", errnoName(h.cache->truncateSection(ctx, guid, 3, 0, 10)));
    const std::string file = readFile(path);
    EXPECT_EQ(0u, headerOf(file).sectionOffset[3]);
    // Only the old 4096 bytes are compared, so the test does not fix what may lie past them after
    // the failure.
    EXPECT_EQ(before.substr(0, 4096), file.substr(0, 4096));
    EXPECT_TRUE(log->contains("Error: can't write to [" + path + "] (28)", -1)) << log->dump();
}

}  // namespace
