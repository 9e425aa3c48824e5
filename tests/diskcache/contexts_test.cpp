// Tests of context registration (counts, callbacks, volume assignment) and of
// the paths the cache forms for segments. Single-threaded, over a real cache on
// temporary volume directories.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::makeContext;
using dctest::ScopedLogCapture;

// Registration is independent of the pruning mode; lru mode starts no thread.
class ContextsTest : public dctest::CacheTest {
protected:
    explicit ContextsTest(int volumes = 2) : CacheTest(volumes) {}
    void SetUp() override {
        CZoError e = h.init(PRUNING_LRU);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }

    // The index under which the cache keeps the volume directory dir.
    VolIndex indexOf(const std::string& dir) {
        const VolIndex found = withVolumes([&](const auto& volumes) {
            for (const auto& v : volumes)
                if (v.second.path == dir) return v.first;
            return VolIndex(0);
        });
        if (found == 0) ADD_FAILURE() << "no volume " << dir;
        return found;
    }
};

class SingleVolumeContextsTest : public ContextsTest {
protected:
    SingleVolumeContextsTest() : ContextsTest(1) {}
};

TEST_F(ContextsTest, RegistrationsAreCountedPerDirectory) {
    ScopedLogCapture log;
    DiskCacheContext a = makeContext("ctx");
    DiskCacheContext b = makeContext("ctx");
    ASSERT_FALSE(cache().registerContext(a).IsError());
    EXPECT_TRUE(a.registered);
    EXPECT_TRUE(log->contains("registering context: [ctx]", 1));
    EXPECT_TRUE(log->contains("ctxt [ctx] refCount [1]", 1));
    ASSERT_FALSE(cache().registerContext(b).IsError());
    EXPECT_TRUE(log->contains("Info: dir [ctx] already registered. refCount [2]", 3));
    EXPECT_EQ(2, cache().m_contexts.at("ctx").refCount);

    log->clear();
    ASSERT_FALSE(cache().unregisterContext(a).IsError());
    EXPECT_FALSE(a.registered);
    EXPECT_TRUE(log->contains("unregistering context: [ctx]", 1));
    EXPECT_TRUE(log->contains("ctxt [ctx] refCount [1]", 1)) << log->dump();
    EXPECT_EQ(1u, cache().m_contexts.count("ctx"));

    ASSERT_FALSE(cache().unregisterContext(b).IsError());
    EXPECT_TRUE(log->contains("ctxt [ctx] refCount [0]", 1)) << log->dump();
    EXPECT_EQ(0u, cache().m_contexts.count("ctx"));

    b.registered = true;  // a failed unregistration must leave the context alone
    CZoError e = cache().unregisterContext(b);
    EXPECT_EQ("ENOENT", dctest::errnoName(e));
    EXPECT_TRUE(b.registered);
    EXPECT_TRUE(log->contains("Error: dir [ctx] is not registered", -1)) << log->dump();
}

TEST_F(ContextsTest, FirstRegisteredCallbackStays) {
    std::string called;
    DiskCacheContext a =
        makeContext("ctx", "", [&](const std::string&, const std::string&, const std::string&) {
            called = "first";
            return true;
        });
    DiskCacheContext b =
        makeContext("ctx", "", [&](const std::string&, const std::string&, const std::string&) {
            called = "second";
            return false;
        });
    ASSERT_FALSE(cache().registerContext(a).IsError());
    ASSERT_FALSE(cache().registerContext(b).IsError());

    PrunerCallback cb;
    ASSERT_FALSE(cache().findPrunerCallback("ctx", cb).IsError());
    ASSERT_TRUE(static_cast<bool>(cb));
    EXPECT_TRUE(cb("ctx", "path", "guid"));
    EXPECT_EQ("first", called);

    // Dropping the first registration keeps the entry, and with it the first callback.
    ASSERT_FALSE(cache().unregisterContext(a).IsError());
    ASSERT_FALSE(cache().findPrunerCallback("ctx", cb).IsError());
    called.clear();
    cb("ctx", "path", "guid");
    EXPECT_EQ("first", called);
}

TEST_F(ContextsTest, FindPrunerCallbackOfUnknownDirFailsWithoutLogging) {
    ScopedLogCapture log;
    PrunerCallback cb = [](const std::string&, const std::string&, const std::string&) {
        return true;
    };
    CZoError e = cache().findPrunerCallback("nowhere", cb);
    EXPECT_EQ("ENOENT", dctest::errnoName(e));
    EXPECT_NE(std::string::npos, e.AsString().find("Can't find [nowhere]")) << e.AsString();
    EXPECT_TRUE(log->messages().empty()) << log->dump();
}

TEST_F(ContextsTest, ContextWithoutCallbackRegistersAnEmptyOne) {
    DiskCacheContext ctx = makeContext("bare");
    ASSERT_FALSE(cache().registerContext(ctx).IsError());
    PrunerCallback cb = [](const std::string&, const std::string&, const std::string&) {
        return true;
    };
    ASSERT_FALSE(cache().findPrunerCallback("bare", cb).IsError());
    EXPECT_FALSE(static_cast<bool>(cb));
}

TEST_F(ContextsTest, SeveralVolumesLeaveTheContextsVolumeAlone) {
    ScopedLogCapture log;
    DiskCacheContext ctx = makeContext("ctx");
    ctx.vol = 7;
    ASSERT_FALSE(cache().registerContext(ctx).IsError());
    EXPECT_EQ(7, ctx.vol);
    EXPECT_FALSE(log->contains("assigning volume"));
}

TEST_F(SingleVolumeContextsTest, OnlyVolumeIsAssignedOnEveryRegistration) {
    ScopedLogCapture log;
    VolIndex only = indexOf(h.volumes[0]);
    DiskCacheContext a = makeContext("ctx");
    DiskCacheContext b = makeContext("ctx");
    b.vol = 9;
    ASSERT_FALSE(cache().registerContext(a).IsError());
    ASSERT_FALSE(cache().registerContext(b).IsError());
    EXPECT_EQ(only, a.vol);
    EXPECT_EQ(only, b.vol) << "a repeated registration assigns it too";
    EXPECT_EQ(2, log->count("assigning volume " + std::to_string(only), 1)) << log->dump();
}

struct DirCase {
    const char* guid;
    const char* dir;
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << "\"" << c.guid << "\""; }

class Guid2DirTest : public ContextsTest, public ::testing::WithParamInterface<DirCase> {};

TEST_P(Guid2DirTest, UsesTwoCharactersPerLevelWhileTheyLast) {
    EXPECT_EQ(GetParam().dir, cache().guid2dir(GetParam().guid));
}

INSTANTIATE_TEST_SUITE_P(Guids, Guid2DirTest,
                         ::testing::Values(DirCase{"0123abcd", "01/23"}, DirCase{"0123", "01/23"},
                                           DirCase{"012", "01"}, DirCase{"01", "01"},
                                           DirCase{"0", ""}, DirCase{"", ""}));

// A volume directory is joined as configured; a trailing slash does not double.
TEST_F(ContextsTest, Guid2PathPlacesSegmentUnderVolumeTopDirAndHashedLevels) {
    const std::string& vol1 = h.volumes[0];
    VolIndex v = indexOf(vol1);
    const struct {
        const char* guid;
        const char* topDir;
        std::string expected;
    } cases[] = {
        {"0123abcd", "ctx", vol1 + "/ctx/01/23/0123abcd"},
        {"0123abcd", "np", vol1 + "/np/01/23/0123abcd"},
        {"abc", "ctx", vol1 + "/ctx/ab/abc"},
        {"a", "ctx", vol1 + "/ctx/a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, cache().guid2path(c.guid, v, c.topDir)) << c.guid << " " << c.topDir;
    EXPECT_EQ(dctest::segmentPath(h.volumes[1], "ctx", dctest::guidFor(3)),
              cache().guid2path(dctest::guidFor(3), indexOf(h.volumes[1]), "ctx"));
}

// A path relative to the working directory would lead the operations to files
// that are not the cache's; no path at all leads them nowhere.
TEST_F(ContextsTest, Guid2PathOfUnknownVolumeIsEmptyAndAddsNoVolume) {
    size_t volumes = volumeCount();
    EXPECT_EQ("", cache().guid2path("0123abcd", 999, "ctx"));
    EXPECT_EQ(volumes, volumeCount());
    EXPECT_EQ("", volumePath(999));
}

TEST_F(ContextsTest, CheckAccessAllowsEverything) {
    DiskCacheContext unregistered = makeContext("never");
    void* const noHandle = nullptr;
    int something = 0;
    void* const handle = &something;
    for (unsigned int mode : {0u, 4u, 0xFFFFFFFFu}) {
        EXPECT_TRUE(cache().checkAccess(unregistered, "0123abcd", mode, noHandle));
        EXPECT_TRUE(cache().checkAccess(unregistered, "", mode, handle));
    }
}

}  // namespace

namespace {

// An eviction's callback that parks until released, so an unregistration can
// be made to meet a call in flight.
struct ParkedCallback {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    int calls = 0;

    bool operator()() {
        std::unique_lock<std::mutex> hold(lock);
        ++calls;
        entered = true;
        changed.notify_all();
        changed.wait(hold, [this] { return released; });
        return false;  // refused: the entry stays, so nothing else changes
    }
};

class UnregisterDuringCallbackTest : public ::testing::Test {
protected:
    void SetUp() override {
        CZoError e = h.init(PRUNING_LRU, kMaxLru);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    // Fills the index, the oldest entry first; the next new entry evicts it.
    void fillIndex(VolIndex vol) {
        for (int i = 0; i < kMaxLru; ++i) {
            const std::string guid = "guid-" + std::to_string(i);
            ASSERT_FALSE(h.cache->m_lru.addToLru(guid, vol, "ctx").IsError());
        }
    }
    static constexpr int kMaxLru = 5;  // the fewest the cache keeps
    CacheHarness h;
};

TEST_F(UnregisterDuringCallbackTest, WaitsForTheRunningCallAndCallsNoMore) {
    ScopedLogCapture log;
    DiskCache& cache = *h.cache;
    auto parked = std::make_shared<ParkedCallback>();
    DiskCacheContext ctx;
    bool stillRegistered = false;  // what the call saw of the host's ctx as it ended
    ctx = makeContext("ctx", "",
                      [&, parked](const std::string&, const std::string&, const std::string&) {
                          const bool pruned = (*parked)();
                          // As hosts do: the context the call reads is the one being unregistered.
                          stillRegistered = ctx.registered;
                          return pruned;
                      });
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    const VolIndex vol = cache.m_volumes.begin()->first;
    fillIndex(vol);

    // The index is full: a new entry evicts the oldest through the callback.
    std::thread evicting([&] { (void)cache.m_lru.addToLru("guid-new", vol, "ctx"); });
    {
        std::unique_lock<std::mutex> hold(parked->lock);
        parked->changed.wait(hold, [&] { return parked->entered; });
    }
    std::atomic<bool> unregistered{false};
    std::thread unregistering([&] {
        EXPECT_FALSE(cache.unregisterContext(ctx).IsError());
        unregistered = true;
    });
    // The registration is gone at once; only the return waits for the call.
    EXPECT_TRUE(dctest::waitUntil([&] {
        KxCriticalSectionLock hold(cache.m_contextsLock);
        return cache.m_contexts.count("ctx") == 0;
    }));
    EXPECT_FALSE(unregistered.load());
    {
        std::lock_guard<std::mutex> hold(parked->lock);
        parked->released = true;
    }
    parked->changed.notify_all();
    evicting.join();
    unregistering.join();
    EXPECT_TRUE(unregistered.load());
    EXPECT_TRUE(stillRegistered);
    EXPECT_FALSE(ctx.registered);

    // A later eviction finds no registration and calls nothing.
    (void)cache.m_lru.addToLru("guid-later", vol, "ctx");
    EXPECT_EQ(1, parked->calls);
}

TEST_F(UnregisterDuringCallbackTest, ACallbackMayUnregisterItsOwnContext) {
    DiskCache& cache = *h.cache;
    DiskCacheContext ctx;
    ctx = makeContext("ctx", "", [&](const std::string&, const std::string&, const std::string&) {
        EXPECT_FALSE(cache.unregisterContext(ctx).IsError());  // returns: no wait for itself
        return false;
    });
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    fillIndex(cache.m_volumes.begin()->first);
    (void)cache.m_lru.addToLru("guid-new", cache.m_volumes.begin()->first, "ctx");
    EXPECT_EQ(0u, cache.m_contexts.count("ctx"));
}

}  // namespace

namespace {

// Runs scenario on a thread of its own. Threads that wait on each other never
// return, and nothing could end them: past a generous limit the failure is
// reported and the test process ends, so that the hang fails the test instead
// of CI.
void finishesWithin(const char* what, const std::function<void()>& scenario,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    std::thread run([&scenario, state, done] {
        scenario();
        std::lock_guard<std::mutex> hold(state->first);
        *done = true;
        state->second.notify_all();
    });
    std::unique_lock<std::mutex> hold(state->first);
    if (!state->second.wait_for(hold, limit, [&] { return *done; })) {
        fprintf(stderr, "FAILED: %s did not finish within %lld s: its threads wait on each other\n",
                what, static_cast<long long>(limit.count()));
        fflush(stderr);
        _exit(1);
    }
    hold.unlock();
    run.join();
}

// One-way signals between the threads of a scenario; a wait gives up after a
// generous limit, so that a scenario that went wrong ends in failed checks.
class Signals {
public:
    void raise(const std::string& name) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_raised.insert(name);
        m_changed.notify_all();
    }
    bool await(const std::string& name) {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(60),
                                  [&] { return m_raised.count(name) != 0; });
    }

private:
    std::mutex m_lock;  // guards m_raised
    std::condition_variable m_changed;
    std::set<std::string> m_raised;
};

// Two contexts A and B in mode lru with the fewest entries the index keeps,
// full of A's segments: the next new segment of A evicts one of them through
// A's callback, on the creating thread, holding the LRU lock.
class UnregisterAcrossCallbacksTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(h.init(PRUNING_LRU, 5).IsError());
        a = makeContext("A", "",
                        [this](const std::string& d, const std::string& p, const std::string& g) {
                            return onA(d, p, g);
                        });
        b = makeContext("B", "",
                        [this](const std::string& d, const std::string& p, const std::string& g) {
                            return onB(d, p, g);
                        });
        ASSERT_FALSE(h.cache->registerContext(a).IsError());
        ASSERT_FALSE(h.cache->registerContext(b).IsError());
        for (int i = 0; i < 5; ++i)
            ASSERT_FALSE(
                h.cache->createSegment(a, dctest::guidFor(i), {}, false, false, false).IsError());
    }
    // A segment operation of B's that takes the LRU lock, on a guid the index
    // holds (no eviction of its own).
    void useTheIndexAsB() {
        std::vector<Section> none;
        (void)h.cache->readSections(b, dctest::guidFor(3), none, true);
    }

    std::function<bool(const std::string&, const std::string&, const std::string&)> onA, onB;
    DiskCacheContext a, b;
    Signals signals;
    CacheHarness h;
};

// B's callback runs (called by the host outside any eviction) and then uses the
// index, which an eviction in A holds: that eviction's callback, unregistering
// B, would wait for B's call while B's call waits for it. It is refused.
TEST_F(UnregisterAcrossCallbacksTest, AnEvictionsCallbackThatUnregistersAnotherIsRefused) {
    ScopedLogCapture log;
    CZoError fromEviction;
    onB = [&](const std::string&, const std::string&, const std::string&) {
        signals.raise("B running");
        EXPECT_TRUE(signals.await("A evicting"));
        useTheIndexAsB();  // waits for the LRU lock until the eviction ends
        return false;
    };
    onA = [&](const std::string&, const std::string& path, const std::string&) {
        signals.raise("A evicting");
        fromEviction = h.cache->unregisterContext(b);
        return ::unlink(path.c_str()) == 0;
    };
    CZoError created;
    finishesWithin("an eviction unregistering a context whose call waits for it", [&] {
        std::thread host([&] {
            bool called = false, pruned = false;
            (void)h.cache->callPrunerCallback("B", "/nowhere", "guid", &called, &pruned);
        });
        EXPECT_TRUE(signals.await("B running"));
        created = h.cache->createSegment(a, dctest::guidFor(9), {}, false, false, false);
        host.join();
    });
    EXPECT_FALSE(created.IsError()) << created.AsString();
    EXPECT_EQ(EDEADLK, FXErrorUtil::GetErrNo(fromEviction));
    EXPECT_TRUE(
        log->contains("Error: dir [B] can't be unregistered from within an LRU eviction", -1))
        << log->dump();
    EXPECT_TRUE(b.registered);
    // After the eviction the host unregisters it.
    EXPECT_FALSE(h.cache->unregisterContext(b).IsError());
    EXPECT_FALSE(b.registered);
}

// The other order: B's callback, running outside any eviction, unregisters A
// while A's eviction runs. It waits for A's call to end, as always, and nothing
// waits for B.
TEST_F(UnregisterAcrossCallbacksTest, ACallbackUnregisteringAContextWhoseEvictionRunsWaitsForIt) {
    std::atomic<bool> aReturned{false};
    std::atomic<bool> aReturnedBeforeUnregistered{false};
    CZoError fromB;
    onA = [&](const std::string&, const std::string& path, const std::string&) {
        signals.raise("A evicting");
        EXPECT_TRUE(signals.await("B unregistering"));
        const bool pruned = ::unlink(path.c_str()) == 0;
        aReturned = true;
        return pruned;
    };
    onB = [&](const std::string&, const std::string&, const std::string&) {
        EXPECT_TRUE(signals.await("A evicting"));
        signals.raise("B unregistering");
        fromB = h.cache->unregisterContext(a);
        aReturnedBeforeUnregistered = aReturned.load();
        return false;
    };
    CZoError created;
    finishesWithin("a callback unregistering a context whose eviction runs", [&] {
        std::thread host([&] {
            bool called = false, pruned = false;
            (void)h.cache->callPrunerCallback("B", "/nowhere", "guid", &called, &pruned);
        });
        created = h.cache->createSegment(a, dctest::guidFor(9), {}, false, false, false);
        host.join();
    });
    EXPECT_FALSE(created.IsError()) << created.AsString();
    EXPECT_FALSE(fromB.IsError()) << fromB.AsString();
    EXPECT_TRUE(aReturnedBeforeUnregistered);
    EXPECT_FALSE(a.registered);
}

}  // namespace
