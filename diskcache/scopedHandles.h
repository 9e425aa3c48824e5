// Scoped holders of file-system handles used inside the cache: each closes what
// it holds on every way out of its scope, so an early return never leaks a
// descriptor or stream (a directory: DirReader in platform/sysCalls.h). One holder per handle; not
// shared by threads.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/sysCalls.h"

namespace ObjectStore {

class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : m_fd(fd) {}
    ~ScopedFd() {
        if (m_fd >= 0) sysClose(m_fd);  // a failed close after a failed step changes nothing
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Gives up the descriptor without closing it.
    int release() { return std::exchange(m_fd, -1); }
    // Closes the descriptor held, if any, and holds fd instead.
    void reset(int fd = -1) {
        if (m_fd >= 0) sysClose(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

class ScopedStream {
public:
    explicit ScopedStream(FILE* stream) : m_stream(stream) {}
    ~ScopedStream() {
        if (m_stream) fclose(m_stream);
    }
    ScopedStream(const ScopedStream&) = delete;
    ScopedStream& operator=(const ScopedStream&) = delete;
    FILE* get() const { return m_stream; }

private:
    FILE* m_stream;
};

inline bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

}  // namespace ObjectStore
