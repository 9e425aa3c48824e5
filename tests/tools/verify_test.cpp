// Tests of `dcache verify`, run as a child process over volumes a real cache
// filled: a clean tree, planted damage, a cache root, paths that cannot be
// walked, a link loop, and proof that the walk changes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/testSupport.h"
#include "tools/dcacheRun.h"

namespace {

using namespace ObjectStore;
using dctest::ToolRun;

using dctest::dcache;

using dctest::has;
using dctest::Json;
using dctest::jsonOf;

using dctest::lineCount;

// Everything that verify must leave as it was: each entry's type, size,
// modification time and, for files, contents.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::vector<std::string> stack = {dir};
    while (!stack.empty()) {
        const std::string d = stack.back();
        stack.pop_back();
        std::vector<std::string> names;
        if (readChildren(names, d) != 0) continue;
        for (const std::string& name : names) {
            const std::string p = d + "/" + name;
            struct stat st;
            if (lstat(p.c_str(), &st) != 0) continue;
            std::string& e = out[p];
            e = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
            if (S_ISDIR(st.st_mode)) stack.push_back(p);
            if (S_ISREG(st.st_mode)) e += " " + dctest::readFile(p);
        }
    }
    return out;
}

// Two volumes, six healthy segments of context "A" spread over them by the
// cache's own placement, and entries that are not segments: a recycled
// segment, a replace's and a migration copy's temporary files, and a file at
// the top of a volume (all garbage, so a walk that took them would report
// them), and a FIFO.
class VerifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
        ctx = dctest::makeContext("A");
        ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
        const std::string data = "section bytes";
        for (int i = 1; i <= 6; ++i) {
            std::vector<Section> s = {dctest::sectionOver(0, 1, data),
                                      dctest::sectionOver(3, 2, data)};
            ASSERT_FALSE(
                h.cache->createSegment(ctx, dctest::guidFor(i), s, false, false, false).IsError());
        }
        ASSERT_FALSE(
            h.cache->deleteSegment(ctx, dctest::guidFor(6), false, true, RECYCLE_YES).IsError());
        const std::string seg1 = find(dctest::guidFor(1));
        ASSERT_NE("", seg1);
        dctest::writeFile(seg1 + ".temp", "half a replace");
        dctest::writeFile(seg1 + ".copy.Ab12Cd", "half a copy");
        dctest::writeFile(h.volumes[0] + "/stray", "not in a top-level directory");
        // Opening a FIFO would wait for a writer that never comes.
        ASSERT_EQ(0, mkfifo((seg1 + ".fifo").c_str(), 0600));
        ASSERT_TRUE(dctest::exists(h.volumes[0] + "/recycle/" + dctest::guidFor(6)) ||
                    dctest::exists(h.volumes[1] + "/recycle/" + dctest::guidFor(6)));
    }
    // The segment's file on whichever volume the cache placed it.
    std::string find(const std::string& guid) {
        for (const std::string& v : h.volumes) {
            const std::string p = dctest::segmentPath(v, "A", guid);
            if (dctest::exists(p)) return p;
        }
        return "";
    }

    dctest::CacheHarness h{2};
    DiskCacheContext ctx;
};

TEST_F(VerifyTest, PassesAHealthyTreeAndSaysWhatItSkipped) {
    ToolRun run = dcache({"verify", h.volumes[0], h.volumes[1]});
    EXPECT_EQ(0, run.status) << run.out << run.err;
    EXPECT_EQ("", run.err);  // no progress line when stderr is a pipe
    EXPECT_TRUE(has(run.out, "checked 5 segment files in 2 volumes: 5 healthy, 0 damaged"))
        << run.out;
    for (const char* kind :
         {"short-header", "bad-magic", "bad-version", "slot-in-header", "slot-past-end",
          "torn-descriptor", "length-past-end", "type-mismatch", "overlap", "unreadable"}) {
        EXPECT_TRUE(has(run.out, std::string("  ") + kind + " ")) << kind << "\n" << run.out;
    }
    EXPECT_TRUE(has(run.out, "skipped 6 entries")) << run.out;

    ToolRun json = dcache({"verify", "--json", h.volumes[0], h.volumes[1]});
    EXPECT_EQ(0, json.status);
    const Json report = jsonOf(json);
    EXPECT_EQ(Json::array(), report["damaged"]);
    std::set<std::string> reasons;
    for (const Json& s : report["skipped"]) reasons.insert(s["reason"].get<std::string>());
    EXPECT_EQ((std::set<std::string>{"recycle", "replace-temp", "copy-temp", "top-level-file",
                                     "not-regular"}),
              reasons);
    EXPECT_EQ(5, report["checked"]);
    EXPECT_EQ(5, report["healthy"]);
    EXPECT_EQ(0, report["damaged_files"]);
}

TEST_F(VerifyTest, NamesEachDamagedFileCountsKindsAndChangesNothing) {
    const std::string magic = find(dctest::guidFor(2)), shorter = find(dctest::guidFor(3));
    std::string image = dctest::readFile(magic);
    image[0] = 'X';
    dctest::writeFile(magic, image);
    dctest::writeFile(shorter, dctest::readFile(shorter).substr(0, 20));
    // A damaged file planted where the cache would look for a segment of its own.
    const std::string planted = dctest::segmentPath(h.volumes[1], "B", dctest::guidFor(9));
    dctest::writeFile(planted, std::string(136, '\0'));  // header only, but magic 0
    ASSERT_TRUE(truncate(planted.c_str(), 136) == 0);
    const auto before = snapshot(h.root.path());

    ToolRun run = dcache({"verify", h.volumes[0], h.volumes[1]});
    EXPECT_EQ(1, run.status) << run.out << run.err;
    EXPECT_TRUE(has(run.out, magic + ": bad-magic: ")) << run.out;
    EXPECT_TRUE(has(run.out, shorter + ": short-header: ")) << run.out;
    EXPECT_TRUE(has(run.out, planted + ": bad-magic: ")) << run.out;
    EXPECT_TRUE(has(run.out, planted + ": bad-version: ")) << run.out;
    EXPECT_TRUE(has(run.out, "checked 6 segment files in 2 volumes: 3 healthy, 3 damaged"))
        << run.out;

    ToolRun json = dcache({"verify", "--json", h.volumes[0], h.volumes[1]});
    EXPECT_EQ(1, json.status);
    EXPECT_EQ((Json{{"short_header", 1},
                    {"bad_magic", 2},
                    {"bad_version", 1},
                    {"slot_in_header", 0},
                    {"slot_past_end", 0},
                    {"torn_descriptor", 0},
                    {"length_past_end", 0},
                    {"type_mismatch", 0},
                    {"overlap", 0},
                    {"unreadable", 0}}),
              jsonOf(json)["summary"]);
    EXPECT_EQ(before, snapshot(h.root.path())) << "verify changed the tree";
}

// A name that holds control bytes is shown escaped as the JSON report escapes
// it: raw, a newline would split the report line and an escape sequence would
// drive the terminal.
TEST_F(VerifyTest, ControlBytesInANameAreEscapedInThePlainReport) {
    const std::string guid = std::string("01\n2\x1b[2J\\x\t\x7f") + "z";
    const std::string planted = dctest::segmentPath(h.volumes[0], "A", guid);
    dctest::writeFile(planted, "too short for a header");
    ToolRun run = dcache({"verify", h.volumes[0]});
    EXPECT_EQ(1, run.status) << run.out << run.err;
    const std::string shown = h.volumes[0] + "/A/01/\\n2/01\\n2\\u001b[2J\\\\x\\t\\u007fz";
    EXPECT_TRUE(has(run.out, shown + ": short-header: ")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find('\x1b')) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("01\n2")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find('\x7f')) << run.out;
    ToolRun json = dcache({"verify", "--json", h.volumes[0]});
    EXPECT_EQ(planted, jsonOf(json)["damaged"][0]["path"].get<std::string>());
}

TEST_F(VerifyTest, WalksTheVolumesACacheRootNames) {
    const std::string bad = find(dctest::guidFor(4));
    dctest::writeFile(bad, "garbage");
    ToolRun run = dcache({"verify", "--json", h.cacheDir});
    EXPECT_EQ(1, run.status) << run.out << run.err;
    const Json report = jsonOf(run);
    EXPECT_EQ((Json{{{"path", h.volumes[0]}}, {{"path", h.volumes[1]}}}), report["volumes"]);
    EXPECT_EQ(bad, report["damaged"][0]["path"]);
    EXPECT_EQ(5, report["checked"]);
    // The fixture's cache holds the root: its files may change under the walk.
    EXPECT_EQ((Json{{{"path", h.cacheDir}, {"holder_pid", getpid()}}}), report["live_roots"]);
    ToolRun text = dcache({"verify", h.cacheDir});
    EXPECT_TRUE(has(text.out, h.cacheDir + " is in use by process " + std::to_string(getpid()) +
                                  " (a running cache holds its LOCK): segments may change"))
        << text.out;
}

TEST_F(VerifyTest, ALinkLoopInsideAVolumeEnds) {
    const std::string seg = find(dctest::guidFor(1));
    const std::string dir = seg.substr(0, seg.rfind('/'));
    ASSERT_EQ(0, symlink("../..", (dir + "/up").c_str()));
    ASSERT_EQ(0, symlink(h.volumes[0].c_str(), (dir + "/volume").c_str()));
    ToolRun run = dcache({"verify", "--json", h.volumes[0], h.volumes[1]});
    EXPECT_EQ(0, run.status) << run.out << run.err;
    const Json report = jsonOf(run);
    std::set<std::string> visited;
    for (const Json& s : report["skipped"])
        if (s["reason"] == "visited") visited.insert(s["path"].get<std::string>());
    EXPECT_EQ((std::set<std::string>{dir + "/up", dir + "/volume"}), visited);
    EXPECT_EQ(5, report["checked"]);
}

TEST(VerifyCommand, APathThatCannotBeWalkedExitsTwoWithOneLine) {
    dctest::TempDir dir("verify");
    const std::string file = dir.sub("file");
    dctest::writeFile(file, "x");
    const std::string good = dir.sub("good");
    dctest::writeSegmentFile(dctest::segmentPath(good, "A", dctest::guidFor(1)), {{0, 0, "ok"}});
    struct Case {
        std::string path;
        std::string error;
    };
    const std::vector<Case> cases = {
        {dir.sub("missing"), "dcache: " + dir.sub("missing") + ": No such file or directory\n"},
        {file, "dcache: " + file + ": not a directory (give a volume directory or a cache root)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        // The good volume beside it is still walked.
        ToolRun run = dcache({"verify", c.path, good});
        EXPECT_EQ(2, run.status);
        EXPECT_EQ(c.error, run.err);
        EXPECT_TRUE(has(run.out, "checked 1 segment files in 1 volumes")) << run.out;
    }
    ToolRun alone = dcache({"verify", dir.sub("missing")});
    EXPECT_EQ(2, alone.status);
    EXPECT_EQ("", alone.out);
    ToolRun none = dcache({"verify"});
    EXPECT_EQ(2, none.status);
    EXPECT_EQ(1u, lineCount(none.err)) << none.err;
}

// A report of zeros reads as "healthy": a path that is not a volume or a cache
// root, and a run that checked no segment file, exit 2 and say so.
TEST_F(VerifyTest, AWrongPathOrARunThatCheckedNothingExitsTwo) {
    const std::string seg = find(dctest::guidFor(2));
    dctest::writeFile(seg, dctest::readFile(seg).substr(0, 100));  // truncated
    const std::string hashed = seg.substr(0, seg.rfind('/'));
    dctest::TempDir empty("verify-empty");
    struct Case {
        std::string path;
        std::string says;
    };
    const std::vector<Case> cases = {
        {hashed, hashed + ": not a volume directory or a cache root: it holds "},
        {h.root.path(), h.root.path() +
                            ": not a volume directory or a cache root: it holds the cache root " +
                            h.cacheDir + " (give that, or one of its volumes)"},
        {empty.path(), "checked no segment file: " + empty.path() +
                           " holds none (not a volume directory or a cache root, or a cache with "
                           "no segment yet)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ToolRun run = dcache({"verify", c.path});
        EXPECT_EQ(2, run.status) << run.out;
        EXPECT_TRUE(has(run.err, "dcache: " + c.says)) << run.err;
        EXPECT_FALSE(has(run.out, "volume_info")) << run.out;
        ToolRun json = dcache({"verify", "--json", c.path});
        EXPECT_EQ(2, json.status);
        const Json report = jsonOf(json);
        EXPECT_EQ(2, report["exit_status"]);
        const std::string message =
            report.contains("errors") ? report["errors"][0]["message"] : report["error"];
        EXPECT_TRUE(has(message, c.says)) << json.out;
    }
    // The truncated segment is found from the volume it lies in.
    ToolRun run = dcache({"verify", h.volumes[0], h.volumes[1]});
    EXPECT_EQ(1, run.status);
    EXPECT_TRUE(has(run.out, seg + ": short-header")) << run.out;
}

}  // namespace
