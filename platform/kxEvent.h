// An auto-reset event: set() wakes one wait, or the next one if nobody waits;
// a wait that returns because of a set consumes it. Any thread may set or wait.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

// An auto-reset event. Not copyable.
class KxEvent {
public:
    // Set already when initialState is true, so that the first wait returns at once.
    explicit KxEvent(bool initialState = false) : m_signalled(initialState) {}
    KxEvent(const KxEvent&) = delete;
    KxEvent& operator=(const KxEvent&) = delete;

    // Wakes one waiting thread, or lets the next wait return at once; sets do not add up.
    void set();
    // Takes back a set that no wait has consumed yet.
    void reset();
    // Waits at most ms milliseconds (0xFFFFFFFF: no limit). True when the event
    // was set, false on time-out.
    bool wait(uint32_t ms);

private:
    std::mutex m_mutex;  // guards m_signalled
    std::condition_variable m_cond;
    bool m_signalled;
};
DISKCACHE_EXPORT_END
