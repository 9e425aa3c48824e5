// Tests of the LRU index inside a real cache: ordering, counting, eviction in
// both pruning modes through the host's callbacks, its storage (slot reuse,
// growth, guids sharing a hash) against a plain list, and many threads adding
// at once. Callbacks record what they are offered; nothing sleeps.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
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

class LruTest : public dctest::CacheTest {
protected:
    void start(PruningMode mode, uint64_t maxEntries = 5) {
        CZoError e = h.init(mode, maxEntries);
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    DiskcacheLRU& lru() { return h.cache->m_lru; }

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
    h.cache.reset();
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

// Entries name their directory through a table of 65,536 names. A name no
// entry uses any more gives its slot to a new one only when every slot is
// taken; with every name in use a new one fails like memory running out, and
// no entry's directory changes on the way.
TEST_F(LruTest, EveryEntryKeepsItsDirectoryWhenTheNameTableFillsUp) {
    const size_t kNames = 65536;
    start(PRUNING_LRU, kNames + 10);  // no pruner thread reads the log writer swapped below
    for (size_t i = 0; i < kNames; ++i) add({"g" + std::to_string(i)}, "d" + std::to_string(i));
    std::map<std::string, std::string> special;  // guid to directory, for the odd ones
    auto dirsMatch = [&] {
        for (const LruInfo& e : lru().snapshot()) {
            auto it = special.find(e.guid);
            const std::string want = it != special.end() ? it->second : "d" + e.guid.substr(1);
            if (e.dir != want) return ::testing::AssertionFailure() << e.guid << " in " << e.dir;
        }
        return ::testing::AssertionSuccess();
    };
    ASSERT_TRUE(dirsMatch());

    ScopedLogCapture log(0);
    CZoError e = lru().addToLru("h0", 1, "x0");
    EXPECT_EQ("ENOMEM", dctest::errnoName(e));
    EXPECT_TRUE(log->contains("Error: out of memory", -1)) << log->dump();
    EXPECT_FALSE(lru().isInLru("h0", false));

    // g7 was the last user of d7: x7 takes its slot; d8 is still used by g8.
    lru().removeFromLru("g7");
    add({"h7"}, "x7");
    add({"g7b"}, "d8");
    special = {{"h7", "x7"}, {"g7b", "d8"}};
    EXPECT_TRUE(dirsMatch());
    std::vector<LruInfo> front = lru().snapshot();
    ASSERT_GE(front.size(), 2u);
    EXPECT_EQ("d8", front[0].dir);
    EXPECT_EQ("x7", front[1].dir);
    EXPECT_EQ("ENOMEM", dctest::errnoName(lru().addToLru("g7c", 1, "d7")));

    // Emptied, the index starts a new table.
    lru().clearLru();
    add({"g1"}, "d1");
    EXPECT_EQ("d1", lru().snapshot().at(0).dir);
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
    h.cache.reset();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("hash size=3\n")) << out;
}

// A callback that itself records a use of the guid being inserted (the lock is
// re-entrant) must not leave that guid in the index twice.
TEST_F(LruTest, CallbackThatAddsTheIncomingGuidLeavesOneEntry) {
    start(PRUNING_LRU);
    int calls = 0;
    DiskCacheContext ctx =
        makeContext("ctx", "", [&](const std::string&, const std::string&, const std::string&) {
            if (++calls == 1) {
                EXPECT_FALSE(lru().addToLru("g6", 1, "ctx").IsError());
            }
            return true;
        });
    ASSERT_FALSE(cache().registerContext(ctx).IsError());
    add({"g1", "g2", "g3", "g4", "g5", "g6"});
    EXPECT_EQ((Guids{"g6", "g5", "g4", "g3", "g2"}), order());
    EXPECT_EQ("5", status("DC.LRUEntriesCur"));
    EXPECT_TRUE(lru().isInLru("g6", false));
}

// Pairs of distinct guids that the index files under the same hash, found by
// trying names until enough pairs turn up (a few hundred thousand tries).
std::vector<std::pair<std::string, std::string>> sameHashPairs(size_t wanted) {
    std::vector<std::pair<std::string, std::string>> pairs;
    std::unordered_map<uint32_t, std::string> seen;
    for (uint64_t i = 0; pairs.size() < wanted; ++i) {
        std::string guid = "h" + std::to_string(i);
        auto found = seen.emplace(LruMap::hashOf(guid), guid);
        if (!found.second) pairs.emplace_back(found.first->second, guid);
    }
    return pairs;
}

TEST_F(LruTest, GuidsSharingAHashAreKeptApart) {
    start(PRUNING_RANDOM);
    const auto pairs = sameHashPairs(2);
    const std::string a1 = pairs[0].first, b1 = pairs[0].second;
    const std::string a2 = pairs[1].first, b2 = pairs[1].second;
    ASSERT_EQ(LruMap::hashOf(a1), LruMap::hashOf(b1));
    add({a1, a2, b1, b2});
    EXPECT_EQ((Guids{b2, b1, a2, a1}), order());
    EXPECT_TRUE(lru().isInLru(a1, true));
    EXPECT_EQ((Guids{a1, b2, b1, a2}), order());

    lru().removeFromLru(a1);
    EXPECT_FALSE(lru().isInLru(a1, false));
    EXPECT_TRUE(lru().isInLru(b1, false));
    lru().removeFromLru(b2);
    EXPECT_TRUE(lru().isInLru(a2, false));
    EXPECT_EQ((Guids{b1, a2}), order());

    // Full again: evicting a guid leaves the one sharing its hash.
    add({b2, a1, "x", "y", "z"});
    EXPECT_EQ((Guids{"z", "y", "x", a1, b2}), order());
    EXPECT_FALSE(lru().isInLru(a2, false));
    EXPECT_FALSE(lru().isInLru(b1, false));
    EXPECT_TRUE(lru().isInLru(a1, false));
}

// Removal relinks both neighbours: the order read front to back (snapshot) and
// back to front (the eviction order) stays right, and the freed slot's new
// entry does not answer for the removed guid.
TEST_F(LruTest, RemovingTheFrontBackOrOnlyEntryKeepsBothDirectionsLinked) {
    const struct {
        const char* name;
        Guids added, removed, after;
    } cases[] = {
        {"front", {"a", "b", "c"}, {"c"}, {"b", "a"}},
        {"back", {"a", "b", "c"}, {"a"}, {"c", "b"}},
        {"middle", {"a", "b", "c"}, {"b"}, {"c", "a"}},
        {"only", {"a"}, {"a"}, {}},
        {"all, back first", {"a", "b", "c"}, {"a", "b", "c"}, {}},
    };
    start(PRUNING_RANDOM);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        lru().clearLru();
        add(c.added);
        for (const auto& g : c.removed) lru().removeFromLru(g);
        EXPECT_EQ(c.after, order());
        // Fill to the maximum, reusing the freed slots, then evict them all.
        Guids fresh = {"n1", "n2", "n3", "n4", "n5"};
        fresh.resize(5 - c.after.size());
        add(fresh);
        for (const auto& g : c.removed) EXPECT_FALSE(lru().isInLru(g, false)) << g;
        Guids evictionOrder(c.after.rbegin(), c.after.rend());
        evictionOrder.insert(evictionOrder.end(), fresh.begin(), fresh.end());
        for (size_t i = 0; i < evictionOrder.size(); ++i) {
            add({"e" + std::to_string(i)});
            EXPECT_FALSE(lru().isInLru(evictionOrder[i], false)) << evictionOrder[i];
            EXPECT_EQ("5", status("DC.LRUEntriesCur"));
        }
    }
}

// The table grows from a few slots while entries arrive; every entry must stay
// reachable across each growth, and the oldest still go first.
TEST_F(LruTest, LargeIndexKeepsEveryEntryAcrossGrowthAndEvictsInOrder) {
    const uint64_t kMax = 20000;
    start(PRUNING_RANDOM, kMax);
    auto guidOf = [](uint64_t i) { return "large-" + std::to_string(i * 7919) + "-segment"; };
    for (uint64_t i = 0; i < kMax; ++i) {
        ASSERT_FALSE(lru().addToLru(guidOf(i), 1, "ctx").IsError()) << i;
    }
    for (uint64_t i = 0; i < kMax; ++i) ASSERT_TRUE(lru().isInLru(guidOf(i), false)) << i;
    const uint64_t kMore = 5000;
    for (uint64_t i = kMax; i < kMax + kMore; ++i) add({guidOf(i)});
    std::vector<LruInfo> entries = lru().snapshot();
    ASSERT_EQ(kMax, entries.size());
    for (uint64_t i = 0; i < kMax; ++i) {
        ASSERT_EQ(guidOf(kMax + kMore - 1 - i), entries[i].guid) << i;
    }
    for (uint64_t i = 0; i < kMore; ++i) ASSERT_FALSE(lru().isInLru(guidOf(i), false)) << i;
}

// Storage is sized as entries arrive, not from the maximum: an index allowed a
// trillion entries holds a few without reserving room for the rest.
TEST_F(LruTest, HugeMaximumWithFewEntriesAllocatesForTheEntries) {
    start(PRUNING_LRU, uint64_t(1) << 40);
    add({"a", "b", "c"});
    EXPECT_EQ((Guids{"c", "b", "a"}), order());
    EXPECT_EQ(std::to_string(uint64_t(1) << 40), status("DC.LRUEntriesMax"));
}

// A sanitizer's runtime maps memory of its own as it goes, and dies when an
// address-space limit refuses it.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define LRUTEST_SKIP_IF_SANITIZED() GTEST_SKIP() << "no address-space limit under a sanitizer"
#else
#define LRUTEST_SKIP_IF_SANITIZED() (void)0
#endif

// Makes memory short for the scope: limits the address space to what is mapped
// now plus a little, takes up what is left in pages, then gives back `spare`
// bytes of them, so that small allocations still succeed and any larger one
// fails whatever the heap held before. Puts everything back at the end.
class ScopedMemoryShortage {
public:
    explicit ScopedMemoryShortage(size_t spare) {
        m_pages.reserve(kMaxPages);
        std::ifstream statm("/proc/self/statm");
        unsigned long mapped = 0;
        statm >> mapped;
        if (mapped == 0 || getrlimit(RLIMIT_AS, &m_old) != 0) return;
        struct rlimit tight = m_old;
        tight.rlim_cur = mapped * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (1 << 20);
        if (setrlimit(RLIMIT_AS, &tight) != 0) return;
        m_limited = true;
        while (m_pages.size() < kMaxPages) {
            std::unique_ptr<char[]> page(new (std::nothrow) char[kPage]);
            if (!page) break;
            m_pages.push_back(std::move(page));
        }
        for (size_t freed = 0; freed < spare && !m_pages.empty(); freed += kPage)
            m_pages.pop_back();
    }
    ~ScopedMemoryShortage() {
        m_pages.clear();
        if (m_limited) setrlimit(RLIMIT_AS, &m_old);
    }
    ScopedMemoryShortage(const ScopedMemoryShortage&) = delete;
    ScopedMemoryShortage& operator=(const ScopedMemoryShortage&) = delete;
    // False when the limit could not be set or the memory was not used up.
    bool inEffect() const { return m_limited && m_pages.size() < kMaxPages; }

private:
    static constexpr size_t kPage = 4096, kMaxPages = 1 << 17;  // at most 512 MiB taken
    struct rlimit m_old {};
    bool m_limited = false;
    std::vector<std::unique_ptr<char[]>> m_pages;
};

// The shortage is the whole process's: no thread of the cache may run in it,
// where its allocations would fail too. Mode lru starts no pruner, and this
// turns the status file writer off.
#define LRUTEST_NO_CACHE_THREAD() \
    dctest::ScopedRegValue noStatusThread("DiskCacheStatusSeconds", "0")

// A failed allocation while inserting returns ENOMEM and loses nothing, whether
// the entry's own memory fails (a guid too long for the room left) or the
// table's growth does. Logging stays below level 5: the trace would copy the guid.
TEST_F(LruTest, OutOfMemoryForTheEntryFailsTheInsertionAndKeepsTheIndex) {
    LRUTEST_SKIP_IF_SANITIZED();
    LRUTEST_NO_CACHE_THREAD();
    start(PRUNING_LRU);
    add({"a", "b"});
    const std::string huge(1 << 20, 'g');
    ScopedLogCapture log(0);
    CZoError e;
    {
        ScopedMemoryShortage shortage(64 << 10);
        ASSERT_TRUE(shortage.inEffect());
        e = lru().addToLru(huge, 1, "ctx");
    }
    EXPECT_EQ("ENOMEM", dctest::errnoName(e));
    EXPECT_TRUE(log->contains("Error: out of memory", -1)) << log->dump();
    EXPECT_EQ((Guids{"b", "a"}), order());
    EXPECT_EQ("2", status("DC.LRUEntriesCur"));
    EXPECT_FALSE(lru().isInLru(huge, false));
    add({"c"});
    EXPECT_EQ((Guids{"c", "b", "a"}), order());
}

TEST_F(LruTest, OutOfMemoryForTheTableFailsTheInsertionAndKeepsTheIndex) {
    LRUTEST_SKIP_IF_SANITIZED();
    LRUTEST_NO_CACHE_THREAD();
    // Doubling from 16 slots, the table reaches 262,144 slots, full at a load of
    // 0.7 with 183,500 entries: the next one needs a 4 MiB table, and its node
    // fits in the list's last block.
    const uint64_t kFull = 183500;
    start(PRUNING_LRU, 1000000);
    auto guidOf = [](uint64_t i) { return "t" + std::to_string(i); };
    for (uint64_t i = 0; i < kFull; ++i) {
        ASSERT_FALSE(lru().addToLru(guidOf(i), 1, "ctx").IsError()) << i;
    }
    ScopedLogCapture log(0);
    CZoError e;
    {
        ScopedMemoryShortage shortage(64 << 10);
        ASSERT_TRUE(shortage.inEffect());
        e = lru().addToLru("one more", 1, "ctx");
    }
    EXPECT_EQ("ENOMEM", dctest::errnoName(e));
    EXPECT_TRUE(log->contains("Error: out of memory", -1)) << log->dump();
    EXPECT_EQ(std::to_string(kFull), status("DC.LRUEntriesCur"));
    EXPECT_FALSE(lru().isInLru("one more", false));
    std::vector<LruInfo> entries = lru().snapshot();
    ASSERT_EQ(kFull, entries.size());
    EXPECT_EQ(guidOf(kFull - 1), entries.front().guid);
    EXPECT_EQ(guidOf(0), entries.back().guid);
    for (uint64_t i = 0; i < kFull; ++i) ASSERT_TRUE(lru().isInLru(guidOf(i), false)) << i;
    add({"one more"});
    EXPECT_EQ("one more", lru().snapshot().front().guid);
}

// Random uses, lookups, removals and clears against a plain list that does the
// same by the contract, in both modes and with a callback that refuses at
// times. The guids run from 1 to 100 characters (held in the node or apart)
// and include pairs sharing a hash; the small maximum keeps the index full, so
// slots are freed and reused all the time.
class LruModelTest : public LruTest, public ::testing::WithParamInterface<PruningMode> {};

TEST_P(LruModelTest, RandomOperationsMatchAPlainList) {
    const size_t kMax = 24;
    const bool lruMode = GetParam() == PRUNING_LRU;
    start(GetParam(), kMax);
    registerDir("ctx");
    registerDir("other");
    std::vector<std::string> pool;
    for (const auto& p : sameHashPairs(4)) {
        pool.push_back(p.first);
        pool.push_back(p.second);
    }
    const size_t lengths[] = {1, 7, 8, 15, 16, 17, 36, 44, 52, 53, 54, 60, 100};
    for (size_t i = 0; pool.size() < 72; ++i) {
        std::string g = "m" + std::to_string(i) + "-";
        g.resize(std::max(g.size(), lengths[i % 13]), char('a' + i % 26));
        pool.push_back(g);
    }
    struct Entry {
        std::string guid;
        VolIndex vol;
        std::string dir;
    };
    std::list<Entry> model;  // front: most recent
    auto inModel = [&](const std::string& g) {
        return std::find_if(model.begin(), model.end(),
                            [&](const Entry& e) { return e.guid == g; });
    };
    std::mt19937 rng(7);
    for (int step = 0; step < 20000; ++step) {
        const std::string& g = pool[rng() % pool.size()];
        const unsigned op = rng() % 100;
        std::string what;
        auto it = inModel(g);
        if (op < 55) {
            const VolIndex vol = VolIndex(1 + rng() % 3);
            const std::string dir = rng() % 2 ? "ctx" : "other";
            m_offers.answer = rng() % 4 != 0;
            const size_t offersBefore = m_offers.offers.size();
            what = "add " + g;
            CZoError e = lru().addToLru(g, vol, dir);
            bool refused = false;
            if (it != model.end()) {
                model.splice(model.begin(), model, it);
            } else if (model.size() >= kMax && lruMode) {
                ASSERT_EQ(offersBefore + 1, m_offers.offers.size()) << step << " " << what;
                ASSERT_EQ(model.back().guid, m_offers.offers.back().guid) << step;
                ASSERT_EQ(model.back().dir, m_offers.offers.back().dir) << step;
                refused = !m_offers.answer;
                if (refused) {
                    model.splice(model.begin(), model, std::prev(model.end()));
                } else {
                    model.pop_back();
                }
            } else if (model.size() >= kMax) {
                model.pop_back();
            }
            if (refused) {
                ASSERT_EQ("ENOSPC", dctest::errnoName(e)) << step << " " << what;
            } else {
                ASSERT_FALSE(e.IsError()) << step << " " << what << ": " << e.AsString();
                if (it == model.end()) model.push_front({g, vol, dir});
            }
        } else if (op < 80) {
            const bool promote = rng() % 2;
            what = "isInLru " + g;
            ASSERT_EQ(it != model.end(), lru().isInLru(g, promote)) << step << " " << what;
            if (promote && it != model.end()) model.splice(model.begin(), model, it);
        } else if (op < 99) {
            what = "remove " + g;
            lru().removeFromLru(g);
            if (it != model.end()) model.erase(it);
        } else {
            what = "clear";
            lru().clearLru();
            model.clear();
        }
        const std::vector<LruInfo> entries = lru().snapshot();
        ASSERT_EQ(model.size(), entries.size()) << step << " " << what;
        size_t i = 0;
        for (const Entry& m : model) {
            const LruInfo& e = entries[i++];
            ASSERT_TRUE(m.guid == e.guid && m.vol == e.volIndex && m.dir == e.dir)
                << step << " " << what << ": entry " << i - 1 << " is " << e.guid << " "
                << e.volIndex << " " << e.dir << ", expected " << m.guid << " " << m.vol << " "
                << m.dir;
        }
        ASSERT_EQ(std::to_string(model.size()), status("DC.LRUEntriesCur")) << step;
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, LruModelTest, ::testing::Values(PRUNING_RANDOM, PRUNING_LRU),
                         [](const ::testing::TestParamInfo<PruningMode>& paramInfo) {
                             return std::string(paramInfo.param == PRUNING_LRU ? "Lru" : "Random");
                         });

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
                         [](const ::testing::TestParamInfo<PruningMode>& paramInfo) {
                             return std::string(paramInfo.param == PRUNING_LRU ? "Lru" : "Random");
                         });

}  // namespace
