// Tests of `dcache stat`, run as a child process over caches the library made:
// counts and bytes per volume and top-level directory, a volume measured on a
// tmpfs of known size, a missing volume, a recorded migration, and roots that
// are not caches.
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <map>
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

// The text with every run of blanks made one blank: table rows compare by
// their cells, whatever the column widths.
std::string squash(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out += c;
    }
    return out;
}

struct Usage {
    uint64_t segments = 0, bytes = 0, allocated = 0;
};

// The JSON object stat writes for one top-level directory.
Json dirJson(const std::string& name, const Usage& u) {
    return {
        {"name", name}, {"segments", u.segments}, {"bytes", u.bytes}, {"allocated", u.allocated}};
}

// The entry of a volume (or a migration's destination) by its path.
Json volumeAt(const Json& report, const std::string& path) {
    for (const Json& v : report["volumes"])
        if (v["path"] == path) return v;
    ADD_FAILURE() << "no volume " << path << " in " << report.dump();
    return Json();
}

// A cache over the given volumes with segments of contexts "A" (five) and "B"
// (three) of different sizes, placed by the cache; expected holds what each
// (volume, directory) got, from stat of each file the test made.
struct FilledCache {
    explicit FilledCache(dctest::CacheHarness& harness) : h(harness) {
        EXPECT_FALSE(h.init(PRUNING_LRU).IsError());
        DiskCacheContext a = dctest::makeContext("A"), b = dctest::makeContext("B");
        EXPECT_FALSE(h.cache->registerContext(a).IsError());
        EXPECT_FALSE(h.cache->registerContext(b).IsError());
        for (int i = 1; i <= 8; ++i) {
            DiskCacheContext& ctx = i <= 5 ? a : b;
            const std::string data(100 * i * i, 'x');
            std::vector<Section> s = {dctest::sectionOver(1, 0, data)};
            const std::string guid = dctest::guidFor(i);
            EXPECT_FALSE(h.cache->createSegment(ctx, guid, s, false, false, false).IsError());
            for (size_t v = 0; v < h.volumes.size(); ++v) {
                const std::string p = dctest::segmentPath(h.volumes[v], ctx.dir, guid);
                struct stat st;
                if (stat(p.c_str(), &st) != 0) continue;
                Usage& u = expected[{v + 1, ctx.dir}];
                ++u.segments;
                u.bytes += st.st_size;
                u.allocated += st.st_blocks * 512;
                total += st.st_size;
            }
        }
    }
    dctest::CacheHarness& h;
    std::map<std::pair<size_t, std::string>, Usage> expected;
    uint64_t total = 0;
};

TEST(StatCommand, CountsSegmentsAndBytesPerVolumeAndDirectory) {
    dctest::CacheHarness h(2);
    FilledCache filled(h);
    ASSERT_EQ(4u, filled.expected.size()) << "both contexts should reach both volumes";

    ToolRun json = dcache({"stat", "--json", h.cacheDir});
    EXPECT_EQ(0, json.status) << json.err;
    EXPECT_EQ("", json.err);
    const Json report = jsonOf(json);
    for (const auto& e : filled.expected) {
        const Json dirs = report["volumes"][e.first.first - 1]["directories"];
        bool found = false;
        for (const Json& d : dirs) found = found || d == dirJson(e.first.second, e.second);
        EXPECT_TRUE(found) << "volume " << e.first.first << " " << e.first.second << "\n"
                           << dirs.dump();
    }
    const Json first = volumeAt(report, h.volumes[0]);
    EXPECT_EQ(1, first["index"]);
    EXPECT_EQ(false, first["migration_destination"]);
    EXPECT_EQ(true, first["present"]);
    EXPECT_EQ(8, report["total"]["segments"]);
    EXPECT_EQ(filled.total, report["total"]["bytes"]);
    // The cache of this test holds the root.
    EXPECT_EQ(true, report["in_use"]);
    EXPECT_EQ(getpid(), report["holder_pid"]);
    // The recycle directory is listed, empty.
    bool recycle = false;
    for (const Json& d : first["directories"])
        recycle = recycle || d == dirJson("recycle", Usage());
    EXPECT_TRUE(recycle) << first.dump();

    ToolRun text = dcache({"stat", h.cacheDir});
    EXPECT_EQ(0, text.status) << text.err;
    EXPECT_TRUE(has(text.out, "cache root: " + h.cacheDir + "\nin use: by process " +
                                  std::to_string(getpid()) + " (a running cache holds its LOCK)"))
        << text.out;
    EXPECT_TRUE(has(squash(text.out), " 2 " + h.volumes[1] + " ok ")) << text.out;
    EXPECT_TRUE(has(squash(text.out), " total 8 ")) << text.out;
}

// On a tmpfs of 4 MiB the reserve is the cache's: 5% of the file system.
TEST(StatCommand, ShowsTheVolumeSizeAndReserveAsTheCacheMeasuresThem) {
    dctest::TmpfsMount mount(4 << 20);
    DCTEST_REQUIRE_TMPFS(mount);
    dctest::CacheHarness h(0);
    ASSERT_FALSE(h.init(PRUNING_LRU, 100, {mount.path()}).IsError());
    ToolRun json = dcache({"stat", "--json", h.cacheDir});
    EXPECT_EQ(0, json.status) << json.err;
    const Json volume = jsonOf(json)["volumes"][0];
    EXPECT_EQ(4194304, volume["size"]);
    EXPECT_EQ(4194304, volume["free"]);
    EXPECT_EQ(209715, volume["reserve"]);
    ToolRun text = dcache({"stat", h.cacheDir});
    EXPECT_TRUE(has(squash(text.out), " ok 4.0 MiB 4.0 MiB 204.8 KiB\n")) << text.out;
}

TEST(StatCommand, AMissingVolumeIsShownNotAnErrorAndAMigrationIsNamed) {
    dctest::CacheHarness h(2);
    FilledCache filled(h);
    h.cache.reset();
    ASSERT_EQ(0, rmTree(h.volumes[1]));
    const std::string dst = h.root.sub("newvol");
    dctest::writeSegmentFile(dctest::segmentPath(dst, "A", dctest::guidFor(20)),
                             {{0, 0, "copied"}});
    dctest::writeFile(h.cacheDir + "/migrate", "1\n" + h.volumes[0] + "\n" + dst + "\n");

    ToolRun json = dcache({"stat", "--json", h.cacheDir});
    EXPECT_EQ(0, json.status) << json.err;
    const Json report = jsonOf(json);
    EXPECT_EQ(false, report["in_use"]);
    EXPECT_FALSE(report.contains("holder_pid"));
    const Json missing = volumeAt(report, h.volumes[1]);
    EXPECT_EQ(2, missing["index"]);
    EXPECT_EQ(false, missing["present"]);
    EXPECT_EQ("missing", missing["state"]);
    EXPECT_EQ(Json::array(), missing["directories"]);
    EXPECT_EQ(0, missing["segments"]);
    EXPECT_EQ(
        (Json{
            {"in_progress", true}, {"volume", 1}, {"source", h.volumes[0]}, {"destination", dst}}),
        report["migration"]);
    const Json destination = volumeAt(report, dst);
    EXPECT_EQ(1, destination["index"]);
    EXPECT_EQ(true, destination["migration_destination"]);
    EXPECT_EQ(true, destination["present"]);
    EXPECT_EQ("A", destination["directories"][0]["name"]);
    EXPECT_EQ(1, destination["directories"][0]["segments"]);

    ToolRun text = dcache({"stat", h.cacheDir});
    EXPECT_EQ(0, text.status);
    EXPECT_TRUE(has(squash(text.out), " 2 " + h.volumes[1] + " missing - - -\n")) << text.out;
    EXPECT_TRUE(has(text.out, "\nin use: no (no running cache holds its LOCK)\n")) << text.out;
    EXPECT_TRUE(
        has(text.out, "migration in progress: volume 1 from " + h.volumes[0] + " to " + dst))
        << text.out;
}

TEST(StatCommand, ARootThatIsNotACacheExitsTwoWithOneLine) {
    dctest::TempDir dir("stat");
    const std::string file = dir.sub("file");
    dctest::writeFile(file, "x");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {dir.sub("missing"), dir.sub("missing") + ": No such file or directory"},
        {dir.path(), dir.path() + ": no volume_info (not a cache root)"},
        {file, file + ": not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ToolRun run = dcache({"stat", c.first});
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ("dcache: " + c.second + "\n", run.err);
        // A script that asked for JSON gets the error as JSON too.
        ToolRun json = dcache({"stat", "--json", c.first});
        EXPECT_EQ(2, json.status);
        EXPECT_EQ(run.err, json.err);
        EXPECT_EQ((Json{{"error", c.second}, {"exit_status", 2}}), jsonOf(json));
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"stat"}, {"stat", "--bogus", dir.path()}, {"stat", dir.path(), "extra"}}) {
        ToolRun run = dcache(args);
        EXPECT_EQ(2, run.status) << args.back();
        EXPECT_EQ(0u, run.err.find("dcache: ")) << run.err;
        EXPECT_EQ(run.err.size() - 1, run.err.find('\n')) << run.err;
    }
}

// A file name may hold any byte but '/' and NUL; the document stays valid UTF-8
// (jsonOf's parse checks it): the bytes that are not are written as U+FFFD,
// with the exact name in hex beside it.
TEST(StatCommand, ANameThatIsNotUtf8IsWrittenByTheDocumentedRule) {
    dctest::CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    h.cache.reset();
    const std::string name = "A\xff\xc3\xa9";  // "A", a stray byte, then a whole "é"
    dctest::writeSegmentFile(dctest::segmentPath(h.volumes[0], name, dctest::guidFor(1)),
                             {{0, 0, "x"}});
    ToolRun run = dcache({"stat", "--json", h.cacheDir});
    EXPECT_EQ(0, run.status) << run.err;
    const Json report = jsonOf(run);
    Json dir;
    for (const Json& d : report["volumes"][0]["directories"])
        if (d.contains("name_hex")) dir = d;
    EXPECT_EQ("A\xef\xbf\xbd\xc3\xa9", dir["name"]) << report.dump();
    EXPECT_EQ("41ffc3a9", dir["name_hex"]);
    EXPECT_EQ(1, dir["segments"]);
    EXPECT_FALSE(volumeAt(report, h.volumes[0]).contains("path_hex"));
}

// The live figures of the status file, beside the on-disk view: what the
// running cache wrote, then what it left as it stopped.
TEST(StatCommand, ShowsTheLiveFiguresOfTheStatusFileWithTheirAge) {
    dctest::ScopedRegValue often("DiskCacheStatusSeconds", "1");
    dctest::CacheHarness h(2);
    FilledCache filled(h);
    // The thread writes the eight segments within a second or so.
    ASSERT_TRUE(dctest::waitUntil([&] {
        const Json live = jsonOf(dcache({"stat", "--json", h.cacheDir}))["live"];
        return live["metrics"]["segments"] == 8;
    }));
    ToolRun json = dcache({"stat", "--json", h.cacheDir});
    const Json live = jsonOf(json)["live"];
    EXPECT_EQ("current", live["state"]);
    EXPECT_EQ(h.cacheDir + "/status.prom", live["file"]);
    EXPECT_EQ(getpid(), live["pid"]);
    EXPECT_EQ(1, live["interval_seconds"]);
    EXPECT_LT(live["age_seconds"].get<double>(), 60);
    // Keys without the file's prefix, labels as nested objects, an info sample
    // as the object of its labels.
    const Json& metrics = live["metrics"];
    EXPECT_EQ(std::stoull(dctest::statusValue(*h.cache, "DC.TotalCache")),
              metrics["capacity_bytes"]);
    EXPECT_EQ((Json{{"alarm", 0.95}, {"high", 0.9}, {"low", 0.8}}), metrics["watermark_ratio"]);
    EXPECT_EQ((Json{{"hit", 0}, {"miss", 8}}), metrics["lru_lookups_total"]);
    EXPECT_EQ((Json{{"lru", 1}}), metrics["pruning_mode"]);
    EXPECT_EQ(std::to_string(getpid()), metrics["info"]["pid"]);
    for (const auto& entry : metrics.items()) {
        EXPECT_EQ(std::string::npos,
                  entry.key().find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789_"))
            << entry.key();
    }

    ToolRun text = dcache({"stat", h.cacheDir});
    EXPECT_EQ(0, text.status) << text.err;
    EXPECT_TRUE(has(text.out, "\nlive figures (status.prom, taken ")) << text.out;
    EXPECT_TRUE(
        has(text.out, " ago by process " + std::to_string(getpid()) + ", written every 1 s):\n"))
        << text.out;
    EXPECT_TRUE(has(squash(text.out), "\n segments 8\n")) << text.out;
    EXPECT_TRUE(has(squash(text.out), "\n watermarks low 80 %, high 90 %, alarm 95 %\n"))
        << text.out;
    EXPECT_TRUE(has(squash(text.out), "\n LRU 8 of 100 entries (8 %), hit rate 0 % (0 of 8 uses)"))
        << text.out;
    EXPECT_TRUE(has(squash(text.out), "\n operations create 8\n")) << text.out;
    // Each volume's own figures, in index order.
    EXPECT_TRUE(has(squash(text.out), "\n volume 1 " + h.volumes[0] + " ")) << text.out;
    EXPECT_TRUE(has(text.out, ", takes new segments\n")) << text.out;
    EXPECT_LT(text.out.find("volume 1 " + h.volumes[0]), text.out.find("volume 2 " + h.volumes[1]))
        << text.out;
    // A sample of two labels nests by both, in the order they stand.
    EXPECT_EQ(1, live["metrics"]["volume_accepts_new_segments"]["2"][h.volumes[1]])
        << live["metrics"].dump();

    h.cache.reset();
    ToolRun after = dcache({"stat", h.cacheDir});
    EXPECT_TRUE(has(after.out, "\nlast figures (status.prom, taken ")) << after.out;
    EXPECT_TRUE(has(after.out, " as its cache stopped):\n")) << after.out;
    EXPECT_EQ("stopped", jsonOf(dcache({"stat", "--json", h.cacheDir}))["live"]["state"]);
}

// A status file that is old while its cache holds the root, one whose writer
// died, one that is not a status file, and none at all, each said so.
TEST(StatCommand, SaysWhenTheLiveFiguresAreStaleLeftByADeadCacheOrMissing) {
    dctest::ScopedRegValue off("DiskCacheStatusSeconds", "0");
    dctest::CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    const std::string file = h.cacheDir + "/status.prom";
    const auto written = [&](long agoSeconds, int running) {
        dctest::writeFile(file, "diskcache_status_time_seconds " +
                                    std::to_string(time(nullptr) - agoSeconds) +
                                    ".5\ndiskcache_status_interval_seconds 10\n"
                                    "diskcache_running " +
                                    std::to_string(running) + "\ndiskcache_info{pid=\"" +
                                    std::to_string(getpid()) +
                                    "\",root=\"x\"} 1\n"
                                    "diskcache_segments 4\n");
    };
    struct Case {
        const char* what;
        std::function<void()> make;
        bool holds;  // the test's cache holds the root
        const char* state;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"none", [&] { unlink(file.c_str()); }, true, "none",
         "live figures: none (no status.prom in the root: no cache has written one here, or its "
         "DiskCacheStatusSeconds is 0)\n"},
        {"stale", [&] { written(1000, 1); }, true, "stale",
         "live figures, STALE (status.prom, taken 17 min ago by process " +
             std::to_string(getpid()) + ", which holds the root but writes it every 10 s):\n"},
        {"garbled", [&] { dctest::writeFile(file, "not a status file\n"); }, true, "unreadable",
         "live figures: none (" + file +
             ": holds no time (diskcache_status_time_seconds): not a status file)\n"},
        {"abandoned", [&] { written(3600, 1); }, false, "abandoned",
         "last figures (status.prom, taken 60 min ago by process " + std::to_string(getpid()) +
             ", which no longer holds the root: it ended without stopping its cache):\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.holds) h.cache.reset();
        c.make();
        ToolRun text = dcache({"stat", h.cacheDir});
        EXPECT_EQ(0, text.status) << text.err;
        EXPECT_TRUE(has(text.out, "\n\n" + c.says)) << text.out;
        EXPECT_EQ(c.state, jsonOf(dcache({"stat", "--json", h.cacheDir}))["live"]["state"]);
    }
}

}  // namespace
