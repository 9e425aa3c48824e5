// What a DiskCache holds behind its installed header: its companions, each
// with its own synchronisation, in one block that the cache makes at
// construction. The public header names them by reference only, so that their
// layout, and a new companion (a checkpoint, a scrubber), stays out of the
// installed interface. Internal to the library: not installed.
#pragma once

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheLeftovers.h"
#include "diskcache/diskcacheLru.h"
#include "diskcache/diskcacheMigrator.h"
#include "diskcache/diskcacheOperations.h"
#include "diskcache/diskcachePruner.h"
#include "diskcache/diskcacheRootLock.h"
#include "diskcache/diskcacheStatusFile.h"

namespace ObjectStore {

// The companions of one cache. Made in this order and released in the reverse:
// the leftovers' thread and the status file go before the root lock is
// released, and the figures outlive everything that counts into them.
struct DiskCacheCompanions {
    // The companions of cache, which must outlive them; none starts a thread.
    explicit DiskCacheCompanions(DiskCache& cache)
        : pruner(cache), lru(cache), migrator(cache), statusFile(cache), leftovers(cache) {}
    DiskCacheCompanions(const DiskCacheCompanions&) = delete;
    DiskCacheCompanions& operator=(const DiskCacheCompanions&) = delete;

    OperationFigures operations;
    DiskCachePruner pruner;
    DiskcacheLRU lru;
    DiskCacheMigrator migrator;
    CacheRootLock rootLock;
    DiskCacheStatusFile statusFile;
    DiskCacheLeftovers leftovers;
};

}  // namespace ObjectStore
