// The migration fence: a pass enters and leaves with atomic counts; a drain
// waits on a condition variable that the last pass of its slot wakes.
#include "diskcache/diskcacheMigrationFence.h"

namespace ObjectStore {

MigrationFence::MigrationFence() : m_epoch(0) {
    m_active[0] = 0;
    m_active[1] = 0;
}

unsigned MigrationFence::enter() {
    for (;;) {
        const uint64_t epoch = m_epoch.load();
        const unsigned slot = static_cast<unsigned>(epoch & 1);
        m_active[slot].fetch_add(1);
        // Counted in the slot of an epoch that was still current after the
        // count: a changer that moved on since then waits for it.
        if (m_epoch.load() == epoch) return slot;
        // Too late for the slot: a drain may have seen this count already.
        release(slot);
    }
}

void MigrationFence::leave(unsigned slot) { release(slot); }

void MigrationFence::release(unsigned slot) {
    if (m_active[slot].fetch_sub(1) != 1) return;
    // The slot is empty. A drain waits for it only once the epoch has moved
    // past it; one that moves it after this look finds the count at 0 (all
    // seq_cst: the decrement comes before the look, the look before the move,
    // the move before the drain's check). Most passes leave while no drain
    // runs and so never take the mutex.
    if ((m_epoch.load() & 1) == slot) return;
    std::lock_guard<std::mutex> hold(m_wakeLock);
    m_drained.notify_all();
}

void MigrationFence::drain() {
    const uint64_t old = m_epoch.fetch_add(1);
    std::atomic<int64_t>& active = m_active[old & 1];
    // Passes are single operations, though one may wait for a segment lock
    // behind a copy or for the pruner; a migration's changes are rare.
    std::unique_lock<std::mutex> hold(m_wakeLock);
    m_drained.wait(hold, [&active] { return active.load() == 0; });
}

}  // namespace ObjectStore
