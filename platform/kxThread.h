// A joinable thread handle. Copies share one thread, so a handle can live in a
// vector; the thread must be joined through one of them before the last copy is
// destroyed (the destructor of the last copy joins a thread nobody joined).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

// A handle of one thread, shared by its copies; safe to use from any thread.
class KXThread {
public:
    // A thread's body: called with createThread's arg; its result goes to joinThread.
    typedef void* (*ThreadFn)(void*);
    // The time-out that waits as long as it takes.
    static constexpr uint32_t INFINITE_WAIT = 0xFFFFFFFFu;

    // A handle that holds no thread yet.
    KXThread();
    // Joins the thread if this is the last copy and nobody has joined it.
    ~KXThread();
    // Another handle of the same thread (or of the same empty state).
    KXThread(const KXThread&) = default;
    // Makes this a handle of o's thread; the thread this held stays with its other copies.
    KXThread& operator=(const KXThread&) = default;

    // Starts fn(arg) on a new thread. False when a thread is already held by this
    // handle or the system refuses one; getLastError() then says why.
    bool createThread(ThreadFn fn, void* arg);
    // Why the last createThread failed; "" when none has.
    std::string getLastError() const;
    // True from a successful createThread until the thread has been joined,
    // including after fn has returned: a started thread always needs its join.
    bool threadInProgress() const;
    // Waits up to timeoutMs (INFINITE_WAIT: no limit) for the thread to end and
    // joins it; stores fn's result in *result when result is not null. True when
    // joined, false on time-out or when no thread is held.
    bool joinThread(uint32_t timeoutMs, void** result);

private:
    struct State;
    std::shared_ptr<State> m_state;
};
DISKCACHE_EXPORT_END
