// Tests of the cache root's LOCK: one cache per root, in this process and
// across processes (a child process of this test binary holds a root), what
// probeRootLock tells from outside, and LOCK files that are not plain files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

const char* const kChildEnv = "DCTEST_LOCK_ROOT";

// Only as the child of HeldByAnotherProcess: holds a cache on the root named by
// the environment (volumes beside it) until its descriptor 3 reaches its end.
TEST(RootLockChild, HoldsTheRootUntilTold) {
    const char* root = getenv(kChildEnv);
    if (root == nullptr)
        GTEST_SKIP() << "runs only as the child of "
                        "RootLock.ARootHeldByAnotherProcessFailsInitWithEbusyNamingItsPid";
    DiskCache cache(VOLUMES_PERSISTENT);
    const std::string dir = root;
    ASSERT_FALSE(cache.init(dir + "/cache", {dir + "/vol1"}, 90, 80, 95, 100, nullptr, PRUNING_LRU)
                     .IsError());
    writeFile(dir + "/child-ready", std::to_string(getpid()));
    char byte;
    while (read(3, &byte, 1) > 0) {
    }
}

TEST(RootLock, ASecondCacheOnTheRootInThisProcessIsRefusedUntilTheFirstIsDestroyed) {
    CacheHarness h;
    // Mode lru: no pruner thread logs while the log capture below is installed.
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    const std::string volumeInfo = readFile(h.cacheDir + "/" + VOLUME_INFO_FNAME);
    DiskCacheContext ctx = makeContext("A");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string bytes = "kept";
    ASSERT_FALSE(
        h.cache->createSegment(ctx, guidFor(1), {sectionOver(0, 0, bytes)}, false, false, false)
            .IsError());

    TempDir other;
    ASSERT_EQ(0, createDir(other.sub("vol")));
    {
        ScopedLogCapture log;
        DiskCache second(VOLUMES_PERSISTENT);
        CZoError e =
            second.init(h.cacheDir, {other.sub("vol")}, 90, 80, 95, 100, nullptr, PRUNING_LRU);
        EXPECT_EQ("EBUSY", errnoName(e));
        EXPECT_EQ(1, log->count("Error: cache root [" + h.cacheDir +
                                    "] is in use by another cache of this process: its LOCK is "
                                    "locked, and one cache at a time may use a root",
                                -1))
            << log->dump();
        // Refused before the volume table: nothing of the second reached the root.
        EXPECT_EQ(volumeInfo, readFile(h.cacheDir + "/" + VOLUME_INFO_FNAME));
        EXPECT_TRUE(second.m_volumes.empty());
        DiskCacheContext c2 = makeContext("A");
        EXPECT_EQ("EINVAL", errnoName(second.createSegment(
                                c2, guidFor(2), {sectionOver(0, 0, bytes)}, false, false, false)));
    }
    RootLockHolder holder;
    ASSERT_EQ(0, probeRootLock(h.cacheDir, holder));
    EXPECT_TRUE(holder.held);
    EXPECT_EQ(getpid(), holder.pid);
    EXPECT_EQ(std::to_string(getpid()) + "\n", readFile(h.cacheDir + "/LOCK"));

    std::vector<unsigned char> data;
    EXPECT_FALSE(h.cache->readCompleteSection(ctx, guidFor(1), 0, data).IsError());
    h.cache->unregisterContext(ctx);
    h.cache.reset();
    ASSERT_EQ(0, probeRootLock(h.cacheDir, holder));
    EXPECT_FALSE(holder.held);
    // Destroyed: the root takes a new cache, as every restart does.
    DiskCache next(VOLUMES_PERSISTENT);
    EXPECT_FALSE(next.init(h.cacheDir, h.volumes, 90, 80, 95, 100, nullptr, PRUNING_LRU).IsError());
}

TEST(RootLock, ARootHeldByAnotherProcessFailsInitWithEbusyNamingItsPid) {
    TempDir dir;
    ASSERT_EQ(0, createDir(dir.sub("vol1")));
    RootLockHolder holder;
    ASSERT_EQ(0, probeRootLock(dir.sub("cache"), holder));  // not even a root yet
    EXPECT_FALSE(holder.held);

    int pipeFds[2];
    ASSERT_EQ(0, pipe2(pipeFds, O_CLOEXEC));
    int error = 0;
    const pid_t child =
        spawnTestChild("RootLockChild.*", kChildEnv, dir.path(), &error, pipeFds[0], 3);
    close(pipeFds[0]);
    ASSERT_NE(0, child) << strerror(error);
    const bool ready = waitUntil([&] { return exists(dir.sub("child-ready")); });
    if (ready) {
        ASSERT_EQ(0, probeRootLock(dir.sub("cache"), holder));
        EXPECT_TRUE(holder.held);
        EXPECT_EQ(child, holder.pid);

        ScopedLogCapture log;
        DiskCache cache(VOLUMES_PERSISTENT);
        CZoError e = cache.init(dir.sub("cache"), {dir.sub("vol1")}, 90, 80, 95, 100, nullptr,
                                PRUNING_RANDOM);
        EXPECT_EQ("EBUSY", errnoName(e));
        EXPECT_EQ(1, log->count("Error: cache root [" + dir.sub("cache") +
                                    "] is in use by process " + std::to_string(child) + ":",
                                -1))
            << log->dump();
    }
    close(pipeFds[1]);  // the child ends
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(ready);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ASSERT_EQ(0, probeRootLock(dir.sub("cache"), holder));
    EXPECT_FALSE(holder.held);
    DiskCache cache(VOLUMES_PERSISTENT);
    EXPECT_FALSE(
        cache.init(dir.sub("cache"), {dir.sub("vol1")}, 90, 80, 95, 100, nullptr, PRUNING_LRU)
            .IsError());
}

// The cache truncates and writes LOCK: a link in its place must not lead it to
// another file, and a FIFO must not hang it.
TEST(RootLock, ALockThatIsNotARegularFileFailsInitAndIsLeftAlone) {
    struct Case {
        const char* what;
        std::function<void(const std::string& lock, const std::string& target)> plant;
        const char* err;
    };
    const std::vector<Case> cases = {
        {"symbolic link",
         [](const std::string& lock, const std::string& target) {
             ASSERT_EQ(0, symlink(target.c_str(), lock.c_str()));
         },
         "ELOOP"},
        {"fifo",
         [](const std::string& lock, const std::string&) {
             ASSERT_EQ(0, mkfifo(lock.c_str(), 0600));
         },
         "EINVAL"},
        {"directory",
         [](const std::string& lock, const std::string&) { ASSERT_EQ(0, createDir(lock)); },
         "EISDIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CacheHarness h;
        ASSERT_EQ(0, createDir(h.cacheDir));
        const std::string target = h.root.sub("precious");
        writeFile(target, "not the cache's");
        c.plant(h.cacheDir + "/LOCK", target);
        ScopedLogCapture log;
        EXPECT_EQ(c.err, errnoName(h.init(PRUNING_LRU)));
        EXPECT_EQ(1, log->count("", -1)) << log->dump();
        EXPECT_EQ("not the cache's", readFile(target));
        EXPECT_FALSE(exists(h.cacheDir + "/" + VOLUME_INFO_FNAME));
    }
}

}  // namespace

namespace {

// While a host runs, LOCK removed or another file renamed over it: the root
// stays held (its directory is locked), so a second cache, and dcache, which
// asks probeRootLock, are refused.
TEST(RootLock, TheRootStaysHeldWhenItsLockIsRemovedOrRenamedOver) {
    for (const bool renamed : {false, true}) {
        SCOPED_TRACE(renamed ? "renamed over" : "removed");
        CacheHarness h;
        ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
        const std::string lock = h.cacheDir + "/LOCK";
        if (renamed) {
            writeFile(h.root.sub("stranger"), "1\n");
            ASSERT_EQ(0, rename(h.root.sub("stranger").c_str(), lock.c_str()));
        } else {
            ASSERT_EQ(0, unlink(lock.c_str()));
        }
        const std::string volumeInfo = readFile(h.cacheDir + "/" + VOLUME_INFO_FNAME);
        RootLockHolder holder;
        ASSERT_EQ(0, probeRootLock(h.cacheDir, holder));
        EXPECT_TRUE(holder.held);
        EXPECT_EQ(getpid(), holder.pid);

        TempDir other;
        ASSERT_EQ(0, createDir(other.sub("vol")));
        ScopedLogCapture log;
        DiskCache second(VOLUMES_PERSISTENT);
        EXPECT_EQ("EBUSY", errnoName(second.init(h.cacheDir, {other.sub("vol")}, 90, 80, 95, 100,
                                                 nullptr, PRUNING_LRU)));
        EXPECT_EQ(1, log->count("Error: cache root [" + h.cacheDir +
                                    "] is in use by another cache of this process",
                                -1))
            << log->dump();
        EXPECT_EQ(volumeInfo, readFile(h.cacheDir + "/" + VOLUME_INFO_FNAME));
    }
}

// LOCK records each run and how it stopped, its first line always the pid.
TEST(RootLock, LockRecordsACleanStopAndANewRunReplacesItWithoutWritingThroughALink) {
    CacheHarness h;
    ASSERT_EQ(0, createDir(h.cacheDir));
    const std::string lock = h.cacheDir + "/LOCK";
    const std::string outside = h.root.sub("outside");
    writeFile(outside, "not the cache's");
    ASSERT_EQ(0, link(outside.c_str(), lock.c_str()));  // a hard link planted at LOCK
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    EXPECT_FALSE(h.cache->m_rootLock.previousStopClean());
    EXPECT_EQ(std::to_string(getpid()) + "\n", readFile(lock));
    EXPECT_EQ("not the cache's", readFile(outside));
    h.cache.reset();
    EXPECT_EQ(std::to_string(getpid()) + "\nclean stop\n", readFile(lock));
    h.cache = std::make_unique<DiskCache>(VOLUMES_PERSISTENT);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    EXPECT_TRUE(h.cache->m_rootLock.previousStopClean());
    EXPECT_EQ(std::to_string(getpid()) + "\n", readFile(lock));
}

}  // namespace
