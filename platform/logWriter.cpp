// The log writer base and the default writer to standard error. Each line goes out
// in one fwrite, and stdio locks the stream per call, so lines written from
// different threads at once never interleave.
#include "platform/logWriter.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// DISKCACHE_LOG_LEVEL as an integer; 0 when unset or not wholly a number.
int levelFromEnvironment() {
    const char* text = getenv("DISKCACHE_LOG_LEVEL");
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    errno = 0;
    long level = strtol(text, &end, 10);
    while (*end == ' ' || *end == '\t') ++end;
    if (errno != 0 || *end != '\0' || level < -1000000 || level > 1000000) return 0;
    return static_cast<int>(level);
}

// "YYYY-MM-DD HH:MM:SS.mmm" in local time.
std::string timestamp() {
    auto now = std::chrono::system_clock::now();
    time_t seconds = std::chrono::system_clock::to_time_t(now);
    long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000);
    struct tm local;
    localtime_r(&seconds, &local);
    char text[40];
    size_t n = strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    snprintf(text + n, sizeof(text) - n, ".%03ld", millis);
    return text;
}

}  // namespace

void CLogWriterInterface::logMessage(int level, const char* function, int line, int, int,
                                     const char* format, ...) {
    va_list args;
    va_start(args, format);
    logMessageV(level, function, line, format, args);
    va_end(args);
}

void CLogWriterInterface::logMessageV(int, const char*, int, const char*, va_list) {}

CStderrLogWriter::CStderrLogWriter() : m_level(levelFromEnvironment()) {}

void CStderrLogWriter::logMessageV(int level, const char* function, int line, const char* format,
                                   va_list args) {
    if (level > m_level) return;
    std::string text = timestamp() + " L" + std::to_string(level) + " T" +
                       std::to_string(static_cast<long>(syscall(SYS_gettid))) + " " +
                       (function ? function : "?") + ":" + std::to_string(line) + " ";
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n > 0) {
        size_t prefix = text.size();
        text.resize(prefix + static_cast<size_t>(n) + 1);
        vsnprintf(&text[prefix], static_cast<size_t>(n) + 1, format, args);
        text.resize(prefix + static_cast<size_t>(n));
    }
    text += '\n';
    // Nothing useful can be done when standard error itself fails.
    (void)fwrite(text.data(), 1, text.size(), stderr);
}

boost::shared_ptr<CLogWriterInterface> g_ptrLogWriter = boost::make_shared<CStderrLogWriter>();
