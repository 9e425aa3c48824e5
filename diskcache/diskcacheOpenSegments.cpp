// The open-segment table: which segments are in use, each with a count and its
// segment lock, and the numbered descriptors handed to the host. Every change
// is made under m_openSegmentsLock, which is never held with another lock.
#include <new>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {
// Descriptors run from 1 to LAST_DESCRIPTOR; 0 means failure and 4294967295 is
// never handed out.
constexpr uint32_t LAST_DESCRIPTOR = 4294967294u;
}  // namespace

// The table's nodes are made and freed outside m_openSegmentsLock: a new
// entry is built in a map of its own and moved into the table as a node (no
// allocation under the lock), and a closed entry is taken out as a node and
// freed after the lock is let go. The lock covers only the tree's search and
// relinking. Every creating, writing and migrating thread passes through it.
namespace {
typedef std::map<guid_t, std::unique_ptr<OpenSegmentInfo>> OpenSegments;
}  // namespace

CZoError DiskCache::openSegment(SegmentHandle& handle, guid_t guid) try {
    DC_LOG(5, "Opening disk segment for [%s]", guid.c_str());
    // Unused, and freed with the lock let go, when the guid is open already.
    OpenSegments fresh;
    fresh.emplace(std::move(guid), std::make_unique<OpenSegmentInfo>());
    OpenSegments::node_type entry = fresh.extract(fresh.begin());
    KxCriticalSectionLock hold(m_openSegmentsLock);
    auto it = m_openSegments.find(entry.key());
    if (it != m_openSegments.end()) {
        ++it->second->refCount;
        handle = it;
    } else {
        handle = m_openSegments.insert(std::move(entry)).position;
    }
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

void DiskCache::closeSegment(SegmentHandle handle) try {
    OpenSegments::node_type closed;  // freed after the lock is let go
    KxCriticalSectionLock hold(m_openSegmentsLock);
    if (handle->second->refCount > 1) {
        --handle->second->refCount;
    } else {
        // Nobody holds the segment lock now: every user releases it before it closes.
        closed = m_openSegments.extract(handle);
    }
}
DC_CATCH_ALL_RETURN()

unsigned int DiskCache::openSegment(guid_t guid) try {
    DC_LOG(5, "Opening disk segment for [%s]", guid.c_str());
    SegmentHandle handle;
    if (openSegment(handle, guid).IsError()) return 0;
    {
        // The descriptor's node, made before the lock; its number is set below.
        std::map<uint32_t, SegmentHandle> fresh;
        fresh.emplace(0, handle);
        auto entry = fresh.extract(fresh.begin());
        KxCriticalSectionLock hold(m_openSegmentsLock);
        for (uint64_t tries = 0; tries <= LAST_DESCRIPTOR; ++tries) {
            uint32_t candidate = m_nextDescriptor;
            if (++m_nextDescriptor > LAST_DESCRIPTOR) m_nextDescriptor = 1;
            if (m_descriptors.find(candidate) == m_descriptors.end()) {
                entry.key() = candidate;
                m_descriptors.insert(std::move(entry));
                DC_LOG(5, "opened disk segment %d", candidate);
                return candidate;
            }
        }
        DC_LOG(-1, "Error: can't find unused descriptor for [%s]", guid.c_str());
    }
    closeSegment(handle);
    return 0;
}
DC_CATCH_ALL_RETURN(0)

void DiskCache::closeSegment(unsigned int descriptor) try {
    SegmentHandle handle;
    {
        std::map<uint32_t, SegmentHandle>::node_type closed;  // freed after the lock
        KxCriticalSectionLock hold(m_openSegmentsLock);
        auto it = m_descriptors.find(descriptor);
        if (it == m_descriptors.end()) {
            DC_LOG(-1, "Error: Can't find descriptor %d", descriptor);
            return;
        }
        handle = it->second;
        closed = m_descriptors.extract(it);
    }
    closeSegment(handle);
}
DC_CATCH_ALL_RETURN()

bool DiskCache::IsSegmentOpened(guid_t guid) try {
    DC_LOG(5, "checking whether disk segment [%s] opened.", guid.c_str());
    KxCriticalSectionLock hold(m_openSegmentsLock);
    return m_openSegments.find(guid) != m_openSegments.end();
}
DC_CATCH_ALL_RETURN(false)

OpenSegmentInfo* DiskCache::segInfoFromHandle(const SegmentHandle& handle) {
    // The caller's open keeps the entry alive, so no lock is needed to read it.
    return handle->second.get();
}

AutoOpenSegment::AutoOpenSegment(DiskCache& cache, guid_t guid) : m_cache(cache) {
    // openSegment(handle, guid) fails only for want of memory for the entry.
    // Without one there is nothing to close: the caller's operation ends, and
    // its own handler turns this into ENOMEM.
    if (m_cache.openSegment(m_handle, std::move(guid)).IsError()) throw std::bad_alloc();
}

AutoOpenSegment::~AutoOpenSegment() { m_cache.closeSegment(m_handle); }

OpenSegmentInfo* AutoOpenSegment::getSegInfo() { return m_cache.segInfoFromHandle(m_handle); }

}  // namespace ObjectStore
