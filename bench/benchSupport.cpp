// Guids, payloads, volumes and page-cache control for the benchmark suite.
// Built on the main thread; the kinds are immutable after their first use.
#include "bench/benchSupport.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

namespace bench {

namespace {

// Every step can be undone, so distinct inputs give distinct outputs, and neighbouring indexes
// come out as unrelated words.
uint64_t splitmix64(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// The value starts with a zero-filled table of six lengths, so sections may hold at most six
// entries. The seed depends only on the payload size: each run gets the same bytes, and so do two
// kinds of equal payload, such as 64KiB/3 and 64KiB/1.
SegmentKind makeKind(const std::string& label, std::vector<uint32_t> sections) {
    SegmentKind kind;
    kind.label = label;
    kind.sections = std::move(sections);
    uint64_t payload = 0;
    for (uint32_t len : kind.sections) payload += len;
    kind.value.resize(SegmentKind::kTableBytes + payload);
    uint32_t table[6] = {0, 0, 0, 0, 0, 0};
    for (size_t t = 0; t < kind.sections.size(); ++t) table[t] = kind.sections[t];
    memcpy(kind.value.data(), table, SegmentKind::kTableBytes);
    // Random bytes: no store gets to compress them.
    std::mt19937_64 random(0x5eed + payload);
    // Starts behind the table so the lengths just copied survive; each byte is the low eight bits
    // of one draw.
    for (size_t i = SegmentKind::kTableBytes; i < kind.value.size(); ++i)
        kind.value[i] = static_cast<unsigned char>(random());
    return kind;
}

}  // namespace

// Digits are taken lowest first: 16 from each mixed word, then 12 from the index itself, which
// keeps guids distinct below 2^48. Index 0x1a puts 'a' at position 32 and '1' at 33. The first
// four characters, which pick the hashed directory, come from the low 16 bits of the first mixed
// word.
std::string guidOf(uint64_t index) {
    static const char kHex[] = "0123456789abcdef";
    std::string guid(44, '0');
    uint64_t words[3] = {splitmix64(index), splitmix64(index ^ 0xabcdef12345ULL), index};
    for (int i = 0; i < 44; ++i) {
        const uint64_t w = words[i / 16];
        guid[i] = kHex[(w >> (4 * (i % 16))) & 0xf];
    }
    return guid;
}

namespace {
std::vector<std::string>& guidTable() {
    static std::vector<std::string> table;
    return table;
}
}  // namespace

// Continues from the current size, so a repeated call only extends the table and a smaller count
// changes nothing. Growth can move the strings, so no reference from guidAt may be in use
// meanwhile.
void prepareGuids(uint64_t count) {
    std::vector<std::string>& table = guidTable();
    table.reserve(count);
    for (uint64_t i = table.size(); i < count; ++i) table.push_back(guidOf(i));
}

// An index that was not prepared throws std::out_of_range.
const std::string& guidAt(uint64_t index) { return guidTable().at(index); }

const char* mediumName(Medium medium) { return medium == Medium::kTmpfs ? "tmpfs" : "disk"; }

uint64_t SegmentKind::payloadBytes() const { return value.size() - kTableBytes; }

// For kind64K, type 2 starts at 4096 + 28672 = 32768. The type must not exceed the number of
// sections.
uint64_t SegmentKind::sectionOffset(int type) const {
    uint64_t off = 0;
    for (int t = 0; t < type; ++t) off += sections[t];
    return off;
}

const unsigned char* SegmentKind::sectionData(int type) const {
    return value.data() + kTableBytes + sectionOffset(type);
}

// Built on the first call, so a first call inside a timed loop would be charged for filling the
// buffer.
const SegmentKind& kind4K() {
    static const SegmentKind kind = makeKind("4KiB", {4096});
    return kind;
}

const SegmentKind& kind64K() {
    static const SegmentKind kind = makeKind("64KiB/3", {4096, 28672, 32768});
    return kind;
}

const SegmentKind& kind64KOne() {
    static const SegmentKind kind = makeKind("64KiB/1", {65536});
    return kind;
}

const SegmentKind& kind1M() {
    static const SegmentKind kind = makeKind("1MiB/3", {4096, 520192, 524288});
    return kind;
}

const SegmentKind& kind1MOne() {
    static const SegmentKind kind = makeKind("1MiB/1", {1048576});
    return kind;
}

// A failed mount does not throw: callers have to check mounted() and can report error().
TmpfsMount::TmpfsMount(const std::string& dir, const std::string& size) : m_dir(dir) {
    makeDirs(dir);
    const std::string options = "size=" + size;
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0) {
        m_mounted = true;
    } else {
        m_error = "cannot mount a tmpfs on " + dir + ": " + strerror(errno);
    }
}

TmpfsMount::~TmpfsMount() {
    // MNT_DETACH: a store closed late (or a stray descriptor) must not keep the
    // mount behind after the run.
    if (m_mounted) umount2(m_dir.c_str(), MNT_DETACH);
}

void makeDirs(const std::string& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw std::runtime_error("cannot create " + dir + ": " + ec.message());
}

namespace {
std::set<std::string>& hashedDirs() {
    static std::set<std::string> dirs;  // "ab/cd", sorted so parents come first
    return dirs;
}
}  // namespace

void useHashedDirsOf(uint64_t first, uint64_t count) {
    for (uint64_t i = first; i < first + count; ++i) {
        const std::string guid = guidOf(i);
        hashedDirs().insert(guid.substr(0, 2) + "/" + guid.substr(2, 2));
    }
}

void makeHashedDirs(const std::string& top) {
    makeDirs(top);
    std::string made;
    // In sorted order, "ab/01" and "ab/cd" are neighbours, so "ab" is made just once, before its
    // children. Results of mkdir are ignored because the directories may already exist.
    for (const std::string& d : hashedDirs()) {
        const std::string first = d.substr(0, 2);
        if (first != made) {
            (void)::mkdir((top + "/" + first).c_str(), 0777);
            made = first;
        }
        (void)::mkdir((top + "/" + d).c_str(), 0777);
    }
}

void removeTree(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

bool dropPageCache(std::string* reason) {
    ::sync();
    int fd = ::open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        *reason = std::string("cannot open /proc/sys/vm/drop_caches: ") + strerror(errno);
        return false;
    }
    // Dropping skips dirty pages, hence the sync beforehand. The value 3 covers dentries and
    // inodes as well as the page cache.
    const bool ok = ::write(fd, "3\n", 2) == 2;
    if (!ok) *reason = std::string("drop_caches refused: ") + strerror(errno);
    ::close(fd);
    return ok;
}

// The path has to name a directory; if it cannot be opened, nothing is written back and the caller
// is not told.
void syncFileSystem(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::syncfs(fd);
    ::close(fd);
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void StartGate::arriveAndWait() {
    std::unique_lock<std::mutex> hold(m_mutex);
    ++m_ready;
    // Workers and the timing thread wait on the same condition, so waking just one could pick
    // another worker and leave open() asleep.
    m_changed.notify_all();
    m_changed.wait(hold, [this] { return m_go; });
}

double StartGate::open() {
    double start = 0;
    {
        std::unique_lock<std::mutex> hold(m_mutex);
        // Exactly m_threads threads must arrive. The gate never closes again, so each batch needs
        // its own.
        m_changed.wait(hold, [this] { return m_ready == m_threads; });
        m_go = true;
        // Read while the mutex is still held: no worker can leave its wait before the start time
        // is taken.
        start = nowSeconds();
    }
    m_changed.notify_all();
    return start;
}

// Sorts its own copy. An even count averages the middle two: 4, 1, 3, 2 gives 2.5; an empty list
// gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

AlignedBuffer::AlignedBuffer(size_t bytes) : m_data(nullptr), m_size(bytes) {
    void* p = nullptr;
    // Asks for at least one byte, so a size of zero still gets a real allocation.
    if (posix_memalign(&p, 4096, std::max<size_t>(bytes, 1)) != 0) throw std::bad_alloc();
    m_data = static_cast<unsigned char*>(p);
    memset(m_data, 0, bytes);
}

AlignedBuffer::~AlignedBuffer() { free(m_data); }

}  // namespace bench
