// The cache's whole-file writer; see diskcacheAtomicFile.h.
#include "diskcache/diskcacheAtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "diskcache/diskcacheBeneathInternal.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"

namespace ObjectStore {

namespace {

// Writes all of text at fd's position, going on after short writes and signals.
int writeAll(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

int fsyncRetrying(int fd) {
    int r;
    while ((r = ::fsync(fd)) != 0 && errno == EINTR) {
    }
    return r == 0 ? 0 : errno;
}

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
    if (::unlinkat(dirFd.get(), temp.c_str(), 0) != 0 && errno != ENOENT) return errno;
    ScopedFd out(openatRetrying(dirFd.get(), temp.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                static_cast<mode_t>(options.mode)));
    if (!out.valid()) return errno;
    step = AtomicFileStep::Write;
    // On the descriptor: the name may be replaced by someone else at any time.
    int e = options.exactMode && ::fchmod(out.get(), static_cast<mode_t>(options.mode)) != 0 ? errno
                                                                                             : 0;
    if (e == 0) e = writeAll(out.get(), bytes);
    if (e == 0 && durable) e = fsyncRetrying(out.get());
    // A failed close can report a lost write, so it fails the write too.
    if (::close(out.release()) != 0 && e == 0) e = errno;
    if (e == 0 && ::renameat(dirFd.get(), temp.c_str(), dirFd.get(), name.c_str()) != 0) e = errno;
    if (e != 0) {
        (void)::unlinkat(dirFd.get(), temp.c_str(), 0);  // name stays as it was
        return e;
    }
    step = AtomicFileStep::SyncDirectory;
    if (durable && (e = fsyncRetrying(dirFd.get())) != 0) return e;
    step = AtomicFileStep::None;
    return 0;
}

}  // namespace ObjectStore
