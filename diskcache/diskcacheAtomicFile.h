// The one writer of the cache's whole files (volume_info, the migrate record,
// status.prom, LOCK, and any file of bytes written whole, text or not): each
// is replaced whole, durably, and never through a link that someone planted
// in its directory.
#pragma once

#include <string>
#include <string_view>

namespace ObjectStore {

// Which step of writeFileAtomically failed, for the caller's own message.
enum class AtomicFileStep {
    None,           // nothing failed
    Create,         // opening dir, removing an old temporary file, or making the new one
    Write,          // writing the bytes, syncing or closing the temporary file, or the rename
    SyncDirectory,  // syncing dir after the rename: the new file is in place, maybe not durable
};

// How far writeFileAtomically makes the new file durable.
enum class AtomicFileSync {
    Durable,      // the file synced before the rename, the directory after it
    ReplaceOnly,  // neither: readers see the old or the new file whole, a crash may
                  // leave either (for files that are written again soon, like status.prom)
};

// How writeFileAtomically makes the new file.
struct AtomicFileOptions {
    unsigned mode = 0644;                           // its mode, less the umask
    AtomicFileSync sync = AtomicFileSync::Durable;  // how far it is made durable
    // The file gets mode itself, whatever the umask (a file that another
    // user's process must read, like a collector's copy of status.prom).
    bool exactMode = false;
};

// Replaces the file name in the directory dir with one that holds exactly
// bytes (text or not; a large file is written in as many calls as it takes).
//
// Contract:
// - Afterwards (success) name is a regular file holding bytes (made with
//   options.mode), and (with AtomicFileSync::Durable) both its bytes and its
//   name are on stable storage: after a power cut, name holds bytes or what it
//   held before, whole; never a mix, never empty (unless bytes is).
// - On any failure name is as it was (except after SyncDirectory: then name is
//   already the new file, possibly not yet durable) and the temporary file
//   "<name>.tmp" has been removed as far as that is possible.
// - No link is followed and no existing file is opened for writing: whatever
//   lies at "<name>.tmp" (a symbolic link, a hard link to a file elsewhere, a
//   FIFO) is removed first, the new file is made with O_CREAT | O_EXCL |
//   O_NOFOLLOW, and the rename replaces whatever lies at name, a link included,
//   without touching what it pointed to. dir itself is followed: it is the
//   configured root.
// - Returns 0, or the errno of the first call that failed (never an errno of
//   its own making), with *failed (when not null) saying which step. Logs
//   nothing: the callers keep their own messages.
// - Thread-safe for distinct names; two writers of one name at once must be
//   serialised by their caller (they share the temporary file).
int writeFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                        const AtomicFileOptions& options = {}, AtomicFileStep* failed = nullptr);

}  // namespace ObjectStore
