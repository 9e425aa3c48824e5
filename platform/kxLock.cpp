// KxCriticalSection over a recursive mutex: re-entrant for its holder, exclusive
// between threads.
#include "platform/kxLock.h"

bool KxCriticalSection::enter(bool wait) {
    if (!wait) return m_mutex.try_lock();
    m_mutex.lock();
    return true;
}

void KxCriticalSection::leave() { m_mutex.unlock(); }
