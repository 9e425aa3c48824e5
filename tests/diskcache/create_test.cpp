// Tests of createSegment through the public interface on real volume
// directories (tmpfs mounts where a volume of known size matters): the file it
// lays out, where it places it, what each failure leaves behind, the counters it
// moves, and many threads creating at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcacheBeneathInternal.h"
#include "diskcache/scopedHandles.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

// n bytes that differ from their neighbours, so a misplaced range shows.
std::string pattern(size_t n, char seed) {
    // The period of 53 bytes is prime, so a shift by a power of two or by whole disk blocks never
    // lands on equal bytes. With seed 'A', byte 52 is 'u' and byte 53 is 'A' again.
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 53);
    return s;
}

// Copies the eight bytes out in host byte order, which lets the value sit at any offset, aligned
// or not. Nothing checks the range: at + 8 must not pass bytes.size(), so callers establish the
// file's size first.
uint64_t u64At(const std::string& bytes, size_t at) {
    uint64_t v = 0;
    memcpy(&v, bytes.data() + at, sizeof(v));
    return v;
}

// Four-byte counterpart of u64At, under the same precondition: at + 4 must lie within bytes.
int32_t i32At(const std::string& bytes, size_t at) {
    int32_t v = 0;
    memcpy(&v, bytes.data() + at, sizeof(v));
    return v;
}

// One volume, lru mode (no pruner thread moves the figures), context "ctx".
class CreateSegment : public dctest::CacheTest {
protected:
    CreateSegment() : CacheTest(1) {}
    void SetUp() override {
        // The index takes 100 entries. The tests on this fixture create far fewer, so an eviction
        // never interferes with the figures they compare.
        CZoError e = h.init(PRUNING_LRU, 100);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ctx = makeContext("ctx", "np");
        cache().registerContext(ctx);
        // The cache's only volume is assigned at registration. The tests rely on its index being
        // 1, both when they look at ctx.vol and when they compare LRU entries, so setup stops here
        // if that changes.
        ASSERT_EQ(1, ctx.vol);
    }
    // The file's expected place, worked out by the test helpers rather than asked of the cache.
    // top selects the tree: "ctx" for the prunable one, "np" for the nonprunable one.
    std::string pathIn(const std::string& top, const std::string& guid) {
        return segmentPath(h.volumes[0], top, guid);
    }
    CZoError create(const std::string& guid, const std::vector<Section>& sections,
                    bool sync = false, bool nonPrune = false) {
        return cache().createSegment(ctx, guid, sections, sync, nonPrune, false);
    }

    DiskCacheContext ctx;
};

// Offsets used below: the header takes 136 bytes, and each section is 4 bytes of type, 4 of sub, 8
// of length, then its data. The first section starts at 136 with data at 152 to 251. The second
// starts at 252 with data at 268 to 287, which gives 288 bytes in all.
TEST_F(CreateSegment, LaysOutTheExampleSegmentByteForByteAndCountsIt) {
    std::string a = pattern(100, 'A'), b = pattern(20, 'a');
    const std::string guid = guidFor(1);
    const uint64_t usedBefore = cache().m_totalCacheUsed.value();
    ASSERT_EQ("0", statusValue(cache(), "DC.SegmentsInCache"));

    CZoError e = create(guid, {sectionOver(2, 7, a), sectionOver(0, 0, b)});
    ASSERT_FALSE(e.IsError()) << e.AsString();

    const std::string file = readFile(pathIn("ctx", guid));
    ASSERT_EQ(288u, file.size());
    // The length 8 is passed explicitly because the literal contains zero bytes, at which the
    // one-argument string constructor would stop.
    EXPECT_EQ(std::string("\xdc\xdc\x01\x00\x00\x00\x00\x00", 8), file.substr(0, 8));
    // Slot t holds the offset at which the section of type t starts, or 0 when the file has none.
    // Type 2 was passed first and so lies at 136; type 0 follows it at 252. The slots are ordered
    // by type, the sections by their place in the list.
    const uint64_t slots[6] = {252, 0, 136, 0, 0, 0};
    for (int t = 0; t < 6; ++t) EXPECT_EQ(slots[t], u64At(file, 8 + 8 * t)) << "slot " << t;
    EXPECT_EQ(std::string(80, '\0'), file.substr(56, 80));
    EXPECT_EQ(2, i32At(file, 136));
    EXPECT_EQ(7, i32At(file, 140));
    EXPECT_EQ(100u, u64At(file, 144));
    EXPECT_EQ(a, file.substr(152, 100));
    EXPECT_EQ(0, i32At(file, 252));
    EXPECT_EQ(0, i32At(file, 256));
    EXPECT_EQ(20u, u64At(file, 260));
    EXPECT_EQ(b, file.substr(268, 20));
    // Checks the segmentImage helper against the bytes verified one by one above, since later
    // tests compare whole files with that helper alone.
    EXPECT_EQ(segmentImage({{2, 7, a}, {0, 0, b}}), file);

    // Usage grows by the space the file system allocated to the file, not by its length of 288
    // bytes.
    EXPECT_EQ(usedBefore + allocatedBytes(pathIn("ctx", guid)), cache().m_totalCacheUsed.value());
    EXPECT_EQ("1", statusValue(cache(), "DC.SegmentsInCache"));
    // A finished creation must not leave the guid among the open segments.
    EXPECT_FALSE(cache().IsSegmentOpened(guid));
    auto lru = cache().m_lru.snapshot();
    ASSERT_EQ(1u, lru.size());
    EXPECT_EQ(guid, lru[0].guid);
    EXPECT_EQ(1, lru[0].volIndex);
    EXPECT_EQ("ctx", lru[0].dir);
}

TEST_F(CreateSegment, ExampleSegmentReadsBackThroughEveryReader) {
    std::string a = pattern(100, 'A'), b = pattern(20, 'a');
    const std::string guid = guidFor(1);
    ASSERT_FALSE(create(guid, {sectionOver(2, 7, a), sectionOver(0, 0, b)}).IsError());

    std::string window(10, '\0'), whole(100, '\0'), none(4, '\0');
    // Each Section refers to its string's own buffer, and the read fills those strings in place.
    // They must therefore outlive the call.
    std::vector<Section> wanted = {sectionOver(0, 0, window), sectionOver(2, 7, whole),
                                   sectionOver(3, 0, none)};
    // The section of type 0 holds 20 bytes and the buffer takes 10, so reading from offset 5
    // yields bytes 5 to 14 and a len of 10.
    wanted[0].off = 5;
    CZoError e = cache().readSections(ctx, guid, wanted, false);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(10u, wanted[0].len);
    EXPECT_EQ(b.substr(5, 10), window);
    EXPECT_EQ(100u, wanted[1].len);
    EXPECT_EQ(a, whole);
    // A section the file lacks is reported in its own err field only. The call as a whole still
    // succeeds and fills the other sections.
    EXPECT_EQ(ENOENT, wanted[2].err);

    std::vector<SectionV> all;
    e = cache().readAllSections(ctx, guid, all);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    ASSERT_EQ(2u, all.size());
    // readAllSections returns sections in file order, so type 2 comes before type 0 here.
    EXPECT_EQ(2, all[0].type);
    EXPECT_EQ(7, all[0].sub);
    EXPECT_EQ(a, std::string(all[0].data.begin(), all[0].data.end()));
    EXPECT_EQ(0, all[1].type);
    EXPECT_EQ(b, std::string(all[1].data.begin(), all[1].data.end()));

    std::vector<unsigned char> data;
    ASSERT_FALSE(cache().readCompleteSection(ctx, guid, 0, data).IsError());
    EXPECT_EQ(b, std::string(data.begin(), data.end()));

    uint64_t size = 0;
    ASSERT_FALSE(cache().getSectionSize(size, ctx, guid, 2, 7).IsError());
    EXPECT_EQ(100u, size);
}

TEST_F(CreateSegment, EmptySectionListGivesAHeaderOnlyFile) {
    ASSERT_FALSE(create(guidFor(2), {}).IsError());
    EXPECT_EQ(segmentImage({}), readFile(pathIn("ctx", guidFor(2))));
}

TEST_F(CreateSegment, NoVolumeWithRoomFailsBeforeTouchingContextOrLru) {
    ScopedLogCapture log;
    {
        // Empties the free list by hand, under the lock that guards the volumes. The flags have to
        // agree with the list, and the cursor must be reset because clear() leaves an iterator to
        // a removed element dangling.
        KxCriticalSectionLock hold(cache().m_volumesLock);
        for (Volume* v : cache().m_freeSpaceList) v->inFreeList = false;
        cache().m_freeSpaceList.clear();
        cache().m_freeListCursor = cache().m_freeSpaceList.end();
    }
    // An index no volume has, so the check below can tell an untouched context from one that was
    // given a volume.
    ctx.vol = 77;
    std::string a = pattern(10, 'A');
    CZoError e = create(guidFor(3), {sectionOver(1, 0, a)});
    EXPECT_EQ("ENOSPC", errnoName(e));
    EXPECT_TRUE(log->contains("Error: Can't find volume with free space", 4)) << log->dump();
    EXPECT_EQ("1", counterValue(cache(), "DC.errOutOfSpace"));
    EXPECT_EQ(77, ctx.vol);
    EXPECT_TRUE(cache().m_lru.snapshot().empty());
    // Not even the context's tree was made, so the search for a volume comes before any work on
    // the file system.
    EXPECT_FALSE(exists(h.volumes[0] + "/ctx"));
}

TEST_F(CreateSegment, SecondCreationOfAGuidFailsWithEexistAndLeavesTheFirstFile) {
    std::string a = pattern(30, 'A'), b = pattern(40, 'b');
    const std::string guid = guidFor(4);
    ASSERT_FALSE(create(guid, {sectionOver(1, 1, a)}).IsError());
    // A second segment gives the index two entries. With only one, the check of lru[0] at the end
    // could not fail on a wrong order.
    ASSERT_FALSE(create(guidFor(5), {sectionOver(1, 1, a)}).IsError());
    const std::string before = readFile(pathIn("ctx", guid));
    const uint64_t usedBefore = cache().m_totalCacheUsed.value();

    ScopedLogCapture log;
    CZoError e = create(guid, {sectionOver(3, 0, b)});
    EXPECT_EQ("EEXIST", errnoName(e));
    EXPECT_TRUE(log->contains("Error: File already exists: [" + pathIn("ctx", guid) + "]", -1))
        << log->dump();
    EXPECT_EQ(before, readFile(pathIn("ctx", guid)));
    // The refused creation must leave no temporary file beside the segment either.
    EXPECT_FALSE(exists(pathIn("ctx", guid) + ".temp"));
    EXPECT_EQ(usedBefore, cache().m_totalCacheUsed.value());
    EXPECT_EQ("2", statusValue(cache(), "DC.SegmentsInCache"));
    EXPECT_FALSE(cache().IsSegmentOpened(guid));
    auto lru = cache().m_lru.snapshot();
    ASSERT_EQ(2u, lru.size());
    EXPECT_EQ(guid, lru[0].guid);
}

// A file too short for a header at the segment's path (a create cut by a
// power cut: its rename on disk, its bytes not) is no segment: the guid does
// not exist, and a create puts the new segment in its place, with or without
// the look first that a nonprunable create makes.
TEST_F(CreateSegment, FileTooShortForAHeaderIsReplaced) {
    const std::string a = pattern(40, 'A');
    int n = 30;
    // The two ends of the range: an empty file, and one that is a single byte short of the
    // 136-byte header.
    for (size_t size : {0, 135}) {
        for (bool nonPrune : {false, true}) {
            const std::string guid = guidFor(++n);
            writeFile(pathIn("ctx", guid), std::string(size, 'z'));
            if (nonPrune) ctx.useNonPrunableDir = true;
            // The short file already counts as absent before any create. The log capture starts
            // only after this call, so the message checked below must come from createSegment
            // itself.
            EXPECT_FALSE(cache().doesSegmentExist(ctx, guid));
            ScopedLogCapture log;
            CZoError e = create(guid, {sectionOver(1, 0, a)}, true, nonPrune);
            // Reset before the assertions, because ctx is shared by all four rounds and the next
            // prunable one must start with the flag off.
            ctx.useNonPrunableDir = false;
            ASSERT_FALSE(e.IsError()) << e.AsString() << log->dump();
            EXPECT_TRUE(log->contains("[" + pathIn("ctx", guid) +
                                          "] is a file too short for a segment header, not a "
                                          "segment file: taken as absent",
                                      3))
                << log->dump();
            const std::string placed = pathIn(nonPrune ? "np" : "ctx", guid);
            EXPECT_EQ(segmentImage({{1, 0, a}}), readFile(placed));
            // After a prunable create the path holds the new segment. After a nonprunable one the
            // new file is in the "np" tree, and the short file must be gone from the prunable
            // tree.
            EXPECT_EQ(!nonPrune, exists(pathIn("ctx", guid)));
        }
    }
}

TEST_F(CreateSegment, SimulatedOutOfSpaceMakesTheDirectoryButNoFile) {
    cache().setOutOfSpace(true);
    ScopedLogCapture log;
    // Zeroed so that the 1 found afterwards can only have been set by this call: the volume is
    // chosen before the simulated failure strikes.
    ctx.vol = 0;
    std::string a = pattern(10, 'A');
    const std::string guid = guidFor(6);
    CZoError e = create(guid, {sectionOver(1, 0, a)});
    EXPECT_EQ("ENOSPC", errnoName(e));
    EXPECT_TRUE(log->contains("simulating out of space", 5)) << log->dump();
    // A simulated failure is not counted as a real one. The counter moves when no volume has room
    // or when a write runs out of space, as other tests here show.
    EXPECT_EQ("0", counterValue(cache(), "DC.errOutOfSpace"));
    EXPECT_EQ(1, ctx.vol);
    const std::string path = pathIn("ctx", guid);
    // Cutting the path at its last slash leaves the hashed directory, which was made before the
    // failure.
    EXPECT_TRUE(exists(path.substr(0, path.rfind('/'))));
    EXPECT_FALSE(exists(path));
    EXPECT_FALSE(cache().IsSegmentOpened(guid));

    cache().setOutOfSpace(false);
    // The same guid can be created once the simulation is off, so what the failed attempt left
    // behind does not stand in the way.
    EXPECT_FALSE(create(guid, {sectionOver(1, 0, a)}).IsError());
}

// One section that must be refused. len and bufSize replace what sectionOver derived from the real
// 8-byte buffer, so the two can be made to disagree, and message is the text the log must contain.
struct BadSectionCase {
    const char* name;
    int type;
    uint64_t len, bufSize;
    const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case
// instead of the struct's raw bytes.
void PrintTo(const BadSectionCase& c, std::ostream* os) { *os << c.name; }

class CreateSegmentBadSection : public CreateSegment,
                                public ::testing::WithParamInterface<BadSectionCase> {};

// The file keeps its header and the sections before the refused one; nothing
// after it is written, nothing is counted, and the volume stays in ctx.
TEST_P(CreateSegmentBadSection, StopsAtTheRefusedSectionAndKeepsTheEarlierOnes) {
    const BadSectionCase& c = GetParam();
    std::string first = pattern(10, 'A'), bad = pattern(8, 'x'), third = pattern(5, 'z');
    Section refused = sectionOver(c.type, 0, bad);
    refused.len = c.len;
    refused.bufSize = c.bufSize;
    const std::string guid = guidFor(7);
    const uint64_t usedBefore = cache().m_totalCacheUsed.value();
    ctx.vol = 0;

    ScopedLogCapture log;
    // The refused section stands between two good ones, so the file shows both that the one before
    // it was kept and that the one after it was not attempted.
    CZoError e = create(guid, {sectionOver(1, 4, first), refused, sectionOver(3, 0, third)});
    EXPECT_EQ("EINVAL", errnoName(e));
    EXPECT_TRUE(log->contains(c.message, -1)) << log->dump();
    EXPECT_TRUE(log->contains("Error: can't append section to [" + pathIn("ctx", guid) + "]", -1))
        << log->dump();
    EXPECT_EQ(segmentImage({{1, 4, first}}), readFile(pathIn("ctx", guid)));
    EXPECT_EQ(1, ctx.vol);
    // The partial file stays on disk, yet neither the usage total nor the segment count includes
    // it.
    EXPECT_EQ(usedBefore, cache().m_totalCacheUsed.value());
    EXPECT_EQ("0", statusValue(cache(), "DC.SegmentsInCache"));
    EXPECT_FALSE(cache().IsSegmentOpened(guid));
}

// Type 6 is the first value past the six header slots, which serve types 0 to 5. In
// LongerThanBuffer a len of 9 exceeds a bufSize of 8 by one. The lambda turns each name into part
// of the test's name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Refusals, CreateSegmentBadSection,
    ::testing::Values(BadSectionCase{"ZeroLength", 2, 0, 8, "Error: zero length"},
                      BadSectionCase{"LongerThanBuffer", 2, 9, 8, "Error: len exceeds vector size"},
                      BadSectionCase{"TypeSix", 6, 8, 8, "Error: invalid section type (6)"}),
    [](const ::testing::TestParamInfo<BadSectionCase>& paramInfo) { return paramInfo.param.name; });

// The first two settings go into the context and nonPrune into the call. expectedTree is the top
// directory in which the file must appear.
struct PlacementCase {
    const char* name;
    bool useNonPrunableDir;
    const char* nonprunableDir;
    bool nonPrune;
    const char* expectedTree;
};

void PrintTo(const PlacementCase& c, std::ostream* os) { *os << c.name; }

class CreateSegmentPlacement : public CreateSegment,
                               public ::testing::WithParamInterface<PlacementCase> {};

// The "np" tree is used only when the context enables it and the call asks for it.
// NonPruneTreeNotUsed asks with the flag off, TreeUsedButNotAsked has the flag on without asking,
// and both land in "ctx".
TEST_P(CreateSegmentPlacement, GoesToTheNonprunableTreeOnlyWhenAskedAndConfigured) {
    const PlacementCase& c = GetParam();
    ctx.useNonPrunableDir = c.useNonPrunableDir;
    ctx.nonprunableDir = c.nonprunableDir;
    std::string a = pattern(12, 'A');
    const std::string guid = guidFor(8);
    ASSERT_FALSE(create(guid, {sectionOver(0, 0, a)}, false, c.nonPrune).IsError());
    // The conversion to std::string makes this a comparison of text; two const char pointers would
    // be compared by address.
    const std::string other = std::string(c.expectedTree) == "np" ? "ctx" : "np";
    EXPECT_EQ(segmentImage({{0, 0, a}}), readFile(pathIn(c.expectedTree, guid)));
    EXPECT_FALSE(exists(pathIn(other, guid)));
    auto lru = cache().m_lru.snapshot();
    ASSERT_EQ(1u, lru.size());
    EXPECT_EQ("ctx", lru[0].dir);  // the LRU keys the context, whichever tree holds the file
}

INSTANTIATE_TEST_SUITE_P(
    Trees, CreateSegmentPlacement,
    ::testing::Values(PlacementCase{"NonPruneWithTree", true, "np", true, "np"},
                      PlacementCase{"NonPruneTreeNotUsed", false, "np", true, "ctx"},
                      PlacementCase{"NonPruneTreeUnnamed", true, "", true, "ctx"},
                      PlacementCase{"TreeUsedButNotAsked", true, "np", false, "ctx"}),
    [](const ::testing::TestParamInfo<PlacementCase>& paramInfo) { return paramInfo.param.name; });

TEST_F(CreateSegment, ExistingFileInTheNonprunableTreeIsNeitherMixedNorReplaced) {
    ctx.useNonPrunableDir = true;
    const std::string guid = guidFor(9);
    // Written straight to disk, behind the cache's back. The segment count is therefore still 0 at
    // the end, although the file exists.
    const uint64_t len = writeSegmentFile(pathIn("np", guid), {{4, 1, "older override copy"}});
    const std::string before = readFile(pathIn("np", guid));
    ASSERT_EQ(len, before.size());

    ScopedLogCapture log;
    std::string a = pattern(12, 'A');
    CZoError e = create(guid, {sectionOver(0, 0, a)}, false, true);
    EXPECT_EQ("EEXIST", errnoName(e));
    EXPECT_TRUE(log->contains("Error: File already exists: [" + pathIn("np", guid) + "]", -1))
        << log->dump();
    EXPECT_EQ(before, readFile(pathIn("np", guid)));
    EXPECT_EQ("0", statusValue(cache(), "DC.SegmentsInCache"));
    EXPECT_FALSE(cache().IsSegmentOpened(guid));
}

// A new segment goes to disk in one write, laid out as a fresh header and one
// append per section lay it out: the same bytes, and the same holes where a
// section starts at an offset, for every list of sections.
TEST_F(CreateSegment, OneWriteLaysOutWhatHeaderAndAppendsWould) {
    const std::string a = pattern(5000, 'a'), b = pattern(70, 'b'), c = pattern(9000, 'c');
    struct Case {
        const char* name;
        std::vector<Section> sections;
    };
    // Some sections carry a fourth argument, the offset at which their data begins, and the bytes
    // skipped before it form a hole. The list mixes sizes under and over a block, types out of
    // order, and holes at the start, in the middle and of a single byte.
    const std::vector<Case> cases = {
        {"one section", {sectionOver(0, 3, a)}},
        {"every type", {sectionOver(5, 1, b), sectionOver(0, 2, a), sectionOver(3, 0, c)}},
        {"a type twice: the later one is named", {sectionOver(2, 1, a), sectionOver(2, 7, b)}},
        {"holes", {sectionOver(1, 0, b, 3), sectionOver(4, 0, a), sectionOver(2, 0, c, 20000)}},
        {"a hole first and last", {sectionOver(0, 0, a, 8192), sectionOver(1, 0, b, 1)}},
    };
    int n = 40;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string guid = guidFor(n++);
        ASSERT_FALSE(create(guid, test.sections).IsError());

        // The reference file is built next to the cache's volumes through writeSegmentHeader and
        // appendSection directly. Its name carries the guid, so the exclusive open below finds no
        // file from an earlier case.
        const std::string reference = h.root.sub("reference-" + guid);
        ScopedFd fd(::open(reference.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600));
        ASSERT_TRUE(fd.valid()) << strerror(errno);
        ASSERT_FALSE(cache().writeSegmentHeader(fd.get()).IsError());
        for (const Section& section : test.sections)
            ASSERT_FALSE(cache().appendSection(fd.get(), 1, section).IsError());
        const std::string want = readFile(reference), got = readFile(pathIn("ctx", guid));
        // The four-iterator form stops at the end of the shorter file, so differing sizes cannot
        // lead it out of bounds. A failure then reports an offset instead of printing thousands of
        // bytes.
        const auto differ = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
        EXPECT_TRUE(want == got) << "sizes " << want.size() << " and " << got.size()
                                 << ", first difference at " << (differ.first - want.begin());
        // Holes read back as zeros, so equal contents do not show whether they were kept. Equal
        // allocation does: a hole filled with written zeros would take up more blocks.
        EXPECT_EQ(allocatedBytes(reference), allocatedBytes(pathIn("ctx", guid)));
    }
}

// Sections that each fit the room left, and start inside the volume, but
// together outgrow it: the write stops short, and the file put at the
// segment's path names only the section written whole, as a failed append
// leaves it.
TEST(CreateSegmentFull, WriteThatStopsShortNamesOnlyTheWholeSections) {
    // The volume holds 2048 KiB. The sections are 1200 KiB and 1000 KiB: either fits alone, but
    // together they need 2200 KiB. The mount is declared before the cache and so outlives it, as
    // locals are destroyed in reverse order.
    TmpfsMount volume(2 << 20);
    DCTEST_REQUIRE_TMPFS(volume);
    CacheHarness h(0);
    ASSERT_FALSE(h.init(PRUNING_LRU, 100, {volume.path()}, 100, 100, 100).IsError());
    DiskCacheContext ctx = makeContext("ctx", "");
    h.cache->registerContext(ctx);
    const std::string first = pattern(1200 << 10, 'f'), second = pattern(1000 << 10, 's');
    const std::string guid = guidFor(60);

    ScopedLogCapture log;
    CZoError e = h.cache->createSegment(
        ctx, guid, {sectionOver(1, 0, first), sectionOver(2, 0, second)}, false, false, false);
    EXPECT_EQ("ENOSPC", errnoName(e));
    const std::string path = segmentPath(volume.path(), "ctx", guid);
    EXPECT_TRUE(log->contains("Error: can't append section to [" + path + "]", 4)) << log->dump();
    EXPECT_EQ("1", counterValue(*h.cache, "DC.errOutOfSpace"));
    EXPECT_FALSE(exists(path + ".temp"));
    // The first section must be readable in full, while the one cut short must be reported as
    // missing and not as a shorter section.
    std::vector<unsigned char> data;
    ASSERT_FALSE(h.cache->readCompleteSection(ctx, guid, 1, data).IsError());
    EXPECT_TRUE(first == std::string(data.begin(), data.end()));
    EXPECT_EQ("ENOENT", errnoName(h.cache->readCompleteSection(ctx, guid, 2, data)));
}

// A dangling symbolic link passes the existence test; the open must still
// refuse it rather than create the file wherever the link points.
TEST_F(CreateSegment, DanglingLinkAtTheSegmentPathIsNotFollowed) {
    TempDir elsewhere;
    const std::string guid = guidFor(10);
    const std::string path = pathIn("ctx", guid);
    // Writing the file and removing it again leaves the hashed directories in place and the final
    // name free for the link.
    writeFile(path, "");
    ASSERT_EQ(0, unlink(path.c_str()));
    const std::string target = elsewhere.sub("target");
    ASSERT_EQ(0, symlink(target.c_str(), path.c_str())) << strerror(errno);

    ScopedLogCapture log;
    std::string a = pattern(12, 'A');
    CZoError e = create(guid, {sectionOver(0, 0, a)});
    EXPECT_EQ("ELOOP", errnoName(e));
    EXPECT_TRUE(log->contains("Error: [" + path + "] is a symbolic link, not a segment file", -1))
        << log->dump();
    // Had the link been followed, the new segment would have appeared here, outside the volume.
    EXPECT_FALSE(exists(target));
    EXPECT_EQ("0", statusValue(cache(), "DC.SegmentsInCache"));
}

// A full LRU index whose context refuses to prune its oldest entry refuses the
// new guid; the chosen volume is still left in the context.
TEST(CreateSegmentLru, RefusedLruInsertionIsPushedAndKeepsTheVolumeInTheContext) {
    // Five entries fill the index. They go in through addToLru without any files behind them,
    // since only the index matters here. The next guid needs one of them pruned, which the
    // context's callback refuses by returning false.
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU, 5).IsError());
    DiskCacheContext ctx = makeContext(
        "ctx", "",
        [](const std::string&, const std::string&, const std::string&) { return false; });
    h.cache->registerContext(ctx);
    for (int i = 0; i < 5; ++i)
        ASSERT_FALSE(h.cache->m_lru.addToLru(guidFor(i), 1, "ctx").IsError());
    ctx.vol = 0;

    ScopedLogCapture log;
    std::string a = pattern(12, 'A');
    const std::string guid = guidFor(30);
    CZoError e = h.cache->createSegment(ctx, guid, {sectionOver(0, 0, a)}, false, false, false);
    EXPECT_EQ("ENOSPC", errnoName(e));
    // The message must reach both the caller, in the returned error, and the log.
    EXPECT_NE(std::string::npos, e.AsString().find("Error: Can't insert into LRU: [" + guid + "]"));
    EXPECT_TRUE(log->contains("Error: Can't insert into LRU: [" + guid + "]", -1)) << log->dump();
    EXPECT_EQ(1, ctx.vol);
    // The index is asked before any directory is made, so a refusal leaves the volume as it was.
    EXPECT_FALSE(exists(h.volumes[0] + "/ctx"));
}

TEST_F(CreateSegment, DirectoryThatCannotBeMadeIsReported) {
    // A regular file where a directory is needed makes creating anything beneath it fail with
    // ENOTDIR.
    writeFile(h.volumes[0] + "/ctx", "a file where the tree should be");
    ScopedLogCapture log;
    std::string a = pattern(12, 'A');
    CZoError e = create(guidFor(11), {sectionOver(0, 0, a)});
    EXPECT_EQ("ENOTDIR", errnoName(e));
    EXPECT_TRUE(log->contains("Error: Can't create directory for segment creation: [", -1))
        << log->dump();
    EXPECT_EQ(1, ctx.vol);
    // The guid entered the index before the directory was attempted, and the failure does not take
    // it out again.
    EXPECT_EQ(1u, cache().m_lru.snapshot().size());
}

// An fsync cannot be observed from outside; the timing brackets show whether
// one was made.
class CreateSegmentTimed : public CreateSegment {
protected:
    // The base setup runs before timing is switched on, so opening the cache adds nothing to the
    // counts. The counter is put in place before the flag is raised, so that no timing goes to the
    // previous one.
    void SetUp() override {
        CreateSegment::SetUp();
        m_savedEnable = g_object_store_enable_perf.load();
        m_savedCounter = g_object_store_counter;
        g_object_store_counter = &counter;
        g_object_store_enable_perf = true;
    }
    // Undoes the setup in reverse: timing goes back to its old state, then the pointer. Both
    // globals outlive the fixture, and the pointer must not keep referring to the counter member
    // after it is destroyed.
    void TearDown() override {
        g_object_store_enable_perf = m_savedEnable;
        g_object_store_counter = m_savedCounter;
    }
    // Looks the id up before indexing, so an operation that was never timed gives 0.
    uint64_t count(int id) {
        auto report = counter.report();
        return report.count(id) ? report[id].count : 0;
    }

    ThrdPerfCounter counter;
    bool m_savedEnable = false;
    ThrdPerfCounter* m_savedCounter = nullptr;
};

TEST_F(CreateSegmentTimed, SyncsOnlyWhenAsked) {
    std::string a = pattern(12, 'A');
    ASSERT_FALSE(create(guidFor(12), {sectionOver(0, 0, a)}, false).IsError());
    EXPECT_EQ(0u, count(PERF_DISKCACHE_SYNC));
    // The one-call open finds no hashed directory yet; the file is made once
    // the directory is.
    EXPECT_EQ(opensBelowInOneCall() ? 2u : 1u, count(PERF_DISKCACHE_OPEN));
    EXPECT_EQ(1u, count(PERF_DISKCACHE_CLOSE));

    // The file, then its directory, so that its name is on disk too.
    ASSERT_FALSE(create(guidFor(13), {sectionOver(0, 0, a)}, true).IsError());
    // The counts run on from the first creation: it added no sync, so both belong to this one.
    EXPECT_EQ(2u, count(PERF_DISKCACHE_SYNC));
    // One close for each of the two segments. The extra sync of the directory does not add a close
    // to this count.
    EXPECT_EQ(2u, count(PERF_DISKCACHE_CLOSE));
    EXPECT_EQ(segmentImage({{0, 0, a}}), readFile(pathIn("ctx", guidFor(13))));
}

// A creation that takes usage over the high watermark wakes the pruner, whose
// sweep then offers the context's older, unused segment to its callback. The
// pruner would otherwise sleep for minutes, so the callback shows the wake.
TEST(CreateSegmentWatermark, CreationOverTheHighWatermarkWakesThePruner) {
    ScopedLogCapture log;
    TmpfsMount volume(4 << 20);
    DCTEST_REQUIRE_TMPFS(volume);
    const std::string older = guidFor(20);
    // The older segment is on the volume before init and never goes through createSegment, so it
    // has no LRU entry to protect it from the sweep.
    writeSegmentFile(segmentPath(volume.path(), "ctx", older), {{0, 0, "an older segment"}});
    CacheHarness h(0);
    ASSERT_FALSE(h.init(PRUNING_RANDOM, 100, {volume.path()}, 10, 5, 95).IsError());

    std::mutex mutex;  // guards offered
    std::set<std::string> offered;
    DiskCacheContext ctx =
        makeContext("ctx", "", [&](const std::string&, const std::string&, const std::string& g) {
            std::lock_guard<std::mutex> hold(mutex);
            offered.insert(g);
            // Refusing keeps the file, so a sweep cannot bring usage back down before the
            // watermark is checked below.
            return false;
        });
    h.cache->registerContext(ctx);
    // Establishes that usage starts below the mark, so that the creation is what crosses it.
    ASSERT_FALSE(h.cache->isOverHighWatermark());

    // 600 KiB of a 4 MiB volume is about 14.6 percent, above the high watermark of 10 passed to
    // init.
    std::string big = pattern(600 << 10, 'A');
    const std::string guid = guidFor(21);
    ASSERT_FALSE(
        h.cache->createSegment(ctx, guid, {sectionOver(1, 0, big)}, false, false, false).IsError());
    EXPECT_TRUE(h.cache->isOverHighWatermark());
    // The callback runs on the pruner's thread at a moment this thread doesn't control, so the
    // result is polled, with the lock taken anew for each look.
    EXPECT_TRUE(waitUntil([&] {
        std::lock_guard<std::mutex> hold(mutex);
        return offered.count(older) > 0;
    })) << log->dump();
    std::lock_guard<std::mutex> hold(mutex);
    EXPECT_EQ(0u, offered.count(guid));  // in the LRU, so spared
}

// Threads creating distinct segments on two volumes: every file is complete on
// the volume its context was given, and every count adds up exactly.
TEST(CreateSegmentThreads, ManyThreadsCreateDistinctSegmentsOnTwoVolumes) {
    CacheHarness h(2);
    ASSERT_FALSE(h.init(PRUNING_LRU, 1000).IsError());
    const uint64_t usedBefore = h.cache->m_totalCacheUsed.value();
    // 8 threads of 25 make 200 segments, well under the 1000 entries the index takes, so nothing
    // is evicted and the totals can be exact.
    constexpr int kThreads = 8, kPerThread = 25;

    struct Placed {
        VolIndex vol;
        int thread, index;
    };
    std::mutex mutex;  // guards placed and failures
    std::map<std::string, Placed> placed;
    std::vector<std::string> failures;
    // Rebuilds a segment's contents from its guid, thread and index alone. The check after the
    // threads end can thus recompute what each file must hold, and data from another segment would
    // show.
    auto sectionsOf = [](const std::string& guid, int t, int i) {
        return std::vector<RawSection>{{3, t, guid + pattern(300, 'A')},
                                       {5, i, pattern(5000, 'a') + guid}};
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Each thread has a context of its own, because createSegment writes the chosen volume
            // into it. Sharing one would let threads overwrite each other's vol before it is
            // recorded.
            DiskCacheContext ctx = makeContext("ctx");
            for (int i = 0; i < kPerThread; ++i) {
                // Gives every thread its own block of 25 numbers: thread 0 uses 100 to 124, thread
                // 7 uses 275 to 299.
                const std::string guid = guidFor(100 + t * kPerThread + i);
                std::vector<RawSection> raw = sectionsOf(guid, t, i);
                std::vector<Section> sections;
                // The sections refer to the strings inside raw, which therefore has to stay alive
                // and unchanged until createSegment returns.
                for (RawSection& r : raw) sections.push_back(sectionOver(r.type, r.sub, r.data));
                // Every fifth creation syncs, five per thread, so synced and unsynced creations
                // overlap.
                CZoError e = h.cache->createSegment(ctx, guid, sections, i % 5 == 0, false, false);
                // Taken only after the creation, so the lock guards the bookkeeping without making
                // the creations run one at a time.
                std::lock_guard<std::mutex> hold(mutex);
                // Failures are collected for the main thread, since a fatal assertion here would
                // only return from this lambda.
                if (e.IsError()) failures.push_back(guid + ": " + e.AsString());
                placed[guid] = Placed{ctx.vol, t, i};
            }
        });
    }
    for (std::thread& t : threads) t.join();
    // The threads are joined, so placed and failures can be read without the lock from here on.
    // front() is evaluated only if the assertion fails, when the list has an element.
    ASSERT_TRUE(failures.empty()) << failures.front();

    uint64_t allocated = 0;
    std::map<VolIndex, int> perVolume;
    for (const auto& entry : placed) {
        const Placed& p = entry.second;
        const std::string path = segmentPath(h.cache->m_volumes.at(p.vol).path, "ctx", entry.first);
        EXPECT_EQ(segmentImage(sectionsOf(entry.first, p.thread, p.index)), readFile(path)) << path;
        allocated += allocatedBytes(path);
        ++perVolume[p.vol];
    }
    const uint64_t total = kThreads * kPerThread;
    EXPECT_EQ(total, placed.size());
    EXPECT_EQ(std::to_string(total), statusValue(*h.cache, "DC.SegmentsInCache"));
    // Usage must match the space measured file by file. An update lost between threads would leave
    // the total too small.
    EXPECT_EQ(usedBefore + allocated, h.cache->m_totalCacheUsed.value());
    EXPECT_EQ(total, h.cache->m_lru.snapshot().size());
    EXPECT_EQ(2u, perVolume.size());  // the rotation used both volumes
    EXPECT_TRUE(h.cache->m_openSegments.empty());
}

}  // namespace
