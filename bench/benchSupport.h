// What every part of the benchmark suite shares: the guids and payloads that
// every store is given, the volumes (tmpfs mounts or directories on the build
// disk), page-cache control and small timing helpers. Everything here is set up
// on the main thread before any benchmark thread runs and is read-only after.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

// The guid of segment number index: 44 lower-case hex characters, spread evenly
// over the 256 x 256 hashed directories, the same for every store.
std::string guidOf(uint64_t index);
// guidOf(index) from a table built by prepareGuids on the main thread, so timed
// loops do not build strings the host would already hold.
void prepareGuids(uint64_t count);
const std::string& guidAt(uint64_t index);

// Where the stores keep their files: two volume directories on one medium.
enum class Medium { kTmpfs, kDisk };
const char* mediumName(Medium medium);

// The sections of one kind of segment and one contiguous buffer that holds their
// bytes in order behind a 24-byte table of lengths (six 32-bit lengths, one per
// section type, then zero). The peers store the whole buffer as one value; the
// library and the floor get the same section bytes.
struct SegmentKind {
    std::string label;               // "4KiB", "64KiB/3", ...
    std::vector<uint32_t> sections;  // the length of section type 0, 1, ...
    std::vector<unsigned char> value;

    static constexpr uint32_t kTableBytes = 24;
    uint64_t payloadBytes() const;  // the sections' bytes, without the table
    const unsigned char* sectionData(int type) const;
    uint64_t sectionOffset(int type) const;  // in the payload, not the value
};

// The kinds the workloads use, built once with incompressible bytes.
const SegmentKind& kind4K();      // one section of 4 KiB
const SegmentKind& kind64K();     // 4 + 28 + 32 KiB
const SegmentKind& kind64KOne();  // one section of 64 KiB (the hot-path pairs)
const SegmentKind& kind1M();      // 4 + 508 + 512 KiB
const SegmentKind& kind1MOne();   // one section of 1 MiB (readCompleteSection)

// A tmpfs mounted on dir for the life of the object, unmounted at the end.
class TmpfsMount {
public:
    TmpfsMount(const std::string& dir, const std::string& size);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;
    bool mounted() const { return m_mounted; }
    const std::string& error() const { return m_error; }

private:
    std::string m_dir;
    bool m_mounted = false;
    std::string m_error;
};

// Creates dir and its parents; throws std::runtime_error naming dir on failure.
void makeDirs(const std::string& dir);
// Makes the hashed directories ("ab/cd") of the guids of segments 0..count-1
// under top, as a cache that has run for a while has them: no timed create
// pays for a mkdir. useHashedDirsOf widens the set to segments first..first+n-1
// (on the main thread, before stores are opened); makeHashedDirs(top) then
// makes the whole set.
void useHashedDirsOf(uint64_t first, uint64_t count);
void makeHashedDirs(const std::string& top);
// Removes dir and everything below it (no error when it is missing).
void removeTree(const std::string& dir);

// Writes dirty pages back and drops the clean ones, so the next read comes from
// the device. False (and the reason) where the kernel refuses it.
bool dropPageCache(std::string* reason);
// Writes back the dirty pages of the file system that holds path.
void syncFileSystem(const std::string& path);

double nowSeconds();
double median(std::vector<double> values);

// Holds the threads of a timed batch until every one stands ready (its own
// setup done), then lets them all go at once: the batch is timed from that one
// start, not from the first thread's.
class StartGate {
public:
    explicit StartGate(int threads) : m_threads(threads) {}
    // On each thread of the batch: counts it ready, then waits for the start.
    void arriveAndWait();
    // On the timing thread: waits until every thread is ready, starts them and
    // returns the start (nowSeconds()).
    double open();

private:
    const int m_threads;
    std::mutex m_mutex;  // guards m_ready and m_go
    std::condition_variable m_changed;
    int m_ready = 0;
    bool m_go = false;
};

// A page-aligned buffer whose pages are touched at construction, so no timed
// loop pays for its first faults.
class AlignedBuffer {
public:
    explicit AlignedBuffer(size_t bytes);
    ~AlignedBuffer();
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    unsigned char* data() { return m_data; }
    size_t size() const { return m_size; }

private:
    unsigned char* m_data;
    size_t m_size;
};

}  // namespace bench
