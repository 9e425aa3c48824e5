// Path and file-system helpers of the host platform. Stateless; safe from any
// thread. Functions returning int return 0 or an errno.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/export.h"

DISKCACHE_EXPORT_BEGIN

namespace ObjectStore {

// How long an open that carries O_NONBLOCK waits for another process to give
// up its lease (fcntl F_SETLEASE) on the file, in milliseconds. While the
// holder is being asked to let go, such an open answers EAGAIN at once; the
// kernel breaks the lease itself only after /proc/sys/fs/lease-break-time
// (45 s by default), far longer than an operation may hold its segment lock.
// After this bound the open fails with EAGAIN.
constexpr unsigned LEASE_WAIT_MS = 2000;

// The pauses between the tries of an open that a lease break holds up: 1 ms,
// doubling to 50 ms, until LEASE_WAIT_MS have passed since the first pause. A
// few dozen tries in all, so the wait costs next to no CPU time.
class LeaseWait {
public:
    // Sleeps before the next try and returns true, or returns false (errno
    // kept) once the bound has passed.
    bool again();

private:
    uint64_t m_startMs = 0;  // on the monotonic clock; 0 before the first pause
    unsigned m_pauseMs = 0;
};

// open(2), made again when a signal interrupts it: an interrupted open has
// done nothing. With O_NONBLOCK in flags, an open that a lease break holds up
// (EAGAIN) is tried again as LeaseWait paces it. Result and errno as open's.
int openRetrying(const std::string& path, int flags, unsigned mode = 0);
// fopen(3), made again when a signal interrupts it. Result and errno as fopen's.
FILE* fopenRetrying(const std::string& path, const char* mode);

// Opens path (flags; mode when it creates) as a file that must be a regular
// file, without waiting on anything else that may lie there: the open carries
// O_NONBLOCK, since a FIFO holds a plain open until a writer comes and a device
// one until it is ready. Once fstat shows a regular file O_NONBLOCK is cleared
// again (unless flags ask for it); anything else is closed and refused with
// notRegularError. O_CLOEXEC is added; interrupted opens are made again. The
// descriptor, with *st filled when st is not null, or -1 with errno set.
int openRegularFile(const std::string& path, int flags, unsigned mode = 0,
                    struct stat* st = nullptr);
// The second half of openRegularFile, on a descriptor opened with O_NONBLOCK
// added to flags: 0 once fstat shows a regular file, whose status flags are
// then set back to flags; else the errno (notRegularError for another kind of
// file). *st holds what fstat gave. fd stays open either way.
int keepRegularFile(int fd, int flags, struct stat* st);
// The error for a file of this mode where a regular file was needed: EISDIR
// for a directory, ELOOP for a symbolic link, ENXIO for a FIFO, socket or
// device.
int notRegularError(mode_t mode);
// What mode names, for messages: "directory", "symbolic link", "FIFO",
// "socket", "device" or "regular file".
const char* fileKindName(mode_t mode);

// b inside a: a, the separator (unless a is empty or already ends with it), b.
// An empty a gives b; an empty b gives a.
std::string join(const std::string& a, const std::string& b, char separator = '/');
// join(a, b, separator) made in a itself, without a string of its own.
void appendJoined(std::string& a, const std::string& b, char separator = '/');

// Creates path and its missing parents (mode 0700, whatever the umask). 0 also
// when the directory already exists; ENOTDIR when something else is there.
int createDir(const std::string& path);

// mkdir of name in the directory dirFd, with the mode createDir gives the
// directories it makes: 0 or the errno (EEXIST when something is there).
int makeDirAt(int dirFd, const std::string& name);

// Removes path and everything below it without following symbolic links. 0 when
// path does not exist.
int rmTree(const std::string& path);

// Bytes available to an unprivileged user and the size of the file system that
// holds path. total may be null.
int getFreeBytes(uint64_t* freeBytes, uint64_t* totalBytes, const std::string& path);

// The length and the allocated bytes (blocks times 512) of an open file; either
// pointer may be null. 0, or the errno (also left in errno) on failure, the
// outputs then unchanged.
int getFileSize(uint64_t* size, uint64_t* allocated, int fd);
// getFileSize of the stream's descriptor; EINVAL for a null stream.
int getFileSize(uint64_t* size, uint64_t* allocated, FILE* stream);

// Whether anything is at path; a look that fails counts as nothing.
bool doesFileExist(const std::string& path);

// Flushes the directory's entries (names made, renamed or removed in it) to
// stable storage.
int syncDirectory(const std::string& dir);

// The address as "0x" followed by lower-case hexadecimal digits.
std::string to_hexstring(const void* pointer);

}  // namespace ObjectStore
DISKCACHE_EXPORT_END
