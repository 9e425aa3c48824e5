// Tests of the commands an operator runs without a host: `dcache find` (every
// file of a guid, and the one a read uses, held to the library's own answer),
// `dcache clean` (leftovers and recycled segments of a stopped root, refused on
// a live one), `dcache config` (each registry value in force) and `dcache stat
// --watch`. Each runs the built command as a child process over real roots.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

#include "common/testSupport.h"
#include "support/config.h"
#include "tools/dcacheRun.h"

extern char** environ;

namespace {

using namespace ObjectStore;
using dctest::dcache;
using dctest::has;
using dctest::Json;
using dctest::jsonOf;
using dctest::ToolRun;

const std::string kGuid = dctest::guidFor(7);

// A stopped cache root over two volumes, the files of one guid laid out by hand
// where the cache puts them: the segment in context A's tree and its pinned
// copy in A's nonprunable tree P on volume 1, a replace's temporary beside it, a
// copy's temporary on volume 2 and a recycled version on volume 1.
struct StoppedRoot {
    StoppedRoot() {
        EXPECT_FALSE(h.init(PRUNING_LRU).IsError());
        h.cache.reset();
        segment = dctest::segmentPath(h.volumes[0], "A", kGuid);
        pinned = dctest::segmentPath(h.volumes[0], "P", kGuid);
        dctest::writeSegmentFile(segment, {{0, 0, "ordinary"}, {2, 7, "second"}});
        dctest::writeSegmentFile(pinned, {{0, 0, "pinned copy"}});
        dctest::writeSegmentFile(segment + ".temp", {{0, 0, "half a replace"}});
        copyTemp = dctest::segmentPath(h.volumes[1], "A", kGuid) + ".copy.Ab12Cd";
        dctest::writeSegmentFile(copyTemp, {{0, 0, "half a copy"}});
        recycled = h.volumes[0] + "/recycle/" + kGuid;
        dctest::writeSegmentFile(recycled, {{0, 0, "deleted"}});
    }
    // A cache started on the root again.
    CZoError start() {
        h.cache.reset(new DiskCache(VOLUMES_PERSISTENT));
        return h.init(PRUNING_LRU);
    }
    // The place of path in a find report.
    Json placeOf(const Json& report, const std::string& path) const {
        for (const Json& p : report["places"])
            if (p["path"] == path) return p;
        ADD_FAILURE() << "no place " << path << " in " << report.dump();
        return Json();
    }
    dctest::CacheHarness h{2};
    std::string segment, pinned, copyTemp, recycled;
};

// What a read through each context would use is what the library itself
// resolves for that context.
TEST(FindCommand, ListsEveryFileOfTheGuidAndTheOneAReadUses) {
    StoppedRoot r;
    ToolRun run = dcache({"find", "--json", r.h.cacheDir, kGuid});
    ASSERT_EQ(0, run.status) << run.err;
    EXPECT_EQ("", run.err);
    const Json report = jsonOf(run);
    EXPECT_EQ(5u, report["places"].size()) << report.dump();
    EXPECT_EQ(false, report["in_use"]);
    const Json segment = r.placeOf(report, r.segment);
    EXPECT_EQ("segment", segment["kind"]);
    EXPECT_EQ("A", segment["tree"]);
    EXPECT_EQ(1, segment["volume"]);
    EXPECT_EQ("volume", segment["side"]);
    EXPECT_EQ(true, segment["healthy"]);
    EXPECT_EQ(2u, segment["sections"].size());
    EXPECT_EQ(7, segment["sections"][1]["sub"]);
    EXPECT_EQ("replace-temp", r.placeOf(report, r.segment + ".temp")["kind"]);
    EXPECT_EQ("copy-temp", r.placeOf(report, r.copyTemp)["kind"]);
    EXPECT_EQ(2, r.placeOf(report, r.copyTemp)["volume"]);
    EXPECT_EQ("recycled", r.placeOf(report, r.recycled)["kind"]);
    EXPECT_EQ(Json::array(), r.placeOf(report, r.recycled)["read_by"]);
    // Without a context named, each top-level tree is taken as a context's own.
    EXPECT_EQ(Json::array({{{"context", "A"}}}), segment["read_by"]);
    EXPECT_EQ(Json::array({{{"context", "P"}}}), r.placeOf(report, r.pinned)["read_by"]);

    // Context A with its nonprunable tree P reads the pinned copy, as the
    // library says.
    const Json asked = jsonOf(
        dcache({"find", "--json", r.h.cacheDir, kGuid, "--dir", "A", "--nonprunable-dir", "P"}));
    EXPECT_EQ(Json::array({{{"context", "A (nonprunable P)"}}}),
              r.placeOf(asked, r.pinned)["read_by"]);
    EXPECT_EQ(Json::array(), r.placeOf(asked, r.segment)["read_by"]);
    ASSERT_FALSE(r.start().IsError());
    DiskCacheContext ctx = dctest::makeContext("A", "P");
    ctx.useNonPrunableDir = true;
    ctx.vol = 1;
    EXPECT_EQ(r.pinned, r.h.cache->getOverriddenSegment(ctx, kGuid));
    ctx.useNonPrunableDir = false;
    EXPECT_EQ(r.segment, r.h.cache->getOverriddenSegment(ctx, kGuid));

    // The running cache is named (it may have removed the leftovers as it
    // started); the text report marks the file a read uses.
    ToolRun text = dcache({"find", r.h.cacheDir, kGuid, "--dir", "A"});
    EXPECT_EQ(0, text.status) << text.err;
    EXPECT_TRUE(has(text.out, "guid " + kGuid + " in " + r.h.cacheDir + ": ")) << text.out;
    EXPECT_TRUE(has(text.out, "\n" + r.h.cacheDir + " is in use by process " +
                                  std::to_string(getpid()) + " (a running cache holds its LOCK)"))
        << text.out;
    EXPECT_TRUE(
        has(text.out, "\nvolume 1 (" + r.h.volumes[0] + "):\n  " + r.segment + ": segment, "))
        << text.out;
    EXPECT_TRUE(has(text.out, r.segment + ": segment, 182 bytes, 2 sections (type:bytes 0:8, 2:6), "
                                          "healthy\n    a read through context A uses this file\n"))
        << text.out;
}

// On a migrating volume a read looks at the destination first.
TEST(FindCommand, OnAMigratingVolumeTheDestinationIsReadFirst) {
    StoppedRoot r;
    const std::string dst = r.h.root.sub("newvol");
    const std::string copied = dctest::segmentPath(dst, "A", kGuid);
    dctest::writeSegmentFile(copied, {{0, 0, "ordinary"}});
    dctest::writeFile(r.h.cacheDir + "/migrate", "1\n" + r.h.volumes[0] + "\n" + dst + "\n");
    const Json report = jsonOf(dcache({"find", "--json", r.h.cacheDir, kGuid, "--dir", "A"}));
    const Json destination = r.placeOf(report, copied);
    EXPECT_EQ("migration_destination", destination["side"]);
    EXPECT_EQ(Json::array({{{"context", "A"}}}), destination["read_by"]);
    const Json source = r.placeOf(report, r.segment);
    EXPECT_EQ("migration_source", source["side"]);
    EXPECT_EQ(Json::array(), source["read_by"]);
}

// A guid the library refuses is refused here with the reason; the refusal is
// the library's own (its operations return EINVAL for each).
TEST(FindCommand, AGuidTheCacheRefusesIsAnErrorWithItsReason) {
    dctest::CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = dctest::makeContext("A");
    // Each with the reason said; the library refuses each but the last, which
    // no file name can be and the command refuses before the library looks.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "it is empty"},
        {"..", "it names a directory"},
        {"ab/cdef", "it holds a '/'"},
        {"....abcd", "a level of its hashed directories would be \"..\""},
        {"ab..cd", "a level of its hashed directories would be \"..\""},
        {"abcd.temp", "it ends like one of the cache's own files (.temp, .copy.XXXXXX)"},
        {"abcd.copy.Ab12Cd", "it ends like one of the cache's own files (.temp, .copy.XXXXXX)"},
        {std::string(250, 'a'),
         "the names the cache makes of it would be longer than a file name may be"},
        {std::string(300, 'a'), "it is longer than a file name may be"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first.substr(0, 20));
        if (c.first.size() <= NAME_MAX) {
            EXPECT_EQ(EINVAL, FXErrorUtil::GetErrNo(
                                  h.cache->deleteSegment(ctx, c.first, true, true, RECYCLE_NO)));
        }
        ToolRun run = dcache({"find", h.cacheDir, c.first});
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ(0u, run.err.find("dcache: invalid guid \"")) << run.err;
        EXPECT_TRUE(has(run.err, ": " + c.second + "; the cache refuses it")) << run.err;
        EXPECT_EQ(1u, dctest::lineCount(run.err)) << run.err;
        EXPECT_EQ(2, jsonOf(dcache({"find", "--json", h.cacheDir, c.first}))["exit_status"]);
    }
    // A guid it takes that has no file, and a root that is no cache.
    ToolRun absent = dcache({"find", h.cacheDir, kGuid});
    EXPECT_EQ(1, absent.status) << absent.err;
    EXPECT_TRUE(has(absent.out, ": 0 files\n")) << absent.out;
    EXPECT_EQ(2, dcache({"find", h.root.path(), kGuid}).status);
}

bool allExist(const std::vector<std::string>& paths) {
    for (const std::string& p : paths)
        if (!dctest::exists(p)) return false;
    return true;
}

TEST(CleanCommand, RemovesLeftoversAndAskedForRecycledSegmentsOfAStoppedRoot) {
    StoppedRoot r;
    // A copy a killed migration left on its destination is a leftover too.
    const std::string dst = r.h.root.sub("newvol");
    const std::string dstCopy = dctest::segmentPath(dst, "A", kGuid) + ".copy.Zz99Yy";
    dctest::writeSegmentFile(dstCopy, {{0, 0, "copy"}});
    dctest::writeFile(r.h.cacheDir + "/migrate", "1\n" + r.h.volumes[0] + "\n" + dst + "\n");
    const std::vector<std::string> leftovers = {r.segment + ".temp", r.copyTemp, dstCopy};

    ToolRun dry = dcache({"clean", "--dry-run", "--recycle", "--json", r.h.cacheDir});
    ASSERT_EQ(0, dry.status) << dry.err;
    const Json listed = jsonOf(dry);
    std::set<std::string> paths;
    for (const Json& f : listed["files"]) {
        paths.insert(f["path"]);
        EXPECT_EQ(false, f["removed"]);
    }
    EXPECT_EQ((std::set<std::string>{r.segment + ".temp", r.copyTemp, dstCopy, r.recycled}), paths);
    EXPECT_EQ(3, listed["leftovers"]);
    EXPECT_EQ(1, listed["recycled"]);
    EXPECT_TRUE(allExist(leftovers) && dctest::exists(r.recycled)) << "a dry run removed a file";

    ToolRun clean = dcache({"clean", r.h.cacheDir});
    ASSERT_EQ(0, clean.status) << clean.err;
    for (const std::string& p : leftovers) {
        EXPECT_FALSE(dctest::exists(p)) << p;
        EXPECT_TRUE(has(clean.out, "removed " + p + " (")) << clean.out;
    }
    EXPECT_TRUE(has(clean.out, r.h.cacheDir + ": 3 leftovers and 0 recycled segments, "))
        << clean.out;
    EXPECT_TRUE(dctest::exists(r.recycled)) << "recycled segments go only when asked";
    // Nothing is left over, as after a clean stop, and LOCK says so.
    EXPECT_TRUE(has(dctest::readFile(r.h.cacheDir + "/LOCK"), "\nclean stop"))
        << dctest::readFile(r.h.cacheDir + "/LOCK");
    ToolRun recycle = dcache({"clean", "--recycle", "--json", r.h.cacheDir});
    ASSERT_EQ(0, recycle.status) << recycle.err;
    EXPECT_EQ(1, jsonOf(recycle)["recycled"]);
    EXPECT_FALSE(dctest::exists(r.recycled));
    // The segments stay, and a cache starts on the root and reads them.
    EXPECT_TRUE(allExist({r.segment, r.pinned}));
    unlink((r.h.cacheDir + "/migrate").c_str());
    ASSERT_FALSE(r.start().IsError());
    DiskCacheContext ctx = dctest::makeContext("A");
    ctx.vol = 1;
    EXPECT_TRUE(r.h.cache->doesSegmentExist(ctx, kGuid));
}

// A running cache's temporaries are operations in flight: nothing is removed,
// a dry run included, and the holder is named.
TEST(CleanCommand, IsRefusedOnALiveRoot) {
    StoppedRoot r;
    ASSERT_FALSE(r.start().IsError());
    // Temporaries of the running cache, made after its start.
    dctest::writeSegmentFile(r.segment + ".temp", {{0, 0, "a replace in flight"}});
    dctest::writeSegmentFile(r.copyTemp, {{0, 0, "a copy in flight"}});
    const std::string says = "dcache: " + r.h.cacheDir + " is in use by process " +
                             std::to_string(getpid()) +
                             " (a running cache holds its LOCK); stop it before cleaning its "
                             "volumes\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"clean", r.h.cacheDir},
          std::vector<std::string>{"clean", "--recycle", "--dry-run", r.h.cacheDir}}) {
        ToolRun run = dcache(args);
        EXPECT_EQ(2, run.status);
        EXPECT_EQ("", run.out);
        EXPECT_EQ(says, run.err);
    }
    EXPECT_EQ(2, jsonOf(dcache({"clean", "--json", r.h.cacheDir}))["exit_status"]);
    EXPECT_TRUE(allExist({r.segment + ".temp", r.copyTemp, r.recycled}));
    ToolRun notRoot = dcache({"clean", r.h.root.path()});
    EXPECT_EQ(2, notRoot.status);
    EXPECT_EQ("dcache: " + r.h.root.path() + ": no volume_info (not a cache root)\n", notRoot.err);
}

// Each key the library reads, from the file or its default, with the file's
// mistakes said.
TEST(ConfigCommand, ShowsEachValueInForceWithItsSource) {
    dctest::TempDir dir("dcconfig");
    const std::string file = dir.sub("registry.ini");
    dctest::writeFile(file,
                      "[~Tarn]\nDiskCachePrunerTimeout = 7\nDiskCacheHighWMBytes = 100GB\n"
                      "DiskCacheLowWM = 3\nDiskCacheStatusDir = /srv/metrics dir\n"
                      "DiskCacheStatusMode = rw-r--r--\n[other]\nDiskCacheLowWMBytes = 9\n");
    ToolRun run = dcache({"config", "--json", "--file", file});
    EXPECT_EQ(1, run.status) << run.err;
    const Json report = jsonOf(run);
    EXPECT_EQ(file, report["file"]);
    ASSERT_EQ(registryKeys().size(), report["values"].size());
    for (size_t i = 0; i < registryKeys().size(); ++i) {
        const Json& v = report["values"][i];
        const std::string key = registryKeys()[i].name;
        SCOPED_TRACE(key);
        EXPECT_EQ(key, v["key"]);
        EXPECT_EQ(registryKeys()[i].unit, v["unit"]);
        EXPECT_EQ(registryKeys()[i].defaultValue, v["default"]);
        if (key == "DiskCachePrunerTimeout") {
            EXPECT_EQ("file", v["source"]);
            EXPECT_EQ(7, v["value"]);
        } else if (key == "DiskCacheStatusDir") {
            EXPECT_EQ("file", v["source"]);
            EXPECT_EQ("/srv/metrics dir", v["value"]);
        } else if (registryKeys()[i].kind == RegistryKeyKind::Number) {
            EXPECT_EQ("default", v["source"]);
            EXPECT_EQ(std::stoull(registryKeys()[i].defaultValue), v["value"]);
        } else {
            EXPECT_EQ("default", v["source"]);
            EXPECT_EQ(registryKeys()[i].defaultValue, v["value"]);
        }
    }
    const Json& high = report["values"][1];
    EXPECT_EQ("100GB", high["file_text"]);
    EXPECT_TRUE(has(high["problem"], "is not a whole number of bytes")) << high.dump();
    const Json& mode = report["values"][registryKeys().size() - 1];
    EXPECT_EQ("DiskCacheStatusMode", mode["key"]);
    EXPECT_TRUE(has(mode["problem"], "is not a file mode in octal")) << mode.dump();
    EXPECT_EQ(Json::array({{{"key", "DiskCacheLowWM"}}}), report["unknown_keys"]);

    // The environment's file, as a cache would read it; none at all; one
    // that cannot be read.
    dctest::writeFile(file, "[~Tarn]\nDiskCacheStatusSeconds = 30\n");
    ToolRun fromEnv = dctest::runToolCommand(
        {"/usr/bin/env", "DISKCACHE_REGISTRY_FILE=" + file, DC_DCACHE_BIN, "config"});
    EXPECT_EQ(0, fromEnv.status) << fromEnv.err;
    EXPECT_TRUE(has(fromEnv.out, "registry file: " + file + "\n")) << fromEnv.out;
    std::string squashed;  // the table's cells one blank apart
    for (char c : fromEnv.out)
        if (c != ' ' || squashed.empty() || squashed.back() != ' ') squashed += c;
    EXPECT_TRUE(has(squashed, "\nDiskCacheStatusSeconds 30 seconds file 10 ")) << fromEnv.out;
    ToolRun none = dctest::runToolCommand(
        {"/usr/bin/env", "-u", "DISKCACHE_REGISTRY_FILE", DC_DCACHE_BIN, "config", "--json"});
    EXPECT_EQ(0, none.status) << none.err;
    EXPECT_EQ(nullptr, jsonOf(none)["file"]);
    ToolRun missing = dcache({"config", "--file", dir.sub("absent.ini")});
    EXPECT_EQ(2, missing.status);
    EXPECT_EQ("dcache: " + dir.sub("absent.ini") + ": No such file or directory\n", missing.err);
}

TEST(StatCommand, WatchWritesAReportEveryIntervalUntilCountOrASignal) {
    dctest::CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    ToolRun json = dcache({"stat", "--json", "--watch", "0.1", "--count", "3", h.cacheDir});
    EXPECT_EQ(0, json.status) << json.err;
    EXPECT_EQ(3u, dctest::lineCount(json.out));
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t end = json.out.find('\n', at);
        EXPECT_EQ(h.cacheDir, jsonOf(ToolRun{0, json.out.substr(at, end - at), ""})["root"]);
        at = end + 1;
    }
    ToolRun text = dcache({"stat", "--watch", "0.1", "--count", "2", h.cacheDir});
    EXPECT_EQ(0, text.status) << text.err;
    const auto count = [&text](const std::string& what) {
        size_t n = 0;
        for (size_t i = text.out.find(what); i != std::string::npos; i = text.out.find(what, i + 1))
            ++n;
        return n;
    };
    EXPECT_EQ(2u, count(", every 0.1 s (Ctrl-C ends)\n\ncache root: " + h.cacheDir + "\n"))
        << text.out;
    EXPECT_EQ(2, dcache({"stat", "--count", "2", h.cacheDir}).status);

    // SIGTERM ends a watch of long intervals at once, after its first report.
    dctest::TempDir dir("dcwatch");
    const std::string out = dir.sub("out");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv = {DC_DCACHE_BIN, "stat", "--json",
                                     "--watch",     "3600", h.cacheDir};
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(&a[0]);
    args.push_back(nullptr);
    pid_t pid = 0;
    const dctest::DefaultSignals signals;
    ASSERT_EQ(0, posix_spawn(&pid, args[0], &actions, signals.get(), args.data(), environ));
    posix_spawn_file_actions_destroy(&actions);
    const bool reported = dctest::waitUntil([&] { return has(dctest::readFile(out), "\n"); });
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(reported);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(1u, dctest::lineCount(dctest::readFile(out)));
}

}  // namespace
