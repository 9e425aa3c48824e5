// KXThread: a std::thread shared by every copy of a handle. The thread reports its
// end through a flag and a condition variable, which lets joinThread wait with a
// time limit before it joins; the handles may be used from any thread.
#include "platform/kxThread.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

struct KXThread::State {
    std::mutex mutex;               // guards every member below
    std::condition_variable ended;  // signalled when done becomes true
    std::thread thread;
    bool started = false;     // a thread was created and has not been joined yet
    bool done = false;        // the thread's function has returned
    uint64_t generation = 0;  // counts created threads, so a joiner knows its own
    void* result = nullptr;
    std::string lastError;

    // The last handle is gone: a thread nobody joined is joined here, never
    // detached, so it cannot outlive what it uses.
    ~State() {
        if (thread.joinable()) thread.join();
    }

    // Runs on the new thread. It holds a plain pointer: the state cannot die first,
    // because its destructor joins this thread.
    static void run(State* state, ThreadFn fn, void* arg) {
        void* result = fn(arg);
        std::lock_guard<std::mutex> lock(state->mutex);
        state->result = result;
        state->done = true;
        state->ended.notify_all();
    }
};

KXThread::KXThread() : m_state(std::make_shared<State>()) {}

KXThread::~KXThread() = default;

bool KXThread::createThread(ThreadFn fn, void* arg) {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (m_state->started) {
        m_state->lastError = "thread already created";
        return false;
    }
    try {
        m_state->thread = std::thread(&State::run, m_state.get(), fn, arg);
    } catch (const std::system_error& e) {
        m_state->lastError = e.what();
        return false;
    }
    m_state->started = true;
    m_state->generation++;
    m_state->done = false;
    m_state->result = nullptr;
    return true;
}

std::string KXThread::getLastError() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->lastError;
}

bool KXThread::threadInProgress() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->started;
}

bool KXThread::joinThread(uint32_t timeoutMs, void** result) {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (!m_state->started) {
        m_state->lastError = "no thread to join";
        return false;
    }
    // Another copy may join the same thread while this one waits; then there is
    // nothing left for this one to join.
    const uint64_t generation = m_state->generation;
    auto isDone = [&] { return m_state->done || m_state->generation != generation; };
    if (timeoutMs == INFINITE_WAIT) {
        m_state->ended.wait(lock, isDone);
    } else if (!m_state->ended.wait_for(lock, std::chrono::milliseconds(timeoutMs), isDone)) {
        return false;
    }
    if (!m_state->started || m_state->generation != generation) {
        m_state->lastError = "thread joined through another handle";
        return false;
    }
    // The thread has set done and released the mutex, so it only has to return:
    // joining while holding the mutex cannot deadlock.
    m_state->thread.join();
    m_state->started = false;
    if (result) *result = m_state->result;
    return true;
}
