// Tests of the status file in the cache root: written at init, again by its
// thread while the cache runs and a last time at destruction, replaced whole,
// turned off by the registry, and a failure to write that does not stop the
// cache.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

// The samples of a Prometheus text, by name and labels as written.
std::map<std::string, std::string> samples(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

std::string statusPath(const CacheHarness& h) { return h.cacheDir + "/" + STATUS_FNAME; }

std::map<std::string, std::string> statusFile(const CacheHarness& h) {
    return exists(statusPath(h)) ? samples(readFile(statusPath(h)))
                                 : std::map<std::string, std::string>();
}

TEST(StatusFile, InitWritesTheFiguresWithTheTimeThePidAndTheRoot) {
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_RANDOM).IsError());
    const auto file = statusFile(h);
    ASSERT_FALSE(file.empty());
    const double taken = atof(file.at("diskcache_status_time_seconds").c_str());
    EXPECT_LE(std::abs(static_cast<double>(time(nullptr)) - taken), 60.0);
    EXPECT_EQ("10", file.at("diskcache_status_interval_seconds"));
    EXPECT_EQ("1", file.at("diskcache_running"));
    EXPECT_EQ("1", file.at("diskcache_info{pid=\"" + std::to_string(getpid()) + "\",root=\"" +
                           h.cacheDir + "\"}"));
    EXPECT_EQ(statusValue(*h.cache, "DC.TotalCache"), file.at("diskcache_capacity_bytes"));
    EXPECT_EQ("1", file.at("diskcache_pruning_mode{mode=\"random\"}"));
    EXPECT_EQ("0", file.at("diskcache_lru_lookups_total{result=\"hit\"}"));
    EXPECT_FALSE(exists(h.cacheDir + "/" + STATUS_TEMP_FNAME));
}

TEST(StatusFile, ItsThreadWritesItAgainAndTheDestructorMarksItStopped) {
    ScopedRegValue often("DiskCacheStatusSeconds", "1");
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    EXPECT_EQ("0", statusFile(h).at("diskcache_segments"));
    EXPECT_EQ("1", statusFile(h).at("diskcache_status_interval_seconds"));
    DiskCacheContext ctx = makeContext("A");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string bytes = "abc";
    for (int i = 1; i <= 3; ++i) {
        ASSERT_FALSE(
            h.cache->createSegment(ctx, guidFor(i), {sectionOver(0, 0, bytes)}, false, false, false)
                .IsError());
    }
    // Read while it may be replaced: every version read is whole.
    EXPECT_TRUE(waitUntil([&] {
        const auto file = statusFile(h);
        EXPECT_EQ(1u, file.count("diskcache_running")) << "a version cut short";
        return file.count("diskcache_segments") && file.at("diskcache_segments") == "3";
    }));
    h.cache->unregisterContext(ctx);
    h.cache.reset();
    const auto last = statusFile(h);
    EXPECT_EQ("0", last.at("diskcache_running"));
    EXPECT_EQ("3", last.at("diskcache_segments"));
    EXPECT_EQ("3", last.at("diskcache_lru_lookups_total{result=\"miss\"}"));
}

TEST(StatusFile, ZeroSecondsWritesNone) {
    ScopedRegValue off("DiskCacheStatusSeconds", "0");
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    EXPECT_FALSE(exists(statusPath(h)));
    h.cache.reset();
    EXPECT_FALSE(exists(statusPath(h)));
}

// Monitoring never stops the cache: a status file that cannot be written is
// said once, the cache serves, and the file comes back once it can be written.
TEST(StatusFile, AFailedWriteIsLoggedOnceAndInitSucceeds) {
    ScopedLogCapture log;  // before the status thread starts
    ScopedRegValue often("DiskCacheStatusSeconds", "1");
    CacheHarness h;
    ASSERT_EQ(0, createDir(h.cacheDir + "/" + STATUS_TEMP_FNAME));  // in the way of the write
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    EXPECT_FALSE(exists(statusPath(h)));
    EXPECT_EQ(1, log->count("Warning: can't write the status file [" + statusPath(h) + "] (21)", 0))
        << log->dump();
    ASSERT_EQ(0, rmTree(h.cacheDir + "/" + STATUS_TEMP_FNAME));
    EXPECT_TRUE(waitUntil([&] { return exists(statusPath(h)); }));
    EXPECT_TRUE(waitUntil([&] { return log->contains("cache: the status file [", 0); }))
        << log->dump();
    EXPECT_EQ(1, log->count("Warning: can't write the status file", 0)) << log->dump();
    h.cache.reset();
}

}  // namespace

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The umask for the scope.
struct ScopedUmask {
    explicit ScopedUmask(mode_t mask) : old(umask(mask)) {}
    ~ScopedUmask() { umask(old); }
    mode_t old;
};

}  // namespace

// A collector that runs as another user reads the copy in its own directory,
// with the mode asked for whatever the host's umask; the root stays private.
TEST(StatusFile, TheCollectorsCopyHasItsModeAndTheRootStaysPrivate) {
    struct Case {
        const char* mode;  // DiskCacheStatusMode, or null for none
        mode_t expected;
        bool logged;  // as no mode
    };
    const std::vector<Case> cases = {
        {nullptr, 0644, false}, {"0640", 0640, false}, {"600", 0600, false},  {"0666", 0644, false},
        {"0755", 0644, false},  {"abc", 0644, true},   {"01777", 0644, true}, {"0x1a4", 0644, true},
    };
    for (const Case& c : cases) {
        ScopedLogCapture log;
        ScopedUmask strict(077);
        TempDir collector("collector");
        ScopedRegValue dir("DiskCacheStatusDir", collector.path());
        std::unique_ptr<ScopedRegValue> mode;
        if (c.mode != nullptr)
            mode = std::make_unique<ScopedRegValue>("DiskCacheStatusMode", c.mode);
        CacheHarness h;
        ASSERT_FALSE(h.init(PRUNING_RANDOM).IsError());
        const std::string copy = collector.sub(STATUS_FNAME);
        EXPECT_EQ(c.expected, modeOf(copy)) << (c.mode ? c.mode : "none");
        EXPECT_EQ(0700u, modeOf(h.cacheDir) & 0777);
        EXPECT_EQ(c.logged ? 1 : 0, log->count("Error: DiskCacheStatusMode [", -1)) << log->dump();
        h.cache.reset();
        // The last version in both places, the same text.
        EXPECT_EQ(readFile(statusPath(h)), readFile(copy));
        EXPECT_EQ("0", samples(readFile(copy)).at("diskcache_running"));
        EXPECT_FALSE(exists(collector.sub(STATUS_TEMP_FNAME)));
        EXPECT_EQ(c.logged ? 1 : 0, log->count("Error: DiskCacheStatusMode [", -1)) << log->dump();
    }
}

// A collector's directory that is missing, or no directory, is a mistake of
// the setup: said once at level -1 while it lasts, the cache serving on; the
// copy comes once the directory is there.
TEST(StatusFile, ABadCollectorDirectoryIsLoggedOnceAndTheCacheServesOn) {
    ScopedLogCapture log;  // before the status thread starts
    ScopedRegValue often("DiskCacheStatusSeconds", "1");
    TempDir place("collector");
    const std::string dir = place.sub("textfile");
    writeFile(dir, "a plain file where the directory should be");
    ScopedRegValue named("DiskCacheStatusDir", dir);
    CacheHarness h;
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    const std::string message = "Error: can't write the status file [" + dir + "/" + STATUS_FNAME +
                                "] (DiskCacheStatusDir)";
    EXPECT_EQ(1, log->count(message, -1)) << log->dump();
    // Now missing: the same streak, not said again, over two more writes.
    ASSERT_EQ(0, unlink(dir.c_str()));
    for (int i = 0; i < 2; ++i) {
        const std::string before =
            samples(readFile(statusPath(h))).at("diskcache_status_time_seconds");
        EXPECT_TRUE(waitUntil([&] {
            return samples(readFile(statusPath(h))).at("diskcache_status_time_seconds") != before;
        }));
    }
    EXPECT_EQ(1, log->count(message, -1)) << log->dump();
    DiskCacheContext ctx = makeContext("A");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    ASSERT_FALSE(
        h.cache->createSegment(ctx, guidFor(1), {sectionOver(0, 0, "abc")}, false, false, false)
            .IsError());
    ASSERT_EQ(0, createDir(dir));
    EXPECT_TRUE(waitUntil([&] { return exists(dir + "/" + STATUS_FNAME); }));
    EXPECT_TRUE(waitUntil([&] {
        return log->contains(
            "cache: the status file [" + dir + "/" + STATUS_FNAME + "] is written again", 0);
    })) << log->dump();
    EXPECT_EQ(1, log->count(message, -1)) << log->dump();
    h.cache->unregisterContext(ctx);
    h.cache.reset();
}
