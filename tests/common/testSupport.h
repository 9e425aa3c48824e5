// Test fixtures that read like a host: temporary directories and tmpfs volumes,
// a log writer that captures messages, registry values that undo themselves,
// crafted segment files and readable error names.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diskcache/diskcache.h"
// The tests reach the cache's companions (m_lru, m_pruner, ...), which the
// installed header names only by reference.
#include "diskcache/diskcacheCompanions.h"

namespace dctest {

// A fresh directory under $TMPDIR (or /tmp), removed with its contents at the end.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "dctest");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return m_path; }
    std::string sub(const std::string& name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// A tmpfs of a known size mounted on a fresh directory, unmounted at the end.
// When mounting is not permitted, mounted() is false and skipReason() says why:
// call DCTEST_REQUIRE_TMPFS(mount) at the top of the test.
class TmpfsMount {
public:
    explicit TmpfsMount(uint64_t bytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return m_mounted; }
    const std::string& skipReason() const { return m_reason; }
    const std::string& path() const { return m_dir.path(); }

private:
    TempDir m_dir;
    bool m_mounted = false;
    std::string m_reason;
};

#define DCTEST_REQUIRE_TMPFS(m) \
    if (!(m).mounted()) GTEST_SKIP() << (m).skipReason()

struct LoggedMessage {
    int level;
    std::string function;
    std::string text;
};

// Captures every message sent to the process log writer while it lives (its
// level decides what callers format; messages sent without asking are captured
// whatever their level), then puts the previous writer back.
class LogCapture : public CLogWriterInterface {
public:
    explicit LogCapture(int level = 9);
    ~LogCapture() override;
    int getLogLevel() override { return m_level; }
    void logMessageV(int level, const char* function, int line, const char* format,
                     va_list args) override;

    std::vector<LoggedMessage> messages();
    // Number of messages whose text contains needle (at level, if level is not
    // INT32_MIN).
    int count(const std::string& needle, int level = INT32_MIN);
    bool contains(const std::string& needle, int level = INT32_MIN) {
        return count(needle, level) > 0;
    }
    void clear();
    // All captured text, one message a line: for failure output.
    std::string dump();

private:
    int m_level;
    std::mutex m_mutex;  // guards m_messages
    std::vector<LoggedMessage> m_messages;
};

// Installs a LogCapture for the scope and restores the previous writer.
class ScopedLogCapture {
public:
    explicit ScopedLogCapture(int level = 9);
    ~ScopedLogCapture();
    LogCapture* operator->() { return m_capture.get(); }
    LogCapture& operator*() { return *m_capture; }

private:
    boost::shared_ptr<LogCapture> m_capture;
    boost::shared_ptr<CLogWriterInterface> m_previous;
};

// A log writer that keeps nothing, at a level below every message's: no caller
// formats one. For child programs and cases whose messages no one reads.
class QuietLog : public CLogWriterInterface {
public:
    int getLogLevel() override { return -100; }
    void logMessageV(int, const char*, int, const char*, va_list) override {}
};

// Limits the size of files this process may write for the scope (a write or
// extension past it then fails with EFBIG, SIGXFSZ being ignored), then puts
// the old limit back.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(uint64_t bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    uint64_t m_oldCur = 0;
    bool m_set = false;
};

// Sets a value in the cache's registry section for the scope.
class ScopedRegValue {
public:
    ScopedRegValue(const std::string& key, const std::string& value);
    ~ScopedRegValue();

private:
    std::string m_key;
};

// "OK" for success, else the errno's symbolic name ("ENOENT", "EINVAL", ...).
std::string errnoName(const CZoError& e);
std::string errnoName(int err);

// A context with every field set.
ObjectStore::DiskCacheContext makeContext(const std::string& dir,
                                          const std::string& nonprunableDir = "",
                                          ObjectStore::PrunerCallback cb = nullptr);

// One section of a crafted segment file.
struct RawSection {
    int32_t type;
    int32_t sub;
    std::string data;
};

// A section whose buffer is bytes (the caller keeps bytes alive): a write of all
// of bytes at off in the section of this type.
ObjectStore::Section sectionOver(int type, int sub, const std::string& bytes, uint64_t off = 0);

// The bytes of a segment file as the cache lays it out: header, then each
// section's descriptor and data in order, slot t pointing at the last section
// of type t.
std::string segmentImage(const std::vector<RawSection>& sections);

// What the header slot of one type points at in a raw segment file.
struct StoredSection {
    bool present = false;
    uint64_t offset = 0;  // of the descriptor
    ObjectStore::SectionDesc desc;
    std::string data;  // as far as the file holds it
};
StoredSection storedSection(const std::string& file, int type);
// The slot of type and the descriptor at offset at in a raw segment file (zero
// where the file is too short).
uint64_t slotOf(const std::string& file, int type);
ObjectStore::SectionDesc descAt(const std::string& file, uint64_t at);
// The bytes the file system allocated to path (blocks times 512).
uint64_t allocatedBytes(const std::string& path);

// Writes a segment file as the cache lays it out (header, then each section's
// descriptor and data in order, slot t pointing at the last section of type t),
// creating missing parent directories. Returns the file's length.
uint64_t writeSegmentFile(const std::string& path, const std::vector<RawSection>& sections);
// Writes into a new file at path until its file system takes no further byte.
void fillFileSystem(const std::string& path);
// Writes arbitrary bytes to path, creating parents.
void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);
bool exists(const std::string& path);

// A guid of length 44 made from n, e.g. for n=7 "0007" padded with 'a'..., so
// that distinct n give distinct hashed directories.
std::string guidFor(int n);

// The path a segment has under the cache's layout: vol/top/c0c1/c2c3/guid.
std::string segmentPath(const std::string& volumeDir, const std::string& topDir,
                        const std::string& guid);

// One value of the cache's status map or counter map ("" when absent).
std::string statusValue(ObjectStore::DiskCache& cache, const std::string& key);
std::string counterValue(ObjectStore::DiskCache& cache, const std::string& key);
// The value of key in the cache's getOperationCounters map ("" when it is missing).
std::string operationCounterValue(ObjectStore::DiskCache& cache, const std::string& key);

// Waits for a condition another thread brings about; the limit is generous so a
// loaded machine does not fail the test (a migration of thousands of files took 85 s
// at a load of 50 on 15 cores), and a met condition returns at once. It stays below
// ctest's 300 s so that a condition never met fails with the test's own message.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(120));

// Runs call on a thread of its own and waits up to limit for it to return, so
// that a call that hangs on a FIFO fails the test instead of CI. A call still
// running at the limit is a hang: the FIFOs at the given paths are then opened
// from the other side and fed bytes until it returns, and the thread is joined.
// Whether it returned within the limit.
bool returnsWithin(const std::function<void()>& call, const std::vector<std::string>& fifos,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

// Makes a FIFO, a Unix socket or a character device (like /dev/null) at path;
// false with errno set when the file system or the process may not (a device
// needs CAP_MKNOD).
bool makeFifo(const std::string& path);
bool makeSocket(const std::string& path);
bool makeDevice(const std::string& path);

// A cache over fresh volume directories (or given ones) under a temporary root.
struct CacheHarness {
    explicit CacheHarness(int numVolumes = 2, ObjectStore::PersistentVolumes persistent =
                                                  ObjectStore::VOLUMES_PERSISTENT);
    ~CacheHarness();
    // init with these volumes (default: the harness's own), watermarks 90/80/95.
    CZoError init(ObjectStore::PruningMode mode, uint64_t maxLru = 100,
                  std::vector<std::string> volumes = {}, int high = 90, int low = 80,
                  int alarm = 95);

    TempDir root;                      // holds "cache" and "volN" directories
    std::string cacheDir;              // root/cache
    std::vector<std::string> volumes;  // root/vol1, root/vol2, ... (created)
    std::unique_ptr<ObjectStore::DiskCache> cache;
};

// The fixture of the tests of one operation: a harness h, its cache reached as cache(), and
// the volume table read under m_volumesLock, as the cache's own readers read it. A fixture
// whose other members must outlive the cache (a mount, a log capture, what a callback points
// into) keeps a harness of its own, declared after them.
class CacheTest : public ::testing::Test {
protected:
    explicit CacheTest(int numVolumes = 2,
                       ObjectStore::PersistentVolumes persistent = ObjectStore::VOLUMES_PERSISTENT)
        : h(numVolumes, persistent) {}
    ObjectStore::DiskCache& cache() { return *h.cache; }
    // Calls f with the volume table, holding its lock; returns what f returns.
    template <class F>
    auto withVolumes(F&& f) {
        KxCriticalSectionLock lock(cache().m_volumesLock);
        return f(cache().m_volumes);
    }
    // The number of entries in the volume table.
    size_t volumeCount() {
        return withVolumes([](const auto& volumes) { return volumes.size(); });
    }
    // The path of volume vol; "" for none.
    std::string volumePath(ObjectStore::VolIndex vol) {
        return withVolumes([vol](const auto& volumes) {
            auto it = volumes.find(vol);
            return it == volumes.end() ? std::string() : it->second.path;
        });
    }

    CacheHarness h;
};

// ---- a host's migration callback: a plain function, so its calls go to one
// process-wide record, guarded by a mutex.
void recordMigration(int error, const std::string& src, const std::string& dst);
// Each call so far as "error src dst", in order.
std::vector<std::string> migrationCalls();
void resetMigrationCalls();

// A segment's sections as one string ("[type,sub,length]bytes" each), for
// comparing contents in one expectation.
std::string serialize(const std::vector<RawSection>& content);

// A log writer for race tests that parks the first thread to log a message
// holding the armed text until release(), so that a test can change the cache
// while that thread stands at a known point; every other message passes.
class ParkingLog : public CLogWriterInterface {
public:
    int getLogLevel() override { return 9; }
    void logMessageV(int, const char*, int, const char* format, va_list args) override {
        char text[4096];
        vsnprintf(text, sizeof(text), format, args);
        std::unique_lock<std::mutex> hold(m_lock);
        if (m_needle.empty() || m_parked || std::string(text).find(m_needle) == std::string::npos) {
            return;
        }
        m_parked = true;
        m_changed.notify_all();
        m_changed.wait(hold, [&] { return m_open; });
    }
    void arm(const std::string& needle) {
        std::lock_guard<std::mutex> hold(m_lock);
        m_needle = needle;
    }
    // Whether a thread parked within waitUntil's generous limit.
    bool waitParked() {
        std::unique_lock<std::mutex> hold(m_lock);
        return m_changed.wait_for(hold, std::chrono::seconds(120), [&] { return m_parked; });
    }
    void release() {
        std::lock_guard<std::mutex> hold(m_lock);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_lock;  // guards the members below
    std::condition_variable m_changed;
    std::string m_needle;
    bool m_parked = false;
    bool m_open = false;
};

}  // namespace dctest

// ---- running a built program (the dcache command) as a child process
namespace dctest {

// What a child process left: its exit status (128 + signal when killed, -1
// when it could not be started) and everything it wrote to stdout and stderr.
struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs argv[0] with argv, stdin from /dev/null and stdout and stderr into
// pipes, and waits for it to end.
ToolRun runToolCommand(const std::vector<std::string>& argv);

// Spawn attributes that give a child the default action of SIGPIPE, which a
// test process ignores: a program under test must meet a closed pipe as it
// would outside the tests.
class DefaultSignals {
public:
    DefaultSignals();
    ~DefaultSignals();
    DefaultSignals(const DefaultSignals&) = delete;
    DefaultSignals& operator=(const DefaultSignals&) = delete;
    const posix_spawnattr_t* get() const { return &m_attr; }

private:
    posix_spawnattr_t m_attr;
};

}  // namespace dctest

namespace dctest {

// Starts this test binary again as a child process that runs only the tests
// matching gtestFilter, with envName=envValue in its environment (in place of
// any value it had) and its standard output on /dev/null. When passFd is not
// -1, the child gets it as descriptor childFd. The child's pid, or 0 with
// *error set to posix_spawn's error (a process with threads must not fork).
pid_t spawnTestChild(const std::string& gtestFilter, const std::string& envName,
                     const std::string& envValue, int* error, int passFd = -1, int childFd = -1);

}  // namespace dctest
