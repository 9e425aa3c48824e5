// Re-entrant critical sections and their scoped guard. A thread that holds a
// section may enter it again; it is released when every enter has its leave.
#pragma once

#include <mutex>

#include "platform/export.h"
#include "platform/threadSafety.h"

DISKCACHE_EXPORT_BEGIN

// A re-entrant lock. Not copyable.
class DC_CAPABILITY("mutex") KxCriticalSection {
public:
    // Held by nobody.
    KxCriticalSection() = default;
    KxCriticalSection(const KxCriticalSection&) = delete;
    KxCriticalSection& operator=(const KxCriticalSection&) = delete;

    // wait true blocks until the section is held; false only tries. Returns
    // whether the caller now holds it.
    bool enter(bool wait = true) DC_TRY_ACQUIRE(true);
    // Undoes one enter of the calling thread, which must hold the section.
    void leave() DC_RELEASE();
    // States that the calling thread holds the section, for the thread-safety
    // analysis only (it checks nothing at run time): for a section held by a
    // holder that reached it through a table entry, which the analysis cannot
    // follow.
    void assertHeld() const DC_ASSERT_CAPABILITY(this) {}

private:
    std::recursive_mutex m_mutex;
};

// Holds a section from construction to destruction; a null section holds none.
// The bodies are left out of the analysis: it cannot follow a lock held through a
// pointer that may be null. Their callers are checked.
class DC_SCOPED_CAPABILITY KxCriticalSectionLock {
public:
    // Enters cs, waiting as long as it takes; a null cs holds nothing.
    explicit KxCriticalSectionLock(KxCriticalSection* cs)
        DC_ACQUIRE(cs) DC_NO_THREAD_SAFETY_ANALYSIS : m_cs(cs) {
        if (m_cs) m_cs->enter(true);
    }
    // Enters cs, waiting as long as it takes.
    explicit KxCriticalSectionLock(KxCriticalSection& cs) DC_ACQUIRE(cs)
        : KxCriticalSectionLock(&cs) {}
    // Leaves the section held, if any.
    ~KxCriticalSectionLock() DC_RELEASE() DC_NO_THREAD_SAFETY_ANALYSIS {
        if (m_cs) m_cs->leave();
    }
    KxCriticalSectionLock(const KxCriticalSectionLock&) = delete;
    KxCriticalSectionLock& operator=(const KxCriticalSectionLock&) = delete;

    // Leaves the held section (if any), then enters other (if not null). The analysis
    // cannot follow a guard that changes its lock: a caller checked by it keeps one
    // guard per lock instead.
    void resetCriticalSection(KxCriticalSection* other) DC_NO_THREAD_SAFETY_ANALYSIS {
        if (m_cs) m_cs->leave();
        m_cs = other;
        if (m_cs) m_cs->enter(true);
    }

private:
    KxCriticalSection* m_cs;
};
DISKCACHE_EXPORT_END
