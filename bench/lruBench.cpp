// The LRU index: its memory per entry, measured from the allocator around the
// insertion of 1,000,000 entries, and the cost of addToLru on a hit, on a miss
// that evicts and under contention from every core. The fixtures are built on
// the main thread (in Setup or before the benchmarks run) and read, or used
// through the index's own lock, by the benchmark threads.
#include "bench/lruBench.h"

#include <malloc.h>

#include <atomic>
#include <list>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "bench/benchSupport.h"
#include "diskcache/diskcache.h"
#include "diskcache/diskcacheCompanions.h"

namespace bench {

using namespace ObjectStore;

namespace {

constexpr const char* kDir = "objects";
constexpr const char* kLongDir = "objects-of-the-tenant-42";  // 24 characters

uint64_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;  // arena chunks in use plus mmapped blocks
}

std::vector<std::string> makeGuids(uint64_t first, uint64_t count) {
    std::vector<std::string> guids;
    guids.reserve(count);
    for (uint64_t i = 0; i < count; ++i) guids.push_back(guidOf(first + i));
    return guids;
}

// The index as a plain program would write it: the reference figure.
struct PlainLru {
    std::list<LruInfo> list;
    std::unordered_map<std::string, std::list<LruInfo>::iterator> map;
    void add(const std::string& guid) {
        list.emplace_front(guid, 1, kDir);
        map.emplace(guid, list.begin());
    }
};

// The heap bytes per entry that adding every guid costs.
template <typename Add>
double bytesPerEntry(const std::vector<std::string>& guids, Add add) {
    malloc_trim(0);
    const uint64_t before = heapInUse();
    for (const std::string& g : guids) add(g);
    const uint64_t after = heapInUse();
    return static_cast<double>(after - before) / static_cast<double>(guids.size());
}

// A cache whose index holds `entries` guids, in pruning mode mode; in mode lru
// its context's callback prunes whatever it is offered. Its volumes are two
// empty directories under root.
class LruFixture {
public:
    LruFixture(const std::string& root, PruningMode mode, uint64_t entries)
        : m_root(root), m_cache(VOLUMES_NOT_PERSISTENT), m_guids(makeGuids(0, entries)) {
        std::vector<std::string> volumes = {root + "/vol1", root + "/vol2"};
        for (const std::string& v : volumes) makeDirs(v);
        CZoError e = m_cache.init(root + "/cache", volumes, 90, 80, 95, entries, nullptr, mode);
        if (e.IsError()) throw std::runtime_error("lru fixture init: " + e.AsString());
        m_ctx.dir = kDir;
        m_ctx.nonprunableDir = "pinned";
        m_ctx.useNonPrunableDir = false;
        m_ctx.moveOnWrite = false;
        m_ctx.vol = 1;
        m_ctx.registered = false;
        m_ctx.prunerCallback = [](const std::string&, const std::string&, const std::string&) {
            return true;
        };
        e = m_cache.registerContext(m_ctx);
        if (e.IsError()) throw std::runtime_error("lru fixture context: " + e.AsString());
        for (const std::string& g : m_guids) m_cache.m_lru.addToLru(g, 1, kDir);
    }
    ~LruFixture() {
        m_cache.unregisterContext(m_ctx);
        removeTree(m_root);
    }

    DiskcacheLRU& lru() { return m_cache.m_lru; }
    const std::vector<std::string>& guids() const { return m_guids; }

private:
    std::string m_root;
    DiskCache m_cache;
    DiskCacheContext m_ctx;
    std::vector<std::string> m_guids;
};

struct LruState {
    std::string scratch;
    uint64_t entries = 0;
    uint64_t misses = 0;  // iterations of the eviction runs
    std::unique_ptr<LruFixture> hits;
    std::unique_ptr<LruFixture> evictions;
    std::vector<std::string> fresh;  // never-seen guids for the miss runs
    std::vector<uint32_t> order;     // a random permutation of the entries
    std::vector<std::string> hot;    // copies of 1,024 of the entries' guids
};
std::unique_ptr<LruState> g_lru;  // from registerLruBenchmarks to finishLruBenchmarks

void setupHits(const benchmark::State&) {
    if (g_lru->hits) return;
    g_lru->evictions.reset();
    g_lru->hits =
        std::make_unique<LruFixture>(g_lru->scratch + "/lru-hits", PRUNING_RANDOM, g_lru->entries);
    g_lru->hot.clear();
    for (uint32_t i = 0; i < 1024; ++i) g_lru->hot.push_back(g_lru->hits->guids()[g_lru->order[i]]);
}

// A full index of the right mode with room for exactly the planned misses.
template <PruningMode kMode>
void setupEvictions(const benchmark::State&) {
    g_lru->hits.reset();
    g_lru->evictions.reset();
    g_lru->evictions =
        std::make_unique<LruFixture>(g_lru->scratch + "/lru-evict", kMode, g_lru->entries);
}

// Hits on the whole index in random order: each one a fresh walk through memory.
void hitRandom(benchmark::State& state) {
    DiskcacheLRU& lru = g_lru->hits->lru();
    const std::vector<std::string>& guids = g_lru->hits->guids();
    const std::vector<uint32_t>& order = g_lru->order;
    uint64_t k = static_cast<uint64_t>(state.thread_index()) * 7919;
    for (auto _ : state) {
        CZoError e = lru.addToLru(guids[order[k++ % order.size()]], 1, kDir);
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Hits on 1,024 guids of the index: the cost when the touched entries are hot.
// The caller's guids are copies in a small vector, as a host holds the guid it
// has just parsed, so their loads do not count against the index.
void hitHot(benchmark::State& state) {
    DiskcacheLRU& lru = g_lru->hits->lru();
    const std::vector<std::string>& hot = g_lru->hot;
    uint64_t k = 0;
    for (auto _ : state) {
        CZoError e = lru.addToLru(hot[k++ & 1023], 1, kDir);
        benchmark::DoNotOptimize(e);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// Misses on a full index: every insertion evicts the oldest entry.
void missEvict(benchmark::State& state) {
    DiskcacheLRU& lru = g_lru->evictions->lru();
    const std::vector<std::string>& fresh = g_lru->fresh;
    uint64_t k = 0;
    for (auto _ : state) {
        CZoError e = lru.addToLru(fresh[k++ % fresh.size()], 1, kDir);
        if (e.IsError()) {
            state.SkipWithError(e.AsString().c_str());
            break;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

void registerLruBenchmarks(const std::string& scratch, bool quick, int repetitions) {
    g_lru = std::make_unique<LruState>();
    g_lru->scratch = scratch;
    g_lru->entries = 1000000;
    g_lru->misses = quick ? 200000 : 1000000;
    g_lru->fresh = makeGuids(10000000, g_lru->misses);
    g_lru->order.resize(g_lru->entries);
    for (uint32_t i = 0; i < g_lru->order.size(); ++i) g_lru->order[i] = i;
    std::shuffle(g_lru->order.begin(), g_lru->order.end(), std::mt19937(42));

    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    const int64_t hitIters = quick ? 300000 : 2000000;
    auto common = [&](benchmark::internal::Benchmark* b) {
        b->Repetitions(repetitions)
            ->ReportAggregatesOnly(true)
            ->UseRealTime()
            ->Unit(benchmark::kNanosecond);
    };
    common(benchmark::RegisterBenchmark("LRU addToLru hit, hot 1024 of 1M", hitHot)
               ->Setup(setupHits)
               ->Iterations(hitIters));
    common(benchmark::RegisterBenchmark("LRU addToLru hit, random over 1M", hitRandom)
               ->Setup(setupHits)
               ->Iterations(hitIters));
    common(benchmark::RegisterBenchmark("LRU addToLru hit, random over 1M, all cores", hitRandom)
               ->Setup(setupHits)
               ->Threads(cores)
               ->Iterations(hitIters / cores));
    // Each repetition starts from a full index of the entries, so each miss
    // evicts; the fresh guids are fewer than the entries, so none comes back.
    common(benchmark::RegisterBenchmark("LRU addToLru miss + evict, mode random", missEvict)
               ->Setup(setupEvictions<PRUNING_RANDOM>)
               ->Iterations(static_cast<int64_t>(g_lru->misses)));
    common(
        benchmark::RegisterBenchmark("LRU addToLru miss + evict via callback, mode lru", missEvict)
            ->Setup(setupEvictions<PRUNING_LRU>)
            ->Iterations(static_cast<int64_t>(g_lru->misses)));
}

Table lruTable(const Results& results) {
    Table table;
    table.title = "LRU index";
    table.columns = {"measure", "value", "target"};
    // Memory first, each structure alone in the heap.
    g_lru->hits.reset();
    g_lru->evictions.reset();
    const std::vector<std::string> guids = makeGuids(0, g_lru->entries);
    // The directory's length used to matter: an entry kept its own copy, which
    // left the small-string buffer past 15 characters.
    auto libraryBytes = [&](const std::string& dir) {
        DiskCache cache(VOLUMES_NOT_PERSISTENT);
        cache.m_lru.init(guids.size());
        const double bytes =
            bytesPerEntry(guids, [&](const std::string& g) { cache.m_lru.addToLru(g, 1, dir); });
        cache.m_lru.clearLru();
        return bytes;
    };
    const double library = libraryBytes(kDir);
    const double longDir = libraryBytes(kLongDir);
    double plain = 0;
    {
        PlainLru lru;
        plain = bytesPerEntry(guids, [&](const std::string& g) { lru.add(g); });
    }
    table.addRow(
        {"bytes per entry, 1M entries of 44-char guids (diskcache)", fixed(library, 1), "<= 160"},
        {NAN, library, 160});
    table.addRow({"bytes per entry, the same with a 24-character context directory (diskcache)",
                  fixed(longDir, 1), "<= 160"},
                 {NAN, longDir, 160});
    table.addRow({"bytes per entry, plain std::list + std::unordered_map<std::string>",
                  fixed(plain, 1), "reference"},
                 {NAN, plain, NAN});
    for (const auto& entry : results) {
        if (entry.first.rfind("LRU ", 0) != 0) continue;
        const Measured& m = entry.second;
        const bool hit = entry.first.find("hit") != std::string::npos;
        const bool contended = entry.first.find("all cores") != std::string::npos;
        // Under contention the figure is the wall time per operation of all
        // threads together: the inverse of the aggregate rate.
        const double ns = m.opsPerSecond > 0 ? 1e9 / m.opsPerSecond : NAN;
        table.addRow({entry.first + (contended ? " (ns per op, all threads)" : " (ns per op)"),
                      m.error.empty() ? fixed(ns, 1) : m.error, hit && !contended ? "<= 100" : "-"},
                     {NAN, ns, hit && !contended ? 100.0 : NAN});
    }
    table.notes.push_back(
        "memory from mallinfo2 (arena bytes in use plus mmapped blocks) before and after the "
        "insertions, on one thread; entries hold the guid, the volume index and the context "
        "directory \"objects\" (or the 24-character \"objects-of-the-tenant-42\" where said)");
    return table;
}

void finishLruBenchmarks() { g_lru.reset(); }

}  // namespace bench
