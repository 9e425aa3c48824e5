// Tests of live volume migration on real directories: the copy by four workers,
// the switch of the volume's path, the migrate file, failures and termination,
// and where host operations put their files while a volume migrates. Workers
// are held deterministically by the test thread owning segment locks (which
// are recursive, so the holder may still operate on those segments). Mode lru:
// no pruner thread runs, the only threads are the migration's.
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::errnoName;
using dctest::exists;
using dctest::guidFor;
using dctest::makeContext;
using dctest::RawSection;
using dctest::readFile;
using dctest::recordMigration;
using dctest::ScopedLogCapture;
using dctest::sectionOver;
using dctest::segmentPath;
using dctest::serialize;
using dctest::statusValue;
using dctest::TempDir;
using dctest::waitUntil;
using dctest::writeFile;

// ---- segment contents

typedef std::vector<RawSection> Content;

// Two sections whose bytes depend on n, so that any mix-up shows.
Content contentFor(int n, size_t size = 700) {
    std::string meta(120, '\0'), body(size, '\0');
    for (size_t i = 0; i < meta.size(); ++i) meta[i] = static_cast<char>('a' + (n + i) % 26);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(n * 7 + i * 13);
    return {{0, n, meta}, {1, 0, body}};
}

// ---- the file tree

// Regular files below dir (recursively), by path relative to dir, with bytes.
void collectFiles(const std::string& dir, const std::string& rel,
                  std::map<std::string, std::string>& files, std::set<std::string>* entries) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        const std::string sub = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (entries) entries->insert(sub);
        if (S_ISDIR(st.st_mode)) {
            collectFiles(path, sub, files, entries);
        } else if (S_ISREG(st.st_mode)) {
            files[sub] = readFile(path);
        }
    }
}

std::map<std::string, std::string> filesUnder(const std::string& dir) {
    std::map<std::string, std::string> files;
    collectFiles(dir, "", files, nullptr);
    return files;
}

// Every entry below dir, directories included.
std::set<std::string> entriesUnder(const std::string& dir) {
    std::map<std::string, std::string> files;
    std::set<std::string> entries;
    collectFiles(dir, "", files, &entries);
    return entries;
}

// The names in dir in readdir order, which is the order a worker meets them.
std::vector<std::string> readdirOrder(const std::string& dir) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return names;
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
    return names;
}

std::vector<std::string> keysOf(const std::map<std::string, std::string>& files) {
    std::vector<std::string> keys;
    for (const auto& f : files) keys.push_back(f.first);
    return keys;
}

// Holds the open-segment entry and the segment lock of each guid on the
// constructing thread, so that a worker reaching one of these files waits.
class SegmentLocks {
public:
    SegmentLocks(DiskCache& cache, const std::vector<std::string>& guids) : m_cache(cache) {
        for (const std::string& guid : guids) {
            SegmentHandle handle;
            EXPECT_FALSE(m_cache.openSegment(handle, guid).IsError()) << guid;
            m_cache.segInfoFromHandle(handle)->lock.enter();
            m_handles.push_back(handle);
        }
    }
    ~SegmentLocks() { release(); }
    SegmentLocks(const SegmentLocks&) = delete;
    SegmentLocks& operator=(const SegmentLocks&) = delete;
    // Must run on the constructing thread: the locks belong to it.
    void release() {
        for (SegmentHandle& handle : m_handles) {
            m_cache.segInfoFromHandle(handle)->lock.leave();
            m_cache.closeSegment(handle);
        }
        m_handles.clear();
    }
    // The held guids that another thread has opened as well: a worker enters a
    // file's open-segment entry before it waits for the lock.
    std::vector<std::string> waitedOn() {
        std::vector<std::string> names;
        KxCriticalSectionLock hold(m_cache.m_openSegmentsLock);
        for (const SegmentHandle& handle : m_handles) {
            if (handle->second->refCount > 1) names.push_back(handle->first);
        }
        return names;
    }
    // Waits until n workers wait on held segments.
    bool waitForWorkers(size_t n) {
        return waitUntil([&] { return waitedOn().size() >= n; });
    }

private:
    DiskCache& m_cache;
    std::vector<SegmentHandle> m_handles;
};

// One persistent volume vol1 (index 1) with a destination new1 made ready, the
// callback recording its calls, and every message captured for the whole test
// (the capture outlives the cache and its workers).
class MigrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        dctest::resetMigrationCalls();
        ASSERT_EQ(0, createDir(src));
        ASSERT_EQ(0, createDir(dst));
        start();
    }
    void start() {
        cache.reset(new DiskCache(VOLUMES_PERSISTENT));
        CZoError e = cache->init(cacheDir, {src}, 90, 80, 95, 10000, recordMigration, PRUNING_LRU);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ctx = context("ctx");
    }
    DiskCacheContext context(const std::string& dir) {
        DiskCacheContext c = makeContext(dir, "np");
        c.vol = 1;
        return c;
    }
    void create(DiskCacheContext& c, const std::string& guid, const Content& content,
                bool nonPrune = false) {
        std::vector<Section> sections;
        for (const RawSection& s : content) sections.push_back(sectionOver(s.type, s.sub, s.data));
        CZoError e = cache->createSegment(c, guid, sections, false, nonPrune, false);
        EXPECT_FALSE(e.IsError()) << guid << ": " << e.AsString();
        model[c.dir][guid] = content;
    }
    // Creates count segments of context dir in hashed directory d (a number
    // below 256): guids differ past their first four characters.
    std::vector<std::string> fill(const std::string& dir, int d, int count, int tag) {
        DiskCacheContext c = context(dir);
        std::vector<std::string> guids;
        for (int k = 0; k < count; ++k) {
            std::string guid = guidFor((tag + k) * 0x10000 + d);
            create(c, guid, contentFor(tag + k + d));
            guids.push_back(guid);
        }
        return guids;
    }
    void write(const DiskCacheContext& c, const std::string& guid, const std::string& bytes) {
        std::vector<Section> sections = {sectionOver(1, 0, bytes, 10)};
        CZoError e = cache->writeSections(c, guid, sections, false, FORCE_DISK_LOC_NONE);
        EXPECT_FALSE(e.IsError()) << guid << ": " << e.AsString();
        model[c.dir][guid][1].data.replace(10, bytes.size(), bytes);
    }
    std::string readBack(const DiskCacheContext& c, const std::string& guid) {
        std::vector<SectionV> all;
        CZoError e = cache->readAllSections(c, guid, all);
        if (e.IsError()) return "error " + errnoName(e);
        Content got;
        for (const SectionV& s : all) {
            got.push_back({s.type, s.sub, std::string(s.data.begin(), s.data.end())});
        }
        return serialize(got);
    }
    // Every segment of context dir in the model reads back with its last bytes.
    void expectModelReadsBack(const std::string& dir) {
        DiskCacheContext c = context(dir);
        for (const auto& m : model[dir]) {
            EXPECT_TRUE(serialize(m.second) == readBack(c, m.first)) << dir << "/" << m.first;
        }
    }
    std::string volumePath() {
        KxCriticalSectionLock hold(cache->m_volumesLock);
        auto it = cache->m_volumes.find(1);
        return it == cache->m_volumes.end() ? "<none>" : it->second.path;
    }
    std::string volumeInfo() { return readFile(cacheDir + "/volume_info"); }
    std::string migrateFile() { return cacheDir + "/migrate"; }
    int migrate() { return cache->m_migrator.migrate(1, src, dst); }
    // The migration as a new process resumes it from the record an earlier run
    // left (whose copies the test has placed at the destination).
    int resume() {
        writeFile(migrateFile(), "1\n" + src + "\n" + dst + "\n");
        return cache->m_migrator.init(recordMigration);
    }
    // Waits for the callback, then joins the workers so that nothing changes
    // after the caller looks.
    void waitForEnd(size_t callbacks = 1) {
        EXPECT_TRUE(waitUntil([&] { return dctest::migrationCalls().size() >= callbacks; }))
            << log->dump();
        cache->m_migrator.terminate();
    }
    void expectSwitchedTo(const std::string& dir) {
        EXPECT_EQ(dir, volumePath());
        EXPECT_EQ(dir + ",1\n", volumeInfo());
        EXPECT_FALSE(exists(migrateFile()));
    }
    // Makes dir/name a segment file that no copy can write while an
    // UncopyableLimit is in force: a sparse file longer than the limit (as root
    // every file is readable, and what is no regular file is not copied at all).
    void makeUncopyable(const std::string& dir, const std::string& name) {
        ASSERT_EQ(0, createDir(dir));
        const std::string path = dir + "/" + name;
        dctest::writeSegmentFile(path, {{0, 0, "uncopyable"}});
        ASSERT_EQ(0, truncate(path.c_str(), 64 << 20));
    }
    // The file size limit under which a copy of makeUncopyable's file fails
    // with EFBIG, and every other file of these tests is written.
    static constexpr uint64_t kUncopyableLimit = 1 << 20;
    std::string callFor(int error) { return std::to_string(error) + " " + src + " " + dst; }

    TempDir root{"dcmig"};
    const std::string cacheDir = root.sub("cache");
    const std::string src = root.sub("vol1");
    const std::string dst = root.sub("new1");
    ScopedLogCapture log{9};
    std::unique_ptr<DiskCache> cache;
    DiskCacheContext ctx;
    // The last bytes written, by context directory and guid.
    std::map<std::string, std::map<std::string, Content>> model;
};

// ---- the copy and the switch

TEST_F(MigrationTest, SixSubdirectoriesAreEachCopiedOnceAndTheVolumeSwitches) {
    // recycle (made by init) holds one recycled segment; five contexts hold the rest.
    for (int t = 1; t <= 5; ++t) {
        const std::string dir = "c" + std::to_string(t);
        fill(dir, t, 2, t * 4);
        fill(dir, t + 16, 1, t * 4 + 2);
    }
    DiskCacheContext c1 = context("c1");
    const std::string recycled = guidFor(0x3333);
    create(c1, recycled, contentFor(99));
    ASSERT_FALSE(cache->deleteSegment(c1, recycled, false, false, RECYCLE_YES).IsError());
    model["c1"].erase(recycled);
    ASSERT_EQ(6u, readdirOrder(src).size());
    const auto before = filesUnder(src);
    ASSERT_EQ(16u, before.size());

    ASSERT_EQ(0, migrate());
    waitForEnd();

    EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls());
    expectSwitchedTo(dst);
    const auto after = filesUnder(dst);
    EXPECT_EQ(keysOf(before), keysOf(after));
    for (const auto& f : before) {
        EXPECT_TRUE(after.count(f.first) && after.at(f.first) == f.second) << f.first;
        EXPECT_EQ(1,
                  log->count("copying [" + src + "/" + f.first + "] [" + dst + "/" + f.first + "]"))
            << f.first;
    }
    for (const std::string& top : readdirOrder(src)) {
        EXPECT_EQ(
            1, log->count("copying directory [" + src + "/" + top + "] [" + dst + "/" + top + "]"))
            << top;
    }
    EXPECT_EQ(keysOf(before), keysOf(filesUnder(src))) << "the source tree stays in place";
    for (int t = 1; t <= 5; ++t) expectModelReadsBack("c" + std::to_string(t));
}

TEST_F(MigrationTest, AnEmptyVolumeDirectorySwitchesAtOnce) {
    ASSERT_EQ(0, rmdir((src + "/recycle").c_str())) << strerror(errno);
    ASSERT_EQ(0, migrate());
    waitForEnd();
    EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls());
    expectSwitchedTo(dst);
}

TEST_F(MigrationTest, FilesAlreadyAtTheDestinationAreNotCopiedAgain) {
    const auto guids = fill("ctx", 1, 4, 0);
    // Copies left by an earlier run, with bytes of their own.
    std::map<std::string, std::string> placed;
    for (size_t i = 0; i < 2; ++i) {
        const std::string path = segmentPath(dst, "ctx", guids[i]);
        placed[path] = dctest::segmentImage(contentFor(200 + static_cast<int>(i)));
        writeFile(path, placed[path]);
    }
    ASSERT_EQ(0, resume());
    waitForEnd();

    EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls());
    for (const auto& p : placed) {
        EXPECT_TRUE(p.second == readFile(p.first)) << p.first << " was copied over";
        EXPECT_FALSE(log->contains("] [" + p.first + "]")) << log->dump();
    }
    for (size_t i = 2; i < guids.size(); ++i) {
        EXPECT_TRUE(readFile(segmentPath(src, "ctx", guids[i])) ==
                    readFile(segmentPath(dst, "ctx", guids[i])))
            << guids[i];
    }
    EXPECT_EQ(serialize(contentFor(200)), readBack(ctx, guids[0]));
}

// Files at a new migration's destination are no copies of it: an old tree
// there (of an earlier migration away from it, say) would bring back old
// versions and deleted segments.
TEST_F(MigrationTest, ADestinationThatHoldsFilesIsRefused) {
    const auto guids = fill("ctx", 1, 2, 0);
    const std::string stale = segmentPath(dst, "ctx", guids[0]);
    writeFile(stale, "an old version");
    EXPECT_EQ(ENOTEMPTY, migrate());
    EXPECT_TRUE(log->contains("Error: destination [" + dst + "] already holds files", -1))
        << log->dump();
    EXPECT_FALSE(exists(migrateFile()));
    EXPECT_EQ("an old version", readFile(stale));
    EXPECT_EQ(src, volumePath());
    EXPECT_TRUE(dctest::migrationCalls().empty());
    EXPECT_EQ(serialize(contentFor(1)), readBack(ctx, guids[0]));
}

// A record that cannot be put in place answers the errno met, not EINVAL (which
// means bad arguments): here its rename, over a directory in its place.
TEST_F(MigrationTest, AMigrateRecordThatCannotBeRenamedAnswersItsErrno) {
    const auto guids = fill("ctx", 1, 2, 0);
    ASSERT_EQ(0, createDir(migrateFile() + "/in-the-way"));
    EXPECT_EQ(EISDIR, migrate());
    EXPECT_TRUE(log->contains("Error: Can't write migrate file [" + migrateFile() + "] (21)", -1))
        << log->dump();
    EXPECT_FALSE(exists(migrateFile() + ".tmp"));
    EXPECT_EQ(src, volumePath());
    EXPECT_TRUE(dctest::migrationCalls().empty());
    EXPECT_EQ(serialize(contentFor(1)), readBack(ctx, guids[0]));
}

TEST_F(MigrationTest, ASecondMigrationWhileOneRunsIsRefusedAndTheFirstGoesOn) {
    const auto guids = fill("ctx", 1, 3, 0);
    SegmentLocks held(*cache, guids);
    ASSERT_EQ(0, migrate());

    // The record of the running migration: index, source, destination, and
    // nothing else left in the cache root but the cache's own lock and status.
    EXPECT_EQ("1\n" + src + "\n" + dst + "\n", readFile(migrateFile()));
    EXPECT_EQ((std::vector<std::string>{"LOCK", "migrate", "status.prom", "volume_info"}),
              keysOf(filesUnder(cacheDir)));

    EXPECT_EQ(EEXIST, cache->m_migrator.migrate(1, src, root.sub("other")));
    EXPECT_TRUE(
        log->contains("Migration already in progress (from [" + src + "] to [" + dst + "])", -1))
        << log->dump();
    EXPECT_EQ("1\n" + src + "\n" + dst + "\n", readFile(migrateFile()));
    EXPECT_FALSE(exists(root.sub("other")));

    held.release();
    waitForEnd();
    EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls());
    expectSwitchedTo(dst);
}

// A process that saved the switch and died before it removed the record: the
// next start finds the volume at the destination already and ends the
// migration there, even where a second copy would fail (a file the source
// cannot give), instead of taking the volume's files back to the source.
TEST_F(MigrationTest, AResumedMigrationWhoseSwitchWasSavedEndsAtOnce) {
    const auto guids = fill("ctx", 1, 3, 0);
    ASSERT_EQ(0, migrate());
    waitForEnd();
    ASSERT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls());
    cache.reset();
    dctest::resetMigrationCalls();
    writeFile(migrateFile(), "1\n" + src + "\n" + dst + "\n");
    makeUncopyable(src + "/zz", "0101sock");
    dctest::ScopedFileSizeLimit limit(kUncopyableLimit);
    cache.reset(new DiskCache(VOLUMES_PERSISTENT));
    CZoError e = cache->init(cacheDir, {dst}, 90, 80, 95, 10000, recordMigration, PRUNING_LRU);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    waitForEnd();
    EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls());
    expectSwitchedTo(dst);
    for (const std::string& g : guids) {
        EXPECT_TRUE(exists(segmentPath(dst, "ctx", g))) << g;
        EXPECT_EQ(serialize(model["ctx"][g]), readBack(ctx, g)) << g;
    }
}

// Emptying the trees while a migration copies them would leave the
// destination's files, which the switch brings back.
TEST_F(MigrationTest, ClearCacheIsRefusedWhileAMigrationRuns) {
    const auto guids = fill("ctx", 1, 2, 0);
    {
        SegmentLocks held(*cache, guids);
        ASSERT_EQ(0, migrate());
        CZoError e = cache->clearCache();
        EXPECT_EQ("EBUSY", errnoName(e));
        EXPECT_TRUE(log->contains("Error: can't clear the cache while a volume migrates", -1))
            << log->dump();
        held.release();
    }
    waitForEnd();
    for (const std::string& g : guids) EXPECT_EQ(serialize(model["ctx"][g]), readBack(ctx, g));
    EXPECT_FALSE(cache->clearCache().IsError());
}

TEST_F(MigrationTest, InitRefusesAMigrateFileWithAMissingValue) {
    const std::vector<std::string> bad = {"1\n\n" + dst + "\n", "1\n" + src + "\n\n",
                                          "0\n" + src + "\n" + dst + "\n", "1\n" + src + "\n"};
    for (const std::string& text : bad) {
        cache.reset();
        writeFile(migrateFile(), text);
        log->clear();
        cache.reset(new DiskCache(VOLUMES_PERSISTENT));
        CZoError e = cache->init(cacheDir, {src}, 90, 80, 95, 100, recordMigration, PRUNING_LRU);
        EXPECT_EQ("EINVAL", errnoName(e)) << text;
        EXPECT_TRUE(log->contains("migrate file has incorrect parameters", -1)) << log->dump();
        EXPECT_TRUE(log->contains("Error: Can't init migrator (22)", -1)) << log->dump();
        EXPECT_EQ(text, readFile(migrateFile())) << "the file stays";
    }
    cache.reset();
    EXPECT_TRUE(dctest::migrationCalls().empty());
}

// ---- failures. Each holds the workers, lets the host create a segment (placed
// at the destination) and write one whose copy an earlier run left at the
// destination, then fails the migration: nothing the host wrote may be lost,
// the destination must keep no copy, and a second migration must succeed.

class FailedMigrationTest : public MigrationTest {
protected:
    // Before the migration: a tree of two files per directory in three
    // contexts, and the copy an earlier run left of `placed`.
    void prepare() {
        for (int t = 0; t < 3; ++t) {
            for (int d = 1; d <= 2; ++d) {
                auto g = fill(kDirs[t], t * 16 + d, 2, t * 64 + d * 2);
                guids.insert(guids.end(), g.begin(), g.end());
            }
        }
        placed = guids[0];
        writeFile(segmentPath(dst, "ctx", placed), readFile(segmentPath(src, "ctx", placed)));
        written = guids[1];
    }
    // While the workers wait: what the host changes.
    void hostWrites() {
        create(ctx, fresh, contentFor(77));
        EXPECT_TRUE(exists(segmentPath(dst, "ctx", fresh)));
        write(ctx, fresh, "fresh segment, written during the migration");
        write(ctx, placed, "written over the earlier run's copy");
        write(ctx, written, "written before its copy");
    }
    // After the failure callback.
    void expectNothingLost() {
        EXPECT_EQ(src, volumePath());
        EXPECT_EQ(src + ",1\n", volumeInfo());
        EXPECT_FALSE(exists(migrateFile()));
        EXPECT_EQ(std::vector<std::string>{}, keysOf(filesUnder(dst)))
            << "the destination keeps no copy";
        EXPECT_TRUE(exists(segmentPath(src, "ctx", fresh)));
        for (const char* dir : kDirs) expectModelReadsBack(dir);
    }
    // A later migration to the same destination copies the current bytes.
    void expectSecondMigrationSucceeds() {
        dctest::resetMigrationCalls();
        ASSERT_EQ(0, migrate());
        waitForEnd();
        EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls());
        expectSwitchedTo(dst);
        for (const char* dir : kDirs) {
            expectModelReadsBack(dir);
            for (const auto& m : model[dir]) {
                EXPECT_TRUE(dctest::segmentImage(m.second) ==
                            readFile(segmentPath(dst, dir, m.first)))
                    << dir << "/" << m.first;
            }
        }
    }

    static constexpr const char* kDirs[] = {"ctx", "c2", "c3"};
    std::vector<std::string> guids;
    std::string placed, written;
    const std::string fresh = guidFor(0x7777);
};

// terminate() while every worker waits for its first file: each stops at its
// next entry (every directory holds two files), so the run ends with EINTR.
TEST_F(FailedMigrationTest, TerminateDuringACopyEndsWithEintrAndLosesNothing) {
    prepare();
    {
        SegmentLocks held(*cache, guids);
        ASSERT_EQ(0, resume());
        ASSERT_TRUE(held.waitForWorkers(3)) << log->dump();
        hostWrites();
        std::thread stopper([&] { cache->m_migrator.terminate(); });
        // The workers may go on only once terminate has asked them to stop,
        // however long the stopper takes to get there.
        EXPECT_TRUE(dctest::waitUntil([&] { return cache->m_migrator.terminating(); }));
        held.release();
        stopper.join();
    }
    EXPECT_EQ(std::vector<std::string>{callFor(EINTR)}, dctest::migrationCalls()) << log->dump();
    expectNothingLost();
    expectSecondMigrationSucceeds();
}

// A file no copy can write (one longer than the process may write): the
// callback gets its errno.
TEST_F(FailedMigrationTest, AFileThatCannotBeCopiedFailsTheMigrationAndLosesNothing) {
    prepare();
    const std::string name = "0101sock";
    makeUncopyable(src + "/ctx/01/01", name);
    std::vector<std::string> lockNames = guids;
    lockNames.push_back(name);
    {
        dctest::ScopedFileSizeLimit limit(kUncopyableLimit);  // until the migration has ended
        {
            SegmentLocks held(*cache, lockNames);
            ASSERT_EQ(0, resume());
            ASSERT_TRUE(held.waitForWorkers(3)) << log->dump();
            hostWrites();
            held.release();
        }
        waitForEnd();
    }
    EXPECT_EQ(std::vector<std::string>{callFor(EFBIG)}, dctest::migrationCalls()) << log->dump();
    expectNothingLost();
    ASSERT_EQ(0, unlink((src + "/ctx/01/01/" + name).c_str()));
    expectSecondMigrationSucceeds();
}

// No worker thread can be started while the address space has no room for a
// thread stack: each counts as a failed worker, and the migration still ends.
TEST_F(MigrationTest, WorkersThatCannotStartFailTheMigration) {
    fill("ctx", 1, 2, 0);
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    statm >> pages;
    ASSERT_GT(pages, 0u);
    struct rlimit old;
    ASSERT_EQ(0, getrlimit(RLIMIT_AS, &old));
    struct rlimit tight = old;
    tight.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (4 << 20);
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &tight));
    pthread_t probe;
    const int probed = pthread_create(
        &probe, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
    int r = -1;
    if (probed != 0) r = migrate();
    ASSERT_EQ(0, setrlimit(RLIMIT_AS, &old));
    if (probed == 0) {
        pthread_join(probe, nullptr);
        GTEST_SKIP() << "a thread still starts under a tight address-space limit here";
    }
    EXPECT_EQ(0, r);
    waitForEnd();
    EXPECT_EQ(std::vector<std::string>{callFor(EAGAIN)}, dctest::migrationCalls()) << log->dump();
    EXPECT_EQ(src, volumePath());
    EXPECT_EQ(src + ",1\n", volumeInfo());
    EXPECT_FALSE(exists(migrateFile()));
    expectModelReadsBack("ctx");
}

// ---- host operations while a volume migrates

// Every worker waits on its first file while the test thread, owning every
// segment lock, creates, copies, moves, recycles, replaces and writes.
TEST_F(MigrationTest, NewFilesGoToTheDestinationOnlyAndWritesBeforeTheCopyArrive) {
    ctx.useNonPrunableDir = true;
    const std::string created = guidFor(0x7777), dirty = guidFor(0x0201), pinned = guidFor(0x0302),
                      recycled = guidFor(0x0403), replaced = guidFor(0x0504),
                      written = guidFor(0x0605);
    for (const std::string& g : {dirty, recycled, replaced, written}) {
        create(ctx, g, contentFor(static_cast<int>(g[1])));
    }
    create(ctx, pinned, contentFor(6), true);
    ASSERT_TRUE(exists(segmentPath(src, "np", pinned)));
    const std::set<std::string> sourceBefore = entriesUnder(src);

    SegmentLocks held(*cache, {dirty, pinned, recycled, replaced, written, created});
    ASSERT_EQ(0, migrate());
    ASSERT_TRUE(held.waitForWorkers(2)) << log->dump();  // those of ctx and np
    create(ctx, created, contentFor(8));
    ASSERT_FALSE(cache->markDirty(ctx, dirty, false).IsError());
    ASSERT_FALSE(cache->moveToPrunable(ctx, pinned).IsError());
    ASSERT_FALSE(cache->deleteSegment(ctx, recycled, false, false, RECYCLE_YES).IsError());
    model["ctx"].erase(recycled);
    const Content replacement = contentFor(9, 300);
    std::vector<Section> sections;
    for (const RawSection& s : replacement) sections.push_back(sectionOver(s.type, s.sub, s.data));
    ASSERT_FALSE(cache->replaceSegment(ctx, replaced, sections).IsError());
    model["ctx"][replaced] = replacement;
    write(ctx, written, "lands before the copy");

    EXPECT_TRUE(exists(segmentPath(dst, "ctx", created)));
    EXPECT_TRUE(exists(segmentPath(dst, "np", dirty)));
    EXPECT_TRUE(exists(segmentPath(dst, "ctx", pinned)));
    EXPECT_TRUE(exists(dst + "/recycle/" + recycled));
    EXPECT_TRUE(dctest::segmentImage(replacement) == readFile(segmentPath(dst, "ctx", replaced)));
    EXPECT_FALSE(exists(segmentPath(dst, "ctx", written))) << "copied without its lock";
    for (const std::string& e : entriesUnder(src)) {
        EXPECT_TRUE(sourceBefore.count(e)) << "new in the source tree: " << e;
    }
    for (const auto& f : filesUnder(dst)) {
        EXPECT_EQ(std::string::npos, f.first.find(".temp")) << f.first;
    }

    held.release();
    waitForEnd();
    EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls());
    expectSwitchedTo(dst);
    expectModelReadsBack("ctx");
    EXPECT_EQ(segmentPath(dst, "np", dirty), cache->getOverriddenSegment(ctx, dirty));
    EXPECT_FALSE(exists(segmentPath(dst, "np", pinned))) << "the pinned copy moved";
    EXPECT_FALSE(cache->doesSegmentExist(ctx, recycled));
    EXPECT_TRUE(exists(dst + "/recycle/" + recycled));
}

// Four top-level directories give each worker one; holding b's segments keeps
// the migration running after a's are copied.
TEST_F(MigrationTest, ASegmentDeletedAfterItsCopyStaysDeleted) {
    const auto a = fill("a", 1, 5, 1);
    const auto b = fill("b", 2, 2, 16);
    fill("c", 3, 2, 32);
    ASSERT_EQ(4u, readdirOrder(src).size());
    SegmentLocks held(*cache, b);
    ASSERT_EQ(0, migrate());
    ASSERT_TRUE(waitUntil([&] {
        for (const std::string& g : a) {
            if (!exists(segmentPath(dst, "a", g))) return false;
        }
        return true;
    })) << log->dump();
    EXPECT_EQ(segmentPath(dst, "a", a[4]), cache->guid2path(a[4], 1, "a"));
    EXPECT_EQ(segmentPath(src, "b", b[0]), cache->guid2path(b[0], 1, "b"));

    DiskCacheContext ca = context("a");
    const int segments = std::stoi(statusValue(*cache, "DC.SegmentsInCache"));
    ASSERT_FALSE(cache->deleteSegment(ca, a[0], false, false, RECYCLE_NO).IsError());
    ASSERT_FALSE(cache->deleteSegmentInternal(segmentPath(src, "a", a[1])).IsError());
    ASSERT_FALSE(cache->deleteSegmentInternal(segmentPath(dst, "a", a[2])).IsError());
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(exists(segmentPath(src, "a", a[i]))) << i;
        EXPECT_FALSE(exists(segmentPath(dst, "a", a[i]))) << i;
        model["a"].erase(a[i]);
    }
    EXPECT_EQ(std::to_string(segments - 3), statusValue(*cache, "DC.SegmentsInCache"));

    held.release();
    waitForEnd();
    EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls());
    expectSwitchedTo(dst);
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(cache->doesSegmentExist(ca, a[i])) << i;
        EXPECT_FALSE(exists(segmentPath(dst, "a", a[i]))) << i;
    }
    for (const char* dir : {"a", "b", "c"}) expectModelReadsBack(dir);
}

// A worker waits on the first file it meets; meanwhile another file of that
// directory is deleted and another directory is emptied and removed, as a
// pruner sweep does. Both were listed already and are skipped without an error.
TEST_F(MigrationTest, EntriesThatVanishDuringTheCopyAreSkipped) {
    std::vector<std::string> all;
    for (int d = 1; d <= 3; ++d) {
        auto g = fill("ctx", d, 3, d * 4);
        all.insert(all.end(), g.begin(), g.end());
    }
    SegmentLocks held(*cache, all);
    ASSERT_EQ(0, migrate());
    ASSERT_TRUE(held.waitForWorkers(1)) << log->dump();

    const std::string first = held.waitedOn()[0];
    const std::string firstDir = first.substr(2, 2);
    std::vector<std::string> gone;
    for (const std::string& g : readdirOrder(src + "/ctx/00/" + firstDir)) {
        if (g != first && gone.empty()) gone.push_back(g);
    }
    std::string emptied;
    for (const std::string& d : readdirOrder(src + "/ctx/00")) {
        if (d != firstDir) emptied = d;
    }
    const std::vector<std::string> inEmptied = readdirOrder(src + "/ctx/00/" + emptied);
    gone.insert(gone.end(), inEmptied.begin(), inEmptied.end());
    ASSERT_EQ(4u, gone.size());
    for (const std::string& g : gone) {
        ASSERT_FALSE(cache->deleteSegment(ctx, g, false, false, RECYCLE_NO).IsError()) << g;
        model["ctx"].erase(g);
    }
    ASSERT_EQ(0, rmdir((src + "/ctx/00/" + emptied).c_str())) << strerror(errno);

    held.release();
    waitForEnd();
    EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls()) << log->dump();
    for (const auto& m : log->messages()) EXPECT_NE(-1, m.level) << m.text;
    expectSwitchedTo(dst);
    for (const std::string& g : gone) EXPECT_FALSE(cache->doesSegmentExist(ctx, g)) << g;
    expectModelReadsBack("ctx");
}

// Five top-level directories: the fourth worker owns the last two. While it
// waits in the first, the second is emptied and removed; opening it then
// finds nothing, which is no error.
TEST_F(MigrationTest, ATopLevelDirectoryThatVanishesBeforeItsWorkerComesIsSkipped) {
    std::map<std::string, std::vector<std::string>> byDir;
    for (int t = 0; t < 4; ++t) {
        const std::string dir(1, static_cast<char>('a' + t));
        byDir[dir] = fill(dir, t + 1, 2, t * 8);
    }
    const std::string recycled = byDir["a"].back();
    DiskCacheContext ca = context("a");
    ASSERT_FALSE(cache->deleteSegment(ca, recycled, false, false, RECYCLE_YES).IsError());
    model["a"].erase(recycled);
    byDir["a"].pop_back();
    byDir["recycle"] = {recycled};
    const std::vector<std::string> order = readdirOrder(src);
    ASSERT_EQ(5u, order.size());

    SegmentLocks held(*cache, byDir[order[3]]);
    ASSERT_EQ(0, migrate());
    ASSERT_TRUE(held.waitForWorkers(1)) << log->dump();
    const std::string& gone = order[4];
    if (gone != "recycle") {
        DiskCacheContext c = context(gone);
        for (const std::string& g : byDir[gone]) {
            ASSERT_FALSE(cache->deleteSegment(c, g, false, false, RECYCLE_NO).IsError()) << g;
        }
        model.erase(gone);
    }
    ASSERT_EQ(0, rmTree(src + "/" + gone));

    held.release();
    waitForEnd();
    EXPECT_EQ(std::vector<std::string>{callFor(0)}, dctest::migrationCalls()) << log->dump();
    expectSwitchedTo(dst);
    for (const auto& m : model) expectModelReadsBack(m.first);
}

}  // namespace
