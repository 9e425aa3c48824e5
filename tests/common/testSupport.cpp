// Test fixtures shared by the cache's tests.
#include "common/testSupport.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace dctest {

using namespace ObjectStore;

// Sets up what a disk cache test needs around the cache, mostly as objects whose constructor
// changes something and whose destructor undoes it: directories, a tmpfs, the process log writer,
// registry values, the file size limit. CacheHarness places a cache over such directories, while
// segmentImage builds raw segment files that storedSection, slotOf and descAt take apart again.
// The log writer, the recorded migration calls, signal actions and the size limit belong to the
// whole process, so tests running in one process share them. The last part starts child processes,
// collecting a tool's output through pipes or running this test binary again.
TempDir::TempDir(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset, so the directory then goes under /tmp and not under the
    // root.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy, from
    // which the final path is then read.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp " << templ << ": " << strerror(errno);
    }
    m_path = buf.data();
}

TempDir::~TempDir() {
    // A test may leave read-only directories behind; give the owner back its rights.
    std::string cmd = "chmod -R u+rwx '" + m_path + "' 2>/dev/null";
    if (system(cmd.c_str()) != 0) {
        // best effort: rmTree reports what it cannot remove
    }
    rmTree(m_path);
}

TmpfsMount::TmpfsMount(uint64_t bytes) : m_dir("dctmpfs") {
    std::string opts = "size=" + std::to_string(bytes);
    // A refused mount is no test failure: the reason is kept so that the test can skip itself.
    if (mount("tmpfs", m_dir.path().c_str(), "tmpfs", 0, opts.c_str()) == 0) {
        m_mounted = true;
    } else {
        m_reason = "cannot mount a tmpfs of known size here (" + std::string(strerror(errno)) +
                   "); this test needs one";
    }
}

TmpfsMount::~TmpfsMount() {
    // This runs before m_dir is destroyed, so the directory is no longer a mount point when
    // TempDir removes it. MNT_DETACH lets the unmount succeed even while a file on it is still
    // open.
    if (m_mounted) umount2(m_dir.path().c_str(), MNT_DETACH);
}

LogCapture::LogCapture(int level) : m_level(level) {}

LogCapture::~LogCapture() = default;

// Stores the message whatever its level, since m_level is just what getLogLevel answers. The text
// is formatted into a local buffer before the lock is taken, and anything beyond 4095 characters
// is cut off, so a needle past that point is not found.
void LogCapture::logMessageV(int level, const char* function, int /*line*/, const char* format,
                             va_list args) {
    char buf[4096];
    vsnprintf(buf, sizeof(buf), format, args);
    std::lock_guard<std::mutex> hold(m_mutex);
    m_messages.push_back({level, function ? function : "", buf});
}

std::vector<LoggedMessage> LogCapture::messages() {
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_messages;
}

// Counts messages, not occurrences: a text holding needle twice adds one. INT32_MIN stands for
// every level.
int LogCapture::count(const std::string& needle, int level) {
    std::lock_guard<std::mutex> hold(m_mutex);
    int n = 0;
    for (const auto& m : m_messages) {
        if ((level == INT32_MIN || m.level == level) && m.text.find(needle) != std::string::npos)
            ++n;
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> hold(m_mutex);
    m_messages.clear();
}

std::string LogCapture::dump() {
    std::lock_guard<std::mutex> hold(m_mutex);
    std::ostringstream out;
    for (const auto& m : m_messages) out << "[" << m.level << "] " << m.text << "\n";
    return out.str();
}

// The previous writer is saved in the initializer list, before the global is replaced in the body.
// Nested captures must therefore end in reverse order, or an inner one's writer would be put back
// after its scope.
ScopedLogCapture::ScopedLogCapture(int level)
    : m_capture(new LogCapture(level)), m_previous(g_ptrLogWriter) {
    g_ptrLogWriter = m_capture;
}

ScopedLogCapture::~ScopedLogCapture() { g_ptrLogWriter = m_previous; }

ScopedRegValue::ScopedRegValue(const std::string& key, const std::string& value) : m_key(key) {
    KXPlatformInfo::setRegValue(DISK_CACHE_REG_SECTION, key, value);
}

// Removes the key instead of restoring an earlier value, so a value the key had before the scope
// is not brought back.
ScopedRegValue::~ScopedRegValue() { KXPlatformInfo::removeRegValue(DISK_CACHE_REG_SECTION, m_key); }

// An errno without a case here comes out as its number, e.g. EPERM as "errno 1" on Linux, so an
// expectation on a new error name needs a case added first.
std::string errnoName(int err) {
    switch (err) {
        case 0:
            return "OK";
        case ENOENT:
            return "ENOENT";
        case EINTR:
            return "EINTR";
        case EIO:
            return "EIO";
        case ENOMEM:
            return "ENOMEM";
        case EFBIG:
            return "EFBIG";
        case EACCES:
            return "EACCES";
        case EEXIST:
            return "EEXIST";
        case ENOTDIR:
            return "ENOTDIR";
        case EISDIR:
            return "EISDIR";
        case EINVAL:
            return "EINVAL";
        case ENOSPC:
            return "ENOSPC";
        case EBUSY:
            return "EBUSY";
        case ENOTEMPTY:
            return "ENOTEMPTY";
        case ENXIO:
            return "ENXIO";
        case EALREADY:
            return "EALREADY";
        case ELOOP:
            return "ELOOP";
        default:
            return "errno " + std::to_string(err);
    }
}

std::string errnoName(const CZoError& e) {
    if (!e.IsError()) return "OK";
    return errnoName(FXErrorUtil::GetErrNo(e));
}

// useNonPrunableDir stays false even when nonprunableDir is given; a test that wants that
// directory used must set the flag itself.
DiskCacheContext makeContext(const std::string& dir, const std::string& nonprunableDir,
                             PrunerCallback cb) {
    DiskCacheContext ctx;
    ctx.dir = dir;
    ctx.nonprunableDir = nonprunableDir;
    ctx.useNonPrunableDir = false;
    ctx.moveOnWrite = false;
    ctx.prunerCallback = std::move(cb);
    ctx.vol = 0;
    ctx.registered = false;
    return ctx;
}

static void makeParents(const std::string& path) {
    size_t slash = path.rfind('/');
    // A bare file name and a path directly under "/" have no parent to create.
    if (slash != std::string::npos && slash > 0) createDir(path.substr(0, slash));
}

void writeFile(const std::string& path, const std::string& bytes) {
    makeParents(path);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) ADD_FAILURE() << "cannot write " << path;
}

// A file that cannot be opened gives "", just like an empty one; use exists() to tell them apart.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symbolic link whose target is gone still exists here.
    return lstat(path.c_str(), &st) == 0;
}

Section sectionOver(int type, int sub, const std::string& bytes, uint64_t off) {
    Section s;
    s.type = type;
    s.sub = sub;
    s.off = off;
    s.len = bytes.size();
    // Writes only read the buffer; reads are given buffers of their own.
    s.buf = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
    s.bufSize = bytes.size();
    return s;
}

// Lays the sections out one after another while offset tracks where the next descriptor will stand
// in the finished file. With 10 bytes of data in the first section, its descriptor is at
// sizeof(header) and the second one at sizeof(header) + sizeof(SectionDesc) + 10.
std::string segmentImage(const std::vector<RawSection>& sections) {
    SegmentHeader header;
    memset(&header, 0, sizeof(header));
    header.magic = DISK_CACHE_MAGIC;
    header.version = DISK_CACHE_VERSION;
    std::string body;
    uint64_t offset = sizeof(header);
    for (const auto& s : sections) {
        SectionDesc d;
        d.type = s.type;
        d.sub = s.sub;
        d.len = s.data.size();
        // A repeated type overwrites its slot, so the last one wins. A type outside the slot table
        // is still written to the body but gets no slot, which lets a test craft such a file
        // without writing past the array.
        if (s.type >= 0 && s.type <= MAX_SECTION_NUMBER) header.sectionOffset[s.type] = offset;
        body.append(reinterpret_cast<const char*>(&d), sizeof(d));
        body.append(s.data);
        offset += sizeof(d) + s.data.size();
    }
    return std::string(reinterpret_cast<const char*>(&header), sizeof(header)) + body;
}

uint64_t writeSegmentFile(const std::string& path, const std::vector<RawSection>& sections) {
    const std::string bytes = segmentImage(sections);
    writeFile(path, bytes);
    return bytes.size();
}

// Follows the slot to the descriptor and then to the data. For a slot that points too near or past
// the end, present stays false but offset keeps the slot's value, so a test can still look at it.
StoredSection storedSection(const std::string& file, int type) {
    StoredSection s;
    s.offset = slotOf(file, type);
    // Offset 0 means the type has no section, as the header itself stands there. The second check
    // also keeps the substr below from starting past the end, which would throw.
    if (s.offset == 0 || s.offset + sizeof(SectionDesc) > file.size()) return s;
    s.present = true;
    s.desc = descAt(file, s.offset);
    // substr stops at the end of the file, so data is shorter than desc.len when the section is
    // cut off.
    s.data = file.substr(s.offset + sizeof(SectionDesc), s.desc.len);
    return s;
}

uint64_t slotOf(const std::string& file, int type) {
    uint64_t v = 0;
    // Slots are 8 bytes each and start at byte 8, so type 0 is read at 8 and type 3 at 32. This
    // must stay in step with sectionOffset in SegmentHeader.
    const size_t at = 8 + 8 * static_cast<size_t>(type);
    if (at + sizeof(v) <= file.size()) memcpy(&v, file.data() + at, sizeof(v));
    return v;
}

SectionDesc descAt(const std::string& file, uint64_t at) {
    SectionDesc d;
    if (at + sizeof(d) <= file.size()) memcpy(&d, file.data() + at, sizeof(d));
    return d;
}

uint64_t allocatedBytes(const std::string& path) {
    struct stat st;
    EXPECT_EQ(0, stat(path.c_str(), &st)) << path;
    // st_blocks counts units of 512 bytes whatever the file system's block size, so a file with
    // holes can give less than its length.
    return static_cast<uint64_t>(st.st_blocks) * 512;
}

ScopedFileSizeLimit::ScopedFileSizeLimit(uint64_t bytes) {
    // The default action of SIGXFSZ ends the process; ignored, the write returns EFBIG instead.
    // The signal stays ignored after the scope.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        ADD_FAILURE() << "getrlimit: " << strerror(errno);
        return;
    }
    m_oldCur = limit.rlim_cur;
    // Just the soft limit is lowered. The hard limit stays, so a process without privileges can
    // raise the soft one again in the destructor.
    limit.rlim_cur = bytes;
    m_set = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    if (!m_set) ADD_FAILURE() << "setrlimit: " << strerror(errno);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    // Without a limit set by the constructor, m_oldCur may hold nothing worth restoring.
    if (!m_set) return;
    struct rlimit limit;
    if (getrlimit(RLIMIT_FSIZE, &limit) == 0) {
        limit.rlim_cur = m_oldCur;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
}

// Writes 64 KiB chunks until one fails, then single bytes, because a chunk can be refused while a
// little room is left. The file stays in place, and so the file system stays full until the caller
// removes it.
void fillFileSystem(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    const std::string chunk(1 << 16, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    // Then byte by byte, into the last partly used page.
    while (::write(fd, chunk.data(), 1) > 0) {
    }
    ::close(fd);
}

// The low 16 bits of n come first as four hex digits, since segmentPath takes its two directory
// levels from them: 7 gives "0007-segment-7" padded with 'x', stored under 00/07. From 65536 on
// the directories repeat, but the number after "-segment-" still keeps the guids distinct.
std::string guidFor(int n) {
    char head[16];
    snprintf(head, sizeof(head), "%04x", n & 0xffff);
    std::string g = std::string(head) + "-segment-" + std::to_string(n);
    while (g.size() < static_cast<size_t>(GUID_CHAR_SIZE)) g += 'x';
    return g;
}

std::string segmentPath(const std::string& volumeDir, const std::string& topDir,
                        const std::string& guid) {
    return volumeDir + "/" + topDir + "/" + guid.substr(0, 2) + "/" + guid.substr(2, 2) + "/" +
           guid;
}

// Takes a new snapshot on each call, so it can be polled from waitUntil. Indexing the local map
// turns a missing key into "".
std::string statusValue(DiskCache& cache, const std::string& key) {
    std::map<std::string, std::string> status;
    cache.getStatus(status);
    return status[key];
}

std::string counterValue(DiskCache& cache, const std::string& key) {
    std::map<std::string, std::string> counters;
    cache.getCounters(counters);
    return counters[key];
}

std::string operationCounterValue(DiskCache& cache, const std::string& key) {
    std::map<std::string, std::string> counters;
    cache.getOperationCounters(counters);
    return counters[key];
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // The deadline is checked after done() has failed, so the condition is tested at least
        // once, even with a limit of zero.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The thread uses this function's locals by reference, so it must be joined before returning, even
// after a hang. The loop that feeds the FIFOs has no limit of its own: call must be one that ends
// once they are opened and fed.
bool returnsWithin(const std::function<void()>& call, const std::vector<std::string>& fifos,
                   std::chrono::milliseconds limit) {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false;  // guarded by lock
    std::thread runner([&] {
        call();
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        ended.notify_all();
    });
    bool inTime;
    {
        std::unique_lock<std::mutex> hold(lock);
        // The predicate also covers a call that finished before the wait began, whose notification
        // would otherwise be missed.
        inTime = ended.wait_for(hold, limit, [&] { return done; });
    }
    // A reader blocked in its open or its read, and a writer blocked in its open,
    // each go on once the other side opens and bytes arrive.
    const std::string junk(4096, 'j');
    // Repeats because a call may open several FIFOs in turn, or open one only after a round has
    // passed it. A call that returned in time leaves at the first check.
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(lock);
            if (done) break;
        }
        for (const std::string& fifo : fifos) {
            // On Linux, opening a FIFO for both reading and writing succeeds without a peer, and
            // releases a peer blocked in its open. O_NONBLOCK makes the write fail on a full pipe
            // instead of hanging this thread too.
            const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            (void)!::write(fd, junk.data(), junk.size());
            ::close(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    runner.join();
    return inTime;
}

bool makeFifo(const std::string& path) { return mkfifo(path.c_str(), 0600) == 0; }

bool makeSocket(const std::string& path) {
    // Bound under a short name in the working directory (a socket's path must fit
    // sun_path), then moved into place; the file stays once the socket is closed.
    static std::atomic<int> next{0};
    // The counter gives each call its own name, also between threads. The name is relative, so the
    // working directory must be writable and on the same file system as path, or the rename fails.
    const std::string shortName = "sock." + std::to_string(next++);
    sockaddr_un address;
    memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    memcpy(address.sun_path, shortName.c_str(), shortName.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool made = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    // Saved at once because close, rename and unlink may change errno, which the caller reads
    // after a false.
    int err = errno;
    ::close(fd);
    if (made && rename(shortName.c_str(), path.c_str()) != 0) {
        err = errno;
        made = false;
        unlink(shortName.c_str());
    }
    errno = err;
    return made;
}

bool makeDevice(const std::string& path) {
    return mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
}

CacheHarness::CacheHarness(int numVolumes, PersistentVolumes persistent) : root("dccache") {
    cacheDir = root.sub("cache");
    for (int i = 1; i <= numVolumes; ++i) {
        std::string v = root.sub("vol" + std::to_string(i));
        createDir(v);
        volumes.push_back(v);
    }
    cache.reset(new DiskCache(persistent));
}

// The cache goes first, while its directories still exist; root removes them afterwards.
CacheHarness::~CacheHarness() { cache.reset(); }

CZoError CacheHarness::init(PruningMode mode, uint64_t maxLru, std::vector<std::string> vols,
                            int high, int low, int alarm) {
    // An empty list selects the harness's own volumes, so a cache without volumes cannot be
    // requested through this call.
    if (vols.empty()) vols = volumes;
    return cache->init(cacheDir, vols, high, low, alarm, maxLru, nullptr, mode);
}

namespace {
std::mutex g_migrationCallsLock;
std::vector<std::string> g_migrationCalls;  // guarded by g_migrationCallsLock
}  // namespace

void recordMigration(int error, const std::string& src, const std::string& dst) {
    std::lock_guard<std::mutex> hold(g_migrationCallsLock);
    g_migrationCalls.push_back(std::to_string(error) + " " + src + " " + dst);
}

std::vector<std::string> migrationCalls() {
    std::lock_guard<std::mutex> hold(g_migrationCallsLock);
    return g_migrationCalls;
}

// The record outlives each test, so a test that compares migrationCalls() has to start from a
// reset.
void resetMigrationCalls() {
    std::lock_guard<std::mutex> hold(g_migrationCallsLock);
    g_migrationCalls.clear();
}

// The length in each prefix keeps section borders visible: type 1, sub 0 with "abc" gives
// "[1,0,3]abc", so data that merely looks like a prefix is not mistaken for one.
std::string serialize(const std::vector<RawSection>& content) {
    std::string out;
    for (const RawSection& s : content) {
        out += "[" + std::to_string(s.type) + "," + std::to_string(s.sub) + "," +
               std::to_string(s.data.size()) + "]" + s.data;
    }
    return out;
}

}  // namespace dctest

// ---- running a built program as a child process
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace dctest {

namespace {

// Reads both pipes until the child closes them, so neither fills and blocks it.
void drainPipes(int outFd, int errFd, std::string& out, std::string& err) {
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open = 2;
    while (open > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN, because a closed pipe may report POLLHUP
            // alone and the read is what finds its end.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                // poll skips negative descriptors. Left in place, a closed pipe would be reported
                // again at once on every round. A read error other than EINTR ends the pipe in the
                // same way.
                fds[i].fd = -1;
                --open;
            }
        }
    }
}

}  // namespace

// An ignored signal stays ignored across exec, so the child would inherit the SIG_IGN set in main.
// The signal set takes effect only together with the POSIX_SPAWN_SETSIGDEF flag.
DefaultSignals::DefaultSignals() {
    posix_spawnattr_init(&m_attr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    posix_spawnattr_setsigdefault(&m_attr, &set);
    posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGDEF);
}

DefaultSignals::~DefaultSignals() { posix_spawnattr_destroy(&m_attr); }

// Spawns, drains both pipes to their end and only then waits; waiting first could deadlock with a
// child blocked on a full pipe. argv must not be empty, and argv[0] is a path, as posix_spawn does
// not search PATH.
ToolRun runToolCommand(const std::vector<std::string>& argv) {
    ToolRun run;
    int outPipe[2], errPipe[2];
    // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes on 1
    // and 2 do not carry the flag and stay open.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return run;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const DefaultSignals signals;
    const int e = posix_spawn(&pid, args[0], &actions, signals.get(), args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must be closed before draining, or the pipes would never reach their
    // end.
    close(outPipe[1]);
    close(errPipe[1]);
    if (e == 0) drainPipes(outPipe[0], errPipe[0], run.out, run.err);
    close(outPipe[0]);
    close(errPipe[0]);
    if (e != 0) {
        run.err = std::string("cannot start ") + argv[0] + ": " + strerror(e);
        return run;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that exits with 3 gives 3, one killed by SIGKILL (9) gives 137.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

}  // namespace dctest

namespace dctest {

// Builds the child's environment and arguments before the spawn, so nothing has to run between
// fork and exec. The caller owns the returned pid and has to wait for it.
pid_t spawnTestChild(const std::string& gtestFilter, const std::string& envName,
                     const std::string& envValue, int* error, int passFd, int childFd) {
    std::vector<std::string> env = {envName + "=" + envValue};
    const std::string prefix = envName + "=";
    for (char** e = environ; *e; ++e) {
        // The prefix includes the "=", so setting FOO drops an inherited FOO=1 but keeps FOOBAR=1.
        if (strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.push_back(*e);
    }
    std::vector<char*> envp;
    // Pointers are taken only once env is complete, since a growing vector moves its strings and
    // would leave them dangling.
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=" + gtestFilter;
    char* argv[] = {&exe[0], &filter[0], nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Added after the open of /dev/null, so a childFd of 1 replaces it as standard output. The
    // duplicate stays open across exec even when passFd itself is close-on-exec.
    if (passFd >= 0) posix_spawn_file_actions_adddup2(&actions, passFd, childFd);
    pid_t pid = 0;
    *error = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return *error == 0 ? pid : 0;
}

}  // namespace dctest
