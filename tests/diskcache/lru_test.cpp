// Tests of the LRU index inside a real cache: ordering, counting, eviction in
// both pruning modes through the host's callbacks, and many threads adding at
// once. Callbacks record what they are offered; nothing sleeps.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::makeContext;
using dctest::ScopedLogCapture;

typedef std::map<std::string, std::string> StringMap;

// What a pruner callback was offered, and its answer.
struct Offers {
    struct Offer {
        std::string dir, path, guid;
    };
    std::mutex mutex;  // guards offers: callbacks run on the adding threads
    std::vector<Offer> offers;
    bool answer = true;

    PrunerCallback callback() {
        return [this](const std::string& dir, const std::string& path, const std::string& guid) {
            std::lock_guard<std::mutex> hold(mutex);
            offers.push_back({dir, path, guid});
            return answer;
        };
    }
    std::vector<std::string> guids() {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<std::string> g;
        for (const auto& o : offers) g.push_back(o.guid);
        return g;
    }
};

class LruTest : public ::testing::Test {
protected:
    void start(PruningMode mode, uint64_t maxEntries = 5) {
        CZoError e = m_harness.init(mode, maxEntries);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    DiskCache& cache() { return *m_harness.cache; }
    DiskcacheLRU& lru() { return m_harness.cache->m_lru; }

    // Registers dir with the recording callback.
    void registerDir(const std::string& dir) {
        DiskCacheContext ctx = makeContext(dir, "", m_offers.callback());
        ASSERT_FALSE(cache().registerContext(ctx).IsError());
    }
    void add(const std::vector<std::string>& guids, const std::string& dir = "ctx") {
        for (const auto& g : guids) {
            CZoError e = lru().addToLru(g, 1, dir);
            ASSERT_FALSE(e.IsError()) << g << ": " << e.AsString();
        }
    }
    // The guids front (most recent) first.
    std::vector<std::string> order() {
        std::vector<std::string> g;
        for (const auto& info : lru().snapshot()) g.push_back(info.guid);
        return g;
    }
    std::string status(const std::string& key) {
        StringMap map;
        lru().getStatus(map);
        return map[key];
    }

    CacheHarness m_harness;
    Offers m_offers;
};

typedef std::vector<std::string> Guids;

TEST_F(LruTest, AddingAPresentGuidMovesItToFrontKeepingItsVolumeAndDir) {
    start(PRUNING_LRU);
    ScopedLogCapture log;
    add({"a", "b", "c"});
    ASSERT_FALSE(lru().addToLru("a", 2, "other").IsError());
    EXPECT_EQ((Guids{"a", "c", "b"}), order());
    std::vector<LruInfo> entries = lru().snapshot();
    EXPECT_EQ(1, entries[0].volIndex);
    EXPECT_EQ("ctx", entries[0].dir);
    EXPECT_EQ("3", status("DC.LRUEntriesCur"));
    EXPECT_TRUE(log->contains("addToLru: [a] num=3 max=5", 5)) << log->dump();
}

TEST_F(LruTest, RandomModeDropsTheOldestEntryWithoutCallback) {
    // The writer is swapped only while no pruner thread runs: the log writer is
    // set before the cache starts and must outlive its threads.
    ScopedLogCapture log;
    start(PRUNING_RANDOM);
    registerDir("ctx");
    log->clear();
    add({"g1", "g2", "g3", "g4", "g5", "g6"});
    EXPECT_EQ((Guids{"g6", "g5", "g4", "g3", "g2"}), order());
    EXPECT_EQ("5", status("DC.LRUEntriesCur"));
    EXPECT_TRUE(m_offers.guids().empty());
    EXPECT_FALSE(log->contains("pruned")) << log->dump();
    m_harness.cache.reset();
}

TEST_F(LruTest, FullIndexInLruModeEvictsThroughAcceptingCallback) {
    start(PRUNING_LRU);
    registerDir("ctx");
    add({"g1", "g2", "g3", "g4", "g5"});
    ScopedLogCapture log;
    ASSERT_FALSE(lru().addToLru("g6", 1, "ctx").IsError());
    ASSERT_EQ(1u, m_offers.offers.size());
    EXPECT_EQ("ctx", m_offers.offers[0].dir);
    EXPECT_EQ(cache().guid2path("g1", 1, "ctx"), m_offers.offers[0].path);
    EXPECT_EQ("g1", m_offers.offers[0].guid);
    EXPECT_TRUE(log->contains("successfully pruned: [g1]", 5)) << log->dump();
    EXPECT_EQ((Guids{"g6", "g5", "g4", "g3", "g2"}), order());
    EXPECT_EQ("5", status("DC.LRUEntriesCur"));
    EXPECT_EQ(0u, cache().m_stats.numPruned.load()) << "the host prunes, not the index";
}

// A host's callback may use the cache while the LRU lock is held, for instance to
// forget or touch the very entry it is pruning; the entry must go exactly once.
TEST_F(LruTest, CallbackThatTouchesItsOwnEntryLeavesTheCountRight) {
    start(PRUNING_LRU);
    std::vector<std::string> offered;
    DiskCacheContext ctx = makeContext(
        "ctx", "", [&](const std::string&, const std::string&, const std::string& guid) {
            offered.push_back(guid);
            if (offered.size() == 1) {
                lru().removeFromLru(guid);
            } else {
                EXPECT_FALSE(lru().addToLru(guid, 1, "ctx").IsError());
            }
            return true;
        });
    ASSERT_FALSE(cache().registerContext(ctx).IsError());
    add({"g1", "g2", "g3", "g4", "g5", "g6", "g7"});
    EXPECT_EQ((Guids{"g1", "g2"}), offered);
    EXPECT_EQ((Guids{"g7", "g6", "g5", "g4", "g3"}), order());
    EXPECT_EQ("5", status("DC.LRUEntriesCur"));
}

TEST_F(LruTest, FullIndexInLruModeFailsWithEnospcWhenCallbackRefuses) {
    start(PRUNING_LRU);
    registerDir("ctx");
    m_offers.answer = false;
    add({"g1", "g2", "g3", "g4", "g5"});
    ScopedLogCapture log;
    CZoError e = lru().addToLru("g6", 1, "ctx");
    EXPECT_EQ("ENOSPC", dctest::errnoName(e));
    EXPECT_NE(std::string::npos, e.AsString().find("Error: No prunable items in LRU"))
        << e.AsString();
    EXPECT_TRUE(log->contains("lru out of space", 5)) << log->dump();
    EXPECT_TRUE(log->contains("Error: No prunable items in LRU", -1)) << log->dump();
    EXPECT_EQ((Guids{"g1", "g5", "g4", "g3", "g2"}), order()) << "refused entry moves to front";
    EXPECT_EQ("5", status("DC.LRUEntriesCur"));

    // The next addition offers the entry that is now oldest.
    EXPECT_EQ("ENOSPC", dctest::errnoName(lru().addToLru("g7", 1, "ctx")));
    EXPECT_EQ((Guids{"g1", "g2"}), m_offers.guids());
    EXPECT_EQ((Guids{"g2", "g1", "g5", "g4", "g3"}), order());
}

TEST_F(LruTest, BackEntryOfUnregisteredDirIsRefusedWithEnospc) {
    start(PRUNING_LRU);
    add({"g1"}, "gone");
    add({"g2", "g3", "g4", "g5"});
    registerDir("ctx");
    ScopedLogCapture log;
    CZoError e = lru().addToLru("g6", 1, "ctx");
    EXPECT_EQ("ENOSPC", dctest::errnoName(e));
    EXPECT_TRUE(log->contains("Error: Can't find [gone]", -1)) << log->dump();
    EXPECT_TRUE(m_offers.guids().empty());
    Guids after = order();
    EXPECT_EQ((Guids{"g1", "g5", "g4", "g3", "g2"}), after);
}

// A context may be registered without a callback; its entries cannot be evicted.
TEST_F(LruTest, BackEntryOfContextWithoutCallbackIsRefused) {
    start(PRUNING_LRU);
    DiskCacheContext bare = makeContext("bare");
    ASSERT_FALSE(cache().registerContext(bare).IsError());
    add({"g1", "g2", "g3", "g4", "g5"}, "bare");
    CZoError e = lru().addToLru("g6", 1, "bare");
    EXPECT_EQ("ENOSPC", dctest::errnoName(e));
    EXPECT_EQ((Guids{"g1", "g5", "g4", "g3", "g2"}), order());
    EXPECT_EQ("5", status("DC.LRUEntriesCur"));
}

TEST_F(LruTest, LookupPromotesOnlyWhenAskedAndCountsHitsAndMisses) {
    start(PRUNING_LRU);
    add({"a", "b", "c"});
    const struct {
        const char* guid;
        bool promote, found;
        Guids after;
    } steps[] = {
        {"a", false, true, {"c", "b", "a"}}, {"a", true, true, {"a", "c", "b"}},
        {"a", true, true, {"a", "c", "b"}},  {"zz", true, false, {"a", "c", "b"}},
        {"b", true, true, {"b", "a", "c"}},
    };
    for (const auto& s : steps) {
        uint64_t hits = cache().m_stats.lruHits, misses = cache().m_stats.lruMisses;
        EXPECT_EQ(s.found, lru().isInLru(s.guid, s.promote)) << s.guid;
        EXPECT_EQ(s.after, order()) << s.guid << " promote=" << s.promote;
        EXPECT_EQ(hits + (s.found ? 1 : 0), cache().m_stats.lruHits.load()) << s.guid;
        EXPECT_EQ(misses + (s.found ? 0 : 1), cache().m_stats.lruMisses.load()) << s.guid;
    }
}

TEST_F(LruTest, RemoveAndClearKeepTheCountRight) {
    start(PRUNING_LRU);
    add({"a", "b", "c"});
    lru().removeFromLru("absent");
    EXPECT_EQ((Guids{"c", "b", "a"}), order());
    EXPECT_EQ("3", status("DC.LRUEntriesCur"));
    lru().removeFromLru("b");
    EXPECT_EQ((Guids{"c", "a"}), order());
    EXPECT_EQ("2", status("DC.LRUEntriesCur"));
    EXPECT_FALSE(lru().isInLru("b", false));

    lru().clearLru();
    EXPECT_EQ("0", status("DC.LRUEntriesCur"));
    EXPECT_TRUE(order().empty());
    // With no callback registered a wrong count would make this fail with ENOSPC.
    add({"1", "2", "3", "4", "5"});
    EXPECT_EQ("5", status("DC.LRUEntriesCur"));
}

TEST_F(LruTest, StatusHasItsThreeKeys) {
    start(PRUNING_LRU, 7);
    add({"a", "b"});
    StringMap map;
    lru().getStatus(map);
    const StringMap expected = {
        {"DC.LRUEntriesMax", "7"}, {"DC.LRUEntriesCur", "2"}, {"DC.LRUPtr", to_hexstring(&lru())}};
    EXPECT_EQ(expected, map);
}

TEST_F(LruTest, DumpWritesCountsThenGuidsFrontToBack) {
    start(PRUNING_LRU);
    add({"a", "b"});
    testing::internal::CaptureStdout();
    lru().dumpLru();
    EXPECT_EQ("cache: list=2 map=2\nb\na\n", testing::internal::GetCapturedStdout());
}

TEST_F(LruTest, DestructorWritesTheHashSize) {
    start(PRUNING_LRU);
    add({"a", "b", "c"});
    testing::internal::CaptureStdout();
    m_harness.cache.reset();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("hash size=3\n")) << out;
}

// Eviction runs on the adding threads with the LRU lock held; whatever the
// interleaving, the count never passes the maximum, list and map agree, and
// every guid ever added is either still there or was handed to the callback.
class LruConcurrencyTest : public LruTest, public ::testing::WithParamInterface<PruningMode> {};

TEST_P(LruConcurrencyTest, ConcurrentAddsKeepTheIndexBoundedAndConsistent) {
    const uint64_t kMax = 50;
    const int kThreads = 8, kPerThread = 400;
    start(GetParam(), kMax);
    registerDir("ctx");
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                std::string guid = "t" + std::to_string(t) + "-" + std::to_string(i);
                if (lru().addToLru(guid, 1, "ctx").IsError()) failed = true;
                lru().isInLru("t" + std::to_string((t + 1) % kThreads) + "-" + std::to_string(i),
                              i % 2 == 0);
                if (lru().snapshot().size() > kMax) failed = true;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_FALSE(failed.load());

    std::vector<LruInfo> entries = lru().snapshot();
    EXPECT_EQ(kMax, entries.size());
    EXPECT_EQ(std::to_string(entries.size()), status("DC.LRUEntriesCur"));
    std::set<std::string> present;
    for (const auto& e : entries) present.insert(e.guid);
    EXPECT_EQ(entries.size(), present.size()) << "a guid appears twice";
    for (const auto& g : present) EXPECT_TRUE(lru().isInLru(g, false)) << g;

    if (GetParam() == PRUNING_LRU) {
        Guids offered = m_offers.guids();
        std::set<std::string> evicted(offered.begin(), offered.end());
        EXPECT_EQ(offered.size(), evicted.size()) << "an entry was offered twice";
        EXPECT_EQ(size_t(kThreads * kPerThread), evicted.size() + present.size());
        for (const auto& g : present) EXPECT_EQ(0u, evicted.count(g)) << g;
    } else {
        EXPECT_TRUE(m_offers.guids().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LruConcurrencyTest, ::testing::Values(PRUNING_RANDOM, PRUNING_LRU),
                         [](const ::testing::TestParamInfo<PruningMode>& info) {
                             return std::string(info.param == PRUNING_LRU ? "Lru" : "Random");
                         });

}  // namespace
