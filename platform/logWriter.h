// The process log writer. The host installs its own by assigning a subclass to
// g_ptrLogWriter before it uses the cache; until then a writer to standard error
// is installed. Writers are called from many threads at once. The pointer itself
// is read without a lock on every log call, so it may be replaced only while no
// thread of a cache runs (before init, or after the cache is destroyed).
#pragma once

#include <atomic>
#include <boost/shared_ptr.hpp>
#include <cstdarg>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

// What the cache needs of a log writer; a host derives its own to take the cache's messages.
class CLogWriterInterface {
public:
    // Writers are destroyed through this interface.
    virtual ~CLogWriterInterface() = default;

    // The highest level the writer keeps. Callers ask before they format.
    virtual int getLogLevel() = 0;

    // Records one printf-style message. The writer accepts any level at any
    // time and filters by itself: some messages are sent without asking. A
    // subclass overrides either this or logMessageV.
    virtual void logMessage(int level, const char* function, int line, int, int, const char* format,
                            ...) __attribute__((format(printf, 7, 8)));
    // logMessage with its arguments as a va_list; the default writes nothing.
    virtual void logMessageV(int level, const char* function, int line, const char* format,
                             va_list args);
};

// Writes "YYYY-MM-DD HH:MM:SS.mmm L<level> T<thread> <function>:<line> <text>"
// lines to standard error for levels up to its own. Its level comes from the
// environment variable DISKCACHE_LOG_LEVEL (default 0) unless set explicitly.
class CStderrLogWriter : public CLogWriterInterface {
public:
    // Level from DISKCACHE_LOG_LEVEL, 0 when it is unset or not a number.
    CStderrLogWriter();
    // Keeps messages up to level.
    explicit CStderrLogWriter(int level) : m_level(level) {}
    // The level set last; safe from any thread.
    int getLogLevel() override { return m_level; }
    // Keeps messages up to level from now on; safe while other threads log.
    void setLogLevel(int level) { m_level = level; }
    // Writes one line to standard error when level is at most the writer's; a write that
    // fails is dropped.
    void logMessageV(int level, const char* function, int line, const char* format,
                     va_list args) override;

private:
    std::atomic<int> m_level;  // read by every logging thread, set by the host
};

// The process log writer the cache logs through; a CStderrLogWriter until the host assigns
// its own. Null means that nothing is logged.
extern boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter;
DISKCACHE_EXPORT_END
