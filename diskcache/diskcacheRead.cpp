// The four readers of a segment: chosen windows into caller buffers, every
// section in file order, one whole section, and one section's stored length.
// Any number of threads may read at once; readers take no segment lock and
// open the file only for the length of one call.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/scopedHandles.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"
#include "support/logging.h"

namespace ObjectStore {

namespace {

constexpr uint64_t kDescSize = sizeof(SectionDesc);

// The helpers below that log take function, the __PRETTY_FUNCTION__ of the
// public reader they serve, and log under it: the host's log then names the
// call it made, not a helper it cannot see.

// What the open of a segment file for a read found.
struct OpenedSegment {
    VolumePath file;  // the file opened, or the one whose open failed
    struct stat st;   // its stat at the open
};

// What a reader of guid opens: the file that reads use, read-only. O_NOATIME
// keeps cache reads from rewriting inodes (see openSegmentOf). flags adds
// O_NONBLOCK for a reader that makes only positional reads, which keeps it (see
// openSegmentFile).
SegmentFileRequest readRequest(const DiskCacheContext& ctx, const guid_t& guid, const char* op,
                               int flags) {
    return {ctx, guid, SegmentFile::OverrideIfPresent, op, O_RDONLY | flags};
}

// Opens the file that request names: the descriptor, or -1 with *err set and
// logged when it cannot be opened.
int openForRead(const char* function, DiskCache& cache, const SegmentFileRequest& request,
                OpenedSegment* opened, int* err) {
    const char* kind = nullptr;
    const int fd = openSegmentOf(function, cache, request, &opened->file, &opened->st, &kind);
    if (fd < 0) {
        *err = errno;
        logOpenFailure(function, opened->file, *err, kind);
    }
    return fd;
}

// Whether the section fits the file. On a miss the size is taken again before
// the section is refused: a writer may have grown the file, and then the
// section's length, after the size was first taken.
bool fitsFileNow(int fd, uint64_t desc, uint64_t len, uint64_t& fileSize) {
    if (sectionFitsFile(desc, len, fileSize)) return true;
    uint64_t size = 0;
    if (getFileSize(&size, nullptr, fd) != 0) return false;
    fileSize = size;
    return sectionFitsFile(desc, len, fileSize);
}

// The most bytes a reader allocates for one section: the machine's memory,
// measured once. A longer section can be stored (a sparse file on a file
// system that takes one) but never taken in whole: it is refused before any
// allocation, which on such a size would end in std::bad_alloc at best and at
// worst in a process the kernel kills once the pages are touched.
uint64_t largestSectionInMemory() {
    static const uint64_t largest = [] {
        const long pages = sysconf(_SC_PHYS_PAGES);
        const long pageSize = sysconf(_SC_PAGESIZE);
        if (pages <= 0 || pageSize <= 0) return static_cast<uint64_t>(PTRDIFF_MAX);
        return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    }();
    return largest;
}

// ENOMEM, logged, when no buffer for a section of len bytes can be had.
CZoError refuseSectionInMemory(const char* function, uint64_t len, const std::string& path) {
    DC_RETURN_LOGGED_IN(function, -1, ENOMEM,
                        "Error: section of %llu bytes in [%s] exceeds this machine's memory",
                        static_cast<unsigned long long>(len), path.c_str());
}

// The positional readers open with O_NONBLOCK kept (see openSegmentFile).
constexpr int kPositionalReads = O_NONBLOCK;

// The first bytes of a segment file, read with its header in one call: the
// descriptors of a file of few or short sections lie there too, and so do the
// bytes of a short section, which then need no read of their own; of a longer
// one only the part past them is read. One page: the kernel copies little more
// for it than for the 152 bytes of a header and the first descriptor.
struct FileStart {
    static constexpr uint64_t kSize = 4096;
    unsigned char bytes[kSize];
    uint64_t got = 0;  // how many arrived

    // How many of the n bytes at offset at + skip arrived, from the first on
    // (none for an offset past what arrived, or one that wraps).
    uint64_t held(uint64_t at, uint64_t skip, uint64_t n) const {
        if (at > got || skip > got - at) return 0;
        return std::min(n, got - at - skip);
    }
};

// Reads and checks the header, with whatever follows it in the first page,
// into start: what readSegmentHeader reports, but from one pread at offset 0
// that also brings what follows the header. The read asks for no more
// than the file held at the open (one call then answers it), and for a whole
// header at least, so a shorter file is reported by the size it gave.
CZoError checkedHeader(const char* function, SegmentHeader& header, int fd, uint64_t fileSize,
                       FileStart& start, const std::string& path) {
    const uint64_t want =
        std::min(FileStart::kSize, std::max<uint64_t>(sizeof(SegmentHeader), fileSize));
    const ssize_t got = preadFull("readSegmentHeader", fd, start.bytes, want, 0);
    const int err = errno;
    start.got = got > 0 ? static_cast<uint64_t>(got) : 0;
    if (start.got >= sizeof(header)) memcpy(&header, start.bytes, sizeof(header));
    CZoError e = checkReadHeader(function, header, got, err);
    if (e.IsError())
        DC_LOG_IN(function, -1, "Error: invalid segment header for [%s]", path.c_str());
    return e;
}

// The n bytes at offset at + skip of a file: a section's descriptor (at the
// descriptor's offset, skip 0) or a window of its data (skip past the
// descriptor and into the data).
struct ByteWindow {
    uint64_t at;
    uint64_t skip;
    uint64_t n;
};

// The window w of the file fd into out: what start holds of it copied, the
// rest read under op, as one preadFull of all of it would: the bytes that
// arrived (-1 when none did and the read failed), errno the failing read's.
ssize_t readAt(const char* op, int fd, const FileStart& start, const ByteWindow& w, void* out) {
    const uint64_t at = w.at;
    const uint64_t skip = w.skip;
    const uint64_t n = w.n;
    const uint64_t have = start.held(at, skip, n);
    if (have > 0) memcpy(out, start.bytes + at + skip, have);
    if (have == n) return static_cast<ssize_t>(n);
    const ssize_t got =
        preadFull(op, fd, static_cast<unsigned char*>(out) + have, n - have, at + skip + have);
    if (got < 0) return have > 0 ? static_cast<ssize_t>(have) : -1;
    return static_cast<ssize_t>(have) + got;
}

// A segment file open for positional reads, with its header and the first
// page read with it (see checkedHeader).
struct PositionalFile {
    int fd;
    const SegmentHeader& header;
    const FileStart& start;
    const std::string& path;  // as messages show it
};

// One entry of readSections, the i-th: its window of the stored section into
// its buffer. A missing section or an unreadable descriptor leaves the entry
// empty and the call going; a wrong type or a short data read ends the call.
CZoError readWindow(const char* function, DiskCache& cache, const PositionalFile& file, size_t i,
                    Section& section) {
    const int fd = file.fd;
    const SegmentHeader& header = file.header;
    const FileStart& start = file.start;
    const std::string& path = file.path;
    bool found = false;
    uint64_t desc = 0;
    CZoError e = cache.findSection(&found, &desc, section.type, header);
    if (e.IsError()) {
        DC_LOG_IN(function, -1, "Error: can't search for section in [%s]", path.c_str());
        return e;
    }
    if (!found) {
        section.len = 0;
        section.err = ENOENT;
        DC_LOG_IN(function, 5, "can't find section %zd (%d/%d) in [%s]", static_cast<ssize_t>(i),
                  section.type, section.sub, path.c_str());
        return CZoError::Success();
    }
    SectionDesc stored;
    ssize_t got = readAt("readSections", fd, start, {desc, 0, kDescSize}, &stored);
    if (got != static_cast<ssize_t>(kDescSize)) {
        int err = errno;  // the call goes on, so the log tells just what the read said
        DC_LOG_IN(function, -1, "Error: can't read descriptor [%s] len=%zd (%lu,%d)", path.c_str(),
                  static_cast<ssize_t>(kDescSize), static_cast<unsigned long>(got), err);
        section.len = 0;
        // A descriptor beyond the file's end reads as an empty section; one the
        // file system failed to read is an error, not an empty section.
        if (err != 0) return DC_ERRNO(err);
        return CZoError::Success();
    }
    // An empty section carries nothing to mix up, so its stored type is not held
    // against the request.
    if (stored.len != 0 && stored.type != section.type) {
        DC_RETURN_LOGGED_IN(function, -1, EINVAL, "Error: wrong type found=%d expected=%d",
                            stored.type, section.type);
    }
    DC_LOG_IN(function, 5, "found section %d off=%lu len=%lu", section.type,
              static_cast<unsigned long>(desc), static_cast<unsigned long>(stored.len));
    uint64_t n = stored.len >= section.off ? stored.len - section.off : 0;
    n = std::min(n, section.bufSize);
    DC_LOG_IN(function, 5, "data size = %lu", static_cast<unsigned long>(n));
    if (n > 0) {
        got = readAt("readSections", fd, start, {desc, kDescSize + section.off, n}, section.buf);
        if (got != static_cast<ssize_t>(n)) {
            int err = errnoOrEio();
            DC_RETURN_LOGGED_IN(function, -1, err, "Error: can't read file [%s] len=%lu (%lu,%d)",
                                path.c_str(), static_cast<unsigned long>(n),
                                static_cast<unsigned long>(got), err);
        }
    }
    section.len = n;
    return CZoError::Success();
}

// The len data bytes of file's section whose descriptor is at desc, into data;
// fileSize is the file's size as the open took it. On a short read data keeps
// its new size.
CZoError readWholeSection(const char* function, const PositionalFile& file, uint64_t desc,
                          uint64_t len, uint64_t fileSize, std::vector<unsigned char>& data) {
    const std::string& path = file.path;
    if (!fitsFileNow(file.fd, desc, len, fileSize))
        return refuseOversizedSection(function, len, path);
    if (len > largestSectionInMemory()) return refuseSectionInMemory(function, len, path);
    data.resize(len);
    ssize_t got =
        readAt("readCompleteSection", file.fd, file.start, {desc, kDescSize, len}, data.data());
    if (got != static_cast<ssize_t>(len)) {
        int err = errnoOrEio();
        DC_RETURN_LOGGED_IN(function, -1, err, "Error: can't read file [%s] len=%lu (%lu,%d)",
                            path.c_str(), static_cast<unsigned long>(len),
                            static_cast<unsigned long>(got), err);
    }
    DC_LOG_IN(function, 5, "read %lu bytes", static_cast<unsigned long>(len));
    return CZoError::Success();
}

// The descriptor offsets held in the header's slots, lowest first: the order in
// which the sections lie in the file.
std::vector<uint64_t> storedOffsets(const SegmentHeader& header) {
    std::vector<uint64_t> offsets;
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) {
        if (header.sectionOffset[t] != 0) offsets.push_back(header.sectionOffset[t]);
    }
    std::sort(offsets.begin(), offsets.end());
    return offsets;
}

// Positions stream at offset. Sections lie back to back, so the stream mostly
// stands there already: then no fseeko, which in glibc always makes an lseek.
bool positionStream(FILE* stream, uint64_t offset) {
    if (ftello(stream) == static_cast<off_t>(offset)) return true;
    return fseeko(stream, static_cast<off_t>(offset), SEEK_SET) == 0;
}

// A segment opened for readAllSections: the stream, and its descriptor, which
// the stream (one of the layer's, see sysStream) does not tell.
struct SegmentStream {
    FILE* stream;
    int fd;
};

// Reads the descriptor at offset into entry j. False when it cannot be reached
// or does not arrive whole (logged): the file ends there.
bool readDescriptorAt(const char* function, FILE* stream, uint64_t offset, size_t j,
                      SectionV& entry, const std::string& path) {
    if (!positionStream(stream, offset)) {
        int err = errnoOrEio();
        DC_LOG_IN(function, -1, "Error: Can't seek to %lu in [%s] (%d)",
                  static_cast<unsigned long>(offset), path.c_str(), err);
        return false;
    }
    SectionDesc& desc = entry;
    errno = 0;
    size_t items = fread(&desc, kDescSize, 1, stream);
    if (items != 1) {
        int err = errno;  // the call goes on, so the log tells just what the read said
        DC_LOG_IN(function, -1, "Error: incomplete descriptor in [%s] section %d (%zd,%d)",
                  path.c_str(), static_cast<int>(j), static_cast<ssize_t>(items), err);
        return false;
    }
    return true;
}

// Fills entry's data from the section whose descriptor lies at offset.
CZoError readSectionData(const char* function, const SegmentStream& in, uint64_t offset,
                         uint64_t& fileSize, SectionV& entry, const std::string& path) {
    FILE* stream = in.stream;
    if (!fitsFileNow(in.fd, offset, entry.len, fileSize))
        return refuseOversizedSection(function, entry.len, path);
    if (entry.len > largestSectionInMemory())
        return refuseSectionInMemory(function, entry.len, path);
    entry.data.resize(entry.len);
    OBJECT_STORE_START_PERF_COUNTER("readAllSections", PERF_DISKCACHE_SEEK);
    errno = 0;
    int r = positionStream(stream, offset + kDescSize) ? 0 : -1;
    int err = errnoOrEio();
    OBJECT_STORE_STOP_PERF_COUNTER("readAllSections", PERF_DISKCACHE_SEEK);
    if (r != 0) {
        DC_RETURN_LOGGED_IN(function, -1, err, "Error: Can't seek to %lu in [%s] (%d)",
                            static_cast<unsigned long>(offset), path.c_str(), err);
    }
    if (entry.len == 0) return CZoError::Success();
    OBJECT_STORE_START_PERF_COUNTER("readAllSections", PERF_DISKCACHE_DISK_READ);
    errno = 0;
    size_t got = fread(entry.data.data(), 1, entry.len, stream);
    err = errnoOrEio();
    OBJECT_STORE_STOP_PERF_COUNTER("readAllSections", PERF_DISKCACHE_DISK_READ);
    if (got != entry.len) {
        DC_RETURN_LOGGED_IN(function, -1, err, "Error: can't read file [%s] len=%lu (%d)",
                            path.c_str(), static_cast<unsigned long>(entry.len), err);
    }
    return CZoError::Success();
}

// openForRead as a stream, or null with *err set and logged. It is opened as a
// descriptor first so that it too carries O_NOATIME. Its buffer, which must
// outlive it, is sized from the open's fstat, so stdio makes no fstat of its own.
SegmentStream openStreamForRead(const char* function, DiskCache& cache,
                                const SegmentFileRequest& request, OpenedSegment* opened,
                                std::vector<char>& buffer, int* err) {
    int raw = openForRead(function, cache, request, opened, err);
    if (raw < 0) return {nullptr, -1};
    const VolumePath* path = &opened->file;
    const struct stat* st = &opened->st;
    ScopedFd fd(raw);
    FILE* stream = sysStream(fd.get(), "rb");
    if (stream == nullptr) {
        *err = errnoOrEio();
        DC_LOG_IN(function, -1, "Error: can't open file [%s] (%d)", path->path.c_str(), *err);
        return {nullptr, -1};
    }
    fd.release();  // the stream owns it now
    buffer.resize(st->st_blksize > 0 ? static_cast<size_t>(st->st_blksize) : BUFSIZ);
    setvbuf(stream, buffer.data(), _IOFBF, buffer.size());
    return {stream, raw};
}

}  // namespace

CZoError refuseOversizedSection(const char* function, uint64_t len, const std::string& path) {
    DC_RETURN_LOGGED_IN(function, -1, EIO, "Error: section length %lu exceeds file [%s]",
                        static_cast<unsigned long>(len), path.c_str());
}

CZoError DiskCache::readSections(const DiskCacheContext& ctx, const guid_t& guid,
                                 std::vector<Section>& sections, bool updateLru,
                                 OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    DC_RETURN_IF_NULL_BUFFER(sections, true);
    TimeFunction timer("readSections", PERF_DISK_READ);
    DC_LOG(5, "cache: reading segment [%s] vol=%d secs=%lu", guid.c_str(), ctx.vol,
           static_cast<unsigned long>(sections.size()));
    if (updateLru) DC_ADD_TO_LRU_OR_RETURN(ctx, guid);

    LookupPass pass(*this);  // a running migration ends after the read
    OpenedSegment opened;
    int err = 0;
    ScopedFd fd(openForRead(__PRETTY_FUNCTION__, *this,
                            readRequest(ctx, guid, "readSections", kPositionalReads), &opened,
                            &err));
    if (!fd.valid()) return DC_ERRNO(err);
    const std::string& path = opened.file.path;
    SegmentHeader header;
    FileStart start;
    CZoError e = checkedHeader(__PRETTY_FUNCTION__, header, fd.get(),
                               static_cast<uint64_t>(opened.st.st_size), start, path);
    if (e.IsError()) return e;
    const PositionalFile file{fd.get(), header, start, path};
    for (size_t i = 0; i < sections.size(); ++i) {
        e = readWindow(__PRETTY_FUNCTION__, *this, file, i, sections[i]);
        if (e.IsError()) return e;
    }
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::readAllSections(const DiskCacheContext& ctx, const guid_t& guid,
                                    std::vector<SectionV>& sections, OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    TimeFunction timer("readAllSections", PERF_DISK_READ);
    DC_LOG(5, "cache: readall segment [%s] vol=%d", guid.c_str(), ctx.vol);
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);
    if (!sections.empty()) {
        DC_RETURN_LOGGED(-1, EINVAL, "Error: sections must be empty");
    }

    LookupPass pass(*this);  // a running migration ends after the read
    OpenedSegment opened;
    std::vector<char> buffer;  // the stream's; released after it
    int err = 0;
    const SegmentStream in =
        openStreamForRead(__PRETTY_FUNCTION__, *this, readRequest(ctx, guid, "readAllSections", 0),
                          &opened, buffer, &err);
    ScopedStream stream(in.stream);
    if (stream.get() == nullptr) return DC_ERRNO(err);
    const std::string& path = opened.file.path;
    const struct stat& st = opened.st;
    SegmentHeader header;
    CZoError e = readSegmentHeader(header, stream.get());
    if (e.IsError()) {
        DC_LOG(-1, "Error: invalid segment header for [%s]", path.c_str());
        return e;
    }
    // The size the open took: a writer's growth since is seen by fitsFileNow.
    uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    const std::vector<uint64_t> offsets = storedOffsets(header);
    sections.resize(offsets.size());
    for (size_t j = 0; j < offsets.size(); ++j) {
        // A descriptor the file does not hold is the end of what was written
        // whole (an append cut short); the result ends before it, so no entry
        // is ever one the file did not supply.
        if (!readDescriptorAt(__PRETTY_FUNCTION__, stream.get(), offsets[j], j, sections[j],
                              path)) {
            sections.resize(j);
            break;
        }
        e = readSectionData(__PRETTY_FUNCTION__, in, offsets[j], fileSize, sections[j], path);
        if (e.IsError()) return e;
    }
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::readCompleteSection(const DiskCacheContext& ctx, const guid_t& guid, int type,
                                        std::vector<unsigned char>& data, OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    TimeFunction timer("readCompleteSection", PERF_DISK_READ);
    DC_LOG(5, "cache: read segment [%s] vol=%d section %d", guid.c_str(), ctx.vol, type);
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);

    LookupPass pass(*this);  // a running migration ends after the read
    OpenedSegment opened;
    int err = 0;
    ScopedFd fd(openForRead(__PRETTY_FUNCTION__, *this,
                            readRequest(ctx, guid, "readCompleteSection", kPositionalReads),
                            &opened, &err));
    if (!fd.valid()) return DC_ERRNO(err);
    const std::string& path = opened.file.path;
    // The size the open took: a writer's growth since is seen by fitsFileNow.
    const uint64_t fileSize = static_cast<uint64_t>(opened.st.st_size);
    SegmentHeader header;
    FileStart start;
    CZoError e = checkedHeader(__PRETTY_FUNCTION__, header, fd.get(), fileSize, start, path);
    if (e.IsError()) return e;
    bool found = false;
    uint64_t desc = 0;
    e = findSection(&found, &desc, type, header);
    if (e.IsError()) {
        e.Push(FX_CODE_LOCATION, "Error: Can't find sections in [%s]", guid.c_str());
        DC_LOG_ERROR_CHAIN(e);
        return e;
    }
    if (!found) {
        DC_LOG(5, "Can't find section %d in [%s]", type, guid.c_str());
        return DC_ERRNO_MSG(ENOENT, "Can't find section %d in [%s]", type, guid.c_str());
    }
    SectionDesc stored;
    ssize_t got = readAt("readCompleteSection", fd.get(), start, {desc, 0, kDescSize}, &stored);
    if (got != static_cast<ssize_t>(kDescSize)) {
        err = errnoOrEio();
        DC_RETURN_LOGGED(-1, err, "Error: can't read file [%s] (%lu,%d)", path.c_str(),
                         static_cast<unsigned long>(got), err);
    }
    if (stored.type != type) {
        DC_RETURN_LOGGED(-1, EINVAL, "Error: wrong type found=%d expected=%d", stored.type, type);
    }
    return readWholeSection(__PRETTY_FUNCTION__, {fd.get(), header, start, path}, desc, stored.len,
                            fileSize, data);
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::getSectionSize(uint64_t& size, const DiskCacheContext& ctx, const guid_t& guid,
                                   int type, int sub) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    DC_LOG(5, "getting section size for [%s] vol=%d type=%d sub=%d", guid.c_str(), ctx.vol, type,
           sub);
    LookupPass pass(*this);  // a running migration ends after the read
    OpenedSegment opened;
    int err = 0;
    ScopedFd fd(openForRead(__PRETTY_FUNCTION__, *this,
                            readRequest(ctx, guid, "getSectionSize", kPositionalReads), &opened,
                            &err));
    if (!fd.valid()) return DC_ERRNO(err);
    const std::string& path = opened.file.path;
    SegmentHeader header;
    FileStart start;
    CZoError e = checkedHeader(__PRETTY_FUNCTION__, header, fd.get(),
                               static_cast<uint64_t>(opened.st.st_size), start, path);
    if (e.IsError()) return e;
    bool found = false;
    uint64_t desc = 0;
    e = findSection(&found, &desc, type, header);
    if (e.IsError()) return e;
    if (!found) return DC_ERRNO(ENOENT);
    SectionDesc stored;
    ssize_t got = readAt("getSectionSize", fd.get(), start, {desc, 0, kDescSize}, &stored);
    if (got != static_cast<ssize_t>(kDescSize)) {
        err = errnoOrEio();
        DC_RETURN_LOGGED(-1, err, "Error: can't read file [%s] len=%zd (%lu,%d)", path.c_str(),
                         static_cast<ssize_t>(kDescSize), static_cast<unsigned long>(got), err);
    }
    // Set before the type is checked: a caller may want the length even then.
    size = stored.len;
    if (stored.type != type) {
        DC_RETURN_LOGGED(-1, EINVAL, "Error: wrong type found=%d expected=%d", stored.type, type);
    }
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

}  // namespace ObjectStore
