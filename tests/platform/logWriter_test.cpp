// Tests of the log writer base and the default writer to standard error: its
// level from the environment, its line format, and whole lines under concurrency.
#include "platform/logWriter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "scratch.h"

namespace {

TEST(LogWriter, DefaultWriterWritesToStandardError) {
    // Holds as long as nothing in this program has replaced the global writer before.
    ASSERT_TRUE(g_ptrLogWriter);
    EXPECT_TRUE(boost::dynamic_pointer_cast<CStderrLogWriter>(g_ptrLogWriter));
}

TEST(LogWriter, LevelComesFromTheEnvironment) {
    // The whole value must be a number: leading blanks are accepted (" 9" gives 9), but trailing
    // text makes it invalid ("3x" gives 0, not 3). Unset and empty values give 0 as well.
    struct Case {
        const char* value;  // null: unset
        int level;
    } cases[] = {{nullptr, 0}, {"5", 5}, {"-1", -1}, {" 9", 9}, {"", 0}, {"abc", 0}, {"3x", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value) {
            setenv("DISKCACHE_LOG_LEVEL", c.value, 1);
        } else {
            unsetenv("DISKCACHE_LOG_LEVEL");
        }
        EXPECT_EQ(c.level, CStderrLogWriter().getLogLevel());
    }
    unsetenv("DISKCACHE_LOG_LEVEL");
}

// Sends standard error to a file while it lives; text() is what arrived.
class StderrToFile {
public:
    StderrToFile() : m_path(m_dir.sub("stderr")) {
        // Text buffered so far belongs to the old target, so it is flushed before descriptor 2
        // changes.
        fflush(stderr);
        m_saved = dup(2);
        int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        dup2(fd, 2);
        // Descriptor 2 now refers to the file by itself, so the first descriptor is no longer
        // needed.
        close(fd);
    }
    // Puts standard error back even when a failed ASSERT leaves the test early. The scratch
    // directory is destroyed only after this body.
    ~StderrToFile() { restore(); }
    // Ends the capture before reading, so later output, such as test failures, goes to the real
    // standard error again.
    std::string text() {
        restore();
        return platformtest::readFile(m_path);
    }

private:
    void restore() {
        // A negative m_saved means already restored, so the destructor does nothing after text().
        if (m_saved < 0) return;
        fflush(stderr);
        dup2(m_saved, 2);
        close(m_saved);
        m_saved = -1;
    }
    // Must be declared before m_path, whose initializer uses it.
    platformtest::ScratchDir m_dir;
    std::string m_path;
    int m_saved = -1;
};

// Group 1 is the level, group 2 the line number and group 3 the message. regex_match has to cover
// the whole line, so text before the time stamp fails too.
const std::regex kLine(
    R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} L(-?\d+) T\d+ int f\(\):(\d+) (.*))");

TEST(LogWriter, WritesOneFormattedLinePerKeptLevel) {
    // The limit is inclusive: with 3, level 3 is kept, 4 is dropped, and -1 is kept as it lies
    // below.
    CStderrLogWriter writer(3);
    StderrToFile capture;
    writer.logMessage(3, "int f()", 12, 0, 0, "kept %s %d", "text", 7);
    writer.logMessage(4, "int f()", 13, 0, 0, "dropped");
    writer.logMessage(-1, "int f()", 14, 0, 0, "error");
    std::string text = capture.text();

    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ("3", m[1]);
    EXPECT_EQ("12", m[2]);
    EXPECT_EQ("kept text 7", m[3]);
    ASSERT_TRUE(std::getline(lines, line));
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    EXPECT_EQ("error", m[3]);
    EXPECT_FALSE(std::getline(lines, line)) << text;
}

TEST(LogWriter, LinesOfConcurrentThreadsStayWhole) {
    CStderrLogWriter writer(0);
    const std::string payload(300, 'x');
    StderrToFile capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&writer, &payload, t] {
            for (int i = 0; i < 200; ++i) {
                writer.logMessage(0, "int f()", t, 0, 0, "%d %s", i, payload.c_str());
            }
        });
    }
    for (auto& thread : threads) thread.join();

    std::istringstream lines(capture.text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        ASSERT_TRUE(std::regex_match(line, kLine)) << line;
        // The pattern's last group accepts anything, so the tail is compared as well: text of
        // another thread mixed into the payload would show here.
        ASSERT_EQ(payload, line.substr(line.size() - payload.size()));
    }
    // 8 threads with 200 lines each make 1600; a lost or split line changes the count.
    EXPECT_EQ(8 * 200, count);
}

// Overrides only logMessageV, as a host writer may.
class Recorder : public CLogWriterInterface {
public:
    int getLogLevel() override { return 9; }
    void logMessageV(int level, const char* function, int line, const char* format,
                     va_list args) override {
        char text[100];
        // Cuts the text to 99 characters and a terminator, which is ample for the short message
        // below.
        vsnprintf(text, sizeof(text), format, args);
        recorded = std::to_string(level) + " " + function + ":" + std::to_string(line) + " " + text;
    }
    std::string recorded;
};

TEST(LogWriter, LogMessageForwardsToLogMessageV) {
    Recorder recorder;
    // Called through the base type: the text reaches the recorder only if the base packs its
    // variable arguments into a va_list and calls the virtual logMessageV.
    CLogWriterInterface& writer = recorder;
    writer.logMessage(-1, "void g()", 40, 0, 0, "%s [%d]", "lost", 3);
    EXPECT_EQ("-1 void g():40 lost [3]", recorder.recorded);
}

}  // namespace
