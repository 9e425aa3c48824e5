// The library as a store, and the floor: the fewest POSIX calls that put the
// same file image into the same hashed directories and read it back. Workers
// are per thread; the stores themselves are shared and hold only what every
// thread reads (the cache, the volume directories, the segment-to-volume map).
#include "bench/stores.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include "diskcache/diskcache.h"

namespace bench {

using namespace ObjectStore;

namespace {

// Segment numbers the suite ever uses stay below this (see workloads.cpp).
constexpr uint64_t kMaxSegments = 1 << 18;

// Returns false so that an operation can report and fail in one return statement.
bool failed(const char* store, const char* step, uint64_t index, const std::string& why) {
    fprintf(stderr, "%s: %s of segment %llu failed: %s\n", store, step,
            static_cast<unsigned long long>(index), why.c_str());
    return false;
}

// Turns the library's error object into the bool that the Worker methods return, printing the
// reason on the way.
bool check(const char* step, uint64_t index, const CZoError& e) {
    return e.IsError() ? failed("diskcache", step, index, e.AsString()) : true;
}

// ---------------------------------------------------------------------------
// The library: one cache over the two volumes, pruning mode random (the index
// protects what is in use, the pruner sleeps), volumes rebuilt each run.

class DiskCacheStore : public Store {
public:
    // m_vol gets its full size here and never grows, so threads can write the elements of
    // different segments without moving each other's data. Every index passed to a worker must be
    // below kMaxSegments.
    explicit DiskCacheStore(const std::vector<std::string>& volumes)
        : m_cache(VOLUMES_NOT_PERSISTENT), m_vol(kMaxSegments, 0) {
        std::vector<std::string> dirs;
        for (const std::string& v : volumes) {
            dirs.push_back(v + "/diskcache");
            makeHashedDirs(dirs.back() + "/objects");
        }
        CZoError e = m_cache.init(volumes[0] + "/diskcache-root", dirs, 90, 80, 95, kMaxSegments,
                                  nullptr, PRUNING_RANDOM);
        if (e.IsError()) throw std::runtime_error("diskcache init: " + e.AsString());
        // The context is filled in before it is registered, and workers can copy it only from a
        // finished store, so every copy is taken after registerContext has succeeded.
        m_ctx.dir = "objects";
        m_ctx.nonprunableDir = "pinned";
        m_ctx.useNonPrunableDir = false;
        m_ctx.moveOnWrite = false;
        m_ctx.vol = 0;
        m_ctx.registered = false;
        m_ctx.prunerCallback = [](const std::string&, const std::string&, const std::string&) {
            return false;  // the suite never wants a segment pruned
        };
        e = m_cache.registerContext(m_ctx);
        if (e.IsError()) throw std::runtime_error("diskcache registerContext: " + e.AsString());
    }
    // Runs only for a store whose constructor finished: when init or registerContext fails, the
    // exception skips this destructor. m_cache is still alive here, as members are destroyed after
    // the body.
    ~DiskCacheStore() override { m_cache.unregisterContext(m_ctx); }

    // Defined further down, because it needs the complete DiskCacheWorker, which in turn uses this
    // class.
    std::unique_ptr<Worker> worker() override;

    DiskCache m_cache;
    DiskCacheContext m_ctx;  // the template each worker copies
    // The volume createSegment chose for each segment; written by the creating
    // thread only, read by later operations on that segment.
    std::vector<VolIndex> m_vol;
};

class DiskCacheWorker : public Worker {
public:
    explicit DiskCacheWorker(DiskCacheStore& store) : m_store(store), m_ctx(store.m_ctx) {
        m_one.resize(1);
    }

    bool create(uint64_t index, const SegmentKind& kind, bool sync) override {
        CZoError e = m_store.m_cache.createSegment(m_ctx, guidAt(index), sectionsOf(kind), sync,
                                                   false, false);
        // Later operations find the segment's volume through this entry. It is stored before the
        // result is checked, so after a failed create it holds whatever m_ctx.vol was left at.
        m_store.m_vol[index] = m_ctx.vol;
        return check("createSegment", index, e);
    }

    bool readWindow(uint64_t index, const SegmentKind&, int type, uint64_t off, uint64_t len,
                    unsigned char* buf) override {
        Section& s = m_one[0];
        // m_one is shared with overwrite, so the whole Section is reset to keep fields of the last
        // call from leaking into this one.
        s = Section();
        s.type = type;
        s.off = off;
        s.len = len;
        s.buf = buf;
        s.bufSize = len;
        m_ctx.vol = m_store.m_vol[index];
        return check("readSections", index,
                     m_store.m_cache.readSections(m_ctx, guidAt(index), m_one, true));
    }

    // The library delivers the sections in its own vector, so the caller's buffer stays untouched
    // here, unlike in FloorWorker::readAll.
    bool readAll(uint64_t index, const SegmentKind&, unsigned char*) override {
        std::vector<SectionV> sections;
        m_ctx.vol = m_store.m_vol[index];
        return check("readAllSections", index,
                     m_store.m_cache.readAllSections(m_ctx, guidAt(index), sections));
    }

    bool readSection(uint64_t index, const SegmentKind&, int type,
                     std::vector<unsigned char>& data) override {
        m_ctx.vol = m_store.m_vol[index];
        return check("readCompleteSection", index,
                     m_store.m_cache.readCompleteSection(m_ctx, guidAt(index), type, data));
    }

    bool overwrite(uint64_t index, const SegmentKind&, int type, uint64_t off,
                   const unsigned char* bytes, uint64_t len, bool sync) override {
        Section& s = m_one[0];
        s = Section();
        s.type = type;
        s.off = off;
        s.len = len;
        s.buf = const_cast<unsigned char*>(bytes);  // a write only reads it
        s.bufSize = len;
        m_ctx.vol = m_store.m_vol[index];
        return check(
            "writeSections", index,
            m_store.m_cache.writeSections(m_ctx, guidAt(index), m_one, sync, FORCE_DISK_LOC_NONE));
    }

    // The m_vol entry stays behind after the delete; the next create of the same index overwrites
    // it.
    bool remove(uint64_t index) override {
        m_ctx.vol = m_store.m_vol[index];
        return check("deleteSegment", index,
                     m_store.m_cache.deleteSegment(m_ctx, guidAt(index), false, false, RECYCLE_NO));
    }

private:
    // The kind's sections as the host hands them over: pointers into its buffer.
    const std::vector<Section>& sectionsOf(const SegmentKind& kind) {
        // The list is built on a kind's first use and then reused. The key is the kind's address
        // and the entries point into its data, so a kind must neither move nor change its buffers
        // while the worker lives. Sections of 100 and 200 bytes give type 0 with len 100 and type
        // 1 with len 200.
        std::vector<Section>& sections = m_sections[&kind];
        if (sections.empty()) {
            for (size_t t = 0; t < kind.sections.size(); ++t) {
                Section s;
                s.type = static_cast<int32_t>(t);
                s.len = kind.sections[t];
                s.buf = const_cast<unsigned char*>(kind.sectionData(static_cast<int>(t)));
                s.bufSize = s.len;
                sections.push_back(s);
            }
        }
        return sections;
    }

    DiskCacheStore& m_store;
    DiskCacheContext m_ctx;  // this thread's own: vol changes per operation
    // The one-element list that readSections and writeSections take, kept so that it is not
    // allocated for each call.
    std::vector<Section> m_one;
    std::map<const SegmentKind*, std::vector<Section>> m_sections;
};

std::unique_ptr<Worker> DiskCacheStore::worker() {
    return std::make_unique<DiskCacheWorker>(*this);
}

// ---------------------------------------------------------------------------
// The floor: open with O_CREAT, one pwritev, close; open, pread, close; unlink.
// The same two-level hashed directories, made when an open finds them missing.

class FloorStore : public Store {
public:
    FloorStore(const std::vector<std::string>& volumes, const std::string& dirName, bool viaTemp)
        : m_viaTemp(viaTemp) {
        // The order of m_roots decides where a segment lives, because pathOf picks a root by index
        // modulo their number. With two volumes, segment 5 is under the second. At least one
        // volume is needed, or that modulo would divide by zero.
        for (const std::string& v : volumes) {
            m_roots.push_back(v + "/" + dirName);
            makeHashedDirs(m_roots.back());
        }
    }
    std::unique_ptr<Worker> worker() override;

    // <root>/g0g1/g2g3/<guid> into path (at least 4096 bytes); the length of
    // the directory part before the guid goes to *dirLen.
    void pathOf(uint64_t index, char* path, size_t* dirLen) const {
        const std::string& guid = guidAt(index);
        const std::string& root = m_roots[index % m_roots.size()];
        // Pieces are copied with no bounds check: the root, seven more characters, the guid and
        // the terminator must fit. For root "/v/floor" and a guid starting with ab12, the
        // directory part is "/v/floor/ab/12" and *dirLen is 8 + 6 = 14.
        char* p = path;
        memcpy(p, root.data(), root.size());
        p += root.size();
        *p++ = '/';
        *p++ = guid[0];
        *p++ = guid[1];
        *p++ = '/';
        *p++ = guid[2];
        *p++ = guid[3];
        *dirLen = static_cast<size_t>(p - path);
        *p++ = '/';
        memcpy(p, guid.data(), guid.size());
        p[guid.size()] = '\0';
    }

    bool viaTemp() const { return m_viaTemp; }

private:
    // Set in the constructor only, so all workers can read it without a lock.
    std::vector<std::string> m_roots;
    bool m_viaTemp;
};

// Makes the bare system calls for one thread. Each operation begins by having pathOf write the
// file name into m_path, so a worker can't be shared between threads. The offsets come from the
// image that buildImage laid out, which create must follow exactly.
class FloorWorker : public Worker {
public:
    explicit FloorWorker(const FloorStore& store) : m_store(store) {}

    bool create(uint64_t index, const SegmentKind& kind, bool sync) override {
        size_t dirLen = 0;
        m_store.pathOf(index, m_path, &dirLen);
        const char* target = m_path;
        // The data goes to a name beside the final one and is renamed at the end, so the final
        // name never shows a half-written file. Both names share a directory, so dirLen fits
        // either.
        if (m_store.viaTemp()) {
            const size_t len = strlen(m_path);
            memcpy(m_temp, m_path, len);
            // sizeof counts the terminator too, so this copies six bytes and ends the string.
            memcpy(m_temp + len, ".temp", sizeof(".temp"));
            target = m_temp;
        }
        int fd = ::open(target, O_WRONLY | O_CREAT | O_NOATIME | O_CLOEXEC, 0600);
        // Only a missing directory is worth a second try. Once the parents exist, later creates in
        // the same directory need a single open.
        if (fd < 0 && errno == ENOENT) {
            makeParents(dirLen);
            fd = ::open(target, O_WRONLY | O_CREAT | O_NOATIME | O_CLOEXEC, 0600);
        }
        if (fd < 0) return failed("floor", "open", index, strerror(errno));
        const SegmentImage& image = imageFor(kind);
        // Room for the header and a descriptor and data pair for each of at most six sections, 13
        // entries in all. A kind with more sections would need a larger array.
        struct iovec iov[1 + 2 * 6];
        int n = 0;
        // The order of the pieces is the file format: header, then each descriptor directly before
        // its data, as buildImage counted them.
        iov[n++] = {const_cast<unsigned char*>(image.header.data()), image.header.size()};
        for (size_t t = 0; t < kind.sections.size(); ++t) {
            iov[n++] = {const_cast<unsigned char*>(image.descs[t].data()), image.descs[t].size()};
            iov[n++] = {const_cast<unsigned char*>(kind.sectionData(static_cast<int>(t))),
                        kind.sections[t]};
        }
        const ssize_t w = ::pwritev(fd, iov, n, 0);
        // A short write counts as a failure. The fsync is reached only when the write was complete
        // and sync was asked for.
        bool ok = w == static_cast<ssize_t>(image.fileBytes) && (!sync || ::fsync(fd) == 0);
        // Saved at once, because close may overwrite errno before the message is made.
        const int err = errno;
        ::close(fd);
        if (!ok) return failed("floor", "pwritev", index, strerror(err));
        // RENAME_NOREPLACE makes the rename fail when the target exists, so this path never
        // replaces an existing segment.
        if (m_store.viaTemp() &&
            ::renameat2(AT_FDCWD, m_temp, AT_FDCWD, m_path, RENAME_NOREPLACE) != 0)
            return failed("floor", "rename", index, strerror(errno));
        return true;
    }

    bool readWindow(uint64_t index, const SegmentKind& kind, int type, uint64_t off, uint64_t len,
                    unsigned char* buf) override {
        // dataOffset leads past the descriptor to the section's first data byte, so off counts
        // from there, as in the library's version.
        return readAt(index, buf, len, imageFor(kind).dataOffset[type] + off);
    }

    bool readAll(uint64_t index, const SegmentKind& kind, unsigned char* buf) override {
        // Reads the file as it lies on disk, so buf must have room for the header and descriptors
        // as well as the data.
        return readAt(index, buf, imageFor(kind).fileBytes, 0);
    }

    bool readSection(uint64_t index, const SegmentKind& kind, int type,
                     std::vector<unsigned char>& data) override {
        // The vector is sized first because readAt writes through a raw pointer and expects
        // exactly this many bytes.
        data.resize(kind.sections[type]);
        return readAt(index, data.data(), data.size(), imageFor(kind).dataOffset[type]);
    }

    bool overwrite(uint64_t index, const SegmentKind& kind, int type, uint64_t off,
                   const unsigned char* bytes, uint64_t len, bool sync) override {
        size_t dirLen = 0;
        m_store.pathOf(index, m_path, &dirLen);
        // Without O_CREAT, overwriting a segment that isn't there fails instead of leaving a file
        // with no header.
        int fd = ::open(m_path, O_WRONLY | O_NOATIME | O_CLOEXEC);
        if (fd < 0) return failed("floor", "open", index, strerror(errno));
        const off_t at = static_cast<off_t>(imageFor(kind).dataOffset[type] + off);
        // Only data bytes are written and the descriptor keeps its length, so off + len must stay
        // within the section; going further would run into the next descriptor.
        bool ok = ::pwrite(fd, bytes, len, at) == static_cast<ssize_t>(len) &&
                  (!sync || ::fsync(fd) == 0);
        const int err = errno;
        ::close(fd);
        return ok ? true : failed("floor", "pwrite", index, strerror(err));
    }

    bool remove(uint64_t index) override {
        size_t dirLen = 0;
        m_store.pathOf(index, m_path, &dirLen);
        // The hashed directories stay, so a later create in them needs no mkdir.
        return ::unlink(m_path) == 0 ? true : failed("floor", "unlink", index, strerror(errno));
    }

private:
    // imageOf takes a lock; a worker asks it once per kind.
    const SegmentImage& imageFor(const SegmentKind& kind) {
        // Only the latest kind is remembered, so a worker that alternates between kinds goes back
        // to imageOf at each change. The pointer stays valid because imageOf never erases an entry
        // and map elements don't move.
        if (&kind != m_kind) {
            m_kind = &kind;
            m_image = &imageOf(kind);
        }
        return *m_image;
    }

    bool readAt(uint64_t index, unsigned char* buf, uint64_t len, uint64_t at) {
        size_t dirLen = 0;
        m_store.pathOf(index, m_path, &dirLen);
        // O_NOATIME spares an access-time update for each read. Linux grants it only to the file's
        // owner or a privileged process and otherwise fails the open with EPERM.
        int fd = ::open(m_path, O_RDONLY | O_NOATIME | O_CLOEXEC);
        if (fd < 0) return failed("floor", "open", index, strerror(errno));
        const ssize_t r = ::pread(fd, buf, len, static_cast<off_t>(at));
        const int err = errno;
        ::close(fd);
        // Fewer bytes than asked for, as when the range runs past the end of the file, is a
        // failure and not a partial success.
        return r == static_cast<ssize_t>(len) ? true
                                              : failed("floor", "pread", index, strerror(err));
    }

    // mkdir of the two hashed levels above the file; an existing one is fine.
    void makeParents(size_t dirLen) {
        // A copy is cut up so that m_path stays whole for the retried open.
        char dir[4096];
        memcpy(dir, m_path, dirLen);
        // The last three characters of the directory part are a slash and the lower level's two.
        // With "/v/floor/ab/12" and dirLen 14, the cut at 11 leaves "/v/floor/ab". The upper level
        // must be made first, then the slash is put back for the lower one. Results are ignored
        // because the retried open reports any real failure.
        dir[dirLen - 3] = '\0';
        (void)::mkdir(dir, 0777);
        dir[dirLen - 3] = '/';
        dir[dirLen] = '\0';
        (void)::mkdir(dir, 0777);
    }

    const FloorStore& m_store;
    // m_kind and m_image change together; imageFor relies on m_image belonging to m_kind.
    const SegmentKind* m_kind = nullptr;
    const SegmentImage* m_image = nullptr;
    char m_path[4096];
    // The extra 8 bytes take the ".temp" suffix, so any path that fits m_path also fits here.
    char m_temp[4096 + 8];
};

std::unique_ptr<Worker> FloorStore::worker() { return std::make_unique<FloorWorker>(*this); }

// Computes the file layout once, so that creating and reading agree on it. With a header of H
// bytes, descriptors of D bytes and sections of 100 and 200, the data starts at H + D and H + 2D +
// 100, and the file has H + 2D + 300 bytes.
SegmentImage buildImage(const SegmentKind& kind) {
    SegmentImage image;
    SegmentHeader header;
    // Clears the offsets of sections the kind doesn't have, and any padding, since the struct is
    // later copied out byte by byte.
    memset(&header, 0, sizeof(header));
    header.magic = DISK_CACHE_MAGIC;
    header.version = DISK_CACHE_VERSION;
    uint64_t at = sizeof(SegmentHeader);
    for (size_t t = 0; t < kind.sections.size(); ++t) {
        // The header points at the descriptor, whereas dataOffset below points behind it at the
        // data.
        header.sectionOffset[t] = at;
        SectionDesc desc;
        desc.type = static_cast<int32_t>(t);
        desc.sub = 0;
        desc.len = kind.sections[t];
        const unsigned char* d = reinterpret_cast<const unsigned char*>(&desc);
        // desc lives for one pass of the loop, so its bytes are copied into the image.
        image.descs.emplace_back(d, d + sizeof(desc));
        image.dataOffset.push_back(at + sizeof(desc));
        at += sizeof(desc) + kind.sections[t];
    }
    const unsigned char* h = reinterpret_cast<const unsigned char*>(&header);
    image.header.assign(h, h + sizeof(header));
    // After the last section, at is the size of the whole file, which create compares with the
    // bytes written and readAll uses as its length.
    image.fileBytes = at;
    return image;
}

}  // namespace

// The caller names the directory, so a floor store that writes through temporary names can stay
// apart from the one openStore puts under "floor".
std::unique_ptr<Store> openFloorStore(const std::vector<std::string>& volumes,
                                      const std::string& dirName, bool viaTemp) {
    return std::make_unique<FloorStore>(volumes, dirName, viaTemp);
}

const char* storeName(StoreId id) {
    switch (id) {
        case StoreId::kDiskCache:
            return "diskcache";
        case StoreId::kFloor:
            return "floor";
        case StoreId::kSqlite:
            return "sqlite";
        case StoreId::kRocksDb:
            return "rocksdb";
        case StoreId::kLmdb:
            return "lmdb";
    }
    // Reached only for a value outside the cases above. With no default label, compilers can warn
    // when a new StoreId is not handled.
    return "?";
}

const SegmentImage& imageOf(const SegmentKind& kind) {
    // Built for the four kinds on the main thread (workloads call it before any
    // benchmark thread starts); lookups afterwards only read the map.
    static std::mutex mutex;  // guards images while they are built
    // Keyed by address, so a kind must outlive its use here and keep its sections unchanged: a
    // later change would not reach the stored image.
    static std::map<const SegmentKind*, SegmentImage> images;
    std::lock_guard<std::mutex> lock(mutex);
    auto it = images.find(&kind);
    // The build happens under the lock, so two threads asking for the same kind can't both build
    // it. The reference returned stays good after the lock is released, as map elements keep their
    // place.
    if (it == images.end()) it = images.emplace(&kind, buildImage(kind)).first;
    return it->second;
}

// The caller owns the store. A store that can't be set up throws from its constructor and nothing
// is returned, so no null check is needed for the two stores built here.
std::unique_ptr<Store> openStore(StoreId id, const std::vector<std::string>& volumes) {
    switch (id) {
        case StoreId::kDiskCache:
            return std::make_unique<DiskCacheStore>(volumes);
        case StoreId::kFloor:
            return std::make_unique<FloorStore>(volumes, "floor", false);
        case StoreId::kSqlite:
            return openSqliteStore(volumes);
        case StoreId::kRocksDb:
            return openRocksDbStore(volumes);
        case StoreId::kLmdb:
            return openLmdbStore(volumes);
    }
    throw std::runtime_error("unknown store");
}

}  // namespace bench
