// The fault driver's table of system calls: installed over the I/O layer's
// (setSysCallsForTest), it watches the calls one thread makes between begin()
// and end() and passes every other call to the real table untouched. What it
// does is set by the environment:
//   DC_FAULT_CALLS=FILE     writes one line per watched call: its name (as
//                           strace names the system call), its number among
//                           the watched calls of that name, the path it works
//                           on (a descriptor's from /proc/self/fd), a detail
//                           (an open's flags, fcntl's command) and the bytes a
//                           transfer asks for, tab-separated;
//   DC_FAULT_FAIL=NAME:ERR:N[..M][;...]   fails calls N to M of NAME with the
//                           errno named ERR (EIO, ENOSPC, EINTR, EAGAIN);
//   DC_FAULT_SHORT=KIND:N   the Nth transfer of KIND (read, write, pread,
//                           pwrite, pwritev) moves half the bytes it asks for.
#pragma once

#include <string>
#include <vector>

namespace faults {

// The name each entry of the table gives its calls, in the table's order
// (fstat and fstatat both "newfstatat", as strace names them).
std::vector<std::string> entryNames();

// Installs the table (once, before the cache starts).
void install();
// Watches the calling thread's calls from now on.
void begin();
// Stops watching.
void end();

}  // namespace faults
