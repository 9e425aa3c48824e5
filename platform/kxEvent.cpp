// KxEvent: an auto-reset event over a mutex and a condition variable. Time limits
// are measured on the steady clock, so a change of the wall clock neither ends a
// wait early nor stretches it.
#include "platform/kxEvent.h"

#include <chrono>

void KxEvent::set() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_signalled = true;
    }
    m_cond.notify_one();
}

void KxEvent::reset() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_signalled = false;
}

bool KxEvent::wait(uint32_t ms) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto isSet = [this] { return m_signalled; };
    if (ms == 0xFFFFFFFFu) {
        m_cond.wait(lock, isSet);
    } else if (!m_cond.wait_until(
                   lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(ms), isSet)) {
        return false;
    }
    m_signalled = false;  // auto-reset: this wait consumes the set
    return true;
}
