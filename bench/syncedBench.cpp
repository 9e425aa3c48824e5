// The synced paths against the durable floor. One round runs the library's
// batch and the floor's back to back, in an order that alternates from round
// to round, on the same file system; the ratio is taken per round and the
// median reported, as for the hot-path pairs.
#include "bench/syncedBench.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

#include "bench/benchSupport.h"
#include "diskcache/diskcache.h"

namespace bench {

namespace {

// Data bytes per segment. A segment file also holds a 136-byte header and one 16-byte descriptor,
// which is why the floor's image below is kBytes + 152 = 4,248 bytes.
constexpr size_t kBytes = 4096;

// Gives the command's exit status with its output dropped, or -1 when the shell did not exit
// normally, so callers need only compare with 0.
int quietly(const std::string& command) {
    const int r = system((command + " >/dev/null 2>&1").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}

// Drops the command's exit status: a command that can't be started or prints nothing gives an
// empty string, so the caller has to judge the text itself. At most 255 characters are read.
std::string firstLine(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    if (fgets(buf, sizeof(buf), p) != nullptr) out = buf;
    pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A file system of type on a loop device over a sparse image below dir,
// mounted at dir/mnt; unmounted, detached and removed when it goes.
class LoopMount {
public:
    // Refusals along the way are kept in m_error rather than thrown. The object is then complete
    // but not mounted, so its destructor still runs and clears away whatever the earlier steps
    // made.
    LoopMount(const std::string& dir, const std::string& type) : m_dir(dir) {
        makeDirs(dir + "/mnt");
        const std::string image = dir + "/image";
        const int fd = ::open(image.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        // Extending the empty file to 2 GiB allocates no data blocks; the scratch disk pays only
        // for what the file system later writes.
        if (fd < 0 || ftruncate(fd, 2ll << 30) != 0) {
            m_error = "can't make the image file";
            if (fd >= 0) ::close(fd);
            return;
        }
        ::close(fd);
        if (quietly("command -v mkfs." + type) != 0) {
            m_error = "no mkfs." + type;
            return;
        }
        // The force flags keep mkfs from stopping over a target that is a plain file or already
        // holds a file system. Any type but xfs gets the ext4 command.
        if (quietly((type == "xfs" ? "mkfs.xfs -q -f " : "mkfs.ext4 -q -F ") + image) != 0) {
            m_error = "mkfs." + type + " failed";
            return;
        }
        // losetup prints the device it picked on standard output. A refusal goes to standard
        // error, which is dropped, so it shows up here as text without the /dev/loop prefix.
        m_device = firstLine("losetup -f --show " + image + " 2>/dev/null");
        if (m_device.compare(0, 9, "/dev/loop") != 0) {
            // An empty m_device tells the destructor that there is nothing to detach.
            m_device.clear();
            m_error = "loop devices are not permitted here";
            return;
        }
        if (mount(m_device.c_str(), (dir + "/mnt").c_str(), type.c_str(), 0, nullptr) != 0) {
            m_error = std::string("mount refused: ") + strerror(errno);
            return;
        }
        m_mounted = true;
    }
    // The order matters: a mounted device is still in use, so the unmount comes before the detach,
    // and the image goes last. The device is tested apart from m_mounted because a refused mount
    // leaves it attached.
    ~LoopMount() {
        if (m_mounted) (void)umount2((m_dir + "/mnt").c_str(), 0);
        if (!m_device.empty()) (void)quietly("losetup -d " + m_device);
        (void)quietly("rm -rf " + m_dir);
    }
    // A copy would unmount and detach the same device a second time.
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;
    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }
    std::string path() const { return m_dir + "/mnt"; }

private:
    std::string m_dir, m_device, m_error;
    bool m_mounted = false;
};

// Guids spread over 256 hashed directories, made before any timing, so that
// neither side pays a mkdir inside a batch.
std::string syncedGuid(uint64_t k) {
    // The low two hex digits of k become the two directory levels and the full number keeps the
    // guid unique. For k = 300: 300 % 16 = 12 and 300 / 16 % 16 = 2, so
    // "0c02-synced-000000000300", which hashedOf places in "0c/02".
    char buf[64];
    snprintf(buf, sizeof(buf), "%02x%02x-synced-%012llu", static_cast<unsigned>(k % 16),
             static_cast<unsigned>((k / 16) % 16), static_cast<unsigned long long>(k));
    return buf;
}

std::string hashedOf(uint64_t k) {
    const std::string g = syncedGuid(k);
    return g.substr(0, 2) + "/" + g.substr(2, 2);
}

void makeHashed(const std::string& root) {
    // Any 256 consecutive numbers meet each pair of digits once, so 0 to 255 covers the
    // directories of every later guid.
    for (uint64_t k = 0; k < 256; ++k) makeDirs(root + "/" + hashedOf(k));
}

// step(k) for k in 0..ops-1 over threads threads: seconds from the start of all
// to the end of the last.
double runBatch(int threads, uint64_t ops, const std::function<bool(uint64_t)>& step) {
    // Rounded up so that no operation is left over; the last thread gets the shorter share. With
    // 1600 operations on 6 threads per is 267, and the last thread runs 1335 to 1599. The min
    // below also leaves a thread without work when its share starts past ops.
    const uint64_t per = (ops + threads - 1) / threads;
    StartGate gate(threads);
    std::atomic<bool> ok{true};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            gate.arriveAndWait();
            const uint64_t end = std::min(ops, (t + 1) * per);
            // ok is shared, so one failed step stops the other threads before their next one; the
            // batch then throws instead of giving a time.
            for (uint64_t k = t * per; k < end && ok; ++k)
                if (!step(k)) ok = false;
        });
    }
    const double start = gate.open();
    for (std::thread& t : pool) t.join();
    if (!ok) throw std::runtime_error("a synced operation failed (see above)");
    return nowSeconds() - start;
}

// The floor's durable write of a whole file at path: through "<path>.temp",
// written, synced, renamed into place (over an old file when replace) and the
// directory synced.
bool floorDurableWrite(const std::string& dir, const std::string& name, const unsigned char* bytes,
                       size_t n, bool replace) {
    // The temp file is synced before the rename, so that the final name can't come to stand for
    // data that never reached the disk; the directory sync then makes the new name itself durable.
    // O_EXCL makes a leftover temp file an error.
    const std::string path = dir + "/" + name;
    const std::string temp = path + ".temp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::pwrite(fd, bytes, n, 0) == static_cast<ssize_t>(n) && ::fsync(fd) == 0;
    // close stands first in the condition so that the descriptor is released even when the write
    // or the sync failed.
    ok = ::close(fd) == 0 && ok;
    // A create must fail on an existing file, hence RENAME_NOREPLACE; a replace needs plain
    // rename, which swaps the old file out atomically.
    ok = ok && (replace ? ::rename(temp.c_str(), path.c_str())
                        : ::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(),
                                      RENAME_NOREPLACE)) == 0;
    const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ok = ok && d >= 0 && ::fsync(d) == 0;
    if (d >= 0) ::close(d);
    if (!ok)
        fprintf(stderr, "synced: floor write of %s failed: %s\n", path.c_str(), strerror(errno));
    return ok;
}

// Discards messages unformatted, so that logging adds no output to the timed library batches.
class QuietLog : public CLogWriterInterface {
public:
    int getLogLevel() override { return -100; }
    void logMessageV(int, const char*, int, const char*, va_list) override {}
};

// ratio is the median of the per-round ratios, so it need not equal libraryOps / floorOps, whose
// medians may come from different rounds.
struct Figures {
    double ratio = NAN, libraryOps = NAN, floorOps = NAN;
};

}  // namespace

Table syncedTable(const SyncedConfig& config) {
    Table table;
    table.title = "Synced paths against the durable floor (loop devices, library / floor)";
    table.columns = {"file system", "operation", "floor"};
    for (int t : config.threads) table.columns.push_back(std::to_string(t) + " thr");
    table.columns.push_back("op/s library");
    table.columns.push_back("op/s floor");
    if (geteuid() != 0) {
        table.notes.push_back("skipped: loop devices and mounting need root");
        return table;
    }
    using namespace ObjectStore;
    // This reference keeps the previous writer alive while QuietLog stands in its place.
    const boost::shared_ptr<CLogWriterInterface> saved = g_ptrLogWriter;
    g_ptrLogWriter.reset(new QuietLog);
    const int rounds = config.quick ? 1 : 3;
    std::vector<unsigned char> image(kBytes + 152);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<unsigned char>(i * 7);
    std::vector<unsigned char> data(kBytes, 0x5a);
    for (const std::string type : {"ext4", "xfs"}) {
        // Declared before the cache so that it is destroyed after it: the cache must let go of its
        // files before the unmount.
        LoopMount fs(config.scratch + "/synced-" + type, type);
        if (!fs.mounted()) {
            table.notes.push_back(type + " skipped: " + fs.error());
            continue;
        }
        const std::string vol = fs.path() + "/vol";
        const std::string floorRoot = fs.path() + "/floor";
        // "bench" has to match proto.dir below, or the library would not find its directories
        // ready made.
        makeHashed(vol + "/bench");
        makeHashed(floorRoot);
        DiskCache cache(VOLUMES_PERSISTENT);
        CZoError e = cache.init(
            fs.path() + "/root", {vol}, 99, 98, 100, 10000000,
            [](int, const std::string&, const std::string&) {}, PRUNING_LRU);
        if (e.IsError()) throw std::runtime_error("synced: init failed: " + e.AsString());
        DiskCacheContext proto;
        proto.dir = "bench";
        proto.useNonPrunableDir = false;
        if (cache.registerContext(proto).IsError())
            throw std::runtime_error("synced: registerContext failed");
        Section section;
        section.type = 0;
        section.len = kBytes;
        // The section only points at data, which all threads read at once; data must outlive the
        // batches and stay unchanged.
        section.buf = data.data();
        section.bufSize = kBytes;
        const std::vector<Section> sections = {section};
        // Runs on over rounds, thread counts and rows: with 400 operations a batch the bases are
        // 0, 400, 800. A reused number would make a create meet an existing file. Each file system
        // is fresh, so it starts at 0 again.
        uint64_t next = 0;  // the guids of each batch are new
        auto libraryCreate = [&](uint64_t base) {
            // base is captured by value because the parameter is gone once the outer lambda
            // returns; the rest is captured by reference and outlives the batch.
            return [&, base](uint64_t k) {
                // A copy per call, so that threads don't share one context object.
                DiskCacheContext ctx = proto;
                CZoError r =
                    cache.createSegment(ctx, syncedGuid(base + k), sections, true, false, false);
                if (r.IsError()) fprintf(stderr, "synced: create: %s\n", r.AsString().c_str());
                return !r.IsError();
            };
        };
        auto libraryReplace = [&](uint64_t base) {
            return [&, base](uint64_t k) {
                DiskCacheContext ctx = proto;
                // This fresh copy carries nothing over from the create's context, so the volume is
                // named by hand; init was given just one.
                ctx.vol = 1;
                CZoError r = cache.replaceSegment(ctx, syncedGuid(base + k), sections);
                // The sync is tried only after a successful replace, and its time counts as part
                // of the operation.
                if (!r.IsError()) r = cache.syncSegment(ctx, syncedGuid(base + k));
                if (r.IsError()) fprintf(stderr, "synced: replace: %s\n", r.AsString().c_str());
                return !r.IsError();
            };
        };
        auto floorWrite = [&](uint64_t base, bool replace) {
            return [&, base, replace](uint64_t k) {
                return floorDurableWrite(floorRoot + "/" + hashedOf(base + k), syncedGuid(base + k),
                                         image.data(), image.size(), replace);
            };
        };
        struct Row {
            const char* operation;
            const char* floorCalls;
            bool replace;
        };
        for (const Row row :
             {Row{"createSegment sync=true, 4 KiB", "open+pwrite+fsync+renameat2+dir fsync", false},
              Row{"replaceSegment then syncSegment, 4 KiB", "open+pwrite+fsync+rename+dir fsync",
                  true}}) {
            std::vector<std::string> cells = {type, row.operation, row.floorCalls};
            std::vector<double> numbers = {NAN, NAN, NAN};
            std::string libraryOps, floorOps;
            for (int t : config.threads) {
                fprintf(stderr, "synced: %s %s, %d thr\n", type.c_str(), row.operation, t);
                // Batches grow with the threads up to 4: a full run does 400 operations at one
                // thread and 1600 at four or more.
                const uint64_t ops = static_cast<uint64_t>(config.quick ? 100 : 400) *
                                     static_cast<uint64_t>(std::min(t, 4));
                std::vector<double> ratios, lib, flo;
                for (int round = 0; round < rounds; ++round) {
                    // Both sides use the same guids in a round, each in its own tree.
                    const uint64_t base = next;
                    next += ops;
                    if (row.replace) {
                        // The segments and files replaced, made first, untimed.
                        runBatch(t, ops, libraryCreate(base));
                        runBatch(t, ops, floorWrite(base, false));
                    }
                    double l = 0, f = 0;
                    auto library = [&] {
                        l = row.replace ? runBatch(t, ops, libraryReplace(base))
                                        : runBatch(t, ops, libraryCreate(base));
                    };
                    auto floor = [&] { f = runBatch(t, ops, floorWrite(base, row.replace)); };
                    // Even rounds start with the library, odd ones with the floor; a quick run has
                    // one round, so the library goes first.
                    if (round % 2 == 0) {
                        library();
                        floor();
                    } else {
                        floor();
                        library();
                    }
                    // Both batches do the same number of operations, so the op/s ratio reduces to
                    // floor time over library time: 400 operations in 2.5 s against 2 s are 160
                    // and 200 op/s, a ratio of 0.8.
                    ratios.push_back(f / l);
                    lib.push_back(ops / l);
                    flo.push_back(ops / f);
                }
                Figures fig{median(ratios), median(lib), median(flo)};
                cells.push_back(fixed(fig.ratio, 2));
                numbers.push_back(fig.ratio);
                libraryOps += (libraryOps.empty() ? "" : " / ") + humanRate(fig.libraryOps);
                floorOps += (floorOps.empty() ? "" : " / ") + humanRate(fig.floorOps);
            }
            cells.push_back(libraryOps);
            cells.push_back(floorOps);
            // The two op/s cells hold joined text, so NaN keeps numbers in step with cells.
            numbers.push_back(NAN);
            numbers.push_back(NAN);
            table.addRow(cells, numbers);
        }
    }
    g_ptrLogWriter = saved;
    table.notes.push_back(
        "Each file system on a loop device over a sparse image in the scratch directory; 4 KiB "
        "of data per segment (the floor writes the same 4,248 bytes a segment file holds); "
        "median of the per-round ratio (floor time / library time) over " +
        std::to_string(rounds) + " round(s), library and floor alternating.");
    return table;
}

}  // namespace bench
