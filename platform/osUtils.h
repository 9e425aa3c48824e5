// Path and file-system helpers of the host platform. Stateless; safe from any
// thread. Functions returning int return 0 or an errno.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace ObjectStore {

// open(2), made again when a signal interrupts it: an interrupted open has
// done nothing. Result and errno as open's.
int openRetrying(const std::string& path, int flags, unsigned mode = 0);
// fopen(3), made again when a signal interrupts it. Result and errno as fopen's.
FILE* fopenRetrying(const std::string& path, const char* mode);

// b inside a: a, the separator (unless a is empty or already ends with it), b.
// An empty a gives b; an empty b gives a.
std::string join(const std::string& a, const std::string& b, char separator = '/');

// Creates path and its missing parents (mode 0777 less the umask). 0 also
// when the directory already exists; ENOTDIR when something else is there.
int createDir(const std::string& path);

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
