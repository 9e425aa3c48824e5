// The workload of dcache bench; see benchWorkload.h. Worker threads run
// Workload::run; the pruner callback runs on the cache's pruner thread (mode
// random) or on whichever worker's LRU insertion evicts (mode lru).
#include "benchWorkload.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace dcache {

using namespace ObjectStore;

namespace {

// The position of a name here is its index into fineOps(), and OpMix::parse walks exactly six
// entries, so a new coarse name needs a matching row there and a larger loop bound.
const char* const kCoarseNames[] = {"create", "write", "read", "truncate", "delete", "markDirty"};

// The fine operations of each coarse name, in the order of kCoarseNames.
const std::vector<std::vector<BenchOp>>& fineOps() {
    // Each row has one, two or three operations, and each of those numbers divides 6. OpMix::parse
    // relies on that to split a weight without a remainder; a row of four or five would lose
    // shares to integer division.
    static const std::vector<std::vector<BenchOp>> ops = {
        {kOpCreate},
        {kOpWriteInPlace, kOpWriteAppend},
        {kOpReadWindow, kOpReadAll, kOpReadSection},
        {kOpTruncate},
        {kOpDelete},
        {kOpMarkDirty}};
    return ops;
}

// "a:1,b:2" as (a, 1), (b, 2); an item without ":" weighs 1.
bool splitWeighted(const std::string& text, std::vector<std::pair<std::string, unsigned>>* items,
                   std::string* error) {
    // The loop runs while start is at most text.size(), not below it, so an empty text and a
    // trailing comma both yield one last empty item, which the name check rejects. For "a:1," the
    // final pass starts at 4, equal to the size.
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(start, end - start);
        const size_t colon = item.find(':');
        const std::string name = item.substr(0, colon);
        unsigned long weight = 1;
        if (colon != std::string::npos) {
            const std::string w = item.substr(colon + 1);
            char* stop = nullptr;
            // strtoul would accept leading blanks and a sign, so the first character must be a
            // digit. Anything else becomes ULONG_MAX, which fails the range check below together
            // with numbers too large for strtoul. Text after the digits, as in "5x", is caught
            // through stop.
            weight = w.empty() || !isdigit(static_cast<unsigned char>(w[0]))
                         ? ULONG_MAX
                         : strtoul(w.c_str(), &stop, 10);
            if (weight > 1000000 || (stop != nullptr && *stop != '\0')) {
                *error = "bad weight in \"" + item + "\" (a whole number up to 1000000)";
                return false;
            }
        }
        if (name.empty()) {
            *error = "empty item in \"" + text + "\"";
            return false;
        }
        // Items parsed before a bad one stay in the list when the function fails, so a caller uses
        // the list only after a true result.
        items->emplace_back(name, static_cast<unsigned>(weight));
        start = end + 1;
    }
    return true;
}

// A 64-bit mix of a slot number: spreads consecutive slots over the hashed
// directories.
uint64_t mix64(uint64_t x) {
    // Each of these steps can be inverted modulo 2^64 (an addition, xor-shifts, multiplications by
    // odd constants), so two different inputs never give the same output.
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

int errnoOf(const CZoError& e) { return e.IsError() ? FXErrorUtil::GetErrNo(e) : 0; }

// Plain integers let the window's end live in an atomic that stop() can lower. The values count
// from the steady clock's own epoch and compare only with others from this function.
int64_t nanosOf(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The section borrows the buffer, so the bytes must outlive the cache call it is passed to. The
// window read also builds its section here; its buffer is the worker's own writable vector, so the
// cache may fill it.
Section sectionAt(int type, const unsigned char* bytes, uint64_t len) {
    Section s;
    s.type = type;
    s.len = len;
    // The cache only reads from a write's buffer.
    s.buf = const_cast<unsigned char*>(bytes);
    s.bufSize = len;
    return s;
}

}  // namespace

// ---------------------------------------------------------------- mixes

bool SizeMix::parse(const std::string& text, std::string* error) {
    std::vector<std::pair<std::string, unsigned>> items;
    if (!splitWeighted(text, &items, error)) return false;
    // The old mix is dropped before the new one is checked, so after a failed parse the object
    // holds a partial list and must not be picked from.
    entries.clear();
    m_total = 0;
    for (const auto& item : items) {
        uint64_t size = 0;
        if (!parseSize(item.first, &size) || size > (uint64_t(1) << 30)) {
            *error = "bad size \"" + item.first + "\" (1 byte to 1g, as 512, 4k, 1m)";
            return false;
        }
        // A size given twice stays as two entries, and its weights add up in effect when picking.
        // An entry of weight 0 is kept too: describe() shows it, while the pick and the extremes
        // pass over it.
        entries.emplace_back(size, item.second);
        m_total += item.second;
    }
    if (m_total == 0) {
        *error = "every weight in \"" + text + "\" is 0";
        return false;
    }
    return true;
}

// Walks the entries, taking each weight off a random number below the total. With
// "4k:50,64k:40,1m:10" the total is 100; a draw of 73 is not below 50, becomes 23, is below 40 and
// gives 64k. A single entry returns without drawing, so it leaves the generator's sequence
// untouched. Needs a successful parse, since a total of 0 would divide by zero.
uint64_t SizeMix::pick(std::mt19937_64& rng) const {
    if (entries.size() == 1) return entries[0].first;
    uint64_t r = rng() % m_total;
    for (const auto& entry : entries) {
        if (r < entry.second) return entry.first;
        r -= entry.second;
    }
    return entries.back().first;
}

uint64_t SizeMix::smallest() const {
    // Entries of weight 0 are left out because they can't be drawn; counting them would shrink the
    // in-place length for a size that never occurs. Without a usable entry the result is
    // UINT64_MAX, which a successful parse rules out.
    uint64_t least = UINT64_MAX;
    for (const auto& entry : entries)
        if (entry.second != 0 && entry.first < least) least = entry.first;
    return least;
}

uint64_t SizeMix::largest() const {
    uint64_t most = 0;
    for (const auto& entry : entries)
        if (entry.second != 0 && entry.first > most) most = entry.first;
    return most;
}

// The expected size of one pick: for "4k:50,64k:40,1m:10" it is 13312000 / 100 = 133120 bytes.
// Needs a successful parse, so that the total is not 0.
double SizeMix::mean() const {
    double sum = 0;
    for (const auto& entry : entries) sum += static_cast<double>(entry.first) * entry.second;
    return sum / m_total;
}

std::string SizeMix::describe() const {
    std::string text;
    for (const auto& entry : entries) {
        if (!text.empty()) text += ", ";
        text += humanBytes(entry.first) + " x" + std::to_string(entry.second);
    }
    return text;
}

// The names follow the order of BenchOp, so a new operation goes into both at the same place.
// kNumOps itself is not a valid argument.
const char* benchOpName(BenchOp op) {
    static const char* const kNames[kNumOps] = {"create",      "write.inplace", "write.append",
                                                "read.window", "read.all",      "read.section",
                                                "truncate",    "delete",        "markDirty"};
    return kNames[op];
}

bool OpMix::parse(const std::string& mixText, std::string* error) {
    std::vector<std::pair<std::string, unsigned>> items;
    if (!splitWeighted(mixText, &items, error)) return false;
    for (unsigned& w : weight) w = 0;
    m_total = 0;
    for (const auto& item : items) {
        int coarse = -1;
        for (int i = 0; i < 6; ++i)
            if (item.first == kCoarseNames[i]) coarse = i;
        if (coarse < 0) {
            *error = "unknown operation \"" + item.first +
                     "\" in the mix (create, write, read, truncate, delete, markDirty)";
            return false;
        }
        // Six shares a coarse weight, split evenly over its fine operations.
        const auto& fine = fineOps()[coarse];
        // "read:70" is 420 shares, 140 for each of the three reads; "write:10" is 60, 30 for each
        // of the two writes. The shares handed out add up exactly to what m_total gains, which
        // pick() depends on. A name given twice accumulates.
        for (BenchOp op : fine) weight[op] += item.second * 6 / fine.size();
        m_total += item.second * 6;
    }
    if (m_total == 0) {
        *error = "every weight in the mix is 0";
        return false;
    }
    // Stored only on success, whereas the weights have already been overwritten by the time an
    // error is found.
    text = mixText;
    return true;
}

BenchOp OpMix::pick(std::mt19937_64& rng) const {
    // The same walk as SizeMix::pick, over shares. An operation of weight 0 can't match, as no
    // draw is below 0, and the weights sum to m_total, so the loop returns before it runs out.
    uint64_t r = rng() % m_total;
    for (int op = 0; op < kNumOps; ++op) {
        if (r < weight[op]) return static_cast<BenchOp>(op);
        r -= weight[op];
    }
    return kOpReadWindow;
}

// ---------------------------------------------------------------- workers

struct Workload::Worker {
    // The thread runs Workload::run on this object through a reference, so the object must stay at
    // its address until the join; m_workers therefore holds pointers.
    std::thread thread;
    WorkerStats stats;
    std::mt19937_64 rng;
    // A private copy, because step() writes the volume into it before each operation, which
    // workers could not do to a shared context.
    DiskCacheContext ctx;
    std::vector<unsigned char> data;  // random bytes that every write takes its bytes from
    std::vector<unsigned char> window;
    std::vector<unsigned char> section;
    bool limited = false;
    uint64_t quota = 0;
};

Workload::Workload(DiskCache& cache, const std::string& dir, const WorkloadSettings& settings)
    : m_cache(cache), m_settings(settings), m_salt(mix64(settings.seed ^ 0x5eed)) {
    m_ctx.dir = dir;
    m_ctx.nonprunableDir = dir + ".pinned";
    m_ctx.useNonPrunableDir = true;
    m_ctx.moveOnWrite = false;
    m_ctx.vol = 0;
    m_ctx.registered = false;
    m_ctx.prunerCallback = [this](const std::string&, const std::string& path,
                                  const std::string& guid) { return prune(path, guid); };
    m_present.reset(new std::atomic<uint16_t>[settings.workingSet]);
    // The new array's atomics are not given a value by the allocation on older language standards,
    // so each slot is set to absent here, before a worker can look.
    for (uint64_t i = 0; i < settings.workingSet; ++i) m_present[i].store(0);
    // With segments from 4k and sections from 64k this is 4k, as a 4k segment has a section 0 of
    // only 4k; with the two swapped it is 4k again, from the section mix.
    m_inPlace = std::min(settings.segmentSizes.smallest(), settings.sectionSizes.smallest());
    m_windowEndNs = nanosOf(settings.deadline);
}

Workload::~Workload() {
    stop();
    join();
}

void Workload::stop() {
    // The window ends first, so that a worker that sees the stop also sees it.
    const int64_t now = nanosOf(std::chrono::steady_clock::now());
    int64_t end = m_windowEndNs.load();
    // Lowers the end to now but never raises it: a failed exchange reloads end and the test runs
    // again. A second stop, or one after the deadline, therefore leaves the earlier end in place.
    while (now < end && !m_windowEndNs.compare_exchange_weak(end, now)) {
    }
    m_stop.store(true);
}

std::chrono::steady_clock::time_point Workload::windowEnd() const {
    const std::chrono::steady_clock::time_point end{std::chrono::nanoseconds(m_windowEndNs.load())};
    // When workers finish by their quota before the deadline, the last end is the earlier of the
    // two, and rates are taken over the time really used. m_lastEnd is read without the mutex,
    // hence only after the join.
    return end < m_lastEnd ? end : m_lastEnd;
}

int Workload::registerContext() {
    std::vector<Volume> volumes;
    m_cache.getVolumeStats(volumes);
    // Filled before the context is registered, because prune() reads the list without a lock and
    // may be called from another thread once the cache knows the callback. The added slash keeps
    // "/d1" from matching a path under "/d10".
    for (const Volume& v : volumes) m_volumes.emplace_back(v.path + "/", v.index);
    const int err = errnoOf(m_cache.registerContext(m_ctx));
    m_registered = err == 0;
    return err;
}

void Workload::unregisterContext() {
    // The flag makes a second call, or one after a failed registration, do nothing.
    if (m_registered) m_cache.unregisterContext(m_ctx);
    m_registered = false;
}

bool Workload::start(std::string* error) {
    const unsigned n = m_settings.threads;
    // All workers are built before the first thread starts: run() indexes m_workers without a
    // lock, and growing the vector meanwhile would move its storage.
    for (unsigned i = 0; i < n; ++i) {
        std::unique_ptr<Worker> w(new Worker);
        // Multiplying the seed keeps neighbouring seeds apart: with a plain sum, worker 1 of seed
        // 7 and worker 0 of seed 8 would draw the same sequence.
        w->rng.seed(m_settings.seed * 0x9e3779b97f4a7c15ULL + i);
        w->ctx = m_ctx;
        const uint64_t most =
            std::max(m_settings.segmentSizes.largest(), m_settings.sectionSizes.largest());
        // The largest single write plus 64 KiB, so that even that write has 65537 places to start
        // from in dataFor(). Filling the buffer advances the generator, so changing the largest
        // size also changes the operations a seed produces.
        w->data.resize(most + 65536);
        for (unsigned char& b : w->data) b = static_cast<unsigned char>(w->rng());
        w->window.resize(m_inPlace);
        w->limited = m_settings.opsLimit != 0;
        // The remainder goes to the first workers, so the quotas add up to the limit: 10
        // operations over 4 threads give 3, 3, 2 and 2. With fewer operations than threads some
        // quotas are 0 and those workers end at once.
        w->quota = m_settings.opsLimit / n + (i < m_settings.opsLimit % n ? 1 : 0);
        m_workers.push_back(std::move(w));
    }
    for (unsigned i = 0; i < n; ++i) {
        try {
            {
                std::lock_guard<std::mutex> hold(m_doneMutex);
                // Counted before the thread exists, since a short-lived worker could otherwise
                // decrement m_running before it was raised and wrap it around. A failed start
                // takes its count back below.
                ++m_running;
            }
            m_workers[i]->thread = std::thread(&Workload::run, this, i);
        } catch (const std::system_error& e) {
            {
                std::lock_guard<std::mutex> hold(m_doneMutex);
                --m_running;
            }
            *error = std::string("cannot start a worker thread: ") + e.what();
            // The workers already running are only told to stop; join() or the destructor still
            // has to collect them.
            stop();
            return false;
        }
    }
    return true;
}

bool Workload::waitFinished(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(m_doneMutex);
    // The count is checked under the mutex before and after each wait, so a worker that ended
    // earlier is not missed. True means the workers have left their loops; their results may be
    // read only after join().
    return m_done.wait_for(hold, timeout, [this] { return m_running == 0; });
}

void Workload::join() {
    for (auto& w : m_workers)
        if (w->thread.joinable()) w->thread.join();
    // A repeated call keeps the totals it has. Once takeTotals() has moved them out, another call,
    // such as the destructor's, merges again from the workers' figures, which the merge leaves
    // unchanged.
    if (m_totals || m_workers.empty()) return;
    m_totals.reset(new WorkerStats);
    for (auto& w : m_workers) {
        for (int op = 0; op < kNumOps; ++op) {
            m_totals->count[op] += w->stats.count[op];
            for (int e = 0; e <= kMaxErrno; ++e) m_totals->errors[op][e] += w->stats.errors[op][e];
            m_totals->latency[op].merge(w->stats.latency[op]);
            m_totals->inWindow[op] += w->stats.inWindow[op];
        }
        m_totals->bytesReadInWindow += w->stats.bytesReadInWindow;
        m_totals->bytesWrittenInWindow += w->stats.bytesWrittenInWindow;
        m_totals->ops += w->stats.ops.load();
        m_totals->bytesRead += w->stats.bytesRead.load();
        m_totals->bytesWritten += w->stats.bytesWritten.load();
    }
}

uint64_t Workload::opsSoFar() const {
    uint64_t sum = 0;
    // The counters are read one after another while workers go on, so the sum is approximate, but
    // it can't fall from one call to the next made by the same thread.
    for (const auto& w : m_workers) sum += w->stats.ops.load(std::memory_order_relaxed);
    return sum;
}

uint64_t Workload::bytesSoFar() const {
    uint64_t sum = 0;
    for (const auto& w : m_workers) {
        sum += w->stats.bytesRead.load(std::memory_order_relaxed) +
               w->stats.bytesWritten.load(std::memory_order_relaxed);
    }
    return sum;
}

std::string Workload::guidOf(uint64_t slot) const {
    char text[48];
    // 16 + 16 + 12 = 44 hex digits, which with the terminator fit the 48 bytes. The mixed part
    // comes first to spread the names, the slot stands in plain form in the middle (slot 10 ends
    // in "a" there) so slotOf() can read it back, and the last part marks the workload's salt.
    snprintf(text, sizeof(text), "%016llx%016llx%012llx",
             static_cast<unsigned long long>(mix64(slot ^ m_salt)),
             static_cast<unsigned long long>(slot),
             static_cast<unsigned long long>(m_salt & 0xffffffffffffULL));
    return text;
}

bool Workload::slotOf(const std::string& guid, uint64_t* slot) const {
    if (guid.size() != 44) return false;
    const std::string digits = guid.substr(16, 16);  // stop points into it below
    char* stop = nullptr;
    const uint64_t s = strtoull(digits.c_str(), &stop, 16);
    // Rebuilding the name and comparing it whole rejects one made with another salt, in upper
    // case, or with a blank or sign that strtoull would let through. The bound keeps the result a
    // valid index into m_present.
    if (*stop != '\0' || s >= m_settings.workingSet || guidOf(s) != guid) return false;
    *slot = s;
    return true;
}

// Deletes a segment the cache offers, through the cache, as a host's callback
// does; true (pruned) also when it was gone already.
bool Workload::prune(const std::string& path, const std::string& guid) {
    VolIndex vol = 0;
    for (const auto& v : m_volumes)
        if (path.compare(0, v.first.size(), v.first) == 0) vol = v.second;
    // Index 0 stands for no match here, as it stands for absent in the model; the segment is then
    // reported as not pruned.
    if (vol == 0) return false;
    // Callbacks can run on several workers at once in mode lru, so the volume goes into a local
    // copy, not into the shared m_ctx.
    DiskCacheContext ctx = m_ctx;
    ctx.vol = vol;
    const int err = errnoOf(m_cache.deleteSegment(ctx, guid, false, false, RECYCLE_NO));
    if (err != 0 && err != ENOENT) return false;
    uint64_t slot = 0;
    if (slotOf(guid, &slot)) {
        uint16_t expected = vol;
        // Clears the slot only if the model still names this volume; a segment that a worker has
        // since created on another one keeps its entry.
        m_present[slot].compare_exchange_strong(expected, 0);
    }
    m_evictions.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void Workload::run(unsigned index) {
    Worker& w = *m_workers[index];
    uint64_t done = 0;
    // The quota counts operations tried, failed ones included, so a workload whose operations fail
    // still ends.
    while (!m_stop.load(std::memory_order_relaxed) && (!w.limited || done < w.quota)) {
        BenchOp op = m_settings.mix.pick(w.rng);
        uint64_t slot = 0;
        uint16_t vol = 0;
        // Any other operation needs a segment to act on; when none is found it turns into a create
        // and is counted as one. This also fills an empty cache at the start, whatever the mix
        // says. In both cases vol stays 0.
        if (op == kOpCreate || !pickPresent(w, &slot, &vol)) {
            op = kOpCreate;
            slot = pickAbsent(w);
        }
        uint64_t read = 0, written = 0;
        const auto t0 = std::chrono::steady_clock::now();
        const int err = step(w, op, slot, vol, &read, &written);
        const auto t1 = std::chrono::steady_clock::now();
        ++done;
        ++w.stats.count[op];
        // An operation that straddles the window's end is left out of the rates altogether, bytes
        // included, rather than in part.
        if (nanosOf(t1) <= m_windowEndNs.load(std::memory_order_relaxed)) {
            ++w.stats.inWindow[op];
            w.stats.bytesReadInWindow += read;
            w.stats.bytesWrittenInWindow += written;
        }
        if (err == 0) {
            w.stats.latency[op].record(static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()));
        } else {
            // The array has kMaxErrno + 1 entries; a negative or larger value lands in the last.
            // Failed operations add no latency, so quick failures don't pull the percentiles down.
            ++w.stats.errors[op][err > 0 && err <= kMaxErrno ? err : kMaxErrno];
        }
        // One writer per counter: a plain store is enough for the progress line.
        w.stats.ops.store(w.stats.ops.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
        if (read != 0)
            w.stats.bytesRead.store(w.stats.bytesRead.load(std::memory_order_relaxed) + read,
                                    std::memory_order_relaxed);
        if (written != 0)
            w.stats.bytesWritten.store(
                w.stats.bytesWritten.load(std::memory_order_relaxed) + written,
                std::memory_order_relaxed);
        // Tested after the operation with the time already taken, so a worker whose quota is not 0
        // does at least one operation even past the deadline, unless a stop comes first.
        if (t1 >= m_settings.deadline) break;
    }
    std::lock_guard<std::mutex> hold(m_doneMutex);
    m_lastEnd = std::max(m_lastEnd, std::chrono::steady_clock::now());
    // The decrement and m_lastEnd change under the mutex that waitFinished() holds while it tests
    // the count, so the last worker's notification can't fall between the test and the wait.
    if (--m_running == 0) m_done.notify_all();
}

bool Workload::pickPresent(Worker& w, uint64_t* slot, uint16_t* vol) {
    // Eight random looks bound the cost when few slots are filled. With a tenth of them present,
    // all eight miss about 43 % of the time (0.9 to the 8th) and the step becomes a create; with
    // half present, about 0.4 %.
    for (int attempt = 0; attempt < 8; ++attempt) {
        const uint64_t s = w.rng() % m_settings.workingSet;
        const uint16_t v = m_present[s].load(std::memory_order_relaxed);
        if (v != 0) {
            *slot = s;
            *vol = v;
            return true;
        }
    }
    return false;
}

uint64_t Workload::pickAbsent(Worker& w) {
    uint64_t s = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        s = w.rng() % m_settings.workingSet;
        if (m_present[s].load(std::memory_order_relaxed) == 0) break;
    }
    // When four looks find only present slots the last one is returned anyway, so in a full
    // working set many creates hit an existing segment.
    return s;
}

int Workload::step(Worker& w, BenchOp op, uint64_t slot, uint16_t vol, uint64_t* read,
                   uint64_t* written) {
    const std::string guid = guidOf(slot);
    w.ctx.vol = vol;
    int err = 0;
    switch (op) {
        case kOpCreate:
            // A create enters with volume 0, so the model takes the volume from w.ctx after the
            // call instead of from vol.
            err = create(w, guid, written);
            if (err == 0) m_present[slot].store(w.ctx.vol);
            return err;
        case kOpWriteInPlace:
        case kOpWriteAppend: {
            const uint64_t len =
                op == kOpWriteInPlace ? m_inPlace : m_settings.sectionSizes.pick(w.rng);
            const int type = op == kOpWriteInPlace ? 0 : MAX_SECTION_NUMBER;
            err =
                errnoOf(m_cache.writeSections(w.ctx, guid, {sectionAt(type, dataFor(w, len), len)},
                                              m_settings.sync, FORCE_DISK_LOC_NONE));
            if (err == 0) *written = len;
            break;
        }
        case kOpReadWindow: {
            std::vector<Section> window{sectionAt(0, w.window.data(), m_inPlace)};
            err = errnoOf(m_cache.readSections(w.ctx, guid, window, true));
            // The call reports its own error and the section carries another, so a read counts as
            // good only when both are 0.
            if (err == 0) err = window[0].err;
            if (err == 0) *read = m_inPlace;
            break;
        }
        case kOpReadAll: {
            std::vector<SectionV> all;
            err = errnoOf(m_cache.readAllSections(w.ctx, guid, all));
            for (const SectionV& s : all) *read += s.data.size();
            break;
        }
        case kOpReadSection:
            err = errnoOf(m_cache.readCompleteSection(w.ctx, guid, 0, w.section));
            if (err == 0) *read = w.section.size();
            break;
        case kOpTruncate:
            // The random value runs from 0 to m_inPlace, both included. Acting on the append
            // section leaves section 0 at the length that in-place writes and window reads count
            // on.
            err = errnoOf(m_cache.truncateSection(w.ctx, guid, MAX_SECTION_NUMBER, 0,
                                                  w.rng() % (m_inPlace + 1)));
            break;
        case kOpDelete:
            err = errnoOf(m_cache.deleteSegment(w.ctx, guid, false, false, RECYCLE_NO));
            if (err == 0) m_present[slot].compare_exchange_strong(vol, 0);
            return err;
        case kOpMarkDirty:
            err = errnoOf(m_cache.markDirty(w.ctx, guid, false));
            break;
        case kNumOps:
            break;
    }
    // Pruned or deleted meanwhile: the model learns it.
    if (err == ENOENT) m_present[slot].compare_exchange_strong(vol, 0);
    return err;
}

// A new segment of a size from the segment mix, cut into up to five sections
// (types 0 to 4) of sizes from the section mix; type 5 is left for appends, so
// that an append always finds it last or missing.
int Workload::create(Worker& w, const std::string& guid, uint64_t* written) {
    uint64_t remaining = m_settings.segmentSizes.pick(w.rng);
    std::vector<Section> sections;
    for (int type = 0; type < MAX_SECTION_NUMBER && remaining != 0; ++type) {
        uint64_t len = std::min(remaining, m_settings.sectionSizes.pick(w.rng));
        // The last section takes all that is left, whatever the section mix says. A 1 MiB segment
        // with 4 KiB sections becomes four of 4 KiB and one of 1008 KiB, which is why a worker's
        // data must cover the largest segment too.
        if (type == MAX_SECTION_NUMBER - 1) len = remaining;
        sections.push_back(sectionAt(type, dataFor(w, len), len));
        remaining -= len;
        *written += len;
    }
    const int err =
        errnoOf(m_cache.createSegment(w.ctx, guid, sections, m_settings.sync, false, false));
    if (err != 0) *written = 0;
    return err;
}

const unsigned char* Workload::dataFor(Worker& w, uint64_t len) {
    // A random start varies the content without generating bytes for each write. len must not
    // exceed the buffer, or the unsigned subtraction wraps; start() sizes it for the largest
    // segment and section.
    const uint64_t room = w.data.size() - len + 1;
    return w.data.data() + w.rng() % room;
}

}  // namespace dcache
