// Tests of what dcache shows a person: --help that fits a terminal, names the
// program and the environment and shows no parser noise, short answers to bad
// values, and progress lines cut to the terminal's width (dcache run on a
// pseudo-terminal of 40 columns).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "common/testSupport.h"
#include "tools/dcacheRun.h"

extern char** environ;

namespace {

using dctest::dcache;
using dctest::has;
using dctest::ToolRun;

TEST(DcacheHelp, FitsEightyColumnsNamesDcacheAndTheEnvironmentAndShowsNoTypeNoise) {
    for (const std::string command : {"", "inspect", "verify", "stat", "bench", "migrate"}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args;
        if (!command.empty()) args.push_back(command);
        args.push_back("--help");
        ToolRun run = dcache(args);
        EXPECT_EQ(0, run.status);
        EXPECT_TRUE(has(run.out, "Usage: dcache " + command)) << run.out;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 80u) << line;
        for (const char* noise : {"UINT", "INT:", "TEXT", "FLOAT", "POSITIVE", " in [", "{random"})
            EXPECT_FALSE(has(run.out, noise)) << noise << "\n" << run.out;
        if (command.empty() || command == "bench" || command == "migrate") {
            EXPECT_TRUE(has(run.out, "DISKCACHE_LOG_LEVEL")) << run.out;
            EXPECT_TRUE(has(run.out, "DISKCACHE_REGISTRY_FILE")) << run.out;
        }
        if (!command.empty()) {
            EXPECT_TRUE(has(run.out, "Exit status:")) << run.out;
        }
    }
}

TEST(DcacheHelp, ABadValueIsAnsweredInOneShortLine) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"bench", "--duration", "0"}, "dcache: --duration: not a number of seconds above 0: 0\n"},
        {{"bench", "--ops", "0"}, "dcache: --ops: not a whole number of at least 1: 0\n"},
        {{"bench", "--threads", "many"},
         "dcache: --threads: not a whole number from 1 to 256: many\n"},
        {{"bench", "--pruning", "fifo"}, "dcache: --pruning: not one of random, lru: fifo\n"},
        {{"migrate", "/r", "--volume", "70000", "--to", "/d"},
         "dcache: --volume: not a whole number from 1 to 65535: 70000\n"},
    };
    for (const auto& c : cases) {
        ToolRun run = dcache(c.first);
        EXPECT_EQ(2, run.status) << c.second;
        EXPECT_EQ(c.second, run.err);
    }
}

// What dcache wrote to a terminal of the given width, read from the other end
// of a pseudo-terminal until the program ended; its exit status in *status.
std::string onTerminal(std::vector<std::string> args, unsigned short columns, int* status) {
    int master = -1, slave = -1;
    struct winsize size = {};
    size.ws_row = 24;
    size.ws_col = columns;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty: " << strerror(errno);
        return "";
    }
    args.insert(args.begin(), DC_DCACHE_BIN);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, slave, 2);
    posix_spawn_file_actions_addclose(&actions, master);
    pid_t pid = 0;
    const dctest::DefaultSignals signals;
    const int spawned = posix_spawn(&pid, argv[0], &actions, signals.get(), argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(slave);
    std::string out;
    if (spawned == 0) {
        char buf[4096];
        // Read until the program's end closes the last descriptor of the slave.
        for (;;) {
            struct pollfd p = {master, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0) break;
            const ssize_t n = read(master, buf, sizeof(buf));
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        waitpid(pid, status, 0);
        *status = WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }
    close(master);
    return out;
}

// A progress line longer than the terminal would wrap, and each redraw would
// then leave a line behind: every drawing is cut one column short of the width.
TEST(DcacheTerminal, ProgressLinesAreCutToTheTerminalsWidth) {
    dctest::TempDir dir("a-directory-with-a-name-long-enough-to-wrap");
    for (int i = 0; i < 50; ++i) {
        dctest::writeSegmentFile(
            dctest::segmentPath(dir.sub("volume"), "context-with-a-long-name", dctest::guidFor(i)),
            {{0, 0, "bytes"}});
    }
    int status = -1;
    const std::string out = onTerminal({"verify", dir.sub("volume")}, 40, &status);
    EXPECT_EQ(0, status);
    ASSERT_TRUE(has(out, "checked ")) << "no progress line was drawn: " << out;
    // Drawings start with "\r\033[K"; what follows, up to the next one, is one line.
    size_t drawings = 0;
    for (size_t at = out.find("\r\033[K"); at != std::string::npos;) {
        const size_t start = at + 4;
        at = out.find("\r\033[K", start);
        const std::string line = out.substr(start, at == std::string::npos ? 0 : at - start);
        EXPECT_LE(line.size(), 39u) << "[" << line << "]";
        ++drawings;
    }
    EXPECT_GT(drawings, 0u);
}

}  // namespace
