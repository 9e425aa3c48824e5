// KxCriticalSection over a recursive mutex: re-entrant for its holder, exclusive
// between threads.
#include "platform/kxLock.h"

bool KxCriticalSection::enter(bool wait) {
    if (m_mutex.try_lock()) return true;
    if (!wait) return false;
    // Most sections are held for less than a microsecond (a table's search and
    // relink), far less than a sleep in the kernel and the wake-up costs: a
    // short spin takes the section as its holder lets go, and only a longer
    // hold puts the thread to sleep.
    for (int spin = 0; spin < 64; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (m_mutex.try_lock()) return true;
    }
    m_mutex.lock();
    return true;
}

void KxCriticalSection::leave() { m_mutex.unlock(); }
