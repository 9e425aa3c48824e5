// The removal of the cache's own leftovers ("<guid>.temp", "<file>.copy." and
// six characters) after a stop that was not clean: a process that died in a
// create, a replace or a copy left them in the volumes, where no operation
// will ever remove them and where they take space the host cannot free. In
// pruning mode "lru" the start-up rescan, which walks every tree anyway,
// removes them; in every other mode a thread of its own walks the volumes in
// the background, so that init does not wait on a large volume. A leftover is
// removed only under its owner's segment lock, tried and never waited for: a
// file an operation is writing now is left. Every walk counts what it removes
// in "DC.LeftoversRemoved" (getOperationCounters).
//
// Thread use: start, finish and shutdown on the thread that calls init and
// the destructor.
// Internal to the library: not installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/kxThread.h"

namespace ObjectStore {

class DiskCache;

// The walk of the volumes that removes a run's leftovers, owned by one
// DiskCache: started by init, stopped and joined by the destructor.
class DiskCacheLeftovers {
public:
    // No thread runs until start.
    explicit DiskCacheLeftovers(DiskCache& cache);
    // shutdown().
    ~DiskCacheLeftovers();
    DiskCacheLeftovers(const DiskCacheLeftovers&) = delete;
    DiskCacheLeftovers& operator=(const DiskCacheLeftovers&) = delete;

    // Starts the thread that walks every volume of the table (and a recorded
    // migration's destination) and removes the leftovers it finds. A thread
    // that cannot be started is logged; the leftovers then stay for the next
    // start.
    void start();
    // Records that nothing is left to remove (a clean stop before, or a
    // rescan that walked every tree), without a walk.
    void finish() { m_finished = true; }
    // Stops the thread at its next directory entry and joins it.
    void shutdown();
    // Whether start ran: a walk was needed.
    bool started() const { return m_started; }
    // Whether every tree was walked to its end: only then may the stop be
    // recorded as clean.
    bool finished() const { return m_finished; }

private:
    static void* threadFnStatic(void* arg);
    void threadFn();
    // Walks the tree whose directory fd is open (the call takes it over; path
    // names it): false when a stop was asked for before its end.
    bool sweepTree(int fd, const std::string& path);

    DiskCache& m_cache;
    KXThread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_finished{false};
    bool m_started = false;  // on the init and destructor thread only
};

}  // namespace ObjectStore
