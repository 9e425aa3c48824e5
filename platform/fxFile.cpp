// File copy, move and size helpers. A copy is written to a temporary file beside
// its destination and renamed over it only when complete and synced, so a failed
// copy leaves the destination as it was. Stateless; safe from any thread.
#include "platform/fxFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/osUtils.h"
#include "platform/sysCalls.h"

using ObjectStore::sysClose;

namespace {

// Owns a descriptor and closes it when it leaves scope; close() reports the result
// for the one place where it matters (the copy's data must have reached the file).
class ScopedFd {
public:
    explicit ScopedFd(int fd = -1) : m_fd(fd) {}
    ~ScopedFd() {
        // the close result is not examined: failure paths already report an error
        if (m_fd >= 0) sysClose(m_fd);
    }
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int get() const { return m_fd; }
    int close() {
        int fd = m_fd;
        m_fd = -1;
        return sysClose(fd);
    }

private:
    int m_fd;
};

// Unlinks a temporary file in the open directory dir unless it was renamed into place.
class TempName {
public:
    TempName(int dir, std::string name) : m_dir(dir), m_name(std::move(name)) {}
    ~TempName() {
        if (!m_name.empty()) ObjectStore::sysUnlinkAt(m_dir, m_name.c_str(), 0);
    }
    TempName(const TempName&) = delete;
    TempName& operator=(const TempName&) = delete;
    const std::string& name() const { return m_name; }
    void release() { m_name.clear(); }

private:
    int m_dir;
    std::string m_name;
};

// Six letters or digits, as mkstemp puts in its template, differing from call
// to call and from process to process.
std::string randomSuffix() {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = counter.fetch_add(1) + static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull +
                 static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // splitmix64's finaliser spreads the bits of the sum over all of them.
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    x ^= x >> 31;
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string suffix(6, 'X');
    for (char& c : suffix) {
        c = kChars[x % (sizeof(kChars) - 1)];
        x /= sizeof(kChars) - 1;
    }
    return suffix;
}

// The errno a failed read or write leaves; one that ended short without saying why
// counts as an I/O error, so the copy can never be taken as complete.
int failureErrno() { return errno != 0 ? errno : EIO; }

// Copies length bytes at offset from src to dst. 0 or an errno.
int copyRange(int src, int dst, off_t offset, off_t length, std::vector<char>& buffer) {
    while (length > 0) {
        size_t want = length < static_cast<off_t>(buffer.size()) ? length : buffer.size();
        errno = 0;
        ssize_t got = ObjectStore::sysPread(src, buffer.data(), want, offset);
        if (got <= 0) return failureErrno();  // 0: the source shrank under us
        for (ssize_t done = 0; done < got;) {
            errno = 0;
            ssize_t put =
                ObjectStore::sysPwrite(dst, buffer.data() + done, got - done, offset + done);
            if (put <= 0) return failureErrno();
            done += put;
        }
        offset += got;
        length -= got;
    }
    return 0;
}

// Copies the first size bytes of src to dst, skipping the holes of src so that
// they stay holes in dst (the caller sets the final length). 0 or an errno.
int copyData(int src, int dst, off_t size) {
    std::vector<char> buffer(128 * 1024);
    off_t offset = 0;
    while (offset < size) {
        off_t data = ObjectStore::sysLseek(src, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) return 0;  // only a hole is left
            // A file system without hole reporting gets a plain copy.
            if (errno == EINVAL || errno == EOPNOTSUPP) {
                return copyRange(src, dst, offset, size - offset, buffer);
            }
            return errno;
        }
        if (data >= size) return 0;
        off_t hole = ObjectStore::sysLseek(src, data, SEEK_HOLE);
        if (hole < 0) return errno;
        if (hole > size) hole = size;
        int err = copyRange(src, dst, data, hole - data, buffer);
        if (err != 0) return err;
        offset = hole;
    }
    return 0;
}

// Fills the open temporary file dst with the content and mode of src, synced. 0 or
// the errno, with the failed step's name in step.
int fillCopy(int src, int dst, const struct stat& st, const char*& step) {
    step = "copying the data";
    int err = copyData(src, dst, st.st_size);
    if (err != 0) return err;
    step = "setting the length";
    if (ObjectStore::sysFtruncate(dst, st.st_size) != 0) return errno;
    step = "setting the mode";
    if (ObjectStore::sysFchmod(dst, st.st_mode & 07777) != 0) return errno;
    step = "syncing";
    if (ObjectStore::sysFsync(dst) != 0) return errno;
    return 0;
}

CZoError copyError(const FXCodeLocation& location, int err, const std::string& src,
                   const std::string& dst, const char* step) {
    return FXErrorUtil::ErrorErrNo(location, err, "Can't copy [%s] to [%s]: %s failed", src.c_str(),
                                   dst.c_str(), step);
}

}  // namespace

CZoError FXFile::KXCopyFileAt(int srcFd, const struct stat& st, int dstDir,
                              const std::string& dstName, const std::string& src,
                              const std::string& dst, int flags) {
    // O_EXCL|O_NOFOLLOW: the temporary file is always a new file of its own,
    // never something already at its name.
    std::string name;
    int outFd = -1;
    for (int attempt = 0; attempt < 100 && outFd < 0; ++attempt) {
        name = dstName + ".copy." + randomSuffix();
        outFd = ObjectStore::sysOpenAt(dstDir, name.c_str(),
                                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
        if (outFd < 0 && errno != EEXIST) break;
    }
    ScopedFd out(outFd);
    if (out.get() < 0) {
        return copyError(FX_CODE_LOCATION, errno, src, dst, "creating a temporary file");
    }
    TempName temp(dstDir, name);
    const char* step = "";
    int err = fillCopy(srcFd, out.get(), st, step);
    if (err != 0) return copyError(FX_CODE_LOCATION, err, src, dst, step);
    if ((flags & 1) != 0) {
        struct timespec times[2];
        times[0].tv_sec = 0;
        times[0].tv_nsec = UTIME_OMIT;
        times[1] = st.st_mtim;
        if (ObjectStore::sysFutimens(out.get(), times) != 0)
            return copyError(FX_CODE_LOCATION, errno, src, dst, "setting the time");
    }
    if (out.close() != 0) return copyError(FX_CODE_LOCATION, errno, src, dst, "closing the copy");
    if (ObjectStore::sysRenameAt(dstDir, temp.name().c_str(), dstDir, dstName.c_str()) != 0) {
        return copyError(FX_CODE_LOCATION, errno, src, dst, "renaming the copy into place");
    }
    temp.release();
    return CZoError::Success();
}

CZoError FXFile::KXCopyFile(const std::string& src, const std::string& dst, int flags) {
    // Anything but a regular file is refused before it is read: a FIFO would
    // hold the open until a writer came.
    struct stat st;
    ScopedFd in(ObjectStore::openRegularFile(src, O_RDONLY, 0, &st));
    if (in.get() < 0) return copyError(FX_CODE_LOCATION, errno, src, dst, "opening the source");
    const size_t slash = dst.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".")
                            : slash == 0               ? std::string("/")
                                                       : dst.substr(0, slash);
    const std::string name = slash == std::string::npos ? dst : dst.substr(slash + 1);
    ScopedFd d(ObjectStore::openRetrying(dir, O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (d.get() < 0) {
        return copyError(FX_CODE_LOCATION, errno, src, dst, "creating a temporary file");
    }
    return KXCopyFileAt(in.get(), st, d.get(), name, src, dst, flags);
}

namespace {

// rename(2) that refuses an existing dst. 0 or an errno.
int renameNoReplace(const std::string& src, const std::string& dst) {
    if (ObjectStore::sysRenameAt2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) ==
        0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // The file system cannot rename atomically without replacing: a check must do,
    // and a creator racing us between check and rename may lose its file.
    struct stat st;
    if (ObjectStore::sysLstat(dst.c_str(), &st) == 0) return EEXIST;
    return ObjectStore::sysRename(src.c_str(), dst.c_str()) == 0 ? 0 : errno;
}

}  // namespace

CZoError FXFile::KXMoveFileEx(const std::string& src, const std::string& dst, int flags) {
    const bool replace = flags == 1;
    int err = replace ? (ObjectStore::sysRename(src.c_str(), dst.c_str()) == 0 ? 0 : errno)
                      : renameNoReplace(src, dst);
    if (err == 0) return CZoError::Success();
    if (err != EXDEV) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, err, "Can't move [%s] to [%s]",
                                       src.c_str(), dst.c_str());
    }
    // Across file systems: copy, then drop the source. The copy itself replaces,
    // so the no-replace case must check first.
    if (!replace && DoesFileExist(dst)) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EEXIST, "Can't move [%s] to [%s]",
                                       src.c_str(), dst.c_str());
    }
    CZoError error = KXCopyFile(src, dst, 0);
    if (error.IsError()) {
        return error.Push(FX_CODE_LOCATION, "Can't move [%s] to [%s]", src.c_str(), dst.c_str());
    }
    if (ObjectStore::sysUnlink(src.c_str()) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno,
                                       "Can't remove [%s] after copying it to [%s]", src.c_str(),
                                       dst.c_str());
    }
    return CZoError::Success();
}

CZoError FXFile::KXGetFileSize(const std::string& path, uint64_t& size) {
    struct stat st;
    if (ObjectStore::sysStat(path.c_str(), &st) != 0) {
        return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, errno, "Can't get the size of [%s]",
                                       path.c_str());
    }
    size = static_cast<uint64_t>(st.st_size);
    return CZoError::Success();
}

bool FXFile::DoesFileExist(const std::string& path) {
    struct stat st;
    return ObjectStore::sysStat(path.c_str(), &st) == 0;
}

int FXFile::FileExistence(const std::string& path) {
    struct stat st;
    if (ObjectStore::sysStat(path.c_str(), &st) == 0) return 0;
    return errno == ENOTDIR || errno == ENAMETOOLONG ? ENOENT : errno;
}
