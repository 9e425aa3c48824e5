// writeSections and truncateSection: the operations that change an existing
// segment file in place. Each holds the segment's open-segment entry and its
// segment lock from before it chooses the file until it returns; only
// modifySection lets go of the lock, while it writes bytes of a section that
// another section follows, for the last section a call writes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "diskcache/scopedHandles.h"
#include "platform/sysCalls.h"

namespace ObjectStore {

namespace {

// Offset of the descriptor stored last in the file (0 for an empty segment).
uint64_t lastDescriptorOffset(DiskCache& cache, const SegmentHeader& header) {
    int type;
    uint64_t offset;
    cache.findLastSection(&type, &offset, header);
    return offset;
}

// Reads the header again from offset 0. Needed before every section after the
// first: an append of this call may have changed it. Finding a section in a
// stale header would append its type a second time and leave the bytes stored
// under the newer slot unreferenced.
CZoError rereadHeader(DiskCache& cache, int fd, SegmentHeader& header) {
    errno = 0;
    OBJECT_STORE_START_PERF_COUNTER("writeSections", PERF_DISKCACHE_SEEK);
    off_t at = sysLseek(fd, 0, SEEK_SET);
    const int e = errnoOrEio();
    OBJECT_STORE_STOP_PERF_COUNTER("writeSections", PERF_DISKCACHE_SEEK);
    if (at != 0) return DC_ERRNO(e);
    return cache.readSegmentHeader(header, fd);
}

// The section a truncateSection leaves: its type and sub, its new length
// size, its descriptor's offset, whether it was found (else it is appended at
// the file's end) and whether the file was grown to its new end already.
struct TruncatedSection {
    int type;
    int sub;
    uint64_t size;
    uint64_t descOff = 0;
    bool found = false;
    bool grown = false;
};

// Extends the file for a found last section that grows to its new length,
// before its descriptor claims it: a failure then leaves the old length, whose
// bytes are all there, rather than a section longer than its file. Bytes after
// the section's data (left by an append that failed) are cut first, so the new
// bytes read as zeros. section.grown says whether the file now ends at the new
// end. Logs under function, the caller's signature.
CZoError growLastSection(const char* function, int fd, TruncatedSection& section,
                         const std::string& path) {
    const int type = section.type;
    const uint64_t descOff = section.descOff;
    const uint64_t size = section.size;
    section.grown = false;
    SectionDesc stored;
    if (preadFull("truncateSection", fd, &stored, sizeof(stored), descOff) !=
        static_cast<ssize_t>(sizeof(stored))) {
        const int e = errnoOrEio();
        DC_RETURN_LOGGED_IN(function, -1, e, "Error: can't read from [%s] (%d)", path.c_str(), e);
    }
    // A damaged header can lead two slots to one descriptor: rewriting it under
    // this type would take the section away from the type that owns it.
    if (stored.type != type) {
        DC_RETURN_LOGGED_IN(function, -1, EINVAL,
                            "Error: slot %d leads to a section of type %d in [%s]", type,
                            stored.type, path.c_str());
    }
    if (size <= stored.len) return CZoError::Success();
    const uint64_t dataStart = descOff + sizeof(SectionDesc);
    uint64_t fileSize = 0;
    int r = fileEnd("truncateSection", fd, &fileSize);
    if (r == 0 && fileSize > dataStart + stored.len)
        r = ftruncateTimed("truncateSection", fd, dataStart + stored.len);
    if (r == 0) r = ftruncateTimed("truncateSection", fd, dataStart + size);
    if (r != 0) {
        DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't truncate [%s] (%d)", path.c_str(), r);
    }
    section.grown = true;
    return CZoError::Success();
}

// The last steps of truncateSection: section's descriptor written, the file cut
// to the section's end unless it was grown to it, and for a section appended
// the header's slot pointed at it, only then, with the section complete. Logs
// under function and counts a lack of space.
CZoError storeTruncatedSection(const char* function, DiskCache& cache, int fd,
                               const TruncatedSection& section, const std::string& path) {
    SectionDesc desc;
    desc.type = section.type;
    desc.sub = section.sub;
    desc.len = section.size;
    int r = pwriteAll("truncateSection", fd, &desc, sizeof(desc), section.descOff);
    if (r != 0) {
        DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't write to [%s] (%d)", path.c_str(), r);
    }
    if (!section.grown) {
        const uint64_t end = section.descOff + sizeof(SectionDesc) + section.size;
        r = ftruncateTimed("truncateSection", fd, end);
        if (r != 0) {
            DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't truncate [%s] (%d)", path.c_str(),
                                r);
        }
    }
    if (!section.found) {
        r = pwriteAll("truncateSection", fd, &section.descOff, sizeof(section.descOff),
                      8 + 8 * static_cast<uint64_t>(section.type));
        if (r != 0) {
            DC_LOG_IN(function, failureLevel(r), "Error: can't append section to [%s]",
                      path.c_str());
            if (r == ENOSPC) cache.m_stats.errOutOfSpace++;
            return DC_ERRNO(r);
        }
    }
    return CZoError::Success();
}

// Which of guid's files a write goes to (a truncate's force is
// FORCE_DISK_LOC_NONE): the ordinary file, or, in a context with override
// copies, the copy where one is there. *copyFirst says that the copy is made
// first, since the context moves on write or force asks for the copy.
SegmentFile writeFileOf(const DiskCacheContext& ctx, ForceDiskLoc force, bool* copyFirst) {
    *copyFirst = false;
    if (!ctx.useNonPrunableDir || force == FORCE_DISK_LOC_PRUNABLE) return SegmentFile::Ordinary;
    if (!ctx.moveOnWrite && force != FORCE_DISK_LOC_NONPRUNABLE)
        return SegmentFile::OverrideIfPresent;
    *copyFirst = true;
    return SegmentFile::Override;
}

// The failure of the override copy a write makes first, pushed and logged as
// both writers report it.
CZoError overrideCopyFailed(CZoError e) {
    e.Push(FX_CODE_LOCATION, "Error: can't copy override");
    DC_LOG_ERROR_CHAIN(e);
    return e;
}

// A segment file open for a write, with the header read from it.
struct WriteFile {
    VolumePath file;  // the file opened, or the one whose open failed
    ScopedFd fd;
    SegmentHeader header;
    // writeSections' figures of the file: its allocated bytes at the open, its
    // length as the open took it (taken again where a section seems not to
    // fit), and its allocated bytes measured before the final transfer.
    uint64_t allocatedAtOpen = 0;
    uint64_t length = 0;
    uint64_t allocated = 0;
    bool measured = false;
    // The descriptor of the section about to be modified, as checkStoredBounds
    // read it, so that modifySection need not read it again.
    SectionDesc stored{};
};

// The steps both writers begin with: opens the file that request names (its
// flags O_RDWR) and reads its header into out. st, when not null, gets the
// open's stat; logTarget logs the file chosen (level 5) before the open's
// outcome. A failed open or header read is logged under function and
// returned, the descriptor then closed when out goes.
CZoError openForWrite(const char* function, DiskCache& cache, const SegmentFileRequest& request,
                      struct stat* st, bool logTarget, WriteFile& out) {
    // Below the volume no link is followed: one planted at the segment's path
    // or on the way must not lead this write to a file outside the tree.
    const char* kind = nullptr;
    out.fd.reset(openSegmentOf(function, cache, request, &out.file, st, &kind));
    const int openErr = errno;
    if (logTarget) DC_LOG_IN(function, 5, "writing to [%s]", out.file.path.c_str());
    if (!out.fd.valid()) {
        logOpenFailure(function, out.file, openErr, kind);
        return DC_ERRNO(openErr);
    }
    CZoError e = cache.readSegmentHeader(out.header, out.fd.get());
    if (e.IsError())
        DC_LOG_IN(function, -1, "Error: invalid segment header for [%s]", out.file.path.c_str());
    return e;
}

// The bytes allocated to the file into *allocated: success, or getFileSize's
// errno, logged under function.
CZoError measureAllocated(const char* function, int fd, const std::string& path,
                          uint64_t* allocated) {
    const int r = getFileSize(nullptr, allocated, fd);
    if (r != 0)
        DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't get file size [%s] (%d)", path.c_str(),
                            r);
    return CZoError::Success();
}

// Refuses a write into the stored section whose descriptor is at descOff when
// its stored bounds are damaged: a length that runs past the end of the file
// (the readers' own refusal, with their message) or into the section stored
// after it. Taken as it is, such a length would let a write within it land
// over that section's descriptor or data. target's length is the size the open
// saw, taken again on a miss (an append of this call may have grown the file).
// The descriptor read is left in target's stored.
CZoError checkStoredBounds(const char* function, WriteFile& target, uint64_t descOff) {
    SectionDesc& stored = target.stored;
    const int fd = target.fd.get();
    const std::string& path = target.file.path;
    uint64_t& fileSize = target.length;
    if (preadFull("writeSections", fd, &stored, sizeof(stored), descOff) !=
        static_cast<ssize_t>(sizeof(stored))) {
        const int e = errnoOrEio();
        DC_RETURN_LOGGED_IN(function, -1, e, "Error: can't read from [%s] (%d)", path.c_str(), e);
    }
    if (!sectionFitsFile(descOff, stored.len, fileSize)) {
        uint64_t size = 0;
        const int r = fileEnd("writeSections", fd, &size);
        if (r != 0) {
            DC_RETURN_LOGGED_IN(function, -1, r, "Error: can't get file size [%s] (%d)",
                                path.c_str(), r);
        }
        fileSize = size;
        if (!sectionFitsFile(descOff, stored.len, fileSize))
            return refuseOversizedSection(function, stored.len, path);
    }
    const uint64_t end = descOff + sizeof(SectionDesc) + stored.len;
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) {
        const uint64_t next = target.header.sectionOffset[t];
        if (next > descOff && next < end) {
            DC_RETURN_LOGGED_IN(function, -1, EIO,
                                "Error: section length %lu runs into section %d in [%s]",
                                static_cast<unsigned long>(stored.len), t, path.c_str());
        }
    }
    return CZoError::Success();
}

// Before a found section at descOff is modified: checked as a reader checks
// it, and before any byte is written; whether it is the file's last, by the
// header read under the lock (how->last); and whether its bytes go with the
// lock let go (how->release).
// Only the final section's (final: the call's last) may: a file this call has
// started to change must not be copied away from it in between. The size is
// then taken first, so that another writer's growth during the transfer is not
// counted here as well. Logs under function.
CZoError prepareModify(const char* function, DiskCache& cache, WriteFile& target, uint64_t descOff,
                       bool final, SectionModify* how) {
    const std::string& path = target.file.path;
    CZoError e = checkStoredBounds(function, target, descOff);
    if (e.IsError()) return e;
    how->stored = &target.stored;  // read under the lock, which holds until the modify
    how->last = descOff == lastDescriptorOffset(cache, target.header);
    how->release = !how->last && final;
    if (!how->release) return CZoError::Success();
    e = measureAllocated(function, target.fd.get(), path, &target.allocated);
    target.measured = !e.IsError();
    return e;
}

// Steps 4 and 5 of writeSections: the file's growth since the open (or its
// shrinking) counted in m_totalCacheUsed, then the file synced when asked.
// Logs under function.
CZoError countAndSync(const char* function, DiskCache& cache, WriteFile& target, bool sync) {
    if (!target.measured) {
        CZoError e =
            measureAllocated(function, target.fd.get(), target.file.path, &target.allocated);
        if (e.IsError()) return e;
    }
    const uint64_t newSize = target.allocated;
    const uint64_t oldSize = target.allocatedAtOpen;
    const uint64_t used = newSize >= oldSize
                              ? cache.m_totalCacheUsed.addAndFetch(newSize - oldSize)
                              : cache.m_totalCacheUsed.subAndFetchFloor(oldSize - newSize);
    DC_LOG_IN(function, 9, "Trace: m_totalCacheUsed (%llu) ADD newSize: [%llu] oldSize: [%llu]",
              static_cast<unsigned long long>(used), static_cast<unsigned long long>(newSize),
              static_cast<unsigned long long>(oldSize));
    const int syncErr = sync ? fsyncTimed("writeSections", target.fd.get()) : 0;
    if (syncErr != 0) {
        DC_RETURN_LOGGED_IN(function, -1, syncErr, "Error: can't fsync file [%s] (%d)",
                            target.file.path.c_str(), syncErr);
    }
    return CZoError::Success();
}

}  // namespace

CZoError DiskCache::writeSections(const DiskCacheContext& ctx, const guid_t& guid,
                                  const std::vector<Section>& sections, bool sync,
                                  ForceDiskLoc force, OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    DC_RETURN_IF_NULL_BUFFER(sections, false);
    TimeFunction timer("writeSections", PERF_DISK_WRITE);
    delayWriteToSegment();
    DC_LOG(5, "cache: writing segment [%s] vol=%d secs=%lu sync=%d moveOnWrite=%d, force=%d",
           guid.c_str(), ctx.vol, static_cast<unsigned long>(sections.size()), sync,
           ctx.moveOnWrite, force);
    DC_RETURN_IF_NONPRUNABLE_DIR_UNSET(ctx);
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);

    // 1. The segment's entry and lock; the file is resolved under the lock: a
    // migration copies the file under this lock, so the write lands wholly on
    // the file that stays.
    LockedSegment segment(*this, guid);
    bool copyFirst = false;
    const SegmentFile which = writeFileOf(ctx, force, &copyFirst);
    if (copyFirst) {
        CZoError e = copyOverrideSegment(ctx, guid, false, segment.info());
        if (e.IsError()) return overrideCopyFailed(e);
    }

    // 2. The file opened and its header read.
    WriteFile target;
    struct stat st;
    CZoError e = openForWrite(__PRETTY_FUNCTION__, *this,
                              {ctx, guid, which, "writeSections", O_RDWR}, &st, true, target);
    if (e.IsError()) return e;
    ScopedFd& fd = target.fd;
    SegmentHeader& header = target.header;
    const std::string& path = target.file.path;
    // Taken by the open's fstat.
    target.allocatedAtOpen = static_cast<uint64_t>(st.st_blocks) * 512;
    target.length = static_cast<uint64_t>(st.st_size);
    // 3. Each section modified in place or appended, the header read again
    // before each after the first.
    for (size_t i = 0; i < sections.size(); ++i) {
        if (i > 0 && (e = rereadHeader(*this, fd.get(), header)).IsError()) {
            DC_LOG(-1, "Error: invalid segment header for [%s]", path.c_str());
            return e;
        }
        const Section& section = sections[i];
        bool found = false;
        uint64_t descOff = 0;
        e = findSection(&found, &descOff, section.type, header);
        if (e.IsError()) {
            DC_LOG(-1, "Error: can't search for section %zd in [%s]", i, path.c_str());
            return e;
        }
        if (found) {
            SectionModify how{false, false, &segment.info().transfers, path.c_str(), sync, nullptr};
            e = prepareModify(__PRETTY_FUNCTION__, *this, target, descOff, i + 1 == sections.size(),
                              &how);
            if (e.IsError()) return e;
            KxCriticalSection& held = segment.lock();
            held.assertHeld();  // by segment, since it was made
            e = modifySection(fd.get(), section, descOff, held, how);
            if (e.IsError()) {
                DC_LOG(failureLevel(e), "Error: can't modify section in [%s]", path.c_str());
                return e;
            }
        } else {
            e = appendSection(fd.get(), ctx.vol, section);
            if (e.IsError()) {
                DC_LOG(failureLevel(e), "Error: can't append section to [%s]", path.c_str());
                return e;
            }
        }
    }

    // 4. The growth counted, 5. the file synced when asked.
    e = countAndSync(__PRETTY_FUNCTION__, *this, target, sync);
    if (e.IsError()) return e;
    closeTimed("writeSections", fd);
    if (isOverHighWatermark()) m_pruner.wakeupPrunerThread();
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::truncateSection(const DiskCacheContext& ctx, guid_t guid, int type, int sub,
                                    uint64_t size, OperationScope&) try {
    DC_RETURN_IF_NOT_READY();
    DC_RETURN_IF_UNSAFE_GUID(guid);
    DC_LOG(5, "cache: truncate segment [%s] vol=%d size=%lu", guid.c_str(), ctx.vol,
           static_cast<unsigned long>(size));
    DC_RETURN_IF_NONPRUNABLE_DIR_UNSET(ctx);
    DC_ADD_TO_LRU_OR_RETURN(ctx, guid);

    // 1. The segment's entry and lock, the file chosen as a write's is.
    LockedSegment segment(*this, guid);
    bool copyFirst = false;
    const SegmentFile which = writeFileOf(ctx, FORCE_DISK_LOC_NONE, &copyFirst);
    if (copyFirst) {
        CZoError e = copyOverrideSegment(ctx, guid, false, segment.info());
        if (e.IsError()) return overrideCopyFailed(e);
    }

    // 2. The file opened and its header read, 3. the section found: only the
    // last may change its length.
    WriteFile target;
    CZoError e =
        openForWrite(__PRETTY_FUNCTION__, *this, {ctx, guid, which, "truncateSection", O_RDWR},
                     nullptr, false, target);
    if (e.IsError()) return e;
    ScopedFd& fd = target.fd;
    const SegmentHeader& header = target.header;
    const std::string& path = target.file.path;
    TruncatedSection section{type, sub, size};
    e = findSection(&section.found, &section.descOff, type, header);
    if (e.IsError()) {
        DC_LOG(-1, "Error: can't find section [%s]", path.c_str());
        return e;
    }
    if (section.found && section.descOff != lastDescriptorOffset(*this, header)) {
        DC_RETURN_LOGGED(-1, EEXIST, "Error: %d is not last section in [%s]", type, path.c_str());
    }
    if (!section.found && size == 0) {
        DC_LOG(5, "empty section");
        return CZoError::Success();
    }
    if (!section.found) {
        DC_LOG(5, "section %d.%d not found in [%s]. Appending.", type, sub, path.c_str());
        int r = fileEnd("truncateSection", fd.get(), &section.descOff);
        if (r != 0) {
            DC_RETURN_LOGGED(failureLevel(r), r, "Error: can't append section to [%s]",
                             path.c_str());
        }
    }
    if (!transferInRange(section.descOff + sizeof(SectionDesc), 0, size)) {
        DC_RETURN_LOGGED(-1, EINVAL, "Error: section end out of range (%lu+%lu) in [%s]", 0ul,
                         static_cast<unsigned long>(size), path.c_str());
    }
    // 4. The file grown first when the section grows, then the descriptor, the
    // file's end and, for a section appended, the header.
    if (section.found) {
        e = growLastSection(__PRETTY_FUNCTION__, fd.get(), section, path);
        if (e.IsError()) return e;
    }
    e = storeTruncatedSection(__PRETTY_FUNCTION__, *this, fd.get(), section, path);
    if (e.IsError()) return e;
    closeTimed("truncateSection", fd);
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

}  // namespace ObjectStore
