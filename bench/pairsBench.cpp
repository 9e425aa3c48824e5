// The hot-path pairs. A batch is a fixed number of operations split evenly
// over the threads, timed from the moment all of them stand ready (each with
// its worker made) until the last one ends. One round runs the library's batch
// and the floor's batch back to back, in an order that alternates from round
// to round, so load that comes and goes on a shared machine lands on both
// sides alike; the ratio is taken per round and the median reported.
#include "bench/pairsBench.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "bench/benchSupport.h"
#include "bench/stores.h"

namespace bench {

namespace {

enum class PairOp { kCreate, kReadWindow, kReadSection, kDelete };

// Segment numbers, as in the workloads: the read corpus from 0, the segments a
// create batch makes and those a delete batch removes each in their own range.
constexpr uint64_t kCreateBase = 100000;
// The largest create or delete batch is 40,000 segments (10,000 times 4), so creates end below
// 140,000 and deletes below 200,000. The ranges stay apart and inside kGuids, which must also grow
// if a batch does.
constexpr uint64_t kDeleteBase = 160000;
constexpr uint64_t kGuids = 220000;
constexpr uint64_t kWindow = 4096;

struct Pair {
    std::string operation;
    std::string floorCalls;
    PairOp op;
    const SegmentKind* kind;
    double target;   // NaN: no target (the rename row)
    uint64_t ops;    // per batch at one thread
    bool renameRow;  // the floor through a ".temp" against the plain floor
};

// Borrowed pointers; pairsTable owns the stores and keeps them open for all rounds.
struct Sides {
    Store* measured;  // the library, or the floor through a ".temp"
    Store* floor;
};

// What one thread of a batch keeps between operations.
struct ThreadState {
    // Both buffers match the largest section the read rows use, 64 KiB. They are made before the
    // thread reports ready, so their cost stays out of the timing.
    ThreadState() : buf(65536), data(65536) {}
    AlignedBuffer buf;
    std::vector<unsigned char> data;
};

// Runs step(worker, k, state) for k in 0..ops-1 on threads threads and returns
// the seconds from the start signal to the end of the last thread.
template <typename Step>
double runBatch(Store& store, int threads, uint64_t ops, Step step) {
    const uint64_t per = (ops + threads - 1) / threads;
    StartGate gate(threads);
    std::mutex mutex;  // guards why
    std::atomic<bool> ok{true};
    std::string why;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::unique_ptr<Worker> worker;
            ThreadState state;
            try {
                worker = store.worker();
            } catch (const std::exception& e) {
                std::lock_guard<std::mutex> hold(mutex);
                why = e.what();
                ok = false;
            }
            gate.arriveAndWait();
            if (!worker) return;
            const uint64_t end = std::min(ops, (t + 1) * per);
            for (uint64_t k = t * per; k < end && ok; ++k) {
                if (!step(*worker, k, state)) ok = false;
            }
        });
    }
    const double start = gate.open();
    for (std::thread& t : pool) t.join();
    const double seconds = nowSeconds() - start;
    if (!ok) throw std::runtime_error(why.empty() ? "an operation failed (see above)" : why);
    return seconds;
}

int allCores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// The timed part of one side's batch, with what it needs made before and
// removed after (neither timed).
double sideBatch(const Pair& p, Store& store, int threads, uint64_t ops, uint64_t corpus) {
    const SegmentKind& kind = *p.kind;
    switch (p.op) {
        case PairOp::kCreate: {
            // Only this first batch is timed. The second removes the same segments on all cores,
            // so the next round creates them afresh instead of meeting existing ones.
            const double s = runBatch(store, threads, ops, [&](Worker& w, uint64_t k, auto&) {
                return w.create(kCreateBase + k, kind, false);
            });
            runBatch(store, allCores(), ops,
                     [](Worker& w, uint64_t k, auto&) { return w.remove(kCreateBase + k); });
            return s;
        }
        case PairOp::kDelete:
            // Each delete batch needs its own segments, made here untimed just before. The timed
            // batch removes them all, leaving the range empty for the next round.
            runBatch(store, allCores(), ops, [&](Worker& w, uint64_t k, auto&) {
                return w.create(kDeleteBase + k, kind, false);
            });
            return runBatch(store, threads, ops,
                            [](Worker& w, uint64_t k, auto&) { return w.remove(kDeleteBase + k); });
        case PairOp::kReadWindow:
            // Each segment in turn, another window of it each round.
            return runBatch(store, threads, ops, [&](Worker& w, uint64_t k, ThreadState& st) {
                const uint64_t seg = k % corpus;
                // A 64 KiB section has 16 windows. With a corpus of 2000, operation 2005 reads
                // segment 5 at window (1 + 5) % 16 = 6, offset 24576. Adding seg makes
                // neighbouring segments start at different windows.
                const uint64_t off = (k / corpus + seg) % (kind.sections[0] / kWindow) * kWindow;
                return w.readWindow(seg, kind, 0, off, kWindow, st.buf.data());
            });
        case PairOp::kReadSection:
            return runBatch(store, threads, ops, [&](Worker& w, uint64_t k, ThreadState& st) {
                return w.readSection(k % corpus, kind, 0, st.data);
            });
    }
    return NAN;
}

struct Figures {
    double ratio = NAN;  // the measured side's op/s over the floor's, median of rounds
    double measuredOps = NAN, floorOps = NAN;
};

Figures measurePair(const Pair& p, const Sides& sides, int threads, int rounds, uint64_t corpus,
                    bool quick) {
    // Work grows with the threads up to four and is then shared: 10,000 becomes 40,000 at both 4
    // and 16 threads. The segment ranges above rely on this cap.
    uint64_t ops = p.ops * static_cast<uint64_t>(std::min(threads, 4));
    if (quick) ops /= 3;
    std::vector<double> ratios, measured, floor;
    for (int r = 0; r < rounds; ++r) {
        double m = 0, f = 0;
        if (r % 2 == 0) {
            m = sideBatch(p, *sides.measured, threads, ops, corpus);
            f = sideBatch(p, *sides.floor, threads, ops, corpus);
        } else {
            f = sideBatch(p, *sides.floor, threads, ops, corpus);
            m = sideBatch(p, *sides.measured, threads, ops, corpus);
        }
        // Both sides do the same number of operations, so the ratio of rates is the inverse ratio
        // of times: 2 s for the library against 1.5 s for the floor gives 0.75.
        ratios.push_back(f / m);
        measured.push_back(ops / m);
        floor.push_back(ops / f);
    }
    Figures fig;
    // The median of the per-round ratios, which need not equal the quotient of the two median
    // rates below.
    fig.ratio = median(ratios);
    fig.measuredOps = median(measured);
    fig.floorOps = median(floor);
    return fig;
}

// The floor-through-temp row has no target and sets renameRow, which makes pairsTable measure
// floorTemp in place of the library. A new row must fit the segment ranges and buffer sizes above,
// and a read row must use the kind the corpus is filled with.
std::vector<Pair> pairs() {
    return {
        {"createSegment, one 4 KiB section", "open+pwritev+close", PairOp::kCreate, &kind4K(), 0.6,
         10000, false},
        {"createSegment, one 64 KiB section", "open+pwritev+close", PairOp::kCreate, &kind64KOne(),
         0.8, 4000, false},
        {"readSections, a 4 KiB window of a 64 KiB section", "open+pread+close",
         PairOp::kReadWindow, &kind64KOne(), 0.9, 20000, false},
        {"readCompleteSection, 64 KiB", "open+pread+close", PairOp::kReadSection, &kind64KOne(),
         0.9, 20000, false},
        {"deleteSegment, 4 KiB", "unlink", PairOp::kDelete, &kind4K(), 0.8, 10000, false},
        {"floor create 4 KiB through a \".temp\" and renameat2(RENAME_NOREPLACE)",
         "open+pwritev+close", PairOp::kCreate, &kind4K(), NAN, 10000, true},
    };
}

std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : " / ") + p;
    return text;
}

}  // namespace

Table pairsTable(const PairsConfig& config) {
    Table table;
    table.title = "Hot paths against the system-call floor (tmpfs, library / floor)";
    std::vector<int> threads = config.threads;
    table.columns = {"operation", "floor", "target"};
    for (int t : threads) table.columns.push_back(std::to_string(t) + " thr");
    table.columns.push_back("op/s library (" + [&] {
        std::vector<std::string> t;
        for (int n : threads) t.push_back(std::to_string(n));
        return joined(t);
    }() + " thr)");
    table.columns.push_back("op/s floor");
    // Returns the table with its headings and a note but no rows, so the report still says why the
    // figures are absent.
    if (geteuid() != 0) {
        table.notes.push_back(
            "skipped: the pairs run on a tmpfs of their own, and mounting one "
            "needs root");
        return table;
    }
    const std::string dir = config.scratch + "/pairs";
    // Declared before the stores, so they are destroyed first and the unmount comes last. The
    // volume directories are made after it, which puts them on the tmpfs.
    TmpfsMount mount(dir, "4g");
    if (!mount.mounted()) {
        table.notes.push_back("skipped: " + mount.error());
        return table;
    }
    // Odd counts, so each median is a round that really happened.
    const int rounds = config.quick ? 3 : 7;
    const uint64_t corpus = config.quick ? 1000 : 2000;
    uint64_t maxOps = 0;
    // Taken over all rows, reads included, so it comes to 80,000: more directories than the create
    // and delete batches need, never fewer.
    for (const Pair& p : pairs()) maxOps = std::max(maxOps, p.ops * 4);
    // The guid table, the images and the directory set are completed here, before a store is
    // opened or a thread started, because the threads share them without a lock.
    prepareGuids(kGuids);
    (void)imageOf(kind4K());
    (void)imageOf(kind64KOne());
    useHashedDirsOf(0, corpus);
    useHashedDirsOf(kCreateBase, maxOps);
    useHashedDirsOf(kDeleteBase, maxOps);
    const std::vector<std::string> volumes = {dir + "/vol1", dir + "/vol2"};
    for (const std::string& v : volumes) makeDirs(v);
    {
        std::unique_ptr<Store> library = openStore(StoreId::kDiskCache, volumes);
        std::unique_ptr<Store> floor = openStore(StoreId::kFloor, volumes);
        std::unique_ptr<Store> floorTemp = openFloorStore(volumes, "floor-temp", true);
        // Fills segments 0 to corpus - 1 with the kind both read rows expect. floorTemp gets none
        // because it serves only a create row.
        for (Store* s : {library.get(), floor.get()}) {
            runBatch(*s, allCores(), corpus, [](Worker& w, uint64_t k, ThreadState&) {
                return w.create(k, kind64KOne(), false);
            });
        }
        // Stay NaN until their rows have run at one thread; the closing note is written only when
        // both are known.
        double libraryCreate = NAN, renameCost = NAN;
        for (const Pair& p : pairs()) {
            const Sides sides = {p.renameRow ? floorTemp.get() : library.get(), floor.get()};
            std::vector<std::string> cells = {
                p.operation, p.floorCalls,
                std::isfinite(p.target) ? ">= " + fixed(p.target, 1) : std::string("-")};
            // Runs parallel to cells, so text cells get NaN here: two in front, and two more at
            // the end for the joined rates.
            std::vector<double> numbers = {NAN, NAN, p.target};
            std::vector<std::string> measuredOps, floorOps;
            for (int t : threads) {
                fprintf(stderr, "pairs: %s, %d thr\n", p.operation.c_str(), t);
                const Figures fig = measurePair(p, sides, t, rounds, corpus, config.quick);
                cells.push_back(fixed(fig.ratio, 2));
                numbers.push_back(fig.ratio);
                measuredOps.push_back(humanRate(fig.measuredOps));
                floorOps.push_back(humanRate(fig.floorOps));
                // Seconds per create are the inverse of the rate. If the temp variant makes
                // 100,000 a second and the plain floor 125,000, the rename costs 10 - 8 = 2 us.
                if (t == 1 && p.op == PairOp::kCreate && p.kind == &kind4K()) {
                    if (p.renameRow)
                        renameCost = 1 / fig.measuredOps - 1 / fig.floorOps;
                    else
                        libraryCreate = 1 / fig.measuredOps;
                }
            }
            cells.push_back(joined(measuredOps));
            cells.push_back(joined(floorOps));
            numbers.push_back(NAN);
            numbers.push_back(NAN);
            table.addRow(cells, numbers);
        }
        table.notes.push_back(
            "ratio: operations per second of the library over the floor's, 1.0 = the floor; the "
            "median over " +
            std::to_string(rounds) +
            " rounds, each one library batch and one floor batch in turn (which goes first "
            "alternates)");
        // The batch sizes in this text repeat the numbers in pairs() and the cap in measurePair,
        // so a change there must be carried over here by hand.
        table.notes.push_back(
            "floor: the same file image in the same hashed directories (made in advance) on the "
            "same tmpfs, two volume directories; reads from a corpus of " +
            std::to_string(corpus) + " segments of one 64 KiB section; batches of " +
            std::string(config.quick ? "a third of " : "") +
            "10,000 creates of 4 KiB, 4,000 of 64 KiB, 20,000 reads and 10,000 deletes at one "
            "thread, times the threads up to 4");
        if (std::isfinite(renameCost) && std::isfinite(libraryCreate)) {
            table.notes.push_back(
                "the last row is the floor writing \"<guid>.temp\" and renaming it into place "
                "(by path), in the library's columns against the plain floor: that rename costs " +
                fixed(renameCost * 1e6, 1) + " us per create at one thread, " +
                fixed(renameCost / libraryCreate, 2) +
                " of the library's one-thread 4 KiB create (" + fixed(libraryCreate * 1e6, 1) +
                " us)");
        }
    }
    return table;
}

}  // namespace bench
