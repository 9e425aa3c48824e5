// The bounded index of recently used segments, most recent first. Thread-safe:
// m_lruLock serialises every change; getStatus, dumpLru and testLru read
// without it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "diskcache/diskcacheTypes.h"
#include "platform/kxLock.h"
#include "platform/zoError.h"

namespace ObjectStore {

class DiskCache;

struct LruInfo {
    LruInfo(const guid_t& g, VolIndex v, const std::string& d) : guid(g), volIndex(v), dir(d) {}
    guid_t guid;
    VolIndex volIndex;  // the segment's volume when the entry was made
    std::string dir;    // the registered context directory of the segment
};

class DiskcacheLRU {
public:
    explicit DiskcacheLRU(DiskCache& cache);
    // Writes "hash size=<entries>" to standard output.
    ~DiskcacheLRU();
    DiskcacheLRU(const DiskcacheLRU&) = delete;
    DiskcacheLRU& operator=(const DiskcacheLRU&) = delete;

    int init(uint64_t maxEntries);

    // Records a use of guid: moves a present entry to the front, or inserts a new
    // one there. A full index first drops its oldest entry (pruning mode random)
    // or offers it to its context's pruner callback (mode lru); a refusal fails
    // the insertion with ENOSPC and leaves the index as it was but for the
    // refused entry, now at the front.
    CZoError addToLru(const guid_t& guid, VolIndex volIndex, const std::string& dir);
    // Evicts the oldest entry through its callback; m_lruLock must be held.
    CZoError pruneFromBack();
    // Whether guid is in the index; promote moves it to the front. Counts a hit
    // or a miss in the cache's statistics.
    bool isInLru(const guid_t& guid, bool promote);
    void removeFromLru(const guid_t& guid);
    void clearLru();
    void dumpLru();
    void testLru();
    void getStatus(std::map<std::string, std::string>& status);
    // A copy of the entries, front (most recent) first, taken under the lock.
    std::vector<LruInfo> snapshot();

    typedef std::list<LruInfo>::iterator Position;
    // Relinks the node at the front; m_lruLock must be held.
    void moveToFront(Position position);

private:
    DiskCache& m_diskCache;
    uint64_t m_maxEntries;  // set by init before use
    // Read without the lock by the log line and getStatus; written under it.
    std::atomic<uint64_t> m_numEntries;
    KxCriticalSection m_lruLock;  // guards m_lruMap, m_lruList and changes of m_numEntries
    // Keys view the guid held by the list node, which never moves or changes
    // while the entry lives, so the guid is stored once.
    std::unordered_map<std::string_view, Position> m_lruMap;
    std::list<LruInfo> m_lruList;  // front: most recently used
};

}  // namespace ObjectStore
