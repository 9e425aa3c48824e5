// Tests of KXThread: result passing, joins with and without a limit, handles
// shared by copies, and the join by the last handle.
#include "platform/kxThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/kxEvent.h"

namespace {

// What a test thread is told and tells back.
struct Work {
    KxEvent go;       // the thread returns once this is set
    KxEvent started;  // set when the thread runs
    std::atomic<bool> finished{false};
};

// Signals that it runs, blocks until told to go, and marks itself finished just before it returns.
// It returns its own argument, so a join can be checked against &work. The Work must outlive the
// thread.
void* waitForGo(void* arg) {
    Work* work = static_cast<Work*>(arg);
    work->started.set();
    work->go.wait(KXThread::INFINITE_WAIT);
    work->finished = true;
    return work;
}

// Only computes an address and reads nothing through it. The result differs from the argument, so
// a match proves that both the argument and the result were passed on.
void* returnArgPlusOne(void* arg) { return static_cast<char*>(arg) + 1; }

TEST(KXThread, JoinPassesTheResultAndEndsTheThread) {
    char data[2];
    KXThread thread;
    EXPECT_FALSE(thread.threadInProgress());
    ASSERT_TRUE(thread.createThread(&returnArgPlusOne, data));
    EXPECT_TRUE(thread.threadInProgress());
    void* result = nullptr;
    ASSERT_TRUE(thread.joinThread(KXThread::INFINITE_WAIT, &result));
    EXPECT_EQ(data + 1, result);
    EXPECT_FALSE(thread.threadInProgress());
    EXPECT_FALSE(thread.joinThread(0, nullptr));  // nothing left to join
}

TEST(KXThread, LimitedJoinTimesOutWhileTheThreadRuns) {
    Work work;
    KXThread thread;
    ASSERT_TRUE(thread.createThread(&waitForGo, &work));
    // go is not set yet, so both limits must run out, and neither attempt may use up the join that
    // succeeds below.
    EXPECT_FALSE(thread.joinThread(0, nullptr));
    EXPECT_FALSE(thread.joinThread(10, nullptr));
    EXPECT_TRUE(thread.threadInProgress());
    work.go.set();
    void* result = nullptr;
    EXPECT_TRUE(thread.joinThread(60000, &result));
    EXPECT_EQ(&work, result);
}

TEST(KXThread, InProgressUntilJoinedEvenAfterTheFunctionReturned) {
    Work work;
    // Set before the thread exists: the event keeps the signal, so the function returns without
    // blocking.
    work.go.set();
    KXThread thread;
    ASSERT_TRUE(thread.createThread(&waitForGo, &work));
    while (!work.finished) std::this_thread::yield();
    // The function is past its last store, yet the handle reports progress until somebody joins.
    EXPECT_TRUE(thread.threadInProgress());
    EXPECT_TRUE(thread.joinThread(KXThread::INFINITE_WAIT, nullptr));
}

TEST(KXThread, SecondCreateFailsUntilJoined) {
    Work work;
    KXThread thread;
    ASSERT_TRUE(thread.createThread(&waitForGo, &work));
    // This function must never run; the refusal also has to leave the first thread joinable.
    EXPECT_FALSE(thread.createThread(&returnArgPlusOne, nullptr));
    EXPECT_EQ("thread already created", thread.getLastError());
    work.go.set();
    ASSERT_TRUE(thread.joinThread(KXThread::INFINITE_WAIT, nullptr));
    // After the join the same handle can start another thread, and the result must be the new
    // one's.
    char data[2];
    ASSERT_TRUE(thread.createThread(&returnArgPlusOne, data));
    void* result = nullptr;
    ASSERT_TRUE(thread.joinThread(KXThread::INFINITE_WAIT, &result));
    EXPECT_EQ(data + 1, result);
}

TEST(KXThread, CopiesShareOneThread) {
    Work work;
    std::vector<KXThread> threads(1);
    ASSERT_TRUE(threads[0].createThread(&waitForGo, &work));
    KXThread copy = threads[0];
    threads.resize(5);  // moves the original around
    EXPECT_TRUE(copy.threadInProgress());
    work.go.set();
    ASSERT_TRUE(copy.joinThread(KXThread::INFINITE_WAIT, nullptr));
    // The join went through the copy, but the original sees it as well and has nothing left to
    // join, so even an unlimited join returns at once.
    EXPECT_FALSE(threads[0].threadInProgress());
    EXPECT_FALSE(threads[0].joinThread(KXThread::INFINITE_WAIT, nullptr));
}

TEST(KXThread, TwoCopiesJoiningAtOnceJoinOnce) {
    Work work;
    KXThread thread;
    ASSERT_TRUE(thread.createThread(&waitForGo, &work));
    KXThread copy = thread;
    auto first = std::async(std::launch::async,
                            [&] { return thread.joinThread(KXThread::INFINITE_WAIT, nullptr); });
    auto second = std::async(std::launch::async,
                             [&] { return copy.joinThread(KXThread::INFINITE_WAIT, nullptr); });
    // Nothing guarantees that both joins are already waiting at this point. In either order
    // exactly one may report success, so the two results add up to 1.
    work.go.set();
    EXPECT_EQ(1, int(first.get()) + int(second.get()));
}

TEST(KXThread, LastHandleJoinsAThreadNobodyJoined) {
    Work work;
    {
        KXThread thread;
        ASSERT_TRUE(thread.createThread(&waitForGo, &work));
        // Makes sure the thread is running before it is released and the handle goes out of scope.
        work.started.wait(KXThread::INFINITE_WAIT);
        work.go.set();
    }
    // Guaranteed only if the handle's destructor waited for the thread, as go was set right before
    // the scope ended.
    EXPECT_TRUE(work.finished);
}

}  // namespace
