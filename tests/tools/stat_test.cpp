// Tests of `dcache stat`, run as a child process over caches the library made:
// counts and bytes per volume and top-level directory, a volume measured on a
// tmpfs of known size, a missing volume, a recorded migration, and roots that
// are not caches.
#include <sys/stat.h>
#include <unistd.h>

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
std::string dirJson(const std::string& name, const Usage& u) {
    return "{\"name\":\"" + name + "\",\"segments\":" + std::to_string(u.segments) +
           ",\"bytes\":" + std::to_string(u.bytes) +
           ",\"allocated\":" + std::to_string(u.allocated) + "}";
}

// A cache over the given volumes with segments of contexts "A" (five) and "B"
// (three) of different sizes, placed by the cache; expected holds what each
// (volume, directory) got, from stat of each file the test made.
struct FilledCache {
    explicit FilledCache(dctest::CacheHarness& h) : h(h) {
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
    EXPECT_TRUE(dctest::isWellFormedJson(json.out)) << json.out;
    for (const auto& e : filled.expected) {
        EXPECT_TRUE(has(json.out, dirJson(e.first.second, e.second)))
            << "volume " << e.first.first << "\n"
            << json.out;
    }
    EXPECT_TRUE(has(json.out, "\"index\":1,\"path\":\"" + h.volumes[0] +
                                  "\",\"migrationDestination\":false,\"present\":true"))
        << json.out;
    EXPECT_TRUE(
        has(json.out, "\"total\":{\"segments\":8,\"bytes\":" + std::to_string(filled.total) + ","))
        << json.out;
    // The recycle directory is listed, empty.
    EXPECT_TRUE(has(json.out, dirJson("recycle", Usage()))) << json.out;

    ToolRun text = dcache({"stat", h.cacheDir});
    EXPECT_EQ(0, text.status) << text.err;
    EXPECT_TRUE(has(text.out, "cache root: " + h.cacheDir + "\n")) << text.out;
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
    EXPECT_TRUE(has(json.out, "\"size\":4194304,\"free\":4194304,\"reserve\":209715,")) << json.out;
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
    EXPECT_TRUE(dctest::isWellFormedJson(json.out)) << json.out;
    EXPECT_TRUE(has(json.out, "\"index\":2,\"path\":\"" + h.volumes[1] +
                                  "\",\"migrationDestination\":false,\"present\":false,"
                                  "\"state\":\"missing\",\"directories\":[],\"segments\":0"))
        << json.out;
    EXPECT_TRUE(has(json.out, "\"migration\":{\"inProgress\":true,\"volume\":1,\"source\":\"" +
                                  h.volumes[0] + "\",\"destination\":\"" + dst + "\"}"))
        << json.out;
    EXPECT_TRUE(has(json.out, "\"index\":1,\"path\":\"" + dst +
                                  "\",\"migrationDestination\":true,\"present\":true"))
        << json.out;
    EXPECT_TRUE(has(json.out, "{\"name\":\"A\",\"segments\":1,")) << json.out;

    ToolRun text = dcache({"stat", h.cacheDir});
    EXPECT_EQ(0, text.status);
    EXPECT_TRUE(has(squash(text.out), " 2 " + h.volumes[1] + " missing - - -\n")) << text.out;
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
    }
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"stat"}, {"stat", "--bogus", dir.path()}, {"stat", dir.path(), "extra"}}) {
        ToolRun run = dcache(args);
        EXPECT_EQ(2, run.status) << args.back();
        EXPECT_EQ(0u, run.err.find("dcache: ")) << run.err;
        EXPECT_EQ(run.err.size() - 1, run.err.find('\n')) << run.err;
    }
}

}  // namespace
