// Tests of `dcache inspect`, run as a child process: a segment the library
// wrote, files crafted with each kind of damage, files that cannot be read
// among readable ones, and bad arguments.
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testSupport.h"
#include "tools/dcacheRun.h"

namespace {

using namespace ObjectStore;
using dctest::RawSection;
using dctest::TempDir;
using dctest::ToolRun;

using dctest::dcache;
using dctest::Json;
using dctest::jsonOf;

// The text with every run of blanks made one blank: table rows compare by
// their cells, whatever the column widths.
std::string squash(const std::string& text) {
    std::string out;
    for (char c : text) {
        // A blank is dropped after another blank and also after a newline, so the indent of a row
        // goes too: "\n   0   0  7" becomes "\n0 0 7", which lets a search anchor on the line
        // start. A blank at the very start of the text is kept, since out is still empty then.
        if (c == ' ' && !out.empty() && (out.back() == ' ' || out.back() == '\n')) continue;
        out += c;
    }
    return out;
}

using dctest::lineCount;

TEST(InspectCommand, ShowsASegmentTheLibraryWroteAsHealthy) {
    // With a single volume the cache has no choice of placement, so segmentPath over volumes[0]
    // must name the file it wrote.
    dctest::CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = dctest::makeContext("A");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string a = "hello", b = "segment!", c = "abc";
    // Types 0, 2 and 5 leave gaps, which shows that a slot's number is its section's type and not
    // its place in the file.
    const std::vector<Section> sections = {
        dctest::sectionOver(0, 7, a), dctest::sectionOver(2, 8, b), dctest::sectionOver(5, 9, c)};
    const std::string guid = dctest::guidFor(1);
    ASSERT_FALSE(h.cache->createSegment(ctx, guid, sections, false, false, false).IsError());
    const std::string path = dctest::segmentPath(h.volumes[0], "A", guid);
    ASSERT_TRUE(dctest::exists(path));

    ToolRun run = dcache({"inspect", path});
    EXPECT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    const std::string out = squash(run.out);
    EXPECT_NE(std::string::npos, out.find("magic: 0xdcdc ok")) << run.out;
    EXPECT_NE(std::string::npos, out.find("version: 0x0001 ok")) << run.out;
    // slot type sub descriptor data length, in file order
    EXPECT_NE(std::string::npos, out.find("\n0 0 7 136 152 5\n")) << run.out;
    // Each section is a 16-byte descriptor followed by its data. The first starts at 136 and its 5
    // bytes at 152 end at 157, where this descriptor starts; its data at 173 runs 8 bytes to 181,
    // where the third begins.
    EXPECT_NE(std::string::npos, out.find("\n2 2 8 157 173 8\n")) << run.out;
    EXPECT_NE(std::string::npos, out.find("\n5 5 9 181 197 3\n")) << run.out;
    EXPECT_EQ(std::string::npos, out.find("unreferenced")) << run.out;
    EXPECT_NE(std::string::npos, out.find("healthy")) << run.out;

    ToolRun json = dcache({"inspect", "--json", path});
    EXPECT_EQ(0, json.status);
    // Held by value: the parsed document is a temporary that is gone after this statement, so a
    // reference into it would dangle.
    const Json file = jsonOf(json)["files"][0];
    EXPECT_EQ(path, file["path"]);
    // The last section's data starts at 197 and has 3 bytes, so the file ends at 200.
    EXPECT_EQ(200, file["size"]);
    // JSON has no hexadecimal numbers; 56540 is 0xdcdc.
    EXPECT_EQ(56540, file["magic"]);
    EXPECT_EQ(true, file["magic_ok"]);
    EXPECT_EQ(true, file["version_ok"]);
    // Only used slots are listed, so index 1 is slot 2. Comparing the whole object also fails on a
    // key too many, and the outer parentheses keep the macro from splitting its argument at the
    // commas.
    EXPECT_EQ((Json{{"slot", 2},
                    {"descriptor_offset", 157},
                    {"descriptor_read", true},
                    {"type", 2},
                    {"sub", 8},
                    {"data_offset", 173},
                    {"length", 8}}),
              file["sections"][1]);
    EXPECT_EQ(Json::array(), file["findings"]);
    EXPECT_EQ(true, file["healthy"]);
}

// --- crafted damage. The base file: header, then sections of types 0, 1 and 2
// ("hello", "world!!", "abc"): descriptors at 136, 157 and 180, 199 bytes.

void putU16(std::string& image, size_t at, uint16_t v) { memcpy(&image[at], &v, sizeof(v)); }
// These helpers overwrite bytes in place and never grow the image, so the whole value must fit
// between at and its end. memcpy is used because a field such as the one at 157 need not be
// aligned.
void putU64(std::string& image, size_t at, uint64_t v) { memcpy(&image[at], &v, sizeof(v)); }
void putI32(std::string& image, size_t at, int32_t v) { memcpy(&image[at], &v, sizeof(v)); }
size_t slotAt(int type) {
    return offsetof(SegmentHeader, sectionOffset) + static_cast<size_t>(type) * sizeof(uint64_t);
}
// Takes the file offset of the descriptor itself, not of the data after it.
size_t lenAt(size_t desc) { return desc + offsetof(SectionDesc, len); }

// Builds a new string on each call, so damage done for one case can't reach another.
std::string baseImage() {
    return dctest::segmentImage({{0, 1, "hello"}, {1, 2, "world!!"}, {2, 3, "abc"}});
}

// The kind serves three times: as the label in the text report, as the "kind" of the JSON finding
// and, with its dashes replaced, as the test's name.
struct DamageCase {
    const char* kind;
    std::function<void(std::string&)> damage;
};

// GoogleTest finds this by its name and argument type; without it a failing case would be printed
// as raw bytes.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.kind; }

class InspectDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(InspectDamage, NamesTheOneKindOfDamageAndExitsOne) {
    TempDir dir("inspect");
    std::string image = baseImage();
    // The damage cases use fixed offsets such as 157, 180 and 188, which are right only while the
    // base image has this layout.
    ASSERT_EQ(199u, image.size());
    GetParam().damage(image);
    const std::string path = dir.sub("segment");
    dctest::writeFile(path, image);

    ToolRun run = dcache({"inspect", path});
    EXPECT_EQ(1, run.status) << run.out << run.err;
    EXPECT_EQ("", run.err);
    EXPECT_NE(std::string::npos, run.out.find(std::string("    ") + GetParam().kind + ": "))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("  damaged:\n")) << run.out;

    ToolRun json = dcache({"inspect", "--json", path});
    EXPECT_EQ(1, json.status);
    const Json file = jsonOf(json)["files"][0];
    // Exactly one finding: a single fault must not bring further ones with it. It is an ASSERT
    // because the next check indexes the list.
    ASSERT_EQ(1u, file["findings"].size()) << file.dump();
    EXPECT_EQ(GetParam().kind, file["findings"][0]["kind"]);
    EXPECT_EQ(false, file["healthy"]);
    EXPECT_EQ(image, dctest::readFile(path)) << "inspect changed the file";
}

// Each change breaks one rule of the 199-byte base file. A slot of 40 lies inside the 136-byte
// header, and 5000 lies past the end. A length of 1000 from data offset 196 would end at 1196. In
// the overlap case, 10 bytes from 152 reach 162, past the next descriptor at 157.
INSTANTIATE_TEST_SUITE_P(
    EachKind, InspectDamage,
    ::testing::Values(
        DamageCase{"short-header", [](std::string& f) { f.resize(100); }},
        DamageCase{"bad-magic", [](std::string& f) { putU16(f, 0, 0x1234); }},
        DamageCase{"bad-version", [](std::string& f) { putU16(f, 2, 2); }},
        DamageCase{"slot-in-header", [](std::string& f) { putU64(f, slotAt(1), 40); }},
        DamageCase{"slot-past-end", [](std::string& f) { putU64(f, slotAt(2), 5000); }},
        // Cut inside the last descriptor: 8 of its 16 bytes remain.
        DamageCase{"torn-descriptor", [](std::string& f) { f.resize(188); }},
        DamageCase{"length-past-end", [](std::string& f) { putU64(f, lenAt(180), 1000); }},
        DamageCase{"type-mismatch", [](std::string& f) { putI32(f, 157, 4); }},
        // Section 0's data would run over section 1's descriptor.
        DamageCase{"overlap", [](std::string& f) { putU64(f, lenAt(136), 10); }}),
    [](const ::testing::TestParamInfo<DamageCase>& paramInfo) {
        std::string name = paramInfo.param.kind;
        // GoogleTest allows only letters, digits and underscores in these names, so "bad-magic"
        // becomes "bad_magic". Two cases of the same kind would clash.
        for (char& c : name) {
            if (c == '-') c = '_';
        }
        return name;
    });

// Bytes no slot points to are reported, but the file stays healthy: readers
// never look at them.
TEST(InspectCommand, ReportsUnreferencedBytesOfAHealthyFile) {
    TempDir dir("inspect");
    struct Case {
        const char* what;
        std::string image;
        const char* range;  // as printed
    };
    std::string shrunk = baseImage();
    // Data from 152 now ends at 155 while the next descriptor stays at 157, which leaves 2 bytes
    // that belong to nothing.
    putU64(shrunk, lenAt(136), 3);  // section 0 cut from 5 bytes to 3, not last
    // In the second image the old copy takes 16 + 3 bytes from 136 to 155. Slot 0 refers to the
    // later copy at 172, so those 19 bytes are unreferenced.
    const std::vector<Case> cases = {
        {"shortened non-last section", shrunk, "unreferenced: 2 bytes at 155"},
        // An older copy of type 0, which a longer rewrite left behind.
        {"superseded section", dctest::segmentImage({{0, 1, "old"}, {1, 1, "x"}, {0, 1, "new!"}}),
         "unreferenced: 19 bytes at 136"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.sub("segment");
        dctest::writeFile(path, c.image);
        ToolRun run = dcache({"inspect", path});
        EXPECT_EQ(0, run.status) << run.out << run.err;
        EXPECT_NE(std::string::npos, run.out.find(c.range)) << run.out;
        EXPECT_NE(std::string::npos, run.out.find("  healthy\n")) << run.out;
    }
}

TEST(InspectCommand, ReportsReadableFilesAndNamesEachUnreadableOne) {
    TempDir dir("inspect");
    const std::string good = dir.sub("good"), bad = dir.sub("bad"), fifo = dir.sub("fifo");
    dctest::writeFile(good, baseImage());
    // Readable but only 13 bytes long, so it is reported on stdout as damaged and adds no line to
    // stderr.
    dctest::writeFile(bad, "not a segment");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    const std::string missing = dir.sub("missing");

    // A FIFO is refused before it is opened: opening it would wait for a writer.
    ToolRun run = dcache({"inspect", good, missing, bad, fifo, dir.path()});
    // An unreadable file gives 2 even though a damaged one, which alone would give 1, is among the
    // arguments.
    EXPECT_EQ(2, run.status);
    // One line each for the missing file, the FIFO and the directory.
    EXPECT_EQ(3u, lineCount(run.err)) << run.err;
    EXPECT_NE(std::string::npos, run.err.find("dcache: " + missing + ": No such file or directory"))
        << run.err;
    EXPECT_NE(std::string::npos, run.err.find("dcache: " + fifo + ": not a regular file"))
        << run.err;
    EXPECT_NE(std::string::npos, run.err.find("dcache: " + dir.path() + ": Is a directory"))
        << run.err;
    EXPECT_NE(std::string::npos, run.out.find(good + "\n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(bad + "\n")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("short-header")) << run.out;

    ToolRun json = dcache({"inspect", "--json", good, missing});
    EXPECT_EQ(2, json.status);
    const Json files = jsonOf(json)["files"];
    // Entries keep the order of the arguments, and a file that can't be read still gets its own,
    // with an error in place of the report.
    EXPECT_EQ(true, files[0]["healthy"]);
    EXPECT_EQ(missing, files[1]["path"]);
    // 2 is ENOENT.
    EXPECT_EQ(2, files[1]["errno"]);
    EXPECT_EQ(missing + ": No such file or directory", files[1]["error"]);
}

TEST(InspectCommand, BadArgumentsGiveOneLineAndExitTwo) {
    const std::vector<std::vector<std::string>> cases = {
        {"inspect"}, {"inspect", "--no-such-option", "file"}, {"no-such-command"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        ToolRun run = dcache(args);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ(1u, lineCount(run.err)) << run.err;
        // Position 0 means the line starts with the prefix, not merely that it holds it somewhere.
        EXPECT_EQ(0u, run.err.find("dcache: ")) << run.err;
    }
    // A mistyped command is named as one, not taken for a missing command.
    EXPECT_NE(std::string::npos, dcache({"no-such-command"}).err.find("unknown command"));
    // Asked for JSON, bad arguments are answered in JSON too.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"inspect", "--json"}, {"inspect", "--json", "--no-such-option", "f"}}) {
        ToolRun run = dcache(args);
        EXPECT_EQ(2, run.status);
        const Json error = jsonOf(run);
        EXPECT_EQ(2, error["exit_status"]) << run.out;
        // The same message goes to both streams: stderr adds the prefix and the newline, which the
        // JSON string leaves out.
        EXPECT_EQ(run.err, "dcache: " + error["error"].get<std::string>() + "\n");
    }
    // Help needs no file argument and counts as success, unlike a bare "inspect".
    ToolRun help = dcache({"inspect", "--help"});
    EXPECT_EQ(0, help.status);
    EXPECT_NE(std::string::npos, help.out.find("Exit status")) << help.out;
}

}  // namespace
