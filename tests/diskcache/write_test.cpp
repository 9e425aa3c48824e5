// Tests of writeSections on real segment files: where a write goes under the
// override-copy rules, in-place changes and appends, refused writes, a full
// volume, the pruner wake-up, and concurrent writers of one segment (real
// threads). Files are crafted byte for byte and read back raw.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/scopedHandles.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::errnoName;
using dctest::guidFor;
using dctest::RawSection;
using dctest::readFile;
using dctest::ScopedLogCapture;
using dctest::ScopedRegValue;
using dctest::segmentPath;
using dctest::storedSection;
using dctest::TmpfsMount;
using dctest::writeFile;
using dctest::writeSegmentFile;

// A write of data at off into the section of type; data must outlive the call.
Section sec(int type, int sub, uint64_t off, const std::string& data) {
    return dctest::sectionOver(type, sub, data, off);
}

// One volume, mode lru (no pruner thread moves the figures), context "A" with
// nonprunable tree "NP".
class WriteTest : public dctest::CacheTest {
protected:
    // CacheTest(1) gives one volume. The harness lists it as h.volumes[0], while the cache numbers
    // volumes from 1, so the same volume is ctx.vol 1 and m_volumes[1] in the tests below.
    WriteTest() : CacheTest(1) {}
    // The set-up sits here and not in the constructor because ASSERT_ macros return from the
    // function they are in, which a constructor does not allow.
    void SetUp() override {
        CZoError e = h.init(PRUNING_LRU);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ctx = dctest::makeContext("A", "NP");
        ASSERT_FALSE(cache().registerContext(ctx).IsError());
        ASSERT_EQ(1, ctx.vol);
    }
    // This path and the one below it name the same segment in the two trees. "A" and "NP" must
    // match the names given to makeContext in SetUp, or the files would be crafted where the cache
    // does not look.
    std::string ordinary(const std::string& id) { return segmentPath(h.volumes[0], "A", id); }
    std::string overridden(const std::string& id) { return segmentPath(h.volumes[0], "NP", id); }
    // Passes the fixture's ctx as it stands at the time of the call, so a test changes
    // useNonPrunableDir, moveOnWrite or nonprunableDir on ctx first and then writes.
    CZoError write(const std::vector<Section>& sections, bool sync = false,
                   ForceDiskLoc force = FORCE_DISK_LOC_NONE) {
        return cache().writeSections(ctx, guid, sections, sync, force);
    }

    DiskCacheContext ctx;
    const std::string guid = guidFor(1);
};

// --- where the write goes

enum Target { ORDINARY, OVERRIDE };

// One row of the placement table: the first four fields are the input, the last two the expected
// result. Two flags, four force values and the presence of a copy give 2 * 2 * 4 * 2 = 32 rows.
// copyMade is true exactly in the rows that write OVERRIDE with no copy there beforehand.
struct PlacementCase {
    bool useNonPrunableDir;
    bool moveOnWrite;
    int force;  // 3 is outside the enumeration and behaves as NONE
    bool copyExists;
    Target written;
    bool copyMade;
};

// GoogleTest finds this by argument lookup and uses it to describe a failing row; without it the
// struct would be printed as raw bytes. Only the inputs are shown, since they identify the row.
void PrintTo(const PlacementCase& c, std::ostream* os) {
    *os << "useNP=" << c.useNonPrunableDir << " moveOnWrite=" << c.moveOnWrite
        << " force=" << c.force << " copyExists=" << c.copyExists;
}

class Placement : public WriteTest, public ::testing::WithParamInterface<PlacementCase> {};

// The two files start with different text of equal length, so the bytes read back tell which file
// was written and also which file a copy came from.
TEST_P(Placement, WritesTheChosenFileAndCopiesOnlyWhenAsked) {
    const PlacementCase& c = GetParam();
    ctx.useNonPrunableDir = c.useNonPrunableDir;
    ctx.moveOnWrite = c.moveOnWrite;
    // The returned length is kept because a copy is expected to raise the used counter by just
    // that much: 136 bytes before the first section, 16 for the section header and 8 of data make
    // 160.
    const uint64_t ordinaryLength = writeSegmentFile(ordinary(guid), {{0, 1, "ordinary"}});
    if (c.copyExists) writeSegmentFile(overridden(guid), {{0, 1, "override"}});
    // Read after the files are crafted, so that only what the write itself adds shows up in the
    // difference at the end.
    const uint64_t usedBefore = cache().m_totalCacheUsed.value();

    const std::string bytes = "ZZ";
    // The cast lets a row pass 3, which has no enumerator; this is why the field is a plain int.
    CZoError e = write({sec(0, 1, 0, bytes)}, false, static_cast<ForceDiskLoc>(c.force));
    ASSERT_FALSE(e.IsError()) << e.AsString();

    // An existing copy must be used as it is, not made again from the ordinary file. With a copy
    // the result is "ZZerride"; with a fresh one it is "ZZdinary".
    const std::string original = c.copyExists ? "override" : "ordinary";
    if (c.written == ORDINARY) {
        EXPECT_EQ("ZZdinary", storedSection(readFile(ordinary(guid)), 0).data);
        if (c.copyExists) {
            EXPECT_EQ("override", storedSection(readFile(overridden(guid)), 0).data);
        }
    } else {
        // The ordinary file must keep its old text even when the copy was made by this very call:
        // copying comes before writing, and the write touches the copy alone.
        EXPECT_EQ("ordinary", storedSection(readFile(ordinary(guid)), 0).data);
        EXPECT_EQ("ZZ" + original.substr(2), storedSection(readFile(overridden(guid)), 0).data);
    }
    EXPECT_EQ(c.copyExists || c.copyMade, dctest::exists(overridden(guid)));
    // The two bytes change stored data in place and add nothing to the counter; a new copy is the
    // one thing here that moves it.
    EXPECT_EQ(usedBefore + (c.copyMade ? ordinaryLength : 0), cache().m_totalCacheUsed.value());
}

// Short int names for the table, matching the type of PlacementCase::force.
constexpr int NONE = FORCE_DISK_LOC_NONE;
constexpr int NONPRUNABLE = FORCE_DISK_LOC_NONPRUNABLE;
constexpr int PRUNABLE = FORCE_DISK_LOC_PRUNABLE;
constexpr int OUT_OF_RANGE = 3;

// useNP, moveOnWrite, force, copy exists -> file written, copy made.
INSTANTIATE_TEST_SUITE_P(
    EveryCombination, Placement,
    ::testing::Values(
        // Without a nonprunable tree every write goes to the ordinary file.
        PlacementCase{false, false, NONE, false, ORDINARY, false},
        PlacementCase{false, false, NONE, true, ORDINARY, false},
        PlacementCase{false, false, NONPRUNABLE, false, ORDINARY, false},
        PlacementCase{false, false, NONPRUNABLE, true, ORDINARY, false},
        PlacementCase{false, false, PRUNABLE, false, ORDINARY, false},
        PlacementCase{false, false, PRUNABLE, true, ORDINARY, false},
        PlacementCase{false, false, OUT_OF_RANGE, false, ORDINARY, false},
        PlacementCase{false, false, OUT_OF_RANGE, true, ORDINARY, false},
        PlacementCase{false, true, NONE, false, ORDINARY, false},
        PlacementCase{false, true, NONE, true, ORDINARY, false},
        PlacementCase{false, true, NONPRUNABLE, false, ORDINARY, false},
        PlacementCase{false, true, NONPRUNABLE, true, ORDINARY, false},
        PlacementCase{false, true, PRUNABLE, false, ORDINARY, false},
        PlacementCase{false, true, PRUNABLE, true, ORDINARY, false},
        PlacementCase{false, true, OUT_OF_RANGE, false, ORDINARY, false},
        PlacementCase{false, true, OUT_OF_RANGE, true, ORDINARY, false},
        // With one, NONE uses an existing copy and makes none.
        PlacementCase{true, false, NONE, false, ORDINARY, false},
        PlacementCase{true, false, NONE, true, OVERRIDE, false},
        PlacementCase{true, false, NONPRUNABLE, false, OVERRIDE, true},
        PlacementCase{true, false, NONPRUNABLE, true, OVERRIDE, false},
        PlacementCase{true, false, PRUNABLE, false, ORDINARY, false},
        PlacementCase{true, false, PRUNABLE, true, ORDINARY, false},
        PlacementCase{true, false, OUT_OF_RANGE, false, ORDINARY, false},
        PlacementCase{true, false, OUT_OF_RANGE, true, OVERRIDE, false},
        // moveOnWrite copies first unless the write is forced to the ordinary file.
        PlacementCase{true, true, NONE, false, OVERRIDE, true},
        PlacementCase{true, true, NONE, true, OVERRIDE, false},
        PlacementCase{true, true, NONPRUNABLE, false, OVERRIDE, true},
        PlacementCase{true, true, NONPRUNABLE, true, OVERRIDE, false},
        PlacementCase{true, true, PRUNABLE, false, ORDINARY, false},
        PlacementCase{true, true, PRUNABLE, true, ORDINARY, false},
        PlacementCase{true, true, OUT_OF_RANGE, false, OVERRIDE, true},
        PlacementCase{true, true, OUT_OF_RANGE, true, OVERRIDE, false}));

// A forced nonprunable write looks for the ordinary file as the source of a copy even though a
// copy is already there. The missing source is logged but is no error, and the write goes on to
// the existing copy.
TEST_F(WriteTest, ForcedNonprunableWriteOfACopyWithoutOrdinaryFileWritesTheCopy) {
    ScopedLogCapture log;
    ctx.useNonPrunableDir = true;
    writeSegmentFile(overridden(guid), {{0, 1, "override"}});
    const std::string bytes = "ZZ";
    CZoError e = write({sec(0, 1, 0, bytes)}, false, FORCE_DISK_LOC_NONPRUNABLE);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_TRUE(log->contains("src segment doesn't exist [" + guid + "]", 5)) << log->dump();
    EXPECT_EQ("ZZerride", storedSection(readFile(overridden(guid)), 0).data);
    // The write must not create the ordinary file as a side effect.
    EXPECT_FALSE(dctest::exists(ordinary(guid)));
}

// --- what is written

TEST_F(WriteTest, ChangesStoredSectionsInPlaceAndAppendsNewTypes) {
    // Type 2 at 136 (100 bytes), type 0 at 252 (20 bytes, last): 288 bytes.
    const std::string first(100, 'a'), second(20, 'b');
    // The returned length confirms the layout the later offsets rest on: 136 + 16 + 100 = 252 for
    // the second section, and 252 + 16 + 20 = 288 for the end.
    ASSERT_EQ(288u, writeSegmentFile(ordinary(guid), {{2, 7, first}, {0, 0, second}}));
    const std::string inside = "XYZ", grow = "0123456789", appended = "new";
    // Three outcomes in one call. Type 2 is written at 10 to 13, inside its 100 bytes; type 0 runs
    // from 15 to 25, past its 20 bytes, which is allowed as it is last; type 4 is not stored and
    // is appended. The order matters: once type 4 follows it, type 0 could no longer grow.
    CZoError e = write({sec(2, 7, 10, inside), sec(0, 0, 15, grow), sec(4, 9, 5, appended)});
    ASSERT_FALSE(e.IsError()) << e.AsString();

    const std::string file = readFile(ordinary(guid));
    dctest::StoredSection two = storedSection(file, 2), zero = storedSection(file, 0),
                          four = storedSection(file, 4);
    EXPECT_EQ(100u, two.desc.len) << "a write inside a section keeps its length";
    EXPECT_EQ(std::string(10, 'a') + "XYZ" + std::string(87, 'a'), two.data);
    EXPECT_EQ(25u, zero.desc.len) << "the last section grows to off + len";
    EXPECT_EQ(std::string(15, 'b') + grow, zero.data);
    ASSERT_TRUE(four.present);
    EXPECT_EQ(252u + 16 + 25, four.offset) << "appended at the end of the file";
    EXPECT_EQ(9, four.desc.sub);
    // A new section written at offset 5 is 5 + 3 = 8 bytes long, and the gap before the data reads
    // as zeros.
    EXPECT_EQ(std::string(5, '\0') + "new", four.data);
    // 252 + 16 + 25 = 293 is where type 4 begins, and 293 + 16 + 8 = 317 is the whole file, so
    // nothing trails the last section.
    EXPECT_EQ(four.offset + 16 + 8, file.size());
}

TEST_F(WriteTest, AWriteBelowTheStoredLengthNeverShrinksIt) {
    // The only section is also the last one, the kind whose length a write may change. The new
    // length has to be the larger of 50 and off + len, here 0 + 2.
    writeSegmentFile(ordinary(guid), {{0, 0, std::string(50, 'a')}});
    const std::string bytes = "xy";
    ASSERT_FALSE(write({sec(0, 0, 0, bytes)}).IsError());
    dctest::StoredSection zero = storedSection(readFile(ordinary(guid)), 0);
    EXPECT_EQ(50u, zero.desc.len);
    EXPECT_EQ("xy" + std::string(48, 'a'), zero.data);
}

TEST_F(WriteTest, TwoWindowsOfOneNewTypeInOneCallLandInOneSection) {
    writeSegmentFile(ordinary(guid), {{0, 0, "base"}});
    const std::string head = "head", tail = "tail";
    // The second window must find the section that the first one appended moments earlier in the
    // same call. It then grows that section from 4 to 8 bytes, which works because a section just
    // appended is last.
    ASSERT_FALSE(write({sec(3, 1, 0, head), sec(3, 1, 4, tail)}).IsError());
    const std::string file = readFile(ordinary(guid));
    dctest::StoredSection three = storedSection(file, 3);
    EXPECT_EQ("headtail", three.data);
    // The data alone would not rule out a second type 3 section behind the first; the file size
    // does.
    EXPECT_EQ(three.offset + 16 + 8, file.size()) << "the type is appended once";
}

TEST_F(WriteTest, GrowingASectionThatIsNotLastIsRefusedBeforeAnyByteIsWritten) {
    ScopedLogCapture log;
    writeSegmentFile(ordinary(guid), {{2, 7, std::string(10, 'a')}, {0, 0, "next"}});
    // The snapshot is of the raw file, headers included, so a length changed without its data
    // would be noticed too.
    const std::string before = readFile(ordinary(guid));
    const std::string bytes = "overflowing";
    // The write would end at 5 + 11 = 16 in a section of 10 bytes. The first 5 bytes would fit,
    // yet they must not be written either, and growing further would run over the header of the
    // section behind.
    CZoError e = write({sec(2, 7, 5, bytes)});
    EXPECT_EQ("EINVAL", errnoName(e));
    EXPECT_EQ(before, readFile(ordinary(guid)));
    const std::string path = ordinary(guid);
    // The refusal leaves two messages: this one gives the reason, the next one names the step of
    // the write that failed.
    EXPECT_TRUE(log->contains("Error: section 2 is not last, can't grow in [" + path + "]", -1))
        << log->dump();
    EXPECT_TRUE(log->contains("Error: can't modify section in [" + path + "]", -1));
}

TEST_F(WriteTest, AnEmptyRequestChecksTheHeaderAndChangesNothing) {
    writeSegmentFile(ordinary(guid), {{0, 0, "data"}});
    const std::string before = readFile(ordinary(guid));
    const uint64_t used = cache().m_totalCacheUsed.value();
    EXPECT_FALSE(write({}).IsError());
    EXPECT_EQ(before, readFile(ordinary(guid)));
    EXPECT_EQ(used, cache().m_totalCacheUsed.value());

    ScopedLogCapture log;
    // 200 bytes is more than the 136 that come before the first section, so the file is refused
    // for what it holds and not for being short.
    writeFile(ordinary(guid), std::string(200, 'x'));
    EXPECT_EQ("EINVAL", errnoName(write({})));
    EXPECT_TRUE(log->contains("Error: invalid segment header for [" + ordinary(guid) + "]", -1));
}

TEST_F(WriteTest, GrowthMovesTheCounterByTheAllocatedChange) {
    // Section 1 is not in the file, so the large write below is an append.
    writeSegmentFile(ordinary(guid), {{0, 0, "x"}});
    const uint64_t used = cache().m_totalCacheUsed.value();
    const std::string big(1 << 20, 'q');
    ASSERT_FALSE(write({sec(1, 0, 0, big)}, true).IsError());
    // The values are unsigned: had the counter gone down, the difference would wrap to a huge
    // number and fail the upper bound below.
    const uint64_t grown = cache().m_totalCacheUsed.value() - used;
    EXPECT_GE(grown, big.size()) << "a megabyte of written data is allocated";
    // The 64 KiB of slack covers the section header and the rounding of the file to whole blocks,
    // so the test does not depend on an exact block size.
    EXPECT_LT(grown, big.size() + (1 << 16));
}

struct RefusedCase {
    const char* name;
    int type, sub;
    // The data is 3 bytes long, so a value of 2 makes the section claim more bytes than its buffer
    // has.
    uint64_t bufSize;  // 0 for the data's own size
    const char* errnoText;
    // The text ends in an open bracket; the test adds the path and the closing one. The 0 in
    // "section 0" is not the section's type, as types 6 and -1 both log it.
    const char* logged;  // with the file's path appended
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class Refused : public WriteTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, LeavesTheFileAsItWas) {
    const RefusedCase& c = GetParam();
    ScopedLogCapture log;
    // Type 0 with subtype 5 is the stored section the cases play against: 0/6 differs in subtype,
    // 0/5 matches so that only the buffer size is wrong, and type 1 is absent and so takes the
    // append path.
    writeSegmentFile(ordinary(guid), {{0, 5, "stored"}});
    const std::string before = readFile(ordinary(guid));
    const std::string bytes = "abc";
    Section s = sec(c.type, c.sub, 0, bytes);
    if (c.bufSize) s.bufSize = c.bufSize;
    EXPECT_EQ(c.errnoText, errnoName(write({s})));
    EXPECT_EQ(before, readFile(ordinary(guid)));
    EXPECT_TRUE(log->contains(std::string(c.logged) + ordinary(guid) + "]", -1)) << log->dump();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Refused,
    ::testing::Values(
        RefusedCase{"TypeAboveFive", 6, 0, 0, "EINVAL", "Error: can't search for section 0 in ["},
        RefusedCase{"NegativeType", -1, 0, 0, "EINVAL", "Error: can't search for section 0 in ["},
        RefusedCase{"OtherSubType", 0, 6, 0, "EINVAL", "Error: can't modify section in ["},
        RefusedCase{"ModifyLongerThanBuffer", 0, 5, 2, "EINVAL",
                    "Error: can't modify section in ["},
        RefusedCase{"AppendLongerThanBuffer", 1, 0, 2, "EINVAL",
                    "Error: can't append section to ["}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

TEST_F(WriteTest, AMissingSegmentIsENOENT) {
    ScopedLogCapture log;
    const std::string bytes = "abc";
    // No file was crafted for the guid. A write changes an existing segment and does not create
    // one.
    EXPECT_EQ("ENOENT", errnoName(write({sec(0, 0, 0, bytes)})));
    EXPECT_TRUE(log->contains("Error: can't open file [" + ordinary(guid) + "] (2)", -1));
    EXPECT_FALSE(cache().IsSegmentOpened(guid)) << "the open-segment entry is released";
}

TEST_F(WriteTest, AnUnnamedNonprunableTreeIsRefusedBeforeTheLru) {
    ScopedLogCapture log;
    ctx.useNonPrunableDir = true;
    ctx.nonprunableDir.clear();
    // The ordinary file is there and valid, so the refusal can come only from the empty directory
    // name.
    writeSegmentFile(ordinary(guid), {{0, 0, "data"}});
    const std::string bytes = "abc";
    EXPECT_EQ("EINVAL", errnoName(write({sec(0, 0, 0, bytes)})));
    EXPECT_TRUE(log->contains("Error: nonprunableDir not set", -1));
    EXPECT_FALSE(cache().m_lru.isInLru(guid, false));
}

TEST_F(WriteTest, AVolumeWithoutRoomRefusesTheAppendAndKeepsEarlierSections) {
    ScopedLogCapture log;
    writeSegmentFile(ordinary(guid), {{0, 0, "0123456789"}});
    {
        // The free figure is changed under the volumes lock, and the inner scope lets the lock go
        // before the write is called.
        KxCriticalSectionLock hold(cache().m_volumesLock);
        // Index 1 is the volume ctx was registered on. With 10 bytes free, the 11 bytes of data
        // alone are already too many, whatever the header adds.
        cache().m_volumes[1].free = 10;
    }
    const uint64_t used = cache().m_totalCacheUsed.value();
    const std::string inPlace = "ab", appended(11, 'n');
    // Sections are handled in order and a failure does not undo the earlier ones: the change in
    // place needs no room and stays, then the append is refused and the call returns its error.
    CZoError e = write({sec(0, 0, 0, inPlace), sec(1, 0, 0, appended)});
    EXPECT_EQ("ENOSPC", errnoName(e));
    const std::string file = readFile(ordinary(guid));
    EXPECT_EQ("ab23456789", storedSection(file, 0).data);
    EXPECT_FALSE(storedSection(file, 1).present);
    EXPECT_EQ(used, cache().m_totalCacheUsed.value());
    EXPECT_TRUE(log->contains("Error: can't append section to [" + ordinary(guid) + "]", 4))
        << log->dump();
}

// A real full file system: the room test passes on the figure measured at
// init, the data write itself fails.
TEST(WriteFullVolume, AnAppendOnAFullFileSystemFailsWithENOSPCAndLosesNothing) {
    // Declared before the harness, and so destroyed after it: the cache is gone before the file
    // system it works on.
    TmpfsMount mount(1 << 20);
    DCTEST_REQUIRE_TMPFS(mount);
    ScopedLogCapture log;
    // The harness makes no volume of its own; the mounted directory is handed to init instead.
    CacheHarness h(0);
    ASSERT_FALSE(h.init(PRUNING_LRU, 100, {mount.path()}).IsError());
    DiskCacheContext ctx = dctest::makeContext("A");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string guid = guidFor(1);
    const std::string path = segmentPath(mount.path(), "A", guid);
    // 136 + 16 + 3944 = 4096: the next byte needs a new page.
    writeSegmentFile(path, {{0, 0, std::string(3944, 's')}});
    // Filled only after init has measured the free space. The first section ends exactly at a page
    // boundary, so the change in place reuses a page the file already has, while the append has no
    // page left to take.
    dctest::fillFileSystem(mount.path() + "/filler");
    const std::string before = readFile(path);
    const std::string inPlace = "ab", appended(8192, 'n');
    CZoError e = h.cache->writeSections(ctx, guid, {sec(0, 0, 0, inPlace), sec(1, 0, 0, appended)},
                                        false, FORCE_DISK_LOC_NONE);
    EXPECT_EQ("ENOSPC", errnoName(e)) << log->dump();
    const std::string file = readFile(path);
    EXPECT_EQ("ab" + std::string(3942, 's'), storedSection(file, 0).data);
    // A failed append must not leave a section behind that readers would find, even though the
    // write got past the room test.
    EXPECT_FALSE(storedSection(file, 1).present);
    EXPECT_TRUE(log->contains("Error: can't append section to [" + path + "]", 4)) << log->dump();
}

TEST(WritePruner, AWriteAboveTheHighWatermarkWakesThePruner) {
    ScopedLogCapture log;  // outlives the pruner thread
    // Any used byte is over a one-byte high watermark.
    ScopedRegValue high("DiskCacheHighWMBytes", "1");
    // Created after the registry value is set, so that init already sees the low watermark.
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_RANDOM).IsError());
    DiskCacheContext ctx = dctest::makeContext("A");
    ctx.vol = 1;  // not registered: the sweep has nothing to hand out
    const std::string guid = guidFor(1);
    writeSegmentFile(segmentPath(h.volumes[0], "A", guid), {{0, 0, "data"}});
    // The pruner logs this line each time it goes to sleep, so a second line means that it woke,
    // made its pass and went to sleep again.
    auto sleeps = [&] { return log->count("Pruner Thread will wakeup in [", 4); };
    // The pruner has to be asleep before the counter is raised; otherwise the line from its
    // start-up could be taken for the wake-up under test.
    ASSERT_TRUE(dctest::waitUntil([&] { return sleeps() >= 1; })) << log->dump();
    // Set by hand because the one-byte write below changes stored data in place and would not
    // raise the counter itself.
    h.cache->m_totalCacheUsed = 1000;

    const std::string bytes = "x";
    ASSERT_FALSE(
        h.cache->writeSections(ctx, guid, {sec(0, 0, 0, bytes)}, false, FORCE_DISK_LOC_NONE)
            .IsError());
    EXPECT_TRUE(dctest::waitUntil([&] { return sleeps() >= 2; })) << log->dump();
}

// --- concurrent writers

// Disjoint windows of a section that another follows are written with the
// segment lock let go, while another thread appends new types and another
// reads: every window and every appended section is there afterwards.
TEST_F(WriteTest, ConcurrentWindowsAppendsAndReadsLoseNothing) {
    constexpr int kWriters = 4, kWindows = 64, kWindow = 256;
    // 4 * 64 * 256 = 65536 bytes, which the windows cover exactly, so no write here makes section
    // 0 grow. It could not grow anyway, with "tail" behind it.
    constexpr uint64_t kLength = uint64_t(kWriters) * kWindows * kWindow;
    writeSegmentFile(ordinary(guid), {{0, 0, std::string(kLength, '.')}, {1, 0, "tail"}});
    std::atomic<int> failures{0};
    std::atomic<bool> writing{true};

    // Windows next to each other get different letters, so one that is lost or lands in the wrong
    // place shows up. Writer 0 starts with 'A', writer 1 with 'H'; writer 1 wraps back to 'A' at
    // window 19, as 7 + 19 = 26.
    auto pattern = [](int writer, int window) {
        return std::string(kWindow, static_cast<char>('A' + (writer * 7 + window) % 26));
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        // w is captured by value because the loop goes on changing it; the rest may be captured by
        // reference, as the threads are joined before those variables end.
        threads.emplace_back([&, w] {
            for (int k = 0; k < kWindows; ++k) {
                const std::string bytes = pattern(w, k);
                // The writers' windows are interleaved, so different threads write side by side.
                // Writer 2, window 3 starts at (3 * 4 + 2) * 256 = 3584.
                const uint64_t off = uint64_t(k * kWriters + w) * kWindow;
                // Threads only count failures and the test checks the sum after joining, since a
                // fatal assertion in here would leave just the lambda.
                if (write({sec(0, 0, off, bytes)}).IsError()) ++failures;
            }
        });
    }
    threads.emplace_back([&] {
        for (int type = 2; type <= MAX_SECTION_NUMBER; ++type) {
            const std::string bytes(1000 + type, static_cast<char>('0' + type));
            if (write({sec(type, type, 0, bytes)}).IsError()) ++failures;
        }
    });
    // Kept out of the threads vector: the reader runs until writing is cleared, which happens
    // after that vector is joined, so joining it there would wait forever.
    std::thread reader([&] {
        // Readers take no segment lock: both sections stay whole and keep their lengths.
        std::vector<unsigned char> buf(kLength);
        while (writing) {
            std::vector<Section> wanted(2);
            wanted[0].type = 0;
            wanted[0].buf = buf.data();
            wanted[0].bufSize = kLength;
            wanted[1].type = 1;
            // Both sections may share one buffer because only the lengths are checked; the bytes
            // of section 0 can be half-updated while writers run.
            wanted[1].buf = buf.data();
            wanted[1].bufSize = kLength;
            CZoError e = cache().readSections(ctx, guid, wanted, false);
            if (e.IsError() || wanted[0].len != kLength || wanted[1].len != 4) ++failures;
        }
    });
    for (auto& t : threads) t.join();
    writing = false;
    reader.join();

    ASSERT_EQ(0, failures.load());
    const std::string file = readFile(ordinary(guid));
    dctest::StoredSection zero = storedSection(file, 0);
    // Must hold before the loop below, as substr throws when its start lies beyond the end of the
    // string.
    ASSERT_EQ(kLength, zero.data.size());
    for (int w = 0; w < kWriters; ++w) {
        for (int k = 0; k < kWindows; ++k) {
            const uint64_t off = uint64_t(k * kWriters + w) * kWindow;
            ASSERT_EQ(pattern(w, k), zero.data.substr(off, kWindow)) << w << "/" << k;
        }
    }
    EXPECT_EQ("tail", storedSection(file, 1).data);
    for (int type = 2; type <= MAX_SECTION_NUMBER; ++type) {
        EXPECT_EQ(std::string(1000 + type, static_cast<char>('0' + type)),
                  storedSection(file, type).data);
    }
}

// Writers growing the last section past its end, each with its own windows:
// no length increase is lost and the section ends at the largest end.
TEST_F(WriteTest, ConcurrentGrowthOfTheLastSectionKeepsTheLargestEnd) {
    constexpr int kWriters = 4, kWindows = 50, kWindow = 100;
    // Section 0 starts empty and last, so it may grow with every write that ends past its current
    // end.
    writeSegmentFile(ordinary(guid), {{2, 0, "first"}, {0, 0, ""}});
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([&, w] {
            const std::string bytes(kWindow, static_cast<char>('a' + w));
            for (int k = 0; k < kWindows; ++k) {
                // A fast writer can extend the section beyond windows that slower ones have yet to
                // fill. A late write then ends below the stored length and must not pull it back.
                // The last window starts at (49 * 4 + 3) * 100 = 19900 and ends at 20000, the
                // expected length.
                const uint64_t off = uint64_t(k * kWriters + w) * kWindow;
                if (write({sec(0, 0, off, bytes)}).IsError()) ++failures;
            }
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_EQ(0, failures.load());
    dctest::StoredSection zero = storedSection(readFile(ordinary(guid)), 0);
    ASSERT_EQ(uint64_t(kWriters) * kWindows * kWindow, zero.desc.len);
    ASSERT_EQ(zero.desc.len, zero.data.size());
    for (size_t i = 0; i < zero.data.size(); ++i) {
        // The owner of a byte follows from its position: byte 250 is in window 2, so it belongs to
        // writer 2 and must be 'c'. A gap never filled would show up as a wrong byte.
        ASSERT_EQ(static_cast<char>('a' + (i / kWindow) % kWriters), zero.data[i]) << i;
    }
}

}  // namespace
