// The cache's whole-file writer; see diskcacheAtomicFile.h.
#include "diskcache/diskcacheAtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diskcache/diskcacheBeneathInternal.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"

namespace ObjectStore {

namespace {

// Writes all of text at fd's position, going on after short writes (the layer
// makes an interrupted one again).
int writeAll(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = sysWrite(fd, text.data() + done, text.size() - done);
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int fsyncRetrying(int fd) { return sysFsync(fd) == 0 ? 0 : errno; }

}  // namespace

int writeFileAtomically(const std::string& dir, const std::string& name, std::string_view bytes,
                        const AtomicFileOptions& options, AtomicFileStep* failed) {
    AtomicFileStep scratch = AtomicFileStep::None;
    AtomicFileStep& step = failed != nullptr ? *failed : scratch;
    step = AtomicFileStep::Create;
    const std::string temp = name + ".tmp";
    const bool durable = options.sync == AtomicFileSync::Durable;
    // A directory that is not synced needs no descriptor that can be: O_PATH.
    ScopedFd dirFd(openRetrying(dir, (durable ? O_RDONLY | O_DIRECTORY : O_PATH) | O_CLOEXEC));
    if (!dirFd.valid()) return errno;
    // Whatever an earlier writer or someone else left at the temporary name goes
    // first: a new file is then made there, so no link is ever written through.
    if (sysUnlinkAt(dirFd.get(), temp.c_str(), 0) != 0 && errno != ENOENT) return errno;
    ScopedFd out(sysOpenAt(dirFd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW,
                           static_cast<mode_t>(options.mode)));
    if (!out.valid()) return errno;
    step = AtomicFileStep::Write;
    // On the descriptor: the name may be replaced by someone else at any time.
    int e = options.exactMode && sysFchmod(out.get(), static_cast<mode_t>(options.mode)) != 0
                ? errno
                : 0;
    if (e == 0) e = writeAll(out.get(), bytes);
    if (e == 0 && durable) e = fsyncRetrying(out.get());
    // A failed close can report a lost write, so it fails the write too.
    if (sysClose(out.release()) != 0 && e == 0) e = errno;
    if (e == 0 && sysRenameAt(dirFd.get(), temp.c_str(), dirFd.get(), name.c_str()) != 0) e = errno;
    if (e != 0) {
        (void)sysUnlinkAt(dirFd.get(), temp.c_str(), 0);  // name stays as it was
        return e;
    }
    step = AtomicFileStep::SyncDirectory;
    if (durable && (e = fsyncRetrying(dirFd.get())) != 0) return e;
    step = AtomicFileStep::None;
    return 0;
}

}  // namespace ObjectStore
