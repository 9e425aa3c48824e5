// Kill-and-restart: a child process (this binary again, with a filter naming
// its child-only test) runs a mixed, synced workload on two host threads over
// two volumes, one of which migrates now and then, and writes a record to a
// pipe before each operation and once it is acknowledged. The parent kills it
// with SIGKILL at a random moment, starts a cache in pruning mode lru on the
// same root (the rescan runs, a cut-short migration resumes) and checks every
// segment against what was acknowledged. Rounds go on over the same root, as
// on a server killed again and again. DC_KILL_SEED fixes the seed,
// DC_KILL_ROUNDS the rounds of each case.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

extern char** environ;

namespace {

using namespace ObjectStore;
using dctest::errnoName;
using dctest::exists;
using dctest::guidFor;
using dctest::makeContext;
using dctest::RawSection;
using dctest::readFile;
using dctest::sectionOver;
using dctest::serialize;
using dctest::TempDir;
using dctest::waitUntil;

typedef std::vector<RawSection> Content;

constexpr int kThreads = 2;          // host threads in the child, each with its own guids
constexpr int kGuidsPerThread = 20;  //
constexpr int kCases = 8;            // ctest runs these side by side
constexpr int kDefaultRounds = 60;   // kills per case
constexpr int kPipeFd = 3;           // the child's end of the record pipe
const char* const kChildEnv = "DCTEST_KILLRESTART_MODEL";  // the model file the child starts from
const char* const kOrdinaryDir = "P";
const char* const kPinnedDir = "N";

// Reproducible bytes: the records carry a seed and a length, never the data.
std::string bytesFor(uint64_t seed, uint64_t len) {
    std::string s(len, '\0');
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    for (uint64_t i = 0; i < len; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

// ---- the model: what the cache must hold for each guid

// A guid's files on its volume: the ordinary file under "P" and the override
// copy under "N" (reads and writes of the host's context use the copy when
// there is one).
struct Seg {
    VolIndex vol = 0;
    bool hasOrd = false;
    bool hasPin = false;
    Content ord;
    Content pin;
    bool present() const { return hasOrd || hasPin; }
    Content& target() { return hasPin ? pin : ord; }
    const Content& target() const { return hasPin ? pin : ord; }
};

struct Model {
    std::string cacheDir, dirA, dirB, dirV2;
    std::string vol1;                 // the directory of volume 1 now (dirA or dirB)
    uint64_t seed = 0;                // the child's
    std::map<std::string, Seg> segs;  // every guid of the workload, present or not
};

RawSection* sectionOf(Content& c, int type) {
    for (RawSection& s : c) {
        if (s.type == type) return &s;
    }
    return nullptr;
}

// Length-prefixed binary, for the model file the parent hands to each child.
class Writer {
public:
    void u(uint64_t v) { m_out.append(reinterpret_cast<const char*>(&v), sizeof(v)); }
    void str(const std::string& s) {
        u(s.size());
        m_out += s;
    }
    void content(const Content& c) {
        u(c.size());
        for (const RawSection& s : c) {
            u(static_cast<uint64_t>(s.type));
            u(static_cast<uint32_t>(s.sub));
            str(s.data);
        }
    }
    const std::string& bytes() const { return m_out; }

private:
    std::string m_out;
};

class Reader {
public:
    explicit Reader(std::string in) : m_in(std::move(in)) {}
    uint64_t u() {
        uint64_t v = 0;
        if (m_at + sizeof(v) > m_in.size()) return m_ok = false, 0;
        memcpy(&v, m_in.data() + m_at, sizeof(v));
        m_at += sizeof(v);
        return v;
    }
    std::string str() {
        const uint64_t n = u();
        if (!m_ok || n > m_in.size() - m_at) return m_ok = false, std::string();
        m_at += n;
        return m_in.substr(m_at - n, n);
    }
    Content content() {
        Content c(u());
        for (RawSection& s : c) {
            s.type = static_cast<int32_t>(u());
            s.sub = static_cast<int32_t>(static_cast<uint32_t>(u()));
            s.data = str();
        }
        return c;
    }
    bool ok() const { return m_ok; }

private:
    std::string m_in;
    size_t m_at = 0;
    bool m_ok = true;
};

std::string encodeModel(const Model& m) {
    Writer w;
    for (const std::string* s : {&m.cacheDir, &m.dirA, &m.dirB, &m.dirV2, &m.vol1}) w.str(*s);
    w.u(m.seed);
    w.u(m.segs.size());
    for (const auto& entry : m.segs) {
        w.str(entry.first);
        w.u(entry.second.vol);
        w.u(entry.second.hasOrd);
        w.content(entry.second.ord);
        w.u(entry.second.hasPin);
        w.content(entry.second.pin);
    }
    return w.bytes();
}

bool decodeModel(const std::string& bytes, Model& m) {
    Reader r(bytes);
    for (std::string* s : {&m.cacheDir, &m.dirA, &m.dirB, &m.dirV2, &m.vol1}) *s = r.str();
    m.seed = r.u();
    for (uint64_t n = r.u(); r.ok() && n > 0; --n) {
        Seg& s = m.segs[r.str()];
        s.vol = static_cast<VolIndex>(r.u());
        s.hasOrd = r.u() != 0;
        s.ord = r.content();
        s.hasPin = r.u() != 0;
        s.pin = r.content();
    }
    return r.ok();
}

// ---- operations, as the child runs them and the parent replays them

enum OpKind {
    CREATE,
    OVERWRITE,  // in place, inside the section
    GROW,       // the last section, past its end
    APPEND,     // a section of a type not stored yet
    TRUNCATE,   // the last section, or a missing one added
    REPLACE,
    DIRTY_COPY,
    DIRTY_MOVE,
    TO_PRUNABLE,
    REMOVE,
    DISABLE,
    ENABLE,
    MIGRATE,
    NUM_KINDS
};
const char* const kKindNames[NUM_KINDS] = {
    "create",  "overwrite",      "grow",           "append",         "truncate",
    "replace", "markDirty-copy", "markDirty-move", "moveToPrunable", "delete",
    "disable", "enable",         "migrate"};

struct SecSpec {
    int type;
    int sub;
    uint64_t len;
    uint64_t seed;
};

struct Op {
    int kind = CREATE;
    std::string guid = "-";
    int type = 0;
    int sub = 0;
    uint64_t off = 0;
    uint64_t len = 0;
    uint64_t seed = 0;
    int recycle = 0;
    std::vector<SecSpec> sections;  // create and replace
    std::string src = "-";          // a volume directory, or a migration's source
    std::string dst = "-";          // a migration's destination
};

std::string encodeOp(const Op& op) {
    std::ostringstream out;
    out << op.kind << ' ' << op.guid << ' ' << op.type << ' ' << op.sub << ' ' << op.off << ' '
        << op.len << ' ' << op.seed << ' ' << op.recycle << ' ' << op.src << ' ' << op.dst << ' '
        << op.sections.size();
    for (const SecSpec& s : op.sections) {
        out << ' ' << s.type << ' ' << s.sub << ' ' << s.len << ' ' << s.seed;
    }
    return out.str();
}

bool decodeOp(std::istream& in, Op& op) {
    size_t n = 0;
    in >> op.kind >> op.guid >> op.type >> op.sub >> op.off >> op.len >> op.seed >> op.recycle >>
        op.src >> op.dst >> n;
    op.sections.resize(in ? n : 0);
    for (SecSpec& s : op.sections) in >> s.type >> s.sub >> s.len >> s.seed;
    return static_cast<bool>(in) && op.kind >= 0 && op.kind < NUM_KINDS;
}

std::string describe(const Op& op) {
    return std::string(kKindNames[op.kind]) + " " + op.guid + " [" + encodeOp(op) + "]";
}

Content contentOf(const std::vector<SecSpec>& specs) {
    Content c;
    for (const SecSpec& s : specs) c.push_back({s.type, s.sub, bytesFor(s.seed, s.len)});
    return c;
}

// The segment after op, which the child chose for s; vol: where a create put it.
void apply(Seg& s, const Op& op, VolIndex vol) {
    switch (op.kind) {
        case CREATE:
            s = Seg();
            s.vol = vol;
            s.hasOrd = true;
            s.ord = contentOf(op.sections);
            break;
        case OVERWRITE:
        case GROW: {
            RawSection* sec = sectionOf(s.target(), op.type);
            if (sec->data.size() < op.off + op.len) sec->data.resize(op.off + op.len, '\0');
            sec->data.replace(op.off, op.len, bytesFor(op.seed, op.len));
            break;
        }
        case APPEND:
            s.target().push_back({op.type, op.sub, bytesFor(op.seed, op.len)});
            break;
        case TRUNCATE:
            if (RawSection* sec = sectionOf(s.target(), op.type)) {
                sec->data.resize(op.len, '\0');
                sec->sub = op.sub;
            } else if (op.len > 0) {
                s.target().push_back({op.type, op.sub, std::string(op.len, '\0')});
            }
            break;
        case REPLACE:
            s.hasOrd = true;
            s.ord = contentOf(op.sections);
            break;
        case DIRTY_COPY:
        case DIRTY_MOVE:
            if (s.hasOrd && !s.hasPin) {
                s.hasPin = true;
                s.pin = s.ord;
                if (op.kind == DIRTY_MOVE) s.hasOrd = false, s.ord.clear();
            }
            break;
        case TO_PRUNABLE:
            if (s.hasPin) {
                s.hasOrd = true;
                s.ord = s.pin;
                s.hasPin = false;
                s.pin.clear();
            }
            break;
        case REMOVE:
            s = Seg();
            break;
        default:
            break;
    }
}

// ---- the child

uint64_t sectionSize(std::mt19937_64& rng) {
    const int band = std::uniform_int_distribution<int>(0, 99)(rng);
    auto in = [&](uint64_t lo, uint64_t hi) {
        return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
    };
    if (band < 90) return in(1, 3000);
    if (band < 98) return in(3000, 40000);
    return in(100000, 300000);  // long enough for a kill to land inside its write
}

std::vector<SecSpec> randomSections(std::mt19937_64& rng) {
    std::vector<int> types = {0, 1, 2, 3, 4, 5};
    std::shuffle(types.begin(), types.end(), rng);
    types.resize(std::uniform_int_distribution<size_t>(1, 4)(rng));
    std::vector<SecSpec> specs;
    for (int t : types) {
        specs.push_back({t, static_cast<int>(rng() % 7), sectionSize(rng), rng()});
    }
    return specs;
}

// An operation that the cache must accept on segment s.
Op pickSegmentOp(std::mt19937_64& rng, const std::string& guid, const Seg& s) {
    Op op;
    op.guid = guid;
    op.seed = rng();
    if (!s.present()) {
        op.kind = CREATE;
        op.sections = randomSections(rng);
        return op;
    }
    const Content& c = s.target();
    auto below = [&](uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng); };
    for (;;) {
        const int roll = static_cast<int>(below(100));
        if (roll < 22) {
            if (c.empty()) continue;
            const RawSection& sec = c[below(c.size())];
            if (sec.data.empty()) continue;
            op.kind = OVERWRITE;
            op.type = sec.type;
            op.sub = sec.sub;
            op.len = 1 + below(std::min<uint64_t>(sec.data.size(), 20000));
            op.off = below(sec.data.size() - op.len + 1);
        } else if (roll < 32) {
            if (c.empty()) continue;
            const RawSection& last = c.back();
            op.kind = GROW;
            op.type = last.type;
            op.sub = last.sub;
            op.off = below(last.data.size() + 200);  // may leave a gap of zeros
            op.len = std::max<uint64_t>(1, sectionSize(rng));
            if (op.off + op.len <= last.data.size()) op.len = last.data.size() - op.off + 1;
        } else if (roll < 42) {
            if (c.size() >= 6) continue;
            op.kind = APPEND;
            do {
                op.type = static_cast<int>(below(6));
            } while (sectionOf(const_cast<Content&>(c), op.type) != nullptr);
            op.sub = static_cast<int>(below(7));
            op.len = sectionSize(rng);
        } else if (roll < 50) {
            op.kind = TRUNCATE;
            if (!c.empty() && below(4) != 0) {
                op.type = c.back().type;
                op.sub = c.back().sub;
                op.len = below(c.back().data.size() * 2 + 10);
            } else {
                if (c.size() >= 6) continue;
                do {
                    op.type = static_cast<int>(below(6));
                } while (sectionOf(const_cast<Content&>(c), op.type) != nullptr);
                op.sub = static_cast<int>(below(7));
                op.len = below(5000);
            }
        } else if (roll < 60) {
            op.kind = REPLACE;
            op.sections = randomSections(rng);
        } else if (roll < 70) {
            op.kind = DIRTY_COPY;
        } else if (roll < 76) {
            op.kind = DIRTY_MOVE;
        } else if (roll < 86) {
            op.kind = TO_PRUNABLE;
        } else {
            op.kind = REMOVE;
            op.recycle = static_cast<int>(below(2));
        }
        return op;
    }
}

// The child's process-wide state: the migration callback is a plain function.
struct ChildState {
    DiskCache cache{VOLUMES_PERSISTENT};
    Model model;
    std::atomic<uint64_t> seq{0};
    std::mutex volumeLock;  // guards vol1, migrating and disabled
    std::string vol1;
    bool migrating = false;
    std::string disabled;  // the volume directory closed to new segments, if any
};
ChildState* g_child = nullptr;

// One record, written whole: a pipe write below PIPE_BUF never interleaves
// with another thread's.
void record(const std::string& line) {
    const std::string text = line + "\n";
    ssize_t n = ::write(kPipeFd, text.data(), text.size());
    (void)n;
}

[[noreturn]] void childFails(const std::string& what) {
    record("F " + what);
    _exit(3);
}

void childMigrated(int error, const std::string& src, const std::string& dst) {
    record("M " + std::to_string(error) + " " + src + " " + dst);
    std::lock_guard<std::mutex> hold(g_child->volumeLock);
    if (error == 0) g_child->vol1 = dst;
    g_child->migrating = false;
}

// Runs op on s (whose volume is in ctx) and makes it durable: a flag where the
// operation has one, syncSegment after it otherwise.
CZoError runSegmentOp(DiskCache& cache, DiskCacheContext ctx, const Op& op, VolIndex* vol) {
    const Content sections = contentOf(op.sections);
    std::vector<Section> list;
    for (const RawSection& s : sections) list.push_back(sectionOver(s.type, s.sub, s.data));
    const std::string bytes = bytesFor(op.seed, op.len);
    CZoError e;
    switch (op.kind) {
        case CREATE:
            e = cache.createSegment(ctx, op.guid, list, true, false, false);
            *vol = ctx.vol;
            return e;
        case OVERWRITE:
        case GROW:
        case APPEND:
            return cache.writeSections(ctx, op.guid, {sectionOver(op.type, op.sub, bytes, op.off)},
                                       true, FORCE_DISK_LOC_NONE);
        case REMOVE:
            return cache.deleteSegment(ctx, op.guid, false, false,
                                       op.recycle ? RECYCLE_YES : RECYCLE_NO);
        case TRUNCATE:
            e = cache.truncateSection(ctx, op.guid, op.type, op.sub, op.len);
            break;
        case REPLACE:
            e = cache.replaceSegment(ctx, op.guid, list);
            break;
        case DIRTY_COPY:
        case DIRTY_MOVE:
            e = cache.markDirty(ctx, op.guid, op.kind == DIRTY_MOVE);
            break;
        case TO_PRUNABLE:
            e = cache.moveToPrunable(ctx, op.guid);
            break;
        default:
            return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EINVAL);
    }
    if (e.IsError()) return e;
    return cache.syncSegment(ctx, op.guid);
}

// Removes everything below dir (a migration's destination must hold no file;
// dir itself may be a mount point).
void emptyDirectory(const std::string& dir) {
    std::vector<std::string> names;
    if (readChildren(names, dir) != 0) return;
    for (const std::string& name : names) (void)rmTree(dir + "/" + name);
}

// Thread 0's volume administration: closes or reopens a volume, or migrates
// volume 1 to the other of its two directories (emptied first, as an operator
// would after the last migration away from it).
void volumeStep(ChildState& c, std::mt19937_64& rng) {
    Op op;
    std::unique_lock<std::mutex> hold(c.volumeLock);
    if (rng() % 5 < 3) {
        if (c.disabled.empty()) {
            op.kind = DISABLE;
            op.src = c.migrating || rng() % 2 ? c.model.dirV2 : c.vol1;
        } else {
            op.kind = ENABLE;
            op.src = c.disabled;
        }
    } else {
        if (c.migrating || c.disabled == c.vol1) return;
        op.kind = MIGRATE;
        op.src = c.vol1;
        op.dst = c.vol1 == c.model.dirA ? c.model.dirB : c.model.dirA;
        c.migrating = true;  // before the call: the callback may come first
    }
    hold.unlock();
    if (op.kind == MIGRATE) emptyDirectory(op.dst);
    const uint64_t n = c.seq++;
    record("I 0 " + std::to_string(n) + " " + encodeOp(op));
    int r = 0;
    if (op.kind == DISABLE) r = c.cache.disableNewSegments(op.src);
    if (op.kind == ENABLE) r = c.cache.enableNewSegments(op.src);
    if (op.kind == MIGRATE) r = c.cache.m_migrator.migrate(1, op.src, op.dst);
    // The callback of the last migration comes before that migration has quite
    // ended: a new one may still find it running. Tried again later.
    const bool notYet = op.kind == MIGRATE && r == EEXIST;
    if (r != 0 && !notYet) childFails(describe(op) + ": " + errnoName(r));
    hold.lock();
    if (op.kind == DISABLE) c.disabled = op.src;
    if (op.kind == ENABLE) c.disabled.clear();
    if (notYet) c.migrating = false;
    hold.unlock();
    record("A 0 " + std::to_string(n) + " " + std::to_string(r));
}

void childThread(ChildState& c, int id, const std::atomic<bool>& stop) {
    std::mt19937_64 rng(c.model.seed * 31 + static_cast<uint64_t>(id));
    DiskCacheContext ctx = makeContext(kOrdinaryDir, kPinnedDir);
    ctx.useNonPrunableDir = true;
    std::vector<std::string> guids;
    for (const auto& entry : c.model.segs) guids.push_back(entry.first);
    std::vector<std::string> mine;
    for (size_t i = 0; i < guids.size(); ++i) {
        if (static_cast<int>(i % kThreads) == id) mine.push_back(guids[i]);
    }
    while (!stop) {
        if (id == 0 && rng() % 100 < 4) {
            volumeStep(c, rng);
            continue;
        }
        const std::string& guid = mine[rng() % mine.size()];
        Seg& s = c.model.segs.at(guid);  // at(): no insertion, so the threads may share the map
        const Op op = pickSegmentOp(rng, guid, s);
        const uint64_t n = c.seq++;
        record("I " + std::to_string(id) + " " + std::to_string(n) + " " + encodeOp(op));
        ctx.vol = s.vol;
        VolIndex vol = s.vol;
        CZoError e = runSegmentOp(c.cache, ctx, op, &vol);
        if (e.IsError()) childFails(describe(op) + ": " + e.AsString());
        apply(s, op, vol);
        record("A " + std::to_string(id) + " " + std::to_string(n) + " " + std::to_string(vol));
    }
}

// Runs only as the parent's child: the workload, until the parent kills it.
TEST(KillRestartChild, RunsUntilKilled) {
    const char* file = getenv(kChildEnv);
    if (file == nullptr)
        GTEST_SKIP()
            << "runs only as the child of KillRestartTest.AcknowledgedSegmentsSurviveEveryKill";
    std::unique_ptr<ChildState> state(new ChildState);
    ChildState& c = *state;
    g_child = &c;
    if (!decodeModel(readFile(file), c.model)) childFails("unreadable model file");
    c.vol1 = c.model.vol1;
    CZoError e = c.cache.init(c.model.cacheDir, {c.model.vol1, c.model.dirV2}, 98, 97, 99, 100000,
                              childMigrated, PRUNING_LRU);
    if (e.IsError()) childFails("init: " + e.AsString());
    DiskCacheContext ctx = makeContext(kOrdinaryDir, kPinnedDir);
    if (c.cache.registerContext(ctx).IsError()) childFails("registerContext");
    record("R");
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int id = 0; id < kThreads; ++id) {
        threads.emplace_back([&c, id, &stop] { childThread(c, id, stop); });
    }
    // The parent kills this process long before; a lost parent ends it here.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    stop = true;
    for (std::thread& t : threads) t.join();
    _exit(0);
}

// ---- the parent

// The child process, its records read from a pipe. Killed and reaped at the end.
class ChildProcess {
public:
    explicit ChildProcess(const std::string& modelFile) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) {
            m_error = errno;
            return;
        }
        m_read = fds[0];
        int write = fds[1];
        if (write == kPipeFd) {  // dup2 onto itself would keep close-on-exec
            write = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
            ::close(fds[1]);
        }
        m_pid = dctest::spawnTestChild("KillRestartChild.*", kChildEnv, modelFile, &m_error, write,
                                       kPipeFd);
        ::close(write);
    }
    ~ChildProcess() {
        kill();
        if (m_read >= 0) ::close(m_read);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    int error() const { return m_error; }
    // Reads records until done() holds, the pipe ends or limit passes. Whether
    // the pipe ended (the child is gone).
    bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!m_eof && !done()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            struct pollfd p = {m_read, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 50))) <= 0) continue;
            char buf[65536];
            const ssize_t n = ::read(m_read, buf, sizeof(buf));
            if (n > 0) m_text.append(buf, static_cast<size_t>(n));
            if (n == 0) m_eof = true;
        }
        return m_eof;
    }
    // SIGKILL, reap, and read what the child wrote before it died.
    void kill() {
        if (m_pid == 0) return;
        ::kill(m_pid, SIGKILL);
        waitpid(m_pid, &m_status, 0);
        m_pid = 0;
        readUntil([] { return false; }, std::chrono::seconds(10));
    }
    const std::string& text() const { return m_text; }
    bool ready() const { return m_text.compare(0, 2, "R\n") == 0; }

private:
    pid_t m_pid = 0;
    int m_error = 0;
    int m_status = 0;
    int m_read = -1;
    bool m_eof = false;
    std::string m_text;
};

// A segment file as the cache reads it back: its sections, or the errno.
struct Observed {
    int err = 0;  // 0: content holds it; ENOENT: no file
    Content content;
};

Observed observe(DiskCache& cache, VolIndex vol, const std::string& dir, const std::string& guid) {
    DiskCacheContext ctx = makeContext(dir);
    ctx.vol = vol;
    std::vector<SectionV> all;
    Observed o;
    CZoError e = cache.readAllSections(ctx, guid, all);
    if (e.IsError()) {
        o.err = FXErrorUtil::GetErrNo(e);
        if (o.err == 0) o.err = EIO;
        return o;
    }
    for (const SectionV& s : all) {
        o.content.push_back({s.type, s.sub, std::string(s.data.begin(), s.data.end())});
    }
    return o;
}

bool matches(const Observed& o, bool has, const Content& c) {
    return has ? o.err == 0 && serialize(o.content) == serialize(c) : o.err == ENOENT;
}

std::string show(const Observed& o) {
    if (o.err != 0) return errnoName(o.err);
    std::string out;
    for (const RawSection& s : o.content) {
        out += "[" + std::to_string(s.type) + "," + std::to_string(s.sub) + "," +
               std::to_string(s.data.size()) + "]";
    }
    return out.empty() ? "no sections" : out;
}

std::string show(bool has, const Content& c) {
    Observed o;
    o.err = has ? 0 : ENOENT;
    o.content = c;
    return show(o);
}

// An in-place write cut short: the target section holds, at each byte, the old
// or the new value, with its old or its new length; all else is as before.
bool partlyWritten(const Observed& o, const Content& before, const Content& after, int type) {
    if (o.err != 0 || o.content.size() != before.size() || after.size() != before.size()) {
        return false;
    }
    for (size_t i = 0; i < before.size(); ++i) {
        const RawSection& got = o.content[i];
        const RawSection& old = before[i];
        if (got.type != old.type || got.sub != old.sub) return false;
        if (got.type != type) {
            if (got.data != old.data) return false;
            continue;
        }
        const std::string& now = after[i].data;
        if (got.data.size() != old.data.size() && got.data.size() != now.size()) return false;
        for (size_t b = 0; b < got.data.size(); ++b) {
            const bool isOld = b < old.data.size() && got.data[b] == old.data[b];
            const bool isNew = b < now.size() && got.data[b] == now[b];
            if (!isOld && !isNew) return false;
        }
    }
    return true;
}

struct Migration {
    bool pending = false;  // asked for, its callback not seen
    std::string src, dst;
};

struct Flight {
    bool open = false;
    uint64_t seq = 0;
    Op op;
    Migration previous;  // for a migrate: the record before it asked
};

class KillRestartTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        const char* fixed = getenv("DC_KILL_SEED");
        const uint64_t base = fixed ? strtoull(fixed, nullptr, 10) : std::random_device()();
        seed = base + static_cast<uint64_t>(GetParam());
        const char* rounds = getenv("DC_KILL_ROUNDS");
        numRounds = rounds ? atoi(rounds) : kDefaultRounds;
        std::cout << "kill-restart seed " << base << " case " << GetParam()
                  << " (DC_KILL_SEED=" << base << " repeats it), " << numRounds << " rounds"
                  << std::endl;
        random.seed(seed);
        model.cacheDir = root.sub("cache");
        model.dirA = root.sub("volA");
        // The second home of volume 1 is another file system where one can be
        // mounted: a migration then crosses devices, as onto a new disk.
        model.dirB = tmpfs.mounted() ? tmpfs.path() : root.sub("volB");
        model.dirV2 = root.sub("vol2");
        model.vol1 = model.dirA;
        for (const std::string& d : {model.dirA, model.dirB, model.dirV2}) {
            ASSERT_EQ(0, createDir(d));
        }
        for (int i = 0; i < kThreads * kGuidsPerThread; ++i) model.segs[guidFor(i)];
    }

    // One kill and restart; false once a failure makes further rounds moot.
    bool round(int r);
    std::vector<Flight> replay(const std::string& text, Migration& migration);
    void restartAndCheck(const std::vector<Flight>& flights, const Migration& migration);
    void checkSegment(DiskCache& cache, const std::string& guid, const Flight* flight);
    void checkCreate(DiskCache& cache, const std::string& guid, const Op& op);
    void adopt(const std::string& guid, VolIndex vol, const Observed& ord, const Observed& pin);

    TempDir root{"dckill"};
    dctest::TmpfsMount tmpfs{64 << 20};
    Model model;
    uint64_t seed = 0;
    int numRounds = kDefaultRounds;
    std::mt19937_64 random;
    std::string where;  // the round, for failure messages
    // What the rounds covered, printed at the end.
    uint64_t acknowledged = 0;
    int resumed = 0;
    std::map<std::string, int> killedIn;
};

bool KillRestartTest::round(int r) {
    where = "seed " + std::to_string(seed) + " round " + std::to_string(r);
    model.seed = seed * 1000003 + static_cast<uint64_t>(r);
    const std::string modelFile = root.sub("model");
    dctest::writeFile(modelFile, encodeModel(model));

    std::vector<Flight> flights;
    Migration migration;  // every migration ended at the last restart
    {
        ChildProcess child(modelFile);
        EXPECT_EQ(0, child.error()) << strerror(child.error());
        if (child.error() != 0) return false;
        child.readUntil([&] { return child.ready(); }, std::chrono::seconds(60));
        if (!child.ready()) {
            child.kill();
            ADD_FAILURE() << where << ": the child did not start: " << child.text();
            return false;
        }
        // From a few to a few hundred milliseconds, evenly over the scale.
        const double ms = std::exp(
            std::uniform_real_distribution<double>(std::log(2.0), std::log(400.0))(random));
        const bool ended =
            child.readUntil([] { return false; }, std::chrono::milliseconds(static_cast<int>(ms)));
        child.kill();
        flights = replay(child.text(), migration);
        if (const char* trace = getenv("DC_KILL_TRACE")) {
            dctest::writeFile(std::string(trace) + "/round" + std::to_string(r), child.text());
        }
        for (const Flight& f : flights) {
            if (f.open) ++killedIn[kKindNames[f.op.kind]];
        }
        if (migration.pending) ++killedIn["a migration"];
        EXPECT_FALSE(ended) << where << ": the child ended before it was killed";
    }
    if (::testing::Test::HasFailure()) return false;
    restartAndCheck(flights, migration);
    return !::testing::Test::HasFailure();
}

// Applies every acknowledged operation to the model; returns each thread's
// operation in flight at the kill.
std::vector<Flight> KillRestartTest::replay(const std::string& text, Migration& migration) {
    std::vector<Flight> flights(kThreads);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        std::string tag;
        in >> tag;
        if (tag == "R") continue;
        if (tag == "F") {
            ADD_FAILURE() << where << ": the child failed: " << line.substr(2);
            continue;
        }
        if (tag == "M") {
            int err = -1;
            std::string src, dst;
            in >> err >> src >> dst;
            EXPECT_EQ(0, err) << where << ": migration " << src << " -> " << dst;
            if (err == 0) model.vol1 = dst;
            migration.pending = false;
            continue;
        }
        int id = -1;
        uint64_t n = 0;
        in >> id >> n;
        if (id < 0 || id >= kThreads) {
            ADD_FAILURE() << where << ": bad record: " << line;
            continue;
        }
        Flight& f = flights[id];
        if (tag == "I") {
            f.open = decodeOp(in, f.op);
            f.seq = n;
            EXPECT_TRUE(f.open) << where << ": bad record: " << line;
            if (f.open && f.op.kind == MIGRATE) {
                f.previous = migration;
                migration.pending = true;
                migration.src = f.op.src;
                migration.dst = f.op.dst;
            }
        } else if (tag == "A") {
            int vol = 0;
            in >> vol;
            EXPECT_TRUE(f.open && f.seq == n)
                << where << ": an acknowledgement without its start: " << line;
            if (f.open && f.op.kind < DISABLE) {
                apply(model.segs[f.op.guid], f.op, static_cast<VolIndex>(vol));
            }
            if (f.open && f.op.kind == MIGRATE && vol != 0) {
                EXPECT_EQ(EEXIST, vol) << where << ": " << line;
                migration = f.previous;  // refused: nothing started
            }
            ++acknowledged;
            f.open = false;
        }
    }
    return flights;
}

// Parses volume_info: index -> directory, with every line well formed.
std::map<int, std::string> parseVolumeInfo(const std::string& text, bool* wellFormed) {
    std::map<int, std::string> table;
    *wellFormed = !text.empty() && text.back() == '\n';
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t comma = line.rfind(',');
        if (comma == std::string::npos) {
            *wellFormed = false;
            continue;
        }
        table[atoi(line.c_str() + comma + 1)] = line.substr(0, comma);
    }
    return table;
}

void KillRestartTest::restartAndCheck(const std::vector<Flight>& flights,
                                      const Migration& migration) {
    const std::string migrateFile = model.cacheDir + "/migrate";
    const bool resumes = exists(migrateFile);
    if (resumes) {
        // Only a migration that the child asked for can be on record.
        EXPECT_EQ("1\n" + migration.src + "\n" + migration.dst + "\n", readFile(migrateFile))
            << where;
    } else {
        EXPECT_FALSE(migration.pending && model.vol1 != migration.src) << where;
    }
    // volume_info as the killed process left it: whole, and naming volume 1's
    // directory before or after the migration on record.
    bool wellFormed = false;
    const auto table = parseVolumeInfo(readFile(model.cacheDir + "/volume_info"), &wellFormed);
    EXPECT_TRUE(wellFormed) << where << ": " << readFile(model.cacheDir + "/volume_info");
    EXPECT_EQ(2u, table.size()) << where;
    const std::string vol1 = table.count(1) ? table.at(1) : "";
    EXPECT_EQ(model.dirV2, table.count(2) ? table.at(2) : "") << where;
    if (resumes) {
        EXPECT_TRUE(vol1 == migration.src || vol1 == migration.dst) << where << ": " << vol1;
    } else {
        EXPECT_EQ(model.vol1, vol1) << where;
    }
    if (::testing::Test::HasFailure()) return;

    dctest::resetMigrationCalls();
    dctest::ScopedLogCapture log(3);
    DiskCache cache(VOLUMES_PERSISTENT);
    CZoError e = cache.init(model.cacheDir, {vol1, model.dirV2}, 98, 97, 99, 100000,
                            dctest::recordMigration, PRUNING_LRU);
    ASSERT_FALSE(e.IsError()) << where << ": " << e.AsString() << "\n" << log->dump();
    if (resumes) {
        EXPECT_TRUE(
            waitUntil([] { return !dctest::migrationCalls().empty(); }, std::chrono::seconds(60)))
            << where << ": the migration did not resume\n"
            << log->dump();
        cache.m_migrator.terminate();
        EXPECT_EQ(std::vector<std::string>{"0 " + migration.src + " " + migration.dst},
                  dctest::migrationCalls())
            << where;
        EXPECT_FALSE(exists(migrateFile)) << where;
        model.vol1 = migration.dst;
        ++resumed;
    } else {
        EXPECT_TRUE(dctest::migrationCalls().empty()) << where;
    }
    EXPECT_EQ(model.vol1 + ",1\n" + model.dirV2 + ",2\n", readFile(model.cacheDir + "/volume_info"))
        << where;
    for (const auto& m : log->messages()) {
        if (m.level == -1) ADD_FAILURE() << where << ": restart logged: " << m.text;
    }

    std::map<std::string, const Flight*> inFlight;
    for (const Flight& f : flights) {
        if (f.open && f.op.kind < DISABLE) inFlight[f.op.guid] = &f;
    }
    // The rescan entered every segment on disk into the index (before any read
    // here enters it).
    for (const auto& entry : model.segs) {
        if (entry.second.present() && !inFlight.count(entry.first)) {
            EXPECT_TRUE(cache.m_lru.isInLru(entry.first, false))
                << where << ": the rescan missed " << entry.first << " on volume "
                << entry.second.vol << (resumes ? " (a migration resumed)" : "");
        }
    }
    for (const auto& entry : model.segs) {
        auto it = inFlight.find(entry.first);
        checkSegment(cache, entry.first, it == inFlight.end() ? nullptr : it->second);
    }
}

// The guid's two files on vol, taken into the model as found.
void KillRestartTest::adopt(const std::string& guid, VolIndex vol, const Observed& ord,
                            const Observed& pin) {
    Seg& s = model.segs[guid];
    s = Seg();
    s.vol = vol;
    s.hasOrd = ord.err == 0;
    s.ord = ord.content;
    s.hasPin = pin.err == 0;
    s.pin = pin.content;
    if (!s.present()) s.vol = 0;
}

void KillRestartTest::checkSegment(DiskCache& cache, const std::string& guid,
                                   const Flight* flight) {
    if (flight && flight->op.kind == CREATE) return checkCreate(cache, guid, flight->op);
    const Seg before = model.segs[guid];
    // Nothing of the guid anywhere but on its own volume.
    for (VolIndex v : {VolIndex(1), VolIndex(2)}) {
        if (before.present() && v == before.vol) continue;
        for (const char* dir : {kOrdinaryDir, kPinnedDir}) {
            const Observed o = observe(cache, v, dir, guid);
            EXPECT_EQ(ENOENT, o.err)
                << where << ": " << guid << " on volume " << v << " in " << dir << ": " << show(o);
        }
    }
    if (!before.present()) return;
    const Observed ord = observe(cache, before.vol, kOrdinaryDir, guid);
    const Observed pin = observe(cache, before.vol, kPinnedDir, guid);
    if (!flight) {
        EXPECT_TRUE(matches(ord, before.hasOrd, before.ord))
            << where << ": " << guid << " ordinary file " << show(ord) << ", acknowledged "
            << show(before.hasOrd, before.ord);
        EXPECT_TRUE(matches(pin, before.hasPin, before.pin))
            << where << ": " << guid << " override copy " << show(pin) << ", acknowledged "
            << show(before.hasPin, before.pin);
        return;
    }
    Seg after = before;
    apply(after, flight->op, before.vol);
    const int kind = flight->op.kind;
    const bool inPlace = kind == OVERWRITE || kind == GROW;
    auto fileOk = [&](const Observed& o, bool target, bool hasBefore, const Content& b,
                      bool hasAfter, const Content& a) {
        return matches(o, hasBefore, b) || matches(o, hasAfter, a) ||
               (inPlace && target && partlyWritten(o, b, a, flight->op.type));
    };
    const bool pinTarget = before.hasPin;
    const bool eachFile =
        fileOk(ord, !pinTarget, before.hasOrd, before.ord, after.hasOrd, after.ord) &&
        fileOk(pin, pinTarget, before.hasPin, before.pin, after.hasPin, after.pin);
    // Or, between two steps that touch both files, what reads return is the
    // segment before or after.
    const Observed& seen = pin.err == ENOENT ? ord : pin;
    const bool asRead = matches(seen, before.present(), before.target()) ||
                        matches(seen, after.present(), after.target());
    EXPECT_TRUE(eachFile || asRead)
        << where << ": " << guid << " after a kill in " << describe(flight->op)
        << ": ordinary file " << show(ord) << " (before " << show(before.hasOrd, before.ord)
        << ", after " << show(after.hasOrd, after.ord) << "), override copy " << show(pin)
        << " (before " << show(before.hasPin, before.pin) << ", after "
        << show(after.hasPin, after.pin) << ")";
    adopt(guid, before.vol, ord, pin);
}

// A create cut short leaves nothing, the whole segment, or a file being
// written: unreadable or with the first sections only. Such a file is deleted,
// as a host would on finding it.
void KillRestartTest::checkCreate(DiskCache& cache, const std::string& guid, const Op& op) {
    const Content full = contentOf(op.sections);
    VolIndex found = 0;
    Observed ord;
    for (VolIndex v : {VolIndex(1), VolIndex(2)}) {
        const Observed o = observe(cache, v, kOrdinaryDir, guid);
        const Observed pin = observe(cache, v, kPinnedDir, guid);
        EXPECT_EQ(ENOENT, pin.err) << where << ": " << guid << " " << show(pin);
        if (o.err == ENOENT) continue;
        EXPECT_EQ(0, found) << where << ": " << guid << " on both volumes";
        found = v;
        ord = o;
    }
    Observed none;
    none.err = ENOENT;
    if (found == 0) return adopt(guid, 0, none, none);
    if (ord.err == 0 && serialize(ord.content) == serialize(full)) {
        return adopt(guid, found, ord, none);
    }
    if (ord.err == 0) {
        const Content prefix(full.begin(),
                             full.begin() + std::min(full.size(), ord.content.size()));
        EXPECT_EQ(serialize(prefix), serialize(ord.content))
            << where << ": " << guid << " after a kill in " << describe(op) << ": " << show(ord);
    }
    DiskCacheContext ctx = makeContext(kOrdinaryDir, kPinnedDir);
    ctx.useNonPrunableDir = true;
    ctx.vol = found;
    CZoError e = cache.deleteSegment(ctx, guid, false, false, RECYCLE_NO);
    EXPECT_FALSE(e.IsError()) << where << ": deleting the cut-short " << guid << ": "
                              << e.AsString();
    adopt(guid, 0, none, none);
}

TEST_P(KillRestartTest, AcknowledgedSegmentsSurviveEveryKill) {
    for (int r = 0; r < numRounds; ++r) {
        if (!round(r)) {
            ADD_FAILURE() << "stopped at " << where;
            break;
        }
    }
    std::cout << acknowledged << " operations acknowledged, " << resumed
              << " migrations resumed; killed in:";
    for (const auto& k : killedIn) std::cout << " " << k.first << " " << k.second;
    std::cout << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Seeds, KillRestartTest, ::testing::Range(0, kCases));

// What a process killed at the wrong moment leaves in the tree, all at once: the
// start-up rescan neither fails nor misses a whole segment because of it, and
// the host can delete the half-made file and create its guid again.
TEST(KillRestartRescan, LeftoversOfAKilledProcessNeitherFailTheStartNorHideSegments) {
    TempDir root("dcleft");
    const std::string cacheDir = root.sub("cache"), vol = root.sub("vol1");
    ASSERT_EQ(0, createDir(vol));
    std::map<std::string, Content> kept;
    {
        DiskCache cache(VOLUMES_PERSISTENT);
        ASSERT_FALSE(cache.init(cacheDir, {vol}, 98, 97, 99, 1000, nullptr, PRUNING_LRU).IsError());
        for (int n = 0; n < 6; ++n) {
            DiskCacheContext ctx = makeContext(kOrdinaryDir);
            const Content c = {{0, n, bytesFor(n, 100 + n)}, {3, 1, bytesFor(n + 50, 3000)}};
            std::vector<Section> list;
            for (const RawSection& s : c) list.push_back(sectionOver(s.type, s.sub, s.data));
            ASSERT_FALSE(cache.createSegment(ctx, guidFor(n), list, true, false, false).IsError());
            kept[guidFor(n)] = c;
        }
    }
    const std::string volumeInfo = readFile(cacheDir + "/volume_info");
    const std::string halfMade = guidFor(100);
    const std::string image = dctest::segmentImage({{0, 0, "body"}});
    // A create cut short inside its header, and one before its first byte.
    dctest::writeFile(dctest::segmentPath(vol, kOrdinaryDir, halfMade), image.substr(0, 40));
    dctest::writeFile(dctest::segmentPath(vol, kOrdinaryDir, guidFor(101)), "");
    // A replace's and a copy's temporary files, beside live segments.
    dctest::writeFile(dctest::segmentPath(vol, kOrdinaryDir, guidFor(0)) + ".temp",
                      image.substr(0, 150));
    dctest::writeFile(dctest::segmentPath(vol, kPinnedDir, guidFor(1)) + ".copy.AbC123",
                      image.substr(0, 90));
    // Hashed directories made for a create that never came, and a top-level one.
    ASSERT_EQ(0, createDir(vol + "/" + kOrdinaryDir + "/zz/zz"));
    ASSERT_EQ(0, createDir(vol + "/Q"));
    // Saves of volume_info and of a migration record cut short before their rename.
    dctest::writeFile(cacheDir + "/volume_info.tmp", "/some/where,");
    dctest::writeFile(cacheDir + "/migrate.tmp", "1\n/x");

    dctest::ScopedLogCapture log(3);
    dctest::resetMigrationCalls();
    DiskCache cache(VOLUMES_PERSISTENT);
    CZoError e =
        cache.init(cacheDir, {vol}, 98, 97, 99, 1000, dctest::recordMigration, PRUNING_LRU);
    ASSERT_FALSE(e.IsError()) << e.AsString() << "\n" << log->dump();
    EXPECT_EQ(volumeInfo, readFile(cacheDir + "/volume_info"));
    EXPECT_TRUE(dctest::migrationCalls().empty());
    for (const auto& k : kept) EXPECT_TRUE(cache.m_lru.isInLru(k.first, false)) << k.first;
    for (const auto& m : log->messages()) {
        EXPECT_NE(-1, m.level) << m.function << ": " << m.text;
    }
    for (const auto& k : kept) {
        const Observed o = observe(cache, 1, kOrdinaryDir, k.first);
        EXPECT_TRUE(matches(o, true, k.second)) << k.first << ": " << show(o);
    }

    DiskCacheContext ctx = makeContext(kOrdinaryDir);
    ctx.vol = 1;
    EXPECT_NE(0, observe(cache, 1, kOrdinaryDir, halfMade).err);
    EXPECT_FALSE(cache.deleteSegment(ctx, halfMade, false, false, RECYCLE_NO).IsError());
    const std::string body = "again";
    EXPECT_FALSE(cache.createSegment(ctx, halfMade, {sectionOver(0, 0, body)}, true, false, false)
                     .IsError());
    EXPECT_TRUE(matches(observe(cache, ctx.vol, kOrdinaryDir, halfMade), true, {{0, 0, body}}));
}

}  // namespace
