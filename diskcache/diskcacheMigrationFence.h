// The migration fence: lets a change of a migration's state wait for every
// segment operation that may have acted on the state before it. The segment
// operations enter it through MigrationPass (diskcacheMigrator.h).
// Internal to the library: not installed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace ObjectStore {

// Entering never blocks, so an operation may hold a pass under any lock; only
// the changer waits, holding no cache lock. Two counters by epoch parity: a
// changer moves the epoch on and waits for the old epoch's passes to leave.
class MigrationFence {
public:
    MigrationFence();
    // The slot to give back to leave().
    unsigned enter();
    // Ends the pass that enter() gave slot for.
    void leave(unsigned slot);
    // Returns once every pass entered before the call has left. Callers are
    // serialised by the migrator.
    void drain();

private:
    // Counts a pass out of slot, waking a drain that waits for the slot.
    void release(unsigned slot);

    std::atomic<uint64_t> m_epoch;     // moved on by drain; its parity is the slot to enter
    std::atomic<int64_t> m_active[2];  // the passes counted in each slot
    // Taken only to wait in drain or to wake it, nothing else under it: a leaf,
    // which a pass may take under any cache lock. Guards no data; a drain
    // checks its slot's count under it, so that the wake-up of the last pass
    // to leave, sent under it, cannot come between the check and the wait.
    std::mutex m_wakeLock;
    std::condition_variable m_drained;  // a drained slot's last pass left
};

}  // namespace ObjectStore
