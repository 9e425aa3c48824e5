// The stores the workloads compare: the library, the system-call floor and the
// peers an integrator would otherwise pick. Each is reached through Store; one
// Store serves every benchmark thread at once, each thread through its own
// Worker, made before the timed loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench/benchSupport.h"

namespace bench {

enum class StoreId { kDiskCache, kFloor, kSqlite, kRocksDb, kLmdb };
constexpr int kNumStores = 5;
const char* storeName(StoreId id);

// What one benchmark thread does to a store. Segments are named by their
// number (guidOf gives the guid); each method returns false after printing
// what failed, and the benchmark then stops with that error.
class Worker {
public:
    virtual ~Worker() = default;
    virtual bool create(uint64_t index, const SegmentKind& kind, bool sync) = 0;
    // len bytes of section type from off within that section, into buf.
    virtual bool readWindow(uint64_t index, const SegmentKind& kind, int type, uint64_t off,
                            uint64_t len, unsigned char* buf) = 0;
    // Every section of the segment; the bytes end up in memory the caller may
    // keep (the library's own vectors, or buf for the others).
    virtual bool readAll(uint64_t index, const SegmentKind& kind, unsigned char* buf) = 0;
    // One whole section into data (kept by the caller across calls).
    virtual bool readSection(uint64_t index, const SegmentKind& kind, int type,
                             std::vector<unsigned char>& data) = 0;
    // Overwrites len bytes of section type at off in place.
    virtual bool overwrite(uint64_t index, const SegmentKind& kind, int type, uint64_t off,
                           const unsigned char* bytes, uint64_t len, bool sync) = 0;
    virtual bool remove(uint64_t index) = 0;
};

class Store {
public:
    virtual ~Store() = default;
    virtual std::unique_ptr<Worker> worker() = 0;
    // Writes everything the store buffers to its files (outside timed loops).
    virtual void flush() {}
    // Lets go of mappings of its files (no worker exists then): a dropped page
    // cache keeps mapped pages, and a cold run must not find them.
    virtual void unmapFiles() {}
};

// Opens a fresh store of this kind whose files live under the two volume
// directories (made here, removed by the caller). Throws std::runtime_error.
std::unique_ptr<Store> openStore(StoreId id, const std::vector<std::string>& volumes);

// The floor under root name dirName in each volume; with viaTemp its creates
// write "<guid>.temp" and rename it into place, refusing an existing file, as a
// crash-safe create must (the cost of that rename is what it measures).
std::unique_ptr<Store> openFloorStore(const std::vector<std::string>& volumes,
                                      const std::string& dirName, bool viaTemp);

// The peers, in peerStores.cpp.
std::unique_ptr<Store> openSqliteStore(const std::vector<std::string>& volumes);
std::unique_ptr<Store> openRocksDbStore(const std::vector<std::string>& volumes);
std::unique_ptr<Store> openLmdbStore(const std::vector<std::string>& volumes);

// The bytes the floor writes for one segment of kind: the same file image the
// library lays out (header, then each section's descriptor and data).
struct SegmentImage {
    std::vector<unsigned char> header;              // 136 bytes
    std::vector<std::vector<unsigned char>> descs;  // 16 bytes each
    std::vector<uint64_t> dataOffset;               // file offset of each section's data
    uint64_t fileBytes = 0;
};
const SegmentImage& imageOf(const SegmentKind& kind);

}  // namespace bench
