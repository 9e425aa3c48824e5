// The process log writer. The host installs its own by assigning a subclass to
// g_ptrLogWriter before it uses the cache; until then a writer to standard error
// is installed. Writers are called from many threads at once. The pointer itself
// is read without a lock on every log call, so it may be replaced only while no
// thread of a cache runs (before init, or after the cache is destroyed).
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdarg>

class CLogWriterInterface {
public:
    virtual ~CLogWriterInterface() = default;

    // The highest level the writer keeps. Callers ask before they format.
    virtual int getLogLevel() = 0;

    // Records one printf-style message. The writer accepts any level at any
    // time and filters by itself: some messages are sent without asking. A
    // subclass overrides either this or logMessageV.
    virtual void logMessage(int level, const char* function, int line, int, int, const char* format,
                            ...) __attribute__((format(printf, 7, 8)));
    virtual void logMessageV(int level, const char* function, int line, const char* format,
                             va_list args);
};

// Writes "YYYY-MM-DD HH:MM:SS.mmm L<level> T<thread> <function>:<line> <text>"
// lines to standard error for levels up to its own. Its level comes from the
// environment variable DISKCACHE_LOG_LEVEL (default 0) unless set explicitly.
class CStderrLogWriter : public CLogWriterInterface {
public:
    CStderrLogWriter();
    explicit CStderrLogWriter(int level) : m_level(level) {}
    int getLogLevel() override { return m_level; }
    void setLogLevel(int level) { m_level = level; }
    void logMessageV(int level, const char* function, int line, const char* format,
                     va_list args) override;

private:
    std::atomic<int> m_level;  // read by every logging thread, set by the host
};

extern boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter;
