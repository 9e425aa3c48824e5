// The main of every test executable. A test that talks to a child over a pipe
// (a driver it kills, strace, a re-started copy of itself) must see a write
// after the child's death as EPIPE, which it can report, instead of dying of
// SIGPIPE with no word of which test or step it was in.
#include <gtest/gtest.h>
#include <signal.h>

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
