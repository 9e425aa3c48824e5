// File-system calls on the paths below a volume directory: the I/O layer's
// no-link rules, built on the table of platform/sysCalls.h. The volume's own
// directory, and those above it, may be symbolic links (operators mount
// volumes that way); below it nothing is followed, for reading or writing: a
// link where a directory or a file should be fails the call with ELOOP, and a
// ".." that would climb out of the volume with EINVAL. Safe from any thread;
// the only state is a process-wide record of the volume directories whose own
// paths lead through a link (see openBelow).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

#include "platform/sysCalls.h"
#include "platform/zoError.h"

namespace ObjectStore {

// A path below a volume directory: the whole path, as messages and the host's
// callbacks show it, and where in it the part below the volume begins.
struct VolumePath {
    std::string path;
    size_t below = 0;

    const char* rel() const { return path.c_str() + below; }
    bool empty() const { return path.empty(); }
};

// rel, a path below the volume directory root, joined to it.
VolumePath belowVolume(const std::string& root, const std::string& rel);
// name (one component) inside the directory dir.
VolumePath childOf(const VolumePath& dir, const std::string& name);
// p with suffix added to its last name (a temporary file beside it).
VolumePath withSuffix(const VolumePath& p, const std::string& suffix);
// The directory that holds p (the volume directory for a name right below it).
VolumePath directoryOf(const VolumePath& p);
// p's last name.
std::string nameOf(const VolumePath& p);

// Opens p with flags (O_NOFOLLOW and O_CLOEXEC added; mode when it creates):
// the descriptor, or -1 with errno. Interrupted opens are made again. With
// openat2 this is one call, RESOLVE_NO_SYMLINKS on the path; a volume whose own
// path leads through a link is opened through the path the link resolves to,
// found when an open first meets the link and kept. Where openat2 is refused
// (an old kernel, a seccomp filter) the path below the volume is walked one
// O_NOFOLLOW openat at a time.
int openBelow(const VolumePath& p, int flags, mode_t mode = 0600);

// Creates p as a new file (O_CREAT and O_EXCL added to openBelow's flags) in
// one openat2, and puts in *at the path it was made by (p's own, or one through
// its volume's resolved link). A caller that then renames or removes the file
// by *at spares opening its directory: the open has just found no link on that
// path. -1 with errno; ENOSYS where openat2 is refused, so that the caller
// opens the directory instead.
int createBelow(const VolumePath& p, int flags, mode_t mode, std::string* at);
// Whether openBelow and createBelow open in one call (openat2 is there).
bool opensBelowInOneCall();

// The directory dir opened for the *at calls, made first with its
// missing parents below the volume (and the volume directory itself, links
// above it followed) when make is set: the descriptor, or -1 with errno, ENOTDIR
// when something that is no directory is in the way.
int openDirBelow(const VolumePath& dir, bool make);
// openDirBelow(dir, true) for a caller that needs only the directory made: 0
// or the errno.
int makeDirsBelow(const VolumePath& dir);

// An existing file opened for a segment operation: flags plus O_NOATIME, and
// without waiting on what is no regular file (see openRegularFile), bracketed
// by op's open counter. The descriptor, with *st filled (st may be null); or -1
// with errno: ENOENT when nothing is there, also below a name that is no
// directory, or when something other than a regular file is (*kind then names
// it, "directory", "FIFO"...; else it is null), ELOOP for a link, the open's
// errno otherwise. O_NONBLOCK, which the open carries, is cleared once fstat
// shows a regular file, unless flags hold it: a caller that makes only
// positional reads (preadFull) may keep it and spare the fcntl, since local file
// systems ignore it on a regular file; preadFull clears it should one honour it.
// Whatever hands the descriptor to a stream, or writes through it, clears it.
int openSegmentFile(const char* op, const VolumePath& p, int flags, struct stat* st,
                    const char** kind);

// What lies at p, links not followed: 0 with *st filled for anything but a
// link, ELOOP for a link (on the way or at p), ENOENT when nothing is there
// (also ENOTDIR and ENAMETOOLONG: no file lies below a non-directory or under a
// name the file system cannot hold), else the errno of a look that failed,
// which tells nothing about the file.
int lookBelow(const VolumePath& p, struct stat* st);
// lookBelow in the open directory dir, for its entry name.
int lookAt(int dir, const std::string& name, struct stat* st);
// Whether st, a regular file's, is too short to hold a segment header: what a
// power cut can leave at a segment's path when the rename of a new file reached
// the disk and its bytes did not. No segment: it reads as absent, a create
// replaces it, and the rescan and the sweep remove it.
constexpr off_t kSegmentHeaderBytes = 136;
inline bool isHeaderless(const struct stat& st) {
    return S_ISREG(st.st_mode) && st.st_size < kSegmentHeaderBytes;
}
// How messages name such a file ("[%s] is a %s, not a segment file").
constexpr const char* kHeaderlessKind = "file too short for a segment header";

// Whether a segment's file is at p: 0 for a regular file (its stat in *st when
// st is not null), ENOENT when nothing is or something else is, a headerless
// file included (*kind then names it, when kind is not null), else lookBelow's
// error.
int segmentPresence(const VolumePath& p, const char** kind = nullptr, struct stat* st = nullptr);
// Whether a new file of the cache may be put at p: 0 when nothing is there,
// EEXIST for a regular file, the error of notRegularError for anything else
// (*kind naming it), else lookBelow's error.
int occupancy(const VolumePath& p, const char** kind);
// The same for an entry that lookAt found (r its result, st its stat).
int occupancyOf(int r, const struct stat& st, const char** kind);

// unlink, rmdir and rename of names below volumes, links not followed: 0 or
// the errno. renameBelow takes renameat2's flags.
int unlinkBelow(const VolumePath& p);
int removeDirBelow(const VolumePath& p);
int renameBelow(const VolumePath& from, const VolumePath& to, unsigned flags);

// Renames from to to, replacing to. While a volume migrates the two may lie on
// different file systems; the move then copies and removes. 0 or errno.
int renameOnVolume(const VolumePath& from, const VolumePath& to);

// renameOnVolume that also tells whether a file at to was replaced (and so is
// gone). Deletions take no segment lock and may remove the file at to at any
// moment, so a look before the rename cannot tell; a rename that refuses to
// replace, then an exchange with the file in the way, can. Only a regular file
// is replaced: anything else at to (a directory, a FIFO, a link) is no segment
// and stays, the rename failing with occupancy's error and *kind naming it
// (kind may be null). 0 or errno.
int renameCounted(const VolumePath& from, const VolumePath& to, bool* replaced,
                  const char** kind = nullptr);
// renameCounted for a caller that holds from's and to's directories open.
int renameCountedAt(int fromDir, int toDir, const VolumePath& from, const VolumePath& to,
                    bool* replaced, const char** kind = nullptr);

// Flushes the regular file p, or the directory dir, to stable storage: 0 or
// the errno (ENOENT for a file that is not there or is no regular file).
int syncFileBelow(const VolumePath& p);
int syncDirBelow(const VolumePath& dir);

// FXFile::KXCopyFile of the regular file src to dst, below volumes (flags 1:
// the copy keeps src's modification time).
CZoError copyFileBelow(const VolumePath& src, const VolumePath& dst, int flags);

// Forgets what the volume directories' links resolved to, so that the next
// open resolves a link that was pointed elsewhere again.
void forgetVolumeLinks();

// Tests: walks every path below a volume one openat at a time, as where
// openat2 is refused (true), or uses openat2 where the kernel has it (false).
void walkBelowVolumesForTests(bool walk);

}  // namespace ObjectStore
