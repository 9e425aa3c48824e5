// Races between the host's threads, its callbacks and the cache's own work:
// a rescan while hosts create and evictions delete, an unregistration from
// within another context's callback, a sweep whose callback deletes what it
// has listed, and callbacks that throw. Real threads on real volumes; a test
// that could deadlock runs under a watchdog, so that a regression fails it
// instead of hanging CI.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::counterValue;
using dctest::errnoName;
using dctest::makeContext;
using dctest::ScopedLogCapture;
using dctest::segmentPath;
using dctest::writeSegmentFile;

// Ends the process with a message when a test has not called done() within
// its limit: a deadlocked cache cannot be unblocked, and a hang would only end
// at ctest's timeout with no word of where.
class Watchdog {
public:
    Watchdog(const char* what, std::chrono::seconds limit)
        : m_thread([this, what, limit] {
              std::unique_lock<std::mutex> hold(m_lock);
              if (!m_changed.wait_for(hold, limit, [this] { return m_done; })) {
                  fprintf(stderr, "watchdog: %s did not end within %lld s: deadlock\n", what,
                          static_cast<long long>(limit.count()));
                  std::_Exit(EXIT_FAILURE);
              }
          }) {}
    ~Watchdog() { done(); }
    void done() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_done = true;
        }
        m_changed.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

// A one-shot event.
struct Event {
    std::mutex lock;
    std::condition_variable changed;
    bool set = false;
    void signal() {
        {
            std::lock_guard<std::mutex> hold(lock);
            set = true;
        }
        changed.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [this] { return set; });
    }
};

// ---- the rescan while the cache serves

TEST(RescanRace, ARescanWhileHostsCreateAndEvictionsDeleteEnds) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU, 5).IsError());
    DiskCache& cache = *h.cache;
    DiskCacheContext ctx;
    // As a host's callback does: the evicted segment is deleted, which looks
    // its path up in the volume table while the eviction holds the LRU lock.
    ctx = makeContext("R", "", [&](const std::string&, const std::string&, const std::string& g) {
        return !cache.deleteSegment(ctx, g, false, true, RECYCLE_NO).IsError();
    });
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    ASSERT_NE(0, ctx.vol);

    Watchdog watchdog("the rescan race", std::chrono::seconds(120));
    constexpr int kCreators = 4;
    constexpr int kPerCreator = 150;
    std::atomic<int> creatorsLeft{kCreators};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    const std::string bytes(64, 'r');
    for (int t = 0; t < kCreators; ++t) {
        threads.emplace_back([&, t] {
            DiskCacheContext mine = ctx;
            for (int i = 0; i < kPerCreator; ++i) {
                Section s = dctest::sectionOver(0, 0, bytes);
                CZoError e = cache.createSegment(mine, dctest::guidFor(t * 1000 + i), {s}, false,
                                                 false, false);
                if (e.IsError()) ++failures;
            }
            --creatorsLeft;
        });
    }
    int rescans = 0;
    threads.emplace_back([&] {
        while (creatorsLeft > 0 || rescans == 0) {
            if (cache.scanSegmentsIntoLru().IsError()) ++failures;
            ++rescans;
        }
    });
    for (std::thread& t : threads) t.join();
    watchdog.done();
    EXPECT_EQ(0, failures.load());
    EXPECT_GE(rescans, 1);
    EXPECT_EQ("5", dctest::statusValue(cache, "DC.LRUEntriesCur"));
    ASSERT_FALSE(cache.unregisterContext(ctx).IsError());
}

// ---- unregistration from within a callback

// A callback that reports its start and then holds until released.
struct Parked {
    Event entered;
    Event released;
    std::atomic<bool> returned{false};
    bool operator()() {
        entered.signal();
        released.wait();
        returned = true;
        return false;
    }
};

TEST(UnregisterRace, FromAnotherContextsCallbackItWaitsForThatContextsCalls) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCache& cache = *h.cache;
    Parked parkedB;
    DiskCacheContext b = makeContext(
        "B", "",
        [&](const std::string&, const std::string&, const std::string&) { return parkedB(); });
    std::atomic<bool> unregistered{false};
    bool bHadReturned = false;  // what A's callback saw when the unregistration returned
    DiskCacheContext a =
        makeContext("A", "", [&](const std::string&, const std::string&, const std::string&) {
            EXPECT_FALSE(cache.unregisterContext(b).IsError());
            bHadReturned = parkedB.returned;
            unregistered = true;
            return false;
        });
    ASSERT_FALSE(cache.registerContext(a).IsError());
    ASSERT_FALSE(cache.registerContext(b).IsError());

    std::thread inB([&] {
        bool called = false, pruned = false;
        EXPECT_FALSE(cache.callPrunerCallback("B", "p", "g", &called, &pruned).IsError());
        EXPECT_TRUE(called);
    });
    parkedB.entered.wait();
    std::thread inA([&] {
        bool called = false, pruned = false;
        EXPECT_FALSE(cache.callPrunerCallback("A", "p", "g", &called, &pruned).IsError());
    });
    // Once B's registration is gone A's callback is in the unregistration; it
    // may not return while B's callback still runs.
    ASSERT_TRUE(dctest::waitUntil([&] {
        KxCriticalSectionLock hold(cache.m_contextsLock);
        return cache.m_contexts.count("B") == 0;
    }));
    EXPECT_FALSE(
        dctest::waitUntil([&] { return unregistered.load(); }, std::chrono::milliseconds(300)));
    parkedB.released.signal();
    inB.join();
    inA.join();
    EXPECT_TRUE(unregistered.load());
    EXPECT_TRUE(bHadReturned);
    EXPECT_FALSE(b.registered);
    ASSERT_FALSE(cache.unregisterContext(a).IsError());
}

// ---- the sweep and what its callbacks delete

TEST(SweepRace, AnEntryTheLastCallbackDeletedIsNeitherOfferedNorCounted) {
    ScopedLogCapture log;
    dctest::ScopedRegValue low("DiskCacheLowWMBytes", "1");
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCache& cache = *h.cache;
    // Four segments in one hashed directory: the listing is read before the
    // first callback runs.
    std::vector<std::string> paths;
    for (const char* guid : {"abcd0001", "abcd0002", "abcd0003", "abcd0004"}) {
        paths.push_back(segmentPath(h.volumes[0], "S", guid));
        writeSegmentFile(paths.back(), {{0, 0, "x"}});
    }
    std::vector<std::string> offered;
    DiskCacheContext ctx =
        makeContext("S", "", [&](const std::string&, const std::string& path, const std::string&) {
            offered.push_back(path);
            // The first call removes every other segment, as a host pruning a
            // whole object at once would.
            if (offered.size() == 1) {
                for (const std::string& p : paths) (void)unlink(p.c_str());
            }
            return true;
        });
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    cache.m_totalCacheUsed = 1000000;
    (void)cache.m_pruner.deletePrunableSegments();
    EXPECT_EQ(1u, offered.size()) << log->dump();
    EXPECT_EQ("1", counterValue(cache, "DC.numPruned"));
}

// ---- callbacks that throw

TEST(ThrowingCallback, InAnEvictionItIsARefusalAndTheCreateFailsWithEnospc) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU, 5).IsError());
    DiskCache& cache = *h.cache;
    int calls = 0;
    DiskCacheContext ctx = makeContext(
        "T", "", [&](const std::string&, const std::string&, const std::string&) -> bool {
            ++calls;
            throw std::runtime_error("host failure");
        });
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    const std::string bytes = "t";
    for (int i = 0; i < 5; ++i) {
        ASSERT_FALSE(cache
                         .createSegment(ctx, dctest::guidFor(i), {dctest::sectionOver(0, 0, bytes)},
                                        false, false, false)
                         .IsError());
    }
    ScopedLogCapture log;
    CZoError e;
    EXPECT_NO_THROW(e = cache.createSegment(ctx, dctest::guidFor(99),
                                            {dctest::sectionOver(0, 0, bytes)}, false, false,
                                            false));
    EXPECT_EQ("ENOSPC", errnoName(e));
    EXPECT_GE(calls, 1);
    EXPECT_TRUE(log->contains("threw", -1)) << log->dump();
    EXPECT_FALSE(dctest::exists(segmentPath(h.volumes[0], "T", dctest::guidFor(99))));
    // The entries it refused stay, and so do their files.
    EXPECT_TRUE(dctest::exists(segmentPath(h.volumes[0], "T", dctest::guidFor(0))));
    ASSERT_FALSE(cache.unregisterContext(ctx).IsError());
}

TEST(ThrowingCallback, OnThePrunerThreadItIsARefusalAndTheThreadGoesOn) {
    dctest::ScopedRegValue high("DiskCacheHighWMBytes", "1");
    dctest::ScopedRegValue low("DiskCacheLowWMBytes", "1");
    CacheHarness h(1);
    std::atomic<int> calls{0};
    DiskCacheContext ctx = makeContext(
        "P", "", [&](const std::string&, const std::string&, const std::string&) -> bool {
            ++calls;
            throw std::bad_alloc();
        });
    ASSERT_FALSE(h.init(PRUNING_RANDOM).IsError());
    DiskCache& cache = *h.cache;
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    writeSegmentFile(segmentPath(h.volumes[0], "P", dctest::guidFor(1)), {{0, 0, "p"}});
    cache.m_totalCacheUsed = 1000000;
    cache.m_pruner.wakeupPrunerThread();
    ASSERT_TRUE(dctest::waitUntil([&] { return calls >= 1; }));
    // A second round: the thread survived the first.
    const int seen = calls;
    cache.m_pruner.wakeupPrunerThread();
    ASSERT_TRUE(dctest::waitUntil([&] { return calls > seen; }));
    ASSERT_FALSE(cache.unregisterContext(ctx).IsError());
    EXPECT_TRUE(dctest::exists(segmentPath(h.volumes[0], "P", dctest::guidFor(1))));
}

std::atomic<int> g_migrationCalls{0};
void throwingMigrationCallback(int, const std::string&, const std::string&) {
    ++g_migrationCalls;
    throw std::runtime_error("host failure");
}

TEST(ThrowingCallback, TheMigrationCallbackCountsAsDeliveredAndTheMigrationEnds) {
    dctest::TempDir dst;
    CacheHarness h(1);
    ASSERT_FALSE(
        h.cache
            ->init(h.cacheDir, h.volumes, 90, 80, 95, 100, throwingMigrationCallback, PRUNING_LRU)
            .IsError());
    DiskCache& cache = *h.cache;
    DiskCacheContext ctx = makeContext("M");
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    const std::string bytes = "m";
    ASSERT_FALSE(cache
                     .createSegment(ctx, dctest::guidFor(1), {dctest::sectionOver(0, 0, bytes)},
                                    false, false, false)
                     .IsError());
    const std::string to = dst.sub("moved");
    ScopedLogCapture log;
    ASSERT_EQ(0, cache.m_migrator.migrate(ctx.vol, h.volumes[0], to));
    ASSERT_TRUE(dctest::waitUntil([&] { return !cache.m_migrator.running(); }));
    EXPECT_EQ(1, g_migrationCalls.load());
    EXPECT_TRUE(log->contains("the migration callback threw", -1)) << log->dump();
    std::vector<unsigned char> data;
    EXPECT_FALSE(cache.readCompleteSection(ctx, dctest::guidFor(1), 0, data).IsError());
}

}  // namespace
