// The read-only file views: segment layouts with each kind of damage, and the
// volume_info and migrate record parsers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "common/testSupport.h"
#include "diskcache/diskcache.h"
#include "diskcache/diskcacheFiles.h"

using namespace ObjectStore;
using namespace dctest;

namespace {

// In these images the header comes first, followed for each section by a SectionDesc and then its
// data. The offsets expected below are built from these two sizes.
constexpr uint64_t kHeader = sizeof(SegmentHeader);
constexpr uint64_t kDesc = sizeof(SectionDesc);

// Three sections: types 0, 2 and 5, of 10, 20 and 30 bytes.
std::string healthyImage() {
    // Each entry gives type, sub and data. The types leave gaps on purpose: the third section in
    // the file has type 5, so a mix-up of slot number and file position would show.
    return segmentImage(
        {{0, 7, std::string(10, 'a')}, {2, 8, std::string(20, 'b')}, {5, 9, std::string(30, 'c')}});
}

// The reference points into the string's own buffer. Resizing or appending may move that buffer,
// so fetch the header again afterwards, and call this only while the image holds a whole header.
SegmentHeader& headerOf(std::string& image) { return *reinterpret_cast<SegmentHeader*>(&image[0]); }

// The offset counts from the start of the image, as the header's sectionOffset entries do.
SectionDesc& descAt(std::string& image, uint64_t offset) {
    return *reinterpret_cast<SectionDesc*>(&image[offset]);
}

// Keeps the order of the findings, so the tests compare which kinds were found and also their
// sequence.
std::vector<SegmentDamage> kindsOf(const SegmentLayout& layout) {
    std::vector<SegmentDamage> kinds;
    for (const SegmentFinding& f : layout.findings) kinds.push_back(f.kind);
    return kinds;
}

SegmentLayout layOut(const std::string& image) {
    return inspectSegmentImage(reinterpret_cast<const unsigned char*>(image.data()), image.size());
}

TEST(SegmentLayoutTest, AHealthyFileListsItsSectionsInFileOrder) {
    const std::string image = healthyImage();
    const SegmentLayout layout = layOut(image);
    EXPECT_TRUE(layout.healthy());
    EXPECT_EQ(image.size(), layout.fileSize);
    EXPECT_EQ(DISK_CACHE_MAGIC, layout.magic);
    ASSERT_EQ(3u, layout.sections.size());
    const int slots[] = {0, 2, 5};
    const uint64_t lengths[] = {10, 20, 30};
    // Follows the expected descriptor offsets: kHeader for the first, kHeader + kDesc + 10 for the
    // second and kHeader + 2 * kDesc + 30 for the third.
    uint64_t at = kHeader;
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(slots[i], layout.sections[i].slot);
        EXPECT_EQ(slots[i], layout.sections[i].type);
        EXPECT_EQ(static_cast<int32_t>(7 + i), layout.sections[i].sub);
        EXPECT_EQ(at, layout.sections[i].descOffset);
        EXPECT_EQ(lengths[i], layout.sections[i].len);
        at += kDesc + lengths[i];
    }
    EXPECT_TRUE(layout.unreferenced.empty());
}

TEST(SegmentLayoutTest, BytesNoSectionCoversAreListedButAreNotDamage) {
    std::string image = healthyImage();
    // The middle section shrunk by 15 bytes, as a truncation leaves it.
    const uint64_t middle = headerOf(image).sectionOffset[2];
    // Only the length changes, from 20 to 5, and the third section stays where it was. The gap
    // therefore starts 5 bytes into the old data and is 15 bytes long. The four bytes of "tail"
    // form a second gap at the end of the file.
    descAt(image, middle).len = 5;
    image += "tail";  // an append cut short before its slot was set
    const SegmentLayout layout = layOut(image);
    EXPECT_TRUE(layout.healthy());
    ASSERT_EQ(2u, layout.unreferenced.size());
    EXPECT_EQ(middle + kDesc + 5, layout.unreferenced[0].offset);
    EXPECT_EQ(15u, layout.unreferenced[0].length);
    EXPECT_EQ(image.size() - 4, layout.unreferenced[1].offset);
    EXPECT_EQ(4u, layout.unreferenced[1].length);
}

// A way to damage the healthy image and the findings it must cause, in order. The damage is a
// plain function pointer, so the lambdas in the table cannot capture anything.
struct DamageCase {
    const char* name;
    void (*damage)(std::string& image);
    std::vector<SegmentDamage> expected;
};

std::ostream& operator<<(std::ostream& os, const DamageCase& c) { return os << c.name; }

class SegmentDamageTest : public ::testing::TestWithParam<DamageCase> {};

// Runs the same damaged bytes through the in-memory and the file inspection, which must agree on
// the findings and on the number of sections.
TEST_P(SegmentDamageTest, IsFoundInMemoryAndOnDisk) {
    std::string image = healthyImage();
    GetParam().damage(image);
    const SegmentLayout fromMemory = layOut(image);
    EXPECT_EQ(GetParam().expected, kindsOf(fromMemory));
    // front() needs at least one finding, so a case with an empty expected list does not belong in
    // this table.
    EXPECT_FALSE(fromMemory.findings.front().detail.empty());

    TempDir dir;
    const std::string path = dir.sub("segment");
    writeFile(path, image);
    SegmentLayout fromFile;
    // Damage does not make the call fail: it returns 0 because the file could be read, and the
    // damage is reported in the findings.
    ASSERT_EQ(0, inspectSegmentFile(path, fromFile));
    EXPECT_EQ(GetParam().expected, kindsOf(fromFile));
    EXPECT_EQ(fromMemory.sections.size(), fromFile.sections.size());
}

// Each change aims at one boundary. Overlap makes the first section 11 bytes instead of 10, so it
// ends one byte inside the next descriptor. TornDescriptor leaves the last descriptor one byte
// short. The all-ones offset in SlotPastEnd would wrap to a small number if a descriptor's size
// were added to it, so the bounds check has to hold without that sum.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SegmentDamageTest,
    ::testing::Values(
        DamageCase{"ShortHeader",
                   [](std::string& i) { i.resize(kHeader - 1); },
                   {SegmentDamage::ShortHeader}},
        DamageCase{"BadMagic",
                   [](std::string& i) { headerOf(i).magic = 0x1234; },
                   {SegmentDamage::BadMagic}},
        DamageCase{"BadVersion",
                   [](std::string& i) { headerOf(i).version = 9; },
                   {SegmentDamage::BadVersion}},
        DamageCase{"SlotInHeader",
                   [](std::string& i) { headerOf(i).sectionOffset[2] = 8; },
                   {SegmentDamage::SlotInHeader}},
        DamageCase{"SlotPastEnd",
                   [](std::string& i) { headerOf(i).sectionOffset[5] = ~uint64_t{0}; },
                   {SegmentDamage::SlotPastEnd}},
        DamageCase{"TornDescriptor",
                   [](std::string& i) { i.resize(headerOf(i).sectionOffset[5] + kDesc - 1); },
                   {SegmentDamage::TornDescriptor}},
        DamageCase{"LengthPastEnd",
                   [](std::string& i) { descAt(i, headerOf(i).sectionOffset[5]).len = 1ull << 63; },
                   {SegmentDamage::LengthPastEnd}},
        DamageCase{"TypeMismatch",
                   [](std::string& i) { descAt(i, headerOf(i).sectionOffset[2]).type = 3; },
                   {SegmentDamage::TypeMismatch}},
        DamageCase{"Overlap",
                   [](std::string& i) { descAt(i, headerOf(i).sectionOffset[0]).len = 11; },
                   {SegmentDamage::Overlap}},
        // Two slots at one descriptor: the second names the wrong type and the
        // first runs into it.
        DamageCase{
            "SharedDescriptor",
            [](std::string& i) { headerOf(i).sectionOffset[3] = headerOf(i).sectionOffset[2]; },
            {SegmentDamage::TypeMismatch, SegmentDamage::Overlap}}),
    [](const ::testing::TestParamInfo<DamageCase>& paramInfo) { return paramInfo.param.name; });

// The last descriptor still claims 30 bytes but only 25 remain. They belong to a damaged section,
// so they must not be listed a second time as unreferenced.
TEST(SegmentLayoutTest, DataCutShortIsDamageNotUnreferencedBytes) {
    std::string image = healthyImage();
    image.resize(image.size() - 5);  // the last section's data cut short
    const SegmentLayout layout = layOut(image);
    EXPECT_EQ(std::vector<SegmentDamage>{SegmentDamage::LengthPastEnd}, kindsOf(layout));
    EXPECT_TRUE(layout.unreferenced.empty());
}

TEST(SegmentLayoutTest, AFileThatCannotBeReadIsAnError) {
    TempDir dir;
    SegmentLayout layout;
    EXPECT_EQ(ENOENT, inspectSegmentFile(dir.sub("missing"), layout));
    EXPECT_EQ(EISDIR, inspectSegmentFile(dir.path(), layout));
    // Opening a FIFO for reading normally waits for a writer, so an inspection that opened it that
    // way would hang the test instead of failing it.
    ASSERT_EQ(0, mkfifo(dir.sub("fifo").c_str(), 0600));
    EXPECT_EQ(ENXIO, inspectSegmentFile(dir.sub("fifo"), layout));  // returns, no writer needed
}

// The split is at the last comma: "/v/c,d,7" gives the path "/v/c,d" and index 7. An index runs
// from 1 to 65535, blanks before the number are skipped and text after it is ignored, so " 12tail"
// reads as 12. An empty path or a missing number is refused.
TEST(VolumeInfoLineTest, TakesWhatTheSaveWritesAndRefusesWhatNamesNoVolume) {
    struct Case {
        const char* line;
        bool ok;
        const char* path;
        VolIndex index;
    } cases[] = {
        {"/v/a,1", true, "/v/a", 1},
        {"/v/b,65535 \r", true, "/v/b", 65535},
        {"  /v/b ,9", true, "  /v/b ", 9},  // blanks before the comma are the path's
        {"/v/c,d,7", true, "/v/c,d", 7},
        {"/v/e, 12tail", true, "/v/e", 12},
        {"/v/f,0", false, "", 0},
        {"/v/g,65536", false, "", 0},
        {"/v/h,-1", false, "", 0},
        {"/v/i,", false, "", 0},
        {",3", false, "", 0},
        {"no comma", false, "", 0},
        {"", false, "", 0},
    };
    // Fresh outputs for each line keep a value parsed earlier from passing a later check. After a
    // refusal the outputs are not checked, so the table's path and index mean nothing there.
    for (const Case& c : cases) {
        std::string path;
        VolIndex index = 0;
        EXPECT_EQ(c.ok, parseVolumeInfoLine(c.line, path, index)) << c.line;
        if (!c.ok) continue;
        EXPECT_EQ(c.path, path) << c.line;
        EXPECT_EQ(c.index, index) << c.line;
    }
}

TEST(MigrateRecordTest, ParsesThreeLinesAndRefusesAnythingLess) {
    MigrateRecord record;
    ASSERT_EQ(0, parseMigrateRecord("3\n/src\n/dst\n", record));
    EXPECT_EQ(3, record.vol);
    EXPECT_EQ("/src", record.src);
    EXPECT_EQ("/dst", record.dst);
    ASSERT_EQ(0, parseMigrateRecord("4\n/s\n/d", record));  // last newline lost
    EXPECT_EQ("/d", record.dst);
    // The refused texts cover missing lines, an empty source, volumes outside 1 to 65535 (0 and
    // 70000), a volume that is no number and a NUL inside the source path. That last string is
    // built with an explicit length, because construction from a bare literal would stop at the
    // NUL.
    const std::string bad[] = {"",
                               "3\n/src\n",
                               "3\n\n/dst\n",
                               "0\n/s\n/d\n",
                               "70000\n/s\n/d\n",
                               "x\n/s\n/d\n",
                               std::string("3\n/s\0x\n/d\n", 11)};
    for (const std::string& text : bad) EXPECT_EQ(EINVAL, parseMigrateRecord(text, record)) << text;
}

// The record is a file named "migrate" directly in the cache root, holding volume, source and
// destination on one line each. A root without it gives ENOENT, which a caller can tell from the
// EINVAL of a malformed record.
TEST(MigrateRecordTest, ReadsTheRecordOfACacheRoot) {
    TempDir root;
    MigrateRecord record;
    EXPECT_EQ(ENOENT, readMigrateRecord(root.path(), record));
    writeFile(root.sub("migrate"), "2\n/from\n/to\n");
    ASSERT_EQ(0, readMigrateRecord(root.path(), record));
    EXPECT_EQ(2, record.vol);
    EXPECT_EQ("/to", record.dst);
}

}  // namespace
