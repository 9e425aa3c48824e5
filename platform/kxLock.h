// Re-entrant critical sections and their scoped guard. A thread that holds a
// section may enter it again; it is released when every enter has its leave.
#pragma once

#include <mutex>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

// A re-entrant lock. Not copyable.
class KxCriticalSection {
public:
    // Held by nobody.
    KxCriticalSection() = default;
    KxCriticalSection(const KxCriticalSection&) = delete;
    KxCriticalSection& operator=(const KxCriticalSection&) = delete;

    // wait true blocks until the section is held; false only tries. Returns
    // whether the caller now holds it.
    bool enter(bool wait = true);
    // Undoes one enter of the calling thread, which must hold the section.
    void leave();

private:
    std::recursive_mutex m_mutex;
};

// Holds a section from construction to destruction; a null section holds none.
class KxCriticalSectionLock {
public:
    // Enters cs, waiting as long as it takes; a null cs holds nothing.
    explicit KxCriticalSectionLock(KxCriticalSection* cs) : m_cs(cs) {
        if (m_cs) m_cs->enter(true);
    }
    // Enters cs, waiting as long as it takes.
    explicit KxCriticalSectionLock(KxCriticalSection& cs) : KxCriticalSectionLock(&cs) {}
    // Leaves the section held, if any.
    ~KxCriticalSectionLock() {
        if (m_cs) m_cs->leave();
    }
    KxCriticalSectionLock(const KxCriticalSectionLock&) = delete;
    KxCriticalSectionLock& operator=(const KxCriticalSectionLock&) = delete;

    // Leaves the held section (if any), then enters other (if not null).
    void resetCriticalSection(KxCriticalSection* other) {
        if (m_cs) m_cs->leave();
        m_cs = other;
        if (m_cs) m_cs->enter(true);
    }

private:
    KxCriticalSection* m_cs;
};
DISKCACHE_EXPORT_END
