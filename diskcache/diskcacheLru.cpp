// The LRU index of recently used segments.
//
// Invariants, all under m_lruLock:
//   - every node of m_lruList has exactly one m_lruMap entry, keyed by a view of
//     the node's own guid, holding the node's position; splicing a node to the
//     front keeps both the position and the viewed string valid;
//   - m_numEntries equals the number of nodes and, after an insertion, is at
//     most m_maxEntries;
//   - a use costs one hash lookup and a relink; no entry is copied when it moves.
#include "diskcache/diskcacheLru.h"

#include <cerrno>
#include <iostream>
#include <new>

#include "diskcache/diskcache.h"
#include "support/logging.h"

namespace ObjectStore {

DiskcacheLRU::DiskcacheLRU(DiskCache& cache)
    : m_diskCache(cache), m_maxEntries(0), m_numEntries(0) {}

DiskcacheLRU::~DiskcacheLRU() {
    std::cout << "hash size=" << m_lruMap.size() << "\n" << std::flush;
    m_lruMap.clear();
    m_lruList.clear();
}

int DiskcacheLRU::init(uint64_t maxEntries) {
    m_maxEntries = maxEntries;
    return 0;
}

CZoError DiskcacheLRU::addToLru(const guid_t& guid, VolIndex volIndex, const std::string& dir) {
    DC_LOG(5, "addToLru: [%s] num=%lu max=%lu", guid.c_str(),
           static_cast<unsigned long>(m_numEntries.load()),
           static_cast<unsigned long>(m_maxEntries));
    KxCriticalSectionLock hold(m_lruLock);
    try {
        auto found = m_lruMap.find(std::string_view(guid));
        if (found != m_lruMap.end()) {
            moveToFront(found->second);
            return CZoError::Success();
        }
        if (m_numEntries >= m_maxEntries) {
            if (m_diskCache.m_pruningMode == PRUNING_RANDOM) {
                // The pruner spares what the index holds; the oldest entry just
                // loses that protection.
                m_lruMap.erase(std::string_view(m_lruList.back().guid));
                m_lruList.pop_back();
                --m_numEntries;
            } else {
                CZoError e = pruneFromBack();
                if (e.IsError()) {
                    e.Push(FX_CODE_LOCATION, "Error: No prunable items in LRU");
                    DC_LOG_ERROR_CHAIN(e);
                    return e;
                }
            }
        }
        m_lruList.emplace_front(guid, volIndex, dir);
        try {
            m_lruMap.emplace(std::string_view(m_lruList.front().guid), m_lruList.begin());
        } catch (...) {
            m_lruList.pop_front();  // keep list and map in step
            throw;
        }
        ++m_numEntries;
        return CZoError::Success();
    } catch (const std::bad_alloc&) {
        DC_LOG(-1, "Error: out of memory");
        return DC_ERRNO(ENOMEM);
    }
}

CZoError DiskcacheLRU::pruneFromBack() {
    for (uint64_t i = 0; i < m_numEntries; ++i) {
        // Copies: the callback may call back into the cache and move or remove
        // this very entry (the lock is re-entrant), so the node is found again by
        // guid afterwards instead of trusting its position.
        const LruInfo back = m_lruList.back();
        PrunerCallback callback;
        CZoError e = m_diskCache.findPrunerCallback(back.dir, callback);
        bool pruned = false;
        if (e.IsError()) {
            DC_LOG(-1, "Error: %s", e.AsString().c_str());
        } else if (!callback) {
            // A context registered without a callback cannot prune anything:
            // treat the entry as refused rather than call an empty function.
            DC_LOG(5, "no pruner callback for [%s], cannot prune [%s]", back.dir.c_str(),
                   back.guid.c_str());
        } else {
            std::string path = m_diskCache.guid2path(back.guid, back.volIndex, back.dir);
            pruned = callback(back.dir, path, back.guid);
        }
        auto it = m_lruMap.find(std::string_view(back.guid));
        if (pruned) {
            DC_LOG(5, "successfully pruned: [%s]", back.guid.c_str());
            if (it != m_lruMap.end()) {
                Position pos = it->second;
                m_lruMap.erase(it);
                m_lruList.erase(pos);
                --m_numEntries;
            }
            return CZoError::Success();
        }
        if (it != m_lruMap.end()) moveToFront(it->second);
        if (m_numEntries >= m_maxEntries) {
            DC_LOG(5, "lru out of space");
            return DC_ERRNO(ENOSPC);
        }
    }
    return CZoError::Success();
}

bool DiskcacheLRU::isInLru(const guid_t& guid, bool promote) {
    KxCriticalSectionLock hold(m_lruLock);
    auto found = m_lruMap.find(std::string_view(guid));
    if (found == m_lruMap.end()) {
        m_diskCache.m_stats.lruMisses.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    if (promote && found->second != m_lruList.begin()) moveToFront(found->second);
    m_diskCache.m_stats.lruHits.fetch_add(1, std::memory_order_relaxed);
    return true;
}

void DiskcacheLRU::removeFromLru(const guid_t& guid) {
    KxCriticalSectionLock hold(m_lruLock);
    auto found = m_lruMap.find(std::string_view(guid));
    if (found == m_lruMap.end()) return;
    Position pos = found->second;
    m_lruMap.erase(found);
    m_lruList.erase(pos);
    --m_numEntries;
}

void DiskcacheLRU::clearLru() {
    KxCriticalSectionLock hold(m_lruLock);
    m_lruMap.clear();
    m_lruList.clear();
    m_numEntries = 0;
}

void DiskcacheLRU::moveToFront(Position position) {
    m_lruList.splice(m_lruList.begin(), m_lruList, position);
}

void DiskcacheLRU::dumpLru() {
    // Walking the list while another thread relinks it could crash the host, so
    // this diagnostic takes the lock like every other reader of the nodes.
    KxCriticalSectionLock hold(m_lruLock);
    std::cout << "cache: list=" << m_lruList.size() << " map=" << m_lruMap.size() << "\n";
    for (const LruInfo& info : m_lruList) std::cout << info.guid << "\n";
    std::cout << std::flush;
}

void DiskcacheLRU::testLru() {
    for (const char* guid : {"one", "two", "three", "four", "five"}) addToLru(guid, 1, "1");
    dumpLru();
    for (const char* guid : {"six", "three"}) {
        std::cout << (isInLru(guid, true) ? "true" : "false") << "\n";
    }
    dumpLru();
    removeFromLru("four");
    std::cout << (isInLru("four", true) ? "true" : "false") << "\n";
    dumpLru();
    addToLru("six", 1, "1");
    addToLru("seven", 1, "1");
    dumpLru();
}

void DiskcacheLRU::getStatus(std::map<std::string, std::string>& status) {
    pushStat(status, "DC.LRUEntriesMax", static_cast<unsigned long>(m_maxEntries), "");
    pushStat(status, "DC.LRUEntriesCur", static_cast<unsigned long>(m_numEntries.load()), "");
    pushStat(status, "DC.LRUPtr", to_hexstring(this), "");
}

std::vector<LruInfo> DiskcacheLRU::snapshot() {
    KxCriticalSectionLock hold(m_lruLock);
    return std::vector<LruInfo>(m_lruList.begin(), m_lruList.end());
}

}  // namespace ObjectStore
