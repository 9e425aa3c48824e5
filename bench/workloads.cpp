// The store workloads. Each case is one Google Benchmark with a fixed number of
// iterations per thread, so every repetition touches the same distinct
// segments; its Setup (on the main thread, before the threads start) opens the
// store, fills the corpus a read needs and, on the disk, drops the page cache;
// its Teardown removes what a create run made. Only one store is open at a
// time, so the corpora of one store are all that occupy memory and disk.
#include "bench/workloads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <memory>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

// Beyond the call that step() makes for it, the value steers the work around a run: kDelete has
// prepare() create the segments to be removed, kCreate has finish() remove those just made, and
// targetTable() sorts rows into its goals by it.
enum class Op { kCreate, kReadWindow, kReadAll, kReadSection, kOverwrite, kDelete };

// One benchmark to register. Its position in Suite::cases is the argument Google Benchmark hands
// back, so setup, run and teardown all find the same entry by index.
struct Case {
    std::string name;      // the registered benchmark name, unique
    std::string workload;  // the table's first column
    Op op;
    const SegmentKind* kind;
    bool sync;
    Medium medium;
    StoreId store;
    int threads;
    uint64_t itersPerThread;
    uint64_t corpus;      // segments 0..corpus-1 of kind that the case reads or modifies
    uint64_t bytesPerOp;  // payload bytes one operation moves (0: none counted)
    bool cold;            // page cache dropped before each repetition
};

// Segment numbers: the corpus from 0, create runs and delete runs in their own
// ranges, all below the guid table's size.
constexpr uint64_t kCreateBase = 100000;
// Create runs own 100000 to 159999 and delete runs 160000 to 219999, so threads times
// itersPerThread must stay within 60000, and a corpus within 100000. Raising an operation count
// past that makes the ranges overlap.
constexpr uint64_t kDeleteBase = 160000;
constexpr uint64_t kGuids = 220000;
constexpr uint64_t kWindow = 4096;

// The state the cases share. Touched by Setup and Teardown on the main thread;
// the benchmark threads only read the open store while a case runs.
class Suite {
public:
    SuiteConfig config;
    std::deque<Case> cases;  // stable addresses
    std::vector<std::unique_ptr<TmpfsMount>> mounts;
    std::map<Medium, std::vector<std::string>> volumes;
    bool canDrop = false;
    std::string dropReason;

    // Opens c's store when another one is open, fills its corpus, settles the
    // files and drops the page cache for a cold case. An error is kept for the
    // case's threads to report.
    void prepare(const Case& c) {
        // Cleared first because store() returns null while an error is kept: one failed
        // preparation must not make the next case skip too.
        m_error.clear();
        try {
            openFor(c);
            if (c.corpus > 0) fillCorpus(*c.kind, c.corpus);
            // Done at each Setup, unlike the corpus, because a delete run uses its segments up.
            // They are created without sync, as this is not the measured part.
            if (c.op == Op::kDelete)
                forEach(kDeleteBase, total(c),
                        [&](Worker& w, uint64_t i) { return w.create(i, *c.kind, false); });
            // Has to come before the drop below: Linux drops clean pages only, so data not yet
            // written back would stay in memory and a cold read would find it there.
            settle(c.medium);
            std::string reason;
            if (c.cold && canDrop) {
                // unmapFiles() requires that no worker exists. That holds here, since the threads
                // of forEach() have been joined and took their workers with them.
                m_store->unmapFiles();
                if (!dropPageCache(&reason)) fprintf(stderr, "%s\n", reason.c_str());
            }
        } catch (const std::exception& e) {
            m_error = e.what();
        }
    }

    void finish(const Case& c) {
        try {
            // Makes the create range empty again, so the next repetition, or the next thread count
            // on this store, can create the same numbers. Skipped when preparation failed, since
            // then no thread created anything.
            if (c.op == Op::kCreate && m_error.empty())
                forEach(kCreateBase, total(c), [](Worker& w, uint64_t i) { return w.remove(i); });
            settle(c.medium);
        } catch (const std::exception& e) {
            fprintf(stderr, "%s: cleanup failed: %s\n", c.name.c_str(), e.what());
            // Forgets the corpus along with the store, so the next prepare() opens and fills from
            // nothing instead of building on a state that is no longer known.
            closeStore();  // a fresh store for the next case
        }
    }

    void closeStore() {
        // The store goes before its directories, so that its files are closed when the tree is
        // removed. The corpus fields below are reset with it; otherwise fillCorpus() would take
        // segments for present that went with the directories.
        m_store.reset();
        for (const std::string& dir : m_storeDirs) removeTree(dir);
        m_storeDirs.clear();
        m_corpusKind = nullptr;
        m_corpusCount = 0;
    }

    // Null after a failed prepare(), even if a store is open; runCase() then reports error()
    // instead of running on a half-filled corpus.
    Store* store() { return m_error.empty() ? m_store.get() : nullptr; }
    const std::string& error() const { return m_error; }

private:
    // Can exceed the operations asked for, because itersPerThread is rounded up: 10000 operations
    // on 3 threads give 3334 each and 10002 segments. Whatever creates or removes the segments of
    // a run must use this figure.
    static uint64_t total(const Case& c) { return c.itersPerThread * c.threads; }

    void openFor(const Case& c) {
        // Keeping the store open between cases is what lets a corpus serve several of them. A
        // change of either store or medium starts afresh.
        if (m_store && m_storeId == c.store && m_medium == c.medium) return;
        closeStore();
        // The directories are noted before the store is opened, so if openStore() throws, the next
        // closeStore() still removes what was made. m_store stays null in that case and the next
        // case tries again.
        for (const std::string& v : volumes.at(c.medium))
            m_storeDirs.push_back(v + "/" + storeName(c.store));
        m_store = openStore(c.store, m_storeDirs);
        m_storeId = c.store;
        m_medium = c.medium;
    }

    // Segments 0..count-1 of kind, and no corpus of another kind beside them.
    void fillCorpus(const SegmentKind& kind, uint64_t count) {
        // Kinds are told apart by address, not by content, so callers must pass the same
        // SegmentKind object for the same kind each time. The numbers start at 0 for every kind,
        // hence the old corpus is removed before the new one is written.
        if (m_corpusKind != &kind) {
            if (m_corpusKind)
                forEach(0, m_corpusCount, [](Worker& w, uint64_t i) { return w.remove(i); });
            m_corpusKind = &kind;
            m_corpusCount = 0;
        }
        // A corpus that is already large enough is kept as it is. The 64 KiB reads and the
        // in-place writes both ask for 4000 segments, so the second finds the work done; a larger
        // request adds just the missing numbers.
        if (m_corpusCount >= count) return;
        forEach(m_corpusCount, count - m_corpusCount,
                [&](Worker& w, uint64_t i) { return w.create(i, kind, false); });
        m_corpusCount = count;
    }

    // Runs step for segments first..first+count-1 on one thread per core.
    template <typename Step>
    void forEach(uint64_t first, uint64_t count, Step step) {
        // hardware_concurrency() returns 0 when it can't tell, and without a thread the segments
        // would silently not be made.
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        std::atomic<uint64_t> next{first};
        std::atomic<bool> ok{true};
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < n; ++t) {
            threads.emplace_back([&] {
                std::unique_ptr<Worker> w = m_store->worker();
                // Each thread claims the next number atomically, so no two handle the same
                // segment. A thread stops after claiming one past the end, or once another has
                // cleared ok; segments finished before a failure remain.
                for (uint64_t i = next++; i < first + count && ok; i = next++) {
                    if (!step(*w, i)) ok = false;
                }
            });
        }
        // The threads use next, ok and step by reference, so all must end before this frame does.
        // Throwing waits until here for the same reason.
        for (std::thread& t : threads) t.join();
        if (!ok) throw std::runtime_error("preparing segments failed");
    }

    // Background work of one case (memtables, dirty pages) kept out of the next.
    void settle(Medium medium) {
        // Flush first, sync second: the flush may hand new dirty pages to the file system, which
        // the sync then writes out. m_store is null when opening failed, and finish() still comes
        // through here.
        if (m_store) m_store->flush();
        if (medium == Medium::kDisk)
            for (const std::string& v : volumes.at(medium)) syncFileSystem(v);
    }

    std::unique_ptr<Store> m_store;
    StoreId m_storeId = StoreId::kFloor;
    Medium m_medium = Medium::kTmpfs;
    std::vector<std::string> m_storeDirs;
    const SegmentKind* m_corpusKind = nullptr;
    uint64_t m_corpusCount = 0;
    // Set on the main thread before the benchmark threads start and only read by them, which is
    // why it needs no lock.
    std::string m_error;
};

std::unique_ptr<Suite> g_suite;  // from registerWorkloads to finishWorkloads

void setupCase(const benchmark::State& state) { g_suite->prepare(g_suite->cases[state.range(0)]); }
void teardownCase(const benchmark::State& state) {
    g_suite->finish(g_suite->cases[state.range(0)]);
}

// One operation of case c, number k of the run (distinct per thread).
bool step(Worker& w, const Case& c, uint64_t k, unsigned char* buf,
          std::vector<unsigned char>& data) {
    const SegmentKind& kind = *c.kind;
    switch (c.op) {
        case Op::kCreate:
            return w.create(kCreateBase + k, kind, c.sync);
        case Op::kReadWindow: {
            // Each segment in turn, a different 4 KiB of its middle section each
            // round, so no window is read twice in a run.
            const uint64_t seg = k % c.corpus;
            // The divisor of the next line, so the section must hold at least two windows. A
            // section of 65536 bytes would give 15 slots, the last window ending at 61440.
            const uint64_t slots = (kind.sections[1] - kWindow) / kWindow;
            // With a corpus of 500, k = 1003 is segment 3 in round 2, so the sum is 2 * 17 + 3 =
            // 37; with 15 slots that is slot 7, offset 28672. The remainder is taken before the
            // multiplication, which keeps offsets on window boundaries.
            const uint64_t off = ((k / c.corpus) * 17 + seg) % slots * kWindow;
            return w.readWindow(seg, kind, 1, off, kWindow, buf);
        }
        case Op::kReadAll:
            return w.readAll(k % c.corpus, kind, buf);
        case Op::kReadSection:
            return w.readSection(k % c.corpus, kind, 0, data);
        case Op::kOverwrite: {
            const uint64_t seg = k % c.corpus;
            // Moves one window further each round and starts at a different one per segment. With
            // a corpus of 4000 and 8 windows in the section, k = 4005 is segment 5 in round 1:
            // window 6, offset 24576.
            const uint64_t off = ((k / c.corpus) + seg) % (kind.sections[1] / kWindow) * kWindow;
            return w.overwrite(seg, kind, 1, off, kind.sectionData(2), kWindow, c.sync);
        }
        case Op::kDelete:
            return w.remove(kDeleteBase + k);
    }
    return false;
}

void runCase(benchmark::State& state) {
    const Case& c = g_suite->cases[state.range(0)];
    Store* store = g_suite->store();
    std::unique_ptr<Worker> worker;
    std::string why = store ? "" : g_suite->error();
    try {
        if (store) worker = store->worker();
    } catch (const std::exception& e) {
        why = e.what();
    }
    if (!worker) {
        // After SkipWithError the loop below yields no iteration. It is still entered so that this
        // thread passes the framework's start and finish like the others of the run.
        state.SkipWithError(why.c_str());
        for (auto _ : state) {
        }
        return;
    }
    // Allocated ahead of the timed loop and shared by all reads of this thread. It takes the
    // larger of two sizes because readAll() may deliver a segment as the kind's value or as the
    // file image with header and descriptors.
    AlignedBuffer buf(std::max<size_t>(c.kind->value.size(), imageOf(*c.kind).fileBytes));
    std::vector<unsigned char> data(c.kind->sections[0]);
    // Gives each thread its own block of numbers: with 2500 iterations, thread 2 covers 5000 to
    // 7499. Without this, threads would create or delete the same segments.
    uint64_t k = static_cast<uint64_t>(state.thread_index()) * c.itersPerThread;
    for (auto _ : state) {
        if (!step(*worker, c, k++, buf.data(), data)) {
            state.SkipWithError("an operation failed (see standard error)");
            // SkipWithError does not leave a range-based loop by itself.
            break;
        }
    }
    // Counts this thread's share; Google Benchmark adds up the threads.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytesPerOp));
}

// A workload before it is multiplied out: addCases() makes one Case of it for each store and
// thread count.
struct Shape {
    std::string workload;
    Op op;
    const SegmentKind* kind;
    bool sync;
    uint64_t ops;     // per run, all threads together
    uint64_t corpus;  // 0: the case makes or removes its own segments
    uint64_t bytesPerOp;
};

// The workloads of one medium, in the order they run: the reads of one corpus
// kind together, so each corpus is built once per store.
std::vector<Shape> shapesFor(Medium medium, bool quick) {
    const bool disk = medium == Medium::kDisk;
    // Divides operations and corpora alike, so a quick run keeps the same number of rounds over
    // its corpus.
    const uint64_t q = quick ? 10 : 1;
    const SegmentKind& k4 = kind4K();
    const SegmentKind& k64 = kind64K();
    const SegmentKind& k1m = kind1M();
    const SegmentKind& k1 = kind1MOne();
    std::vector<Shape> shapes;
    struct Size {
        const SegmentKind* kind;
        uint64_t ops, syncOps;
    };
    for (const Size& s : {Size{&k4, 10000, 1000}, Size{&k64, 4000, 500}, Size{&k1m, 500, 150}}) {
        for (bool sync : {false, true}) {
            // The smaller count applies just where a sync reaches a disk; on tmpfs both variants
            // run the same number. A quick synced 1 MiB run on disk makes 150 / 10 = 15 segments.
            const uint64_t ops = (sync && disk ? s.syncOps : s.ops) / q;
            shapes.push_back({"W1 create " + s.kind->label + (sync ? " sync" : ""), Op::kCreate,
                              s.kind, sync, ops, 0, s.kind->payloadBytes()});
        }
    }
    shapes.push_back({"W4 delete 4KiB", Op::kDelete, &k4, false, 10000 / q, 0, 0});
    shapes.push_back({"W2 readSections 4KiB of 1MiB", Op::kReadWindow, &k1m, false,
                      (disk ? 2000 : 8000) / q, 500 / q, kWindow});
    shapes.push_back({"W2 readCompleteSection 1MiB", Op::kReadSection, &k1, false, 500 / q, 500 / q,
                      k1.sections[0]});
    shapes.push_back({"W2 readAllSections 64KiB", Op::kReadAll, &k64, false, 4000 / q, 4000 / q,
                      k64.payloadBytes()});
    // Placed straight after the other 64 KiB workload to reuse its corpus. A shape of another kind
    // between them would have it removed and written again.
    shapes.push_back({"W3 writeSections 4KiB in place", Op::kOverwrite, &k64, false, 4000 / q,
                      4000 / q, kWindow});
    return shapes;
}

void addCases(Suite& suite, Medium medium) {
    // The store is the outermost loop because cases run in this order and a change of store
    // deletes all its files, corpus included.
    for (StoreId store : suite.config.stores) {
        for (const Shape& s : shapesFor(medium, suite.config.quick)) {
            for (int threads : suite.config.threads) {
                Case c;
                c.workload = s.workload;
                c.op = s.op;
                c.kind = s.kind;
                c.sync = s.sync;
                c.medium = medium;
                c.store = store;
                c.threads = threads;
                // Rounded up so that no thread count does less than the workload asks for: 10000
                // operations on 16 threads are 625 each.
                c.itersPerThread = std::max<uint64_t>(1, (s.ops + threads - 1) / threads);
                c.corpus = s.corpus;
                c.bytesPerOp = s.bytesPerOp;
                c.cold = medium == Medium::kDisk && s.corpus > 0;
                // rowsOf() finds the measurement by this name, so it has to include everything in
                // which two cases can differ.
                c.name = s.workload + "/" + mediumName(medium) + "/" + storeName(store) + "/t" +
                         std::to_string(threads);
                suite.cases.push_back(c);
            }
        }
    }
}

void registerCase(const Suite& suite, size_t index) {
    const Case& c = suite.cases[index];
    // The fixed iteration count is essential: left to choose its own, the framework could run past
    // the segments prepared for the case. Real time is used because an operation that waits for
    // the disk, or runs beside other threads, is not described by CPU time.
    benchmark::RegisterBenchmark(c.name.c_str(), runCase)
        ->Arg(static_cast<int64_t>(index))
        ->Setup(setupCase)
        ->Teardown(teardownCase)
        ->Threads(c.threads)
        ->Iterations(static_cast<benchmark::IterationCount>(c.itersPerThread))
        ->Repetitions(suite.config.repetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

}  // namespace

void registerWorkloads(const SuiteConfig& config, std::vector<std::string>& notes) {
    g_suite = std::make_unique<Suite>();
    Suite& suite = *g_suite;
    suite.config = config;
    prepareGuids(kGuids);
    // Asks for each image on the main thread first, before the benchmark threads do so in
    // runCase().
    for (const SegmentKind* kind : {&kind4K(), &kind64K(), &kind1M(), &kind1MOne()})
        (void)imageOf(*kind);
    if (config.tmpfs) {
        std::vector<std::string> dirs;
        for (const char* v : {"vol1", "vol2"}) {
            const std::string dir = config.scratch + "/tmpfs/" + v;
            auto mount = std::make_unique<TmpfsMount>(dir, "16g");
            if (!mount->mounted()) {
                notes.push_back("tmpfs runs skipped: " + mount->error());
                // Both volumes or none: with dirs empty the medium gets no entry and thus no
                // cases. A first volume that did mount stays in suite.mounts until
                // finishWorkloads().
                dirs.clear();
                break;
            }
            suite.mounts.push_back(std::move(mount));
            dirs.push_back(dir);
        }
        if (!dirs.empty()) suite.volumes[Medium::kTmpfs] = dirs;
    }
    if (config.disk) {
        std::vector<std::string> dirs;
        for (const char* v : {"vol1", "vol2"}) {
            dirs.push_back(config.scratch + "/disk/" + v);
            makeDirs(dirs.back());
        }
        suite.volumes[Medium::kDisk] = dirs;
        // A trial drop, whose outcome holds for the whole run: prepare() does not try again if it
        // fails here.
        suite.canDrop = dropPageCache(&suite.dropReason);
        notes.push_back(suite.canDrop
                            ? "disk reads and in-place writes start cold: the page cache is "
                              "dropped before every repetition"
                            : "disk reads come from the page cache (" + suite.dropReason + ")");
    }
    for (Medium m : {Medium::kTmpfs, Medium::kDisk})
        if (suite.volumes.count(m)) addCases(suite, m);
    uint64_t corpus = 0, created = 0, deleted = 0;
    for (const Case& c : suite.cases) {
        corpus = std::max(corpus, c.corpus);
        // Includes the rounding up per thread, so the ranges passed below cover the last number a
        // run uses.
        const uint64_t n = c.itersPerThread * c.threads;
        if (c.op == Op::kCreate) created = std::max(created, n);
        if (c.op == Op::kDelete) deleted = std::max(deleted, n);
    }
    useHashedDirsOf(0, corpus);
    useHashedDirsOf(kCreateBase, created);
    useHashedDirsOf(kDeleteBase, deleted);
    for (size_t i = 0; i < suite.cases.size(); ++i) registerCase(suite, i);
}

void finishWorkloads() {
    if (!g_suite) return;
    // Must precede the reset: it closes the files on the tmpfs volumes before these are unmounted,
    // and it removes the store's directories, which destroying the suite alone would leave on the
    // disk.
    g_suite->closeStore();
    g_suite.reset();  // unmounts the tmpfs volumes
}

namespace {

// One row of the tables: the library's case and every store's median.
struct Row {
    const Case* c;
    std::map<StoreId, const Measured*> stores;
    double ops(StoreId id) const {
        auto it = stores.find(id);
        // NAN stands for a case that was not run or failed. It carries through each ratio made
        // from it, so the tables need no separate check.
        return it == stores.end() || !it->second ? NAN : it->second->opsPerSecond;
    }
};

// The rows point into both results and the suite's cases, so the tables must be built before
// finishWorkloads() and while results is alive; once the suite is gone there are no rows.
std::vector<Row> rowsOf(const Results& results) {
    std::vector<Row> rows;
    if (!g_suite) return rows;
    std::map<std::string, size_t> byKey;
    for (const Case& c : g_suite->cases) {
        const std::string key =
            c.workload + "|" + mediumName(c.medium) + "|" + std::to_string(c.threads);
        auto it = byKey.find(key);
        if (it == byKey.end()) {
            // Stores an index rather than a pointer, as rows may move its elements when it grows.
            // Rows keep the order in which their first case was registered.
            it = byKey.emplace(key, rows.size()).first;
            rows.push_back(Row{&c, {}});
        }
        auto found = results.find(c.name);
        const bool ok = found != results.end() && found->second.error.empty();
        rows[it->second].stores[c.store] = ok ? &found->second : nullptr;
        if (c.store == StoreId::kDiskCache) rows[it->second].c = &c;
    }
    return rows;
}

std::string rowName(const Row& r) {
    return r.c->workload + ", " + mediumName(r.c->medium) + ", " + std::to_string(r.c->threads) +
           " thr";
}

// In-place writes and deletes are neither reads nor creates, so they count towards the comparison
// with the peers but not towards the floor goals.
bool isRead(Op op) { return op == Op::kReadWindow || op == Op::kReadAll || op == Op::kReadSection; }

}  // namespace

Table workloadTable(const Results& results) {
    Table table;
    table.title = "Segment workloads (median of repetitions)";
    table.columns = {"workload",   "medium",    "thr",         "diskcache op/s", "MiB/s",
                     "floor op/s", "vs floor",  "sqlite op/s", "vs sqlite",      "rocksdb op/s",
                     "vs rocksdb", "lmdb op/s", "vs lmdb"};
    for (const Row& r : rowsOf(results)) {
        const double dc = r.ops(StoreId::kDiskCache);
        auto it = r.stores.find(StoreId::kDiskCache);
        const double mib = it != r.stores.end() && it->second && r.c->bytesPerOp
                               ? it->second->bytesPerSecond / 1048576.0
                               : NAN;
        std::vector<std::string> cells = {r.c->workload, mediumName(r.c->medium),
                                          std::to_string(r.c->threads), humanRate(dc),
                                          std::isfinite(mib) ? fixed(mib, 0) : "-"};
        // Runs parallel to cells, one number per column with NAN for text: five here and two for
        // each of the four peers make the 13 columns.
        std::vector<double> numbers = {NAN, NAN, static_cast<double>(r.c->threads), dc, mib};
        for (StoreId peer :
             {StoreId::kFloor, StoreId::kSqlite, StoreId::kRocksDb, StoreId::kLmdb}) {
            const double p = r.ops(peer);
            cells.push_back(humanRate(p));
            cells.push_back(ratioText(dc, p));
            numbers.push_back(p);
            numbers.push_back(dc / p);
        }
        table.addRow(cells, numbers);
    }
    table.notes.push_back(
        "vs X: the library's operations per second divided by X's; MiB/s counts section bytes "
        "only (the same for every store)");
    table.notes.push_back(
        "every operation of a run touches a segment of its own (a window read visits every "
        "segment once per round): create runs write 10,000 x 4 KiB, 4,000 x 64 KiB or 500 x "
        "1 MiB segments (1,000, 500 and 150 with sync on disk), read runs use corpora of 500 x "
        "1 MiB (500 MiB) or 4,000 x 64 KiB (250 MiB) segments, far beyond the CPU caches "
        "(a tenth of all these with --quick)");
    return table;
}

Table targetTable(const Results& results) {
    Table table;
    table.title = "Targets";
    table.columns = {"target", "met", "worst case (ratio)"};
    struct Goal {
        Goal(std::string n, double m) : name(std::move(n)), minimum(m) {}
        std::string name;
        double minimum;
        int met = 0, total = 0;
        double worst = INFINITY;
        std::string where;
        void add(double ratio, const std::string& row) {
            // A ratio with a missing side counts neither as met nor as missed, so a failed store
            // shrinks the total instead of lowering the result.
            if (!std::isfinite(ratio)) return;
            ++total;
            if (ratio >= minimum) ++met;
            if (ratio < worst) {
                worst = ratio;
                where = row;
            }
        }
    };
    Goal create{"create >= 0.8 x floor", 0.8};
    Goal read{"every read >= 0.9 x floor", 0.9};
    Goal ahead{"ahead of sqlite, rocksdb and lmdb for segments of 64 KiB and more", 1.0};
    Goal small{"segments under 64 KiB: library ahead of the peer (reported, no target)", 1.0};
    for (const Row& r : rowsOf(results)) {
        const double dc = r.ops(StoreId::kDiskCache);
        const double ratio = dc / r.ops(StoreId::kFloor);
        if (r.c->op == Op::kCreate) create.add(ratio, rowName(r));
        if (isRead(r.c->op)) read.add(ratio, rowName(r));
        // Decides which peer goal the row enters; exactly 65536 bytes already counts as large.
        const bool large = r.c->kind->payloadBytes() >= 65536;
        for (StoreId peer : {StoreId::kSqlite, StoreId::kRocksDb, StoreId::kLmdb}) {
            const double vs = dc / r.ops(peer);
            (large ? ahead : small).add(vs, rowName(r) + " vs " + storeName(peer));
        }
    }
    for (const Goal* g : {&create, &read, &ahead, &small}) {
        // If no ratio was finite, this shows "0 of 0" and a dash, while worst is still infinite in
        // the numbers.
        table.addRow({g->name, std::to_string(g->met) + " of " + std::to_string(g->total),
                      g->total ? g->where + " (" + fixed(g->worst, 2) + ")" : "-"},
                     {NAN, static_cast<double>(g->met), g->worst});
    }
    return table;
}

}  // namespace bench
