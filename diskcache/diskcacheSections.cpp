// The two section primitives: appending a section at the end of a segment file
// and changing a stored section in place. Callers hold the segment lock;
// modifySection lets go of it for a transfer that nothing else can disturb.
#include <limits.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "diskcache/diskcache.h"
#include "diskcache/diskcacheInternal.h"
#include "platform/sysCalls.h"

namespace ObjectStore {

size_t firstNullBuffer(const std::vector<Section>& sections, bool reading) {
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& s = sections[i];
        if (s.buf == nullptr && (reading ? s.bufSize : s.len) != 0) return i;
    }
    return sections.size();
}

namespace {

// The free figure of volume vol; a volume not in the table has none. *size,
// when asked, gets the size of its file system at the last measurement (0 for
// none).
uint64_t volumeFree(DiskCache& cache, VolIndex vol, uint64_t* size = nullptr) {
    KxCriticalSectionLock hold(cache.m_volumesLock);
    auto it = cache.m_volumes.find(vol);
    if (size) *size = it == cache.m_volumes.end() ? 0 : it->second.total;
    return it == cache.m_volumes.end() ? 0 : it->second.free.value();
}

// Shortens the file to length when it is longer: 0 or the errno.
int cutAfter(int fd, uint64_t length) {
    uint64_t size = 0;
    int r = fileEnd("modifySection", fd, &size);
    if (r == 0 && size > length) r = ftruncateTimed("modifySection", fd, length);
    return r;
}

// What appendSection refuses of a section's own fields (EINVAL), in the
// order it tests them.
enum class BadSection { None, ZeroLength, LongerThanBuffer, BadType };
BadSection badSection(const Section& section) {
    if (section.len == 0) return BadSection::ZeroLength;
    if (section.len > section.bufSize) return BadSection::LongerThanBuffer;
    if (section.type < 0 || section.type > MAX_SECTION_NUMBER) return BadSection::BadType;
    return BadSection::None;
}

// Whether appendSection takes section's place, appended at file end d: an end
// the system can address, and on a volume measured at capacity bytes (0: never
// measured) data that starts, after its off bytes of hole, inside its file
// system.
enum class SectionPlace { Fits, OutOfRange, PastVolume };
SectionPlace sectionPlace(const Section& section, uint64_t d, uint64_t capacity) {
    if (!transferInRange(d + sizeof(SectionDesc), section.off, section.len))
        return SectionPlace::OutOfRange;
    const uint64_t start = d + sizeof(SectionDesc) + section.off;
    return capacity != 0 && start > capacity ? SectionPlace::PastVolume : SectionPlace::Fits;
}

// Writes the buffers iov, in order, at offset at: 0, or the errno of the call
// that could not go on (EIO for one that wrote nothing and set none). *done
// gets the bytes written. Goes on after a partial or interrupted write, and
// across more buffers than one call takes.
int pwritevAll(int fd, std::vector<iovec>& iov, uint64_t at, uint64_t* done) {
    *done = 0;
    size_t first = 0;
    while (first < iov.size()) {
        const int count = static_cast<int>(std::min<size_t>(iov.size() - first, IOV_MAX));
        errno = 0;
        const ssize_t r = sysPwritev(fd, &iov[first], count, static_cast<off_t>(at + *done));
        if (r <= 0) return errnoOrEio();
        *done += static_cast<uint64_t>(r);
        size_t left = static_cast<size_t>(r);
        while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (left != 0) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return 0;
}

}  // namespace

bool newSegmentFits(DiskCache& cache, VolIndex vol, const std::vector<Section>& sections) {
    uint64_t capacity = 0;
    const uint64_t free = volumeFree(cache, vol, &capacity);
    uint64_t d = sizeof(SegmentHeader);
    for (const Section& section : sections) {
        if (badSection(section) != BadSection::None || free < section.len) return false;
        if (sectionPlace(section, d, capacity) != SectionPlace::Fits) return false;
        d += sizeof(SectionDesc) + section.off + section.len;
    }
    return true;
}

NewSegmentWrite writeNewSegmentFile(const char* op, int fd, const std::vector<Section>& sections) {
    SegmentHeader header = freshHeader();
    std::vector<SectionDesc> descs(sections.size());
    std::vector<uint64_t> descAt(sections.size());
    std::vector<iovec> iov;
    iov.reserve(1 + 2 * sections.size());
    iov.push_back({&header, sizeof(header)});
    uint64_t end = sizeof(header);
    uint64_t runAt = 0;  // where the buffers in iov go
    NewSegmentWrite w;
    uint64_t stoppedAt = 0;  // the end of the bytes written
    // Writes what iov holds at runAt; false when it stopped short.
    auto flush = [&]() {
        uint64_t done = 0;
        w.err = pwritevAll(fd, iov, runAt, &done);
        stoppedAt = runAt + done;
        iov.clear();
        return w.err == 0;
    };
    // The layout first: the header goes out with the first run, naming all.
    for (size_t i = 0; i < sections.size(); ++i) {
        const Section& section = sections[i];
        descs[i].type = section.type;
        descs[i].sub = section.sub;
        descs[i].len = section.off + section.len;
        descAt[i] = end;
        // A later section of a type replaces an earlier one, as its slot does.
        header.sectionOffset[section.type] = end;
        end += sizeof(SectionDesc) + section.off + section.len;
    }
    OBJECT_STORE_START_PERF_COUNTER(op, PERF_DISKCACHE_DISK_WRITE);
    bool written = true;
    for (size_t i = 0; i < sections.size() && written; ++i) {
        const Section& section = sections[i];
        iov.push_back({&descs[i], sizeof(SectionDesc)});
        if (section.off != 0) {
            // A run ends at a hole, which stays unwritten as an append leaves it.
            written = flush();
            runAt = descAt[i] + sizeof(SectionDesc) + section.off;
        }
        iov.push_back({section.buf, static_cast<size_t>(section.len)});
    }
    if (written) flush();
    if (w.err != 0) {
        // The header names only what was written whole, the first sections.
        SegmentHeader fixed = freshHeader();
        size_t whole = 0;
        while (whole < sections.size() && stoppedAt >= sizeof(header) &&
               descAt[whole] + sizeof(SectionDesc) + sections[whole].off + sections[whole].len <=
                   stoppedAt) {
            fixed.sectionOffset[sections[whole].type] = descAt[whole];
            ++whole;
        }
        if (stoppedAt < sizeof(header) || whole == sections.size()) {
            w.part = -1;
            w.done = stoppedAt;
        } else {
            w.part = static_cast<int>(whole);
            const uint64_t desc = descAt[whole];
            const uint64_t data = desc + sizeof(SectionDesc) + sections[whole].off;
            w.descriptor = stoppedAt < desc + sizeof(SectionDesc);
            w.done = w.descriptor ? stoppedAt - desc : stoppedAt > data ? stoppedAt - data : 0;
        }
        const int err = w.err;
        w.headerFixed = pwriteAll(op, fd, &fixed, sizeof(fixed), 0) == 0;
        w.err = err;
    }
    OBJECT_STORE_STOP_PERF_COUNTER(op, PERF_DISKCACHE_DISK_WRITE);
    return w;
}

CZoError newSegmentWriteError(const char* function, DiskCache& cache, int fd,
                              const std::vector<Section>& sections, const NewSegmentWrite& w) {
    if (w.part < 0) {
        DC_LOG_IN(function, -1, "Error: Can't write header (%d)", w.err);
        return DC_ERRNO(w.err);
    }
    const uint64_t len = w.descriptor ? sizeof(SectionDesc) : sections[w.part].len;
    DC_LOG_IN(function, failureLevel(w.err), "Error: can't write to file %d (%lu,%d) len=%lu", fd,
              static_cast<unsigned long>(w.done), w.err, static_cast<unsigned long>(len));
    if (w.err == ENOSPC) cache.m_stats.errOutOfSpace++;
    return DC_ERRNO(w.err);
}

namespace {

// appendSection's room test: ENOSPC (logged under function, counted) when
// volume vol has less than len bytes free, after one wait for the pruner in
// mode random; the size of vol's file system as last measured into *capacity.
CZoError requireRoom(const char* function, DiskCache& cache, VolIndex vol, uint64_t len,
                     uint64_t* capacity) {
    if (volumeFree(cache, vol, capacity) >= len) return CZoError::Success();
    if (cache.m_pruningMode == PRUNING_RANDOM) {
        cache.m_pruner.wakeupPrunerThread();
        DC_LOG_IN(function, 0, "Out of space, trying to free more");
        sleepMs(1000);  // no volume lock is held while waiting
    }
    if (volumeFree(cache, vol) >= len) return CZoError::Success();
    DC_LOG_IN(function, 4, "Error: out of space");
    cache.m_stats.errOutOfSpace++;
    return DC_ERRNO(ENOSPC);
}

}  // namespace

CZoError DiskCache::appendSection(int fd, VolIndex vol, const Section& section) try {
    switch (badSection(section)) {
        case BadSection::ZeroLength:
            DC_RETURN_LOGGED(-1, EINVAL, "Error: zero length");
        case BadSection::LongerThanBuffer:
            DC_RETURN_LOGGED(-1, EINVAL, "Error: len exceeds vector size");
        case BadSection::BadType:
            DC_RETURN_LOGGED(-1, EINVAL, "Error: invalid section type (%d)", section.type);
        case BadSection::None:
            break;
    }
    uint64_t capacity = 0;
    CZoError room = requireRoom(__PRETTY_FUNCTION__, *this, vol, section.len, &capacity);
    if (room.IsError()) return room;
    SectionDesc desc;
    desc.type = section.type;
    desc.sub = section.sub;
    desc.len = section.off + section.len;

    uint64_t d = 0;
    int r = fileEnd("appendSection", fd, &d);
    if (r != 0) {
        DC_LOG(-1, "Error: can't seek to the end of file %d (%d)", fd, r);
        return DC_ERRNO(r);
    }
    const SectionPlace place = sectionPlace(section, d, capacity);
    if (place == SectionPlace::OutOfRange) {
        DC_LOG(-1, "Error: section end out of range (%lu+%lu) in file %d",
               static_cast<unsigned long>(section.off), static_cast<unsigned long>(section.len),
               fd);
        return DC_ERRNO(EINVAL);
    }
    // The room test counts only the bytes written: an offset far past them
    // would make a sparse file larger than its whole file system, which no
    // reader could take in. So the section may not start past the file
    // system's size; the bytes it then writes are what the room test (or the
    // write's ENOSPC) answers for. A volume never measured is not held to this.
    const uint64_t start = d + sizeof(SectionDesc) + section.off;
    if (place == SectionPlace::PastVolume) {
        DC_LOG(-1, "Error: section would start at %llu, past the volume's size %llu, in file %d",
               static_cast<unsigned long long>(start), static_cast<unsigned long long>(capacity),
               fd);
        return DC_ERRNO(EFBIG);
    }

    // Data, then descriptor, then slot: until the slot is written the header
    // still points at whatever section of this type was stored before, so a
    // failure here loses nothing that was readable.
    ssize_t n = pwriteFull("appendSection", fd, section.buf, section.len,
                           d + sizeof(SectionDesc) + section.off);
    if (n != static_cast<ssize_t>(section.len)) {
        int e = errnoOrEio();
        DC_LOG(failureLevel(e), "Error: can't write to file %d (%lu,%d) len=%lu", fd,
               static_cast<unsigned long>(n), e, static_cast<unsigned long>(section.len));
        if (e == ENOSPC) m_stats.errOutOfSpace++;
        return DC_ERRNO(e);
    }
    n = pwriteFull("appendSection", fd, &desc, sizeof(desc), d);
    if (n != static_cast<ssize_t>(sizeof(desc))) {
        int e = errnoOrEio();
        DC_LOG(failureLevel(e), "Error: can't write to file %d (%lu,%d) len=%lu", fd,
               static_cast<unsigned long>(n), e, static_cast<unsigned long>(sizeof(desc)));
        if (e == ENOSPC) m_stats.errOutOfSpace++;
        return DC_ERRNO(e);
    }
    n = pwriteFull("appendSection", fd, &d, sizeof(d), 8 + 8 * static_cast<uint64_t>(desc.type));
    if (n != static_cast<ssize_t>(sizeof(d))) {
        int e = errnoOrEio();
        DC_LOG(failureLevel(e), "Error: can't write to file %d (%lu,%d)", fd,
               static_cast<unsigned long>(n), e);
        if (e == ENOSPC) m_stats.errOutOfSpace++;
        return DC_ERRNO(e);
    }
    return CZoError::Success();
}
DC_CATCH_ALL_RETURN_ERROR()

CZoError DiskCache::modifySection(int fd, const Section& section, uint64_t secOff,
                                  KxCriticalSection& lock) try {
    SegmentHeader header;
    if (preadFull("modifySection", fd, &header, sizeof(header), 0) !=
        static_cast<ssize_t>(sizeof(header))) {
        int e = errnoOrEio();
        DC_LOG(-1, "Error: can't read from file %d (%d)", fd, e);
        return DC_ERRNO(e);
    }
    int lastType;
    uint64_t lastOffset;
    findLastSection(&lastType, &lastOffset, header);
    const bool last = lastOffset == secOff;
    const std::string name = "fd " + std::to_string(fd);
    return modifySection(fd, section, secOff, lock,
                         {last, !last, nullptr, name.c_str(), false, nullptr});
}
DC_CATCH_ALL_RETURN_ERROR()

namespace {

// The checks of a modify of section, whose stored descriptor at secOff is read
// into *stored, before any byte is written: the section's own bounds, its
// type against the stored one, a stored length no file can hold (damage: taken
// as it is, it would let a write within it land past the file's end or over the
// sections after this one), and a growth of a section that is not the last.
// Logs under function.
CZoError checkModify(const char* function, int fd, const Section& section, uint64_t secOff,
                     const SectionModify& how, SectionDesc* stored) {
    if (section.len > section.bufSize) {
        DC_RETURN_LOGGED_IN(function, -1, EINVAL, "Error: len exceeds vector size");
    }
    const uint64_t dataStart = secOff + sizeof(SectionDesc);
    if (!transferInRange(dataStart, section.off, section.len)) {
        DC_RETURN_LOGGED_IN(function, -1, EINVAL,
                            "Error: section end out of range (%lu+%lu) in [%s]",
                            static_cast<unsigned long>(section.off),
                            static_cast<unsigned long>(section.len), how.path);
    }
    if (how.stored != nullptr) {
        *stored = *how.stored;
    } else if (preadFull("modifySection", fd, stored, sizeof(*stored), secOff) !=
               static_cast<ssize_t>(sizeof(*stored))) {
        int e = errnoOrEio();
        DC_RETURN_LOGGED_IN(function, -1, e, "Error: can't read from file %d (%d)", fd, e);
    }
    if (stored->type != section.type || stored->sub != section.sub) {
        DC_RETURN_LOGGED_IN(function, -1, EINVAL, "Error: writing different section %d/%d->%d%d",
                            section.type, section.sub, stored->type, stored->sub);
    }
    if (!transferInRange(dataStart, 0, stored->len))
        return refuseOversizedSection(function, stored->len, how.path);
    if (section.off + section.len > stored->len && !how.last) {
        DC_RETURN_LOGGED_IN(function, -1, EINVAL,
                            "Error: section %d is not last, can't grow in [%s]", section.type,
                            how.path);
    }
    return CZoError::Success();
}

// The data of section written at dataStart, with lock let go where how
// releases it (never for the last section) and its gate then held shared, so
// that an override copy can wait for the transfer. Holds lock again on return.
// Logs under function. Left out of the analysis, as modifySection is.
CZoError writeModifiedData(const char* function, int fd, const Section& section, uint64_t dataStart,
                           KxCriticalSection& lock,
                           const SectionModify& how) DC_NO_THREAD_SAFETY_ANALYSIS {
    const bool release = how.release && !how.last;
    if (release) {
        if (how.gate) how.gate->lock_shared();  // an override copy waits for this transfer
        lock.leave();
    }
    ssize_t n = pwriteFull("modifySection", fd, section.buf, section.len, dataStart + section.off);
    int e = errnoOrEio();
    if (release) {
        if (how.gate) how.gate->unlock_shared();  // before the lock: a copier holds it and waits
        lock.enter(true);
    }
    if (n != static_cast<ssize_t>(section.len)) {
        DC_RETURN_LOGGED_IN(function, -1, e, "Error: can't write to file %d (%d), [%lu]", fd, e,
                            static_cast<unsigned long>(section.off));
    }
    return CZoError::Success();
}

}  // namespace

// The stored descriptor is read and checked before any byte is written, so a
// refused modify leaves the section as it was. Only the last section can change
// place or extent (a truncation, a growing write, or an append that starts where
// it ends), so its transfer keeps the lock; any other section is fixed for the
// life of the file and its bytes may be written with the lock let go.
CZoError DiskCache::modifySection(int fd, const Section& section, uint64_t secOff,
                                  KxCriticalSection& lock, const SectionModify& how) {
    DC_LOG(5, "modifySection len=%lu off=%lu secOff=%lu", static_cast<unsigned long>(section.len),
           static_cast<unsigned long>(section.off), static_cast<unsigned long>(secOff));
    SectionDesc stored;
    CZoError e = checkModify(__PRETTY_FUNCTION__, fd, section, secOff, how, &stored);
    if (e.IsError()) return e;
    const uint64_t dataStart = secOff + sizeof(SectionDesc);
    const uint64_t end = section.off + section.len;
    const bool grows = end > stored.len;
    if (grows) {
        // Bytes after the section's data (left by an append that failed) are cut
        // first, so a gap the write leaves reads as zeros.
        int r = cutAfter(fd, dataStart + stored.len);
        if (r != 0) return lengthWriteFailed(__PRETTY_FUNCTION__, fd, r);
    }
    if (section.len > 0) {
        e = writeModifiedData(__PRETTY_FUNCTION__, fd, section, dataStart, lock, how);
        if (e.IsError()) return e;
    }
    // The length read above still holds: a section that is not last never
    // changes length, and the last one was under the lock throughout.
    const uint64_t newLen = grows ? end : stored.len;
    DC_LOG(5, "desc.len=%lu", static_cast<unsigned long>(newLen));
    if (!grows) return CZoError::Success();
    if (section.len == 0) {
        // Nothing written extends the file, yet the length may not claim bytes
        // the file does not hold.
        int r = ftruncateTimed("modifySection", fd, dataStart + end);
        if (r != 0) return lengthWriteFailed(__PRETTY_FUNCTION__, fd, r);
    }
    if (how.durable) {
        OBJECT_STORE_START_PERF_COUNTER("modifySection", PERF_DISKCACHE_SYNC);
        const int r = sysFdatasync(fd) == 0 ? 0 : errno;
        OBJECT_STORE_STOP_PERF_COUNTER("modifySection", PERF_DISKCACHE_SYNC);
        if (r != 0) {
            DC_LOG(-1, "Error: can't fsync file [%s] (%d)", how.path, r);
            return DC_ERRNO(r);
        }
    }
    if (pwriteFull("modifySection", fd, &newLen, sizeof(newLen), secOff + 8) !=
        static_cast<ssize_t>(sizeof(newLen))) {
        return lengthWriteFailed(__PRETTY_FUNCTION__, fd, errnoOrEio());
    }
    return CZoError::Success();
}

CZoError DiskCache::lengthWriteFailed(const char* function, int fd, int err) {
    DC_LOG_IN(function, failureLevel(err), "Error: can't write to file %d (%d)", fd, err);
    if (err == ENOSPC) m_stats.errOutOfSpace++;
    return DC_ERRNO(err);
}

}  // namespace ObjectStore
