// Bad input from outside the cache's control: damaged segment files met by the
// writers, guids the file system cannot take or that name a planted link,
// symbolic-link loops and links out of a volume met by the rescan, the sweep,
// the migration and clearCache, a volume directory removed under a running
// cache, and a cache on a file system remounted read-only. Each must end in a
// clear error (or be passed over) with nothing else lost. Single host thread;
// the pruner and migration workers are real threads where a test starts them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcacheBeneathInternal.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::errnoName;
using dctest::exists;
using dctest::guidFor;
using dctest::RawSection;
using dctest::readFile;
using dctest::ScopedLogCapture;
using dctest::ScopedRegValue;
using dctest::segmentPath;
using dctest::TempDir;
using dctest::TmpfsMount;
using dctest::writeFile;
using dctest::writeSegmentFile;
using ObjectStore::fileKindName;

// Open descriptors, but the cache's status file thread's, whose write every few
// seconds may meet a count.
size_t openFdCount() {
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.find(ObjectStore::STATUS_TEMP_FNAME) == std::string::npos) ++n;
    }
    return n;
}

template <typename T>
void patch(const std::string& path, uint64_t at, T value) {
    std::string bytes = readFile(path);
    ASSERT_GE(bytes.size(), at + sizeof(T)) << path;
    memcpy(&bytes[at], &value, sizeof(T));
    writeFile(path, bytes);
}

void setSlot(const std::string& path, int type, uint64_t offset) {
    patch<uint64_t>(path, 8 + 8 * static_cast<uint64_t>(type), offset);
}

// Each stored section that reads back whole, by type.
std::map<int, std::string> readable(DiskCache& cache, const DiskCacheContext& ctx,
                                    const std::string& guid) {
    std::map<int, std::string> out;
    for (int type = 0; type <= MAX_SECTION_NUMBER; ++type) {
        std::vector<unsigned char> data;
        if (!cache.readCompleteSection(ctx, guid, type, data).IsError())
            out[type] = std::string(data.begin(), data.end());
    }
    return out;
}

// What may lie where the cache keeps a file of its own: each is refused
// without waiting on it (a FIFO would hold a plain open until a writer came).
struct Special {
    const char* name;
    bool (*make)(const std::string& path);
    const char* refusal;  // the error of a file of the cache that may not take its place
};
bool makeDirectory(const std::string& path) { return mkdir(path.c_str(), 0700) == 0; }
const Special kSpecials[] = {
    {"Fifo", dctest::makeFifo, "ENXIO"},
    {"Socket", dctest::makeSocket, "ENXIO"},
    {"Device", dctest::makeDevice, "ENXIO"},
    {"Directory", makeDirectory, "EISDIR"},
};

void PrintTo(const Special& s, std::ostream* os) { *os << s.name; }

// Makes special at path, or skips the test when this process may not.
#define MAKE_SPECIAL_OR_SKIP(special, path)                                          \
    do {                                                                             \
        ASSERT_EQ(0, createDir((path).substr(0, (path).rfind('/'))));                \
        if (!(special).make(path)) {                                                 \
            if (errno == EPERM) GTEST_SKIP() << "may not make a " << (special).name; \
            FAIL() << "can't make a " << (special).name << " at " << (path) << ": "  \
                   << strerror(errno);                                               \
        }                                                                            \
    } while (0)

// ---- damaged files met by the writers

// Types 1 ("aaaa") and 2 ("bbbbbbbb"), in that order.
const std::vector<RawSection> kTwoSections = {{1, 0, "aaaa"}, {2, 0, "bbbbbbbb"}};
constexpr uint64_t kFirstDesc = 136;
constexpr uint64_t kSecondDesc = 136 + 16 + 4;

struct Damage {
    const char* name;
    std::function<void(const std::string& path)> apply;  // on a file of kTwoSections
};

const Damage kDamages[] = {
    {"WrongMagic", [](const std::string& p) { patch<uint16_t>(p, 0, 0x1234); }},
    {"HeaderCutShort", [](const std::string& p) { ASSERT_EQ(0, truncate(p.c_str(), 100)); }},
    {"SlotPastEnd", [](const std::string& p) { setSlot(p, 2, 1 << 20); }},
    {"SlotAtTopOfRange", [](const std::string& p) { setSlot(p, 2, UINT64_MAX); }},
    {"SlotInsideHeader", [](const std::string& p) { setSlot(p, 2, 8); }},
    {"TwoSlotsOneDescriptor", [](const std::string& p) { setSlot(p, 2, kFirstDesc); }},
    {"LastLength2Pow63", [](const std::string& p) { patch(p, kSecondDesc + 8, 1ull << 63); }},
    {"LastLengthAllOnes", [](const std::string& p) { patch(p, kSecondDesc + 8, UINT64_MAX); }},
    // The first section claims bytes that belong to the second.
    {"FirstLength2Pow63", [](const std::string& p) { patch(p, kFirstDesc + 8, 1ull << 63); }},
    {"FirstLengthAllOnes", [](const std::string& p) { patch(p, kFirstDesc + 8, UINT64_MAX); }},
};

struct Writer {
    const char* name;
    int writtenType;       // the type whose bytes a success changes (-1: none)
    std::string expected;  // what that type then reads ("" when not checked)
    std::function<CZoError(DiskCache&, DiskCacheContext&, const guid_t&)> run;
};

const std::string kPatch = "XY";

std::vector<Writer> writers() {
    return {
        {"OverwriteLastInPlace", 2, "XYbbbbbb",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return c.writeSections(x, g, {dctest::sectionOver(2, 0, kPatch, 0)}, false,
                                    FORCE_DISK_LOC_NONE);
         }},
        // Past the first section's stored length: only a length that is wrong
        // lets it through, and then it lands on the second section.
        {"OverwriteFirstPastItsEnd", 1, "",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return c.writeSections(x, g, {dctest::sectionOver(1, 0, kPatch, 20)}, false,
                                    FORCE_DISK_LOC_NONE);
         }},
        {"Append", 3, "XY",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return c.writeSections(x, g, {dctest::sectionOver(3, 0, kPatch, 0)}, false,
                                    FORCE_DISK_LOC_NONE);
         }},
        {"TruncateShorter", 2, "bb",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return c.truncateSection(x, g, 2, 0, 2);
         }},
        {"TruncateLonger", 2, "",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return c.truncateSection(x, g, 2, 0, 64);
         }},
    };
}

class DamagedWriteTest : public ::testing::TestWithParam<Damage> {
protected:
    void SetUp() override {
        ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
        ctx = dctest::makeContext("A", "NP");
        ASSERT_FALSE(cache().registerContext(ctx).IsError());
        writeSegmentFile(segmentPath(h.volumes[0], "A", neighbour), {{2, 0, "neighbour"}});
    }
    DiskCache& cache() { return *h.cache; }
    std::string pathOf(const std::string& id, const std::string& top = "A") {
        return segmentPath(h.volumes[0], top, id);
    }
    std::string damaged() {
        writeSegmentFile(pathOf(guid), kTwoSections);
        GetParam().apply(pathOf(guid));
        return readFile(pathOf(guid));
    }

    CacheHarness h{1};
    DiskCacheContext ctx;
    const std::string guid = guidFor(1);
    const std::string neighbour = guidFor(2);
};

// A writer that parses the file either refuses and leaves every byte as it
// was, or succeeds without costing any section that read back before.
TEST_P(DamagedWriteTest, ParsingWritersNeverMakeTheDamageWorse) {
    for (const Writer& w : writers()) {
        SCOPED_TRACE(w.name);
        const std::string before = damaged();
        if (HasFatalFailure()) return;
        const std::map<int, std::string> readBefore = readable(cache(), ctx, guid);
        const size_t fds = openFdCount();
        CZoError e = w.run(cache(), ctx, guid);
        EXPECT_EQ(fds, openFdCount());
        if (e.IsError()) {
            EXPECT_EQ(before, readFile(pathOf(guid))) << errnoName(e);
        } else {
            std::map<int, std::string> readAfter = readable(cache(), ctx, guid);
            for (const auto& kept : readBefore) {
                if (kept.first == w.writtenType) continue;
                EXPECT_EQ(kept.second, readAfter[kept.first]) << "type " << kept.first;
            }
            if (!w.expected.empty()) {
                EXPECT_EQ(w.expected, readAfter[w.writtenType]);
            }
        }
        EXPECT_EQ("neighbour", readable(cache(), ctx, neighbour)[2]);
        EXPECT_FALSE(cache().IsSegmentOpened(guid));
    }
}

// The writers that move or replace files whole carry the damage as it is: a
// copy or move holds the same bytes, a replacement holds only the new ones.
TEST_P(DamagedWriteTest, CopyingWritersCarryTheFileAsItIs) {
    ctx.useNonPrunableDir = true;
    const std::string before = damaged();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(cache().markDirty(ctx, guid, false).IsError());
    EXPECT_EQ(before, readFile(pathOf(guid, "NP")));
    EXPECT_EQ(before, readFile(pathOf(guid)));
    ASSERT_FALSE(cache().moveToPrunable(ctx, guid).IsError());
    EXPECT_EQ(before, readFile(pathOf(guid)));
    EXPECT_FALSE(exists(pathOf(guid, "NP")));
    ASSERT_FALSE(cache().copyOverrideSegment(ctx, guid, true).IsError());
    EXPECT_EQ(before, readFile(pathOf(guid, "NP")));
    ASSERT_FALSE(cache().moveToPrunable(ctx, guid).IsError());

    ctx.useNonPrunableDir = false;
    const std::string fresh = "fresh";
    ASSERT_FALSE(cache().replaceSegment(ctx, guid, {dctest::sectionOver(4, 0, fresh)}).IsError());
    EXPECT_EQ((std::map<int, std::string>{{4, "fresh"}}), readable(cache(), ctx, guid));
    EXPECT_EQ("neighbour", readable(cache(), ctx, neighbour)[2]);
}

INSTANTIATE_TEST_SUITE_P(Files, DamagedWriteTest, ::testing::ValuesIn(kDamages),
                         [](const ::testing::TestParamInfo<Damage>& paramInfo) {
                             return paramInfo.param.name;
                         });

// ---- guids the file system refuses, and a guid that names a planted link

// Refused as invalid (no name the cache derives from it would fit a directory
// entry) by every operation, with nothing opened or changed.
TEST(BadGuid, AGuidTooLongForAFileNameIsRefusedByEveryOperation) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = dctest::makeContext("A", "NP");
    ctx.useNonPrunableDir = true;
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string other = guidFor(3);
    const std::string bytes = "data";
    ASSERT_FALSE(
        h.cache->createSegment(ctx, other, {dctest::sectionOver(1, 0, bytes)}, false, false, false)
            .IsError());
    const std::string longGuid(10000, 'g');
    const Section s = dctest::sectionOver(1, 0, bytes);
    std::vector<unsigned char> data;
    std::vector<SectionV> all;
    std::vector<Section> window{s};
    uint64_t size = 0;
    const size_t fds = openFdCount();
    const std::vector<std::pair<const char*, CZoError>> results = {
        {"create", h.cache->createSegment(ctx, longGuid, {s}, true, false, false)},
        {"write", h.cache->writeSections(ctx, longGuid, {s}, false, FORCE_DISK_LOC_NONE)},
        {"readSections", h.cache->readSections(ctx, longGuid, window, true)},
        {"readAll", h.cache->readAllSections(ctx, longGuid, all)},
        {"readComplete", h.cache->readCompleteSection(ctx, longGuid, 1, data)},
        {"size", h.cache->getSectionSize(size, ctx, longGuid, 1, 0)},
        {"truncate", h.cache->truncateSection(ctx, longGuid, 1, 0, 1)},
        {"replace", h.cache->replaceSegment(ctx, longGuid, {s})},
        {"sync", h.cache->syncSegment(ctx, longGuid)},
        {"delete", h.cache->deleteSegment(ctx, longGuid, false, false, RECYCLE_YES)},
        {"markDirty", h.cache->markDirty(ctx, longGuid, true)},
        {"moveToPrunable", h.cache->moveToPrunable(ctx, longGuid)},
    };
    for (const auto& r : results) EXPECT_EQ("EINVAL", errnoName(r.second)) << r.first;
    EXPECT_FALSE(h.cache->doesSegmentExist(ctx, longGuid));
    EXPECT_EQ(fds, openFdCount());
    EXPECT_EQ("data", readable(*h.cache, ctx, other)[1]);
}

// A create of "abcd1234" writes "abcd1234.temp" with O_TRUNC and renames it into
// place: a segment named "abcd1234.temp" would be destroyed by it, so no such
// guid is taken. Nor is one named like a copy's temporary file.
TEST(BadGuid, AGuidThatIsOneOfTheCachesOwnNamesIsRefused) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = dctest::makeContext("A", "NP");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string bytes = "data";
    const Section s = dctest::sectionOver(1, 0, bytes);
    for (const std::string& own :
         {std::string("abcd1234.temp"), std::string("abcd1234.copy.Xy0123")}) {
        ScopedLogCapture log;
        EXPECT_EQ("EINVAL", errnoName(h.cache->createSegment(ctx, own, {s}, false, false, false)))
            << own;
        EXPECT_EQ("EINVAL", errnoName(h.cache->replaceSegment(ctx, own, {s}))) << own;
        EXPECT_TRUE(log->contains("Error: invalid guid [" + own + "]", -1)) << log->dump();
        EXPECT_FALSE(exists(segmentPath(h.volumes[0], "A", own))) << own;
    }
    ASSERT_FALSE(h.cache->createSegment(ctx, "abcd1234", {s}, false, false, false).IsError());
    EXPECT_EQ("data", readable(*h.cache, ctx, "abcd1234")[1]);
}

// A link planted where a segment's file would be, leading out of the cache: the
// writers do not change what it points at, and the deletion leaves it alone.
TEST(BadGuid, ASegmentNameThatIsALinkOutOfTheVolumeIsNotWrittenThrough) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = dctest::makeContext("A", "NP");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string victim = h.root.sub("victim");
    writeSegmentFile(victim, kTwoSections);
    const std::string before = readFile(victim);
    const std::string guid = guidFor(4);
    const std::string link = segmentPath(h.volumes[0], "A", guid);
    ASSERT_EQ(0, createDir(link.substr(0, link.rfind('/'))));
    ASSERT_EQ(0, symlink(victim.c_str(), link.c_str()));

    for (const Writer& w : writers()) {
        CZoError e = w.run(*h.cache, ctx, guid);
        EXPECT_TRUE(e.IsError()) << w.name;
        EXPECT_EQ(ELOOP, FXErrorUtil::GetErrNo(e)) << w.name;
    }
    EXPECT_EQ(before, readFile(victim));
    // No segment lies there, so nothing is deleted either: the link is refused.
    EXPECT_EQ("ELOOP", errnoName(h.cache->deleteSegment(ctx, guid, false, false, RECYCLE_NO)));
    EXPECT_EQ(before, readFile(victim));
    struct stat st;
    EXPECT_EQ(0, lstat(link.c_str(), &st));
}

// ---- what lies at a segment path that is no segment file

// Every path below dir with what it holds ("dir", "link", a file's bytes,
// another kind's name), links not followed: to tell that nothing changed.
std::map<std::string, std::string> treeOf(const std::string& dir) {
    std::map<std::string, std::string> out;
    std::vector<std::string> names;
    if (readChildren(names, dir) != 0) return out;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            out[path] = "dir";
            for (const auto& below : treeOf(path)) out.insert(below);
        } else if (S_ISREG(st.st_mode)) {
            out[path] = readFile(path);
        } else {
            out[path] = fileKindName(st.st_mode);
        }
    }
    return out;
}

// Each public operation on one guid, by name, with its result ("OK", an errno's
// name, or doesSegmentExist's "true" / "false").
typedef std::vector<std::pair<const char*, std::function<std::string()>>> OperationList;

OperationList operationsOn(DiskCache& cache, DiskCacheContext& ctx, const std::string& guid) {
    static const std::string bytes = "new bytes";
    const Section s = dctest::sectionOver(1, 0, bytes);
    auto run = [](CZoError e) { return errnoName(e); };
    return {
        {"readSections",
         [&cache, &ctx, guid, s, run] {
             std::vector<unsigned char> buf(16);
             std::vector<Section> window{s};
             window[0].buf = buf.data();
             window[0].bufSize = buf.size();
             return run(cache.readSections(ctx, guid, window, true));
         }},
        {"readAllSections",
         [&cache, &ctx, guid, run] {
             std::vector<SectionV> all;
             return run(cache.readAllSections(ctx, guid, all));
         }},
        {"readCompleteSection",
         [&cache, &ctx, guid, run] {
             std::vector<unsigned char> data;
             return run(cache.readCompleteSection(ctx, guid, 1, data));
         }},
        {"getSectionSize",
         [&cache, &ctx, guid, run] {
             uint64_t size = 0;
             return run(cache.getSectionSize(size, ctx, guid, 1, 0));
         }},
        {"writeSections",
         [&cache, &ctx, guid, s, run] {
             return run(cache.writeSections(ctx, guid, {s}, false, FORCE_DISK_LOC_NONE));
         }},
        {"truncateSection",
         [&cache, &ctx, guid, run] { return run(cache.truncateSection(ctx, guid, 1, 0, 2)); }},
        {"syncSegment", [&cache, &ctx, guid, run] { return run(cache.syncSegment(ctx, guid)); }},
        {"markDirtyCopy",
         [&cache, &ctx, guid, run] { return run(cache.markDirty(ctx, guid, false)); }},
        {"markDirtyMove",
         [&cache, &ctx, guid, run] { return run(cache.markDirty(ctx, guid, true)); }},
        {"moveToPrunable",
         [&cache, &ctx, guid, run] { return run(cache.moveToPrunable(ctx, guid)); }},
        {"recycle",
         [&cache, &ctx, guid, run] {
             return run(cache.deleteSegment(ctx, guid, false, false, RECYCLE_YES));
         }},
        {"delete", [&cache, &ctx, guid,
                    run] { return run(cache.deleteSegment(ctx, guid, false, false, RECYCLE_NO)); }},
        {"createSegment",
         [&cache, &ctx, guid, s, run] {
             DiskCacheContext fresh = ctx;
             return run(cache.createSegment(fresh, guid, {s}, false, false, false));
         }},
        {"replaceSegment",
         [&cache, &ctx, guid, s, run] { return run(cache.replaceSegment(ctx, guid, {s})); }},
        {"doesSegmentExist",
         [&cache, &ctx, guid] {
             return std::string(cache.doesSegmentExist(ctx, guid) ? "true" : "false");
         }},
    };
}

// Runs every operation on guid, each bounded in time (a FIFO among fifos that
// holds one is unblocked and the test fails); the results by operation.
std::map<std::string, std::string> resultsOn(DiskCache& cache, DiskCacheContext& ctx,
                                             const std::string& guid,
                                             const std::vector<std::string>& fifos) {
    std::map<std::string, std::string> results;
    for (const auto& op : operationsOn(cache, ctx, guid)) {
        std::string result;
        EXPECT_TRUE(dctest::returnsWithin([&] { result = op.second(); }, fifos))
            << op.first << " waited on a FIFO";
        results[op.first] = result;
    }
    return results;
}

// The results every operation gives for a guid whose ordinary path holds a
// non-segment: the readers and writers find no segment, the moves and
// deletions find nothing to do, and a new file may not take its place (create
// and replace fail with refusal).
std::map<std::string, std::string> expectedFor(const std::string& noSegment,
                                               const std::string& refusal) {
    return {{"readSections", noSegment},
            {"readAllSections", noSegment},
            {"readCompleteSection", noSegment},
            {"getSectionSize", noSegment},
            {"writeSections", noSegment},
            {"truncateSection", noSegment},
            {"syncSegment", noSegment},
            {"markDirtyCopy", "OK"},
            {"markDirtyMove", "OK"},
            {"moveToPrunable", "OK"},
            {"recycle", "OK"},
            {"delete", "OK"},
            {"createSegment", refusal},
            {"replaceSegment", refusal},
            {"doesSegmentExist", "false"}};
}

class NonSegmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(h.init(PRUNING_LRU, 1000).IsError());
        ctx = dctest::makeContext("A", "NP");
        ctx.useNonPrunableDir = true;
        ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    }
    std::string pathOf(const std::string& guid, const std::string& top = "A") {
        return h.cache->guid2path(guid, 1, top);
    }
    void create(const std::string& guid, const std::string& bytes) {
        DiskCacheContext fresh = ctx;
        ASSERT_FALSE(h.cache
                         ->createSegment(fresh, guid, {dctest::sectionOver(1, 0, bytes)}, false,
                                         false, false)
                         .IsError())
            << guid;
    }

    CacheHarness h{1};
    DiskCacheContext ctx;
};

// A guid of 2 characters has one hashed level, so its path is the hashed
// directory of every guid that starts with it twice over: "ab" names A/ab/ab,
// where "ababcdef" lies. That directory is no segment of "ab", and no operation
// on "ab" finds, moves, recycles or replaces it.
TEST_F(NonSegmentTest, AShortGuidDoesNotActOnTheHashedDirectoryAtItsPath) {
    const std::string longGuid = "ababcdef";
    create(longGuid, "the long guid's");
    ASSERT_EQ(pathOf(longGuid).substr(0, pathOf(longGuid).rfind('/')), pathOf("ab"));
    const auto before = treeOf(h.volumes[0]);
    EXPECT_EQ(expectedFor("ENOENT", "EISDIR"), resultsOn(*h.cache, ctx, "ab", {}));
    EXPECT_EQ(before, treeOf(h.volumes[0]));
    EXPECT_EQ("the long guid's", readable(*h.cache, ctx, longGuid)[1]);
}

// The other way round: a short guid's file where a longer guid's hashed
// directory would be fails that guid's creation, and loses nothing.
TEST_F(NonSegmentTest, AShortGuidsFileFailsTheCreateOfALongerGuidWhoseDirectoryItHolds) {
    create("ab", "the short guid's");
    const std::string longGuid = "ababcdef";
    ScopedLogCapture log;
    DiskCacheContext fresh = ctx;
    EXPECT_EQ("ENOTDIR",
              errnoName(h.cache->createSegment(fresh, longGuid, {dctest::sectionOver(1, 0, "x")},
                                               false, false, false)));
    EXPECT_TRUE(log->contains("Error: Can't create directory for segment creation: [", -1))
        << log->dump();
    const auto before = treeOf(h.volumes[0]);
    std::map<std::string, std::string> expected = expectedFor("ENOENT", "ENOTDIR");
    EXPECT_EQ(expected, resultsOn(*h.cache, ctx, longGuid, {}));
    EXPECT_EQ(before, treeOf(h.volumes[0]));
    EXPECT_EQ("the short guid's", readable(*h.cache, ctx, "ab")[1]);
}

class SpecialFileTest : public NonSegmentTest, public ::testing::WithParamInterface<Special> {};

// A FIFO, socket or device where a segment's file would be: every operation
// returns at once (a FIFO would hold a plain open for ever, and a writer's
// header read after an O_RDWR open), finds no segment there and leaves it.
TEST_P(SpecialFileTest, AtTheOrdinaryPathIsNoSegmentAndNothingWaitsOnIt) {
    const std::string guid = guidFor(5);
    const std::string path = pathOf(guid);
    MAKE_SPECIAL_OR_SKIP(GetParam(), path);
    const auto before = treeOf(h.volumes[0]);
    EXPECT_EQ(expectedFor("ENOENT", GetParam().refusal), resultsOn(*h.cache, ctx, guid, {path}));
    EXPECT_EQ(before, treeOf(h.volumes[0]));
}

// At the override path the ordinary file is read and written as before; but
// the copy's place is taken, so protecting the segment fails rather than
// report a copy that is not there.
TEST_P(SpecialFileTest, AtTheOverridePathLeavesTheOrdinaryFileServingAndRefusesACopy) {
    const std::string guid = guidFor(6);
    create(guid, "ordinary");
    const std::string overridePath = pathOf(guid, "NP");
    MAKE_SPECIAL_OR_SKIP(GetParam(), overridePath);
    std::map<std::string, std::string> results;
    for (const auto& op : operationsOn(*h.cache, ctx, guid)) {
        const std::string name = op.first;
        if (name != "readCompleteSection" && name != "writeSections" && name != "markDirtyCopy" &&
            name != "markDirtyMove" && name != "moveToPrunable" && name != "doesSegmentExist")
            continue;
        EXPECT_TRUE(dctest::returnsWithin([&] { results[name] = op.second(); }, {overridePath}))
            << name;
    }
    EXPECT_EQ((std::map<std::string, std::string>{{"readCompleteSection", "OK"},
                                                  {"writeSections", "OK"},
                                                  {"markDirtyCopy", GetParam().refusal},
                                                  {"markDirtyMove", GetParam().refusal},
                                                  {"moveToPrunable", "OK"},
                                                  {"doesSegmentExist", "true"}}),
              results);
    EXPECT_EQ("new bytes", readable(*h.cache, ctx, guid)[1]);
    struct stat st;
    ASSERT_EQ(0, lstat(overridePath.c_str(), &st));
    EXPECT_FALSE(S_ISREG(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Kinds, SpecialFileTest, ::testing::ValuesIn(kSpecials),
                         [](const ::testing::TestParamInfo<Special>& paramInfo) {
                             return paramInfo.param.name;
                         });

// ---- links planted below a volume

void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(0, createDir(at.substr(0, at.rfind('/'))));
    ASSERT_EQ(0, symlink(target.c_str(), at.c_str())) << at << ": " << strerror(errno);
}

// Where a link is planted for the segment guidFor(1) of context A (nonprunable
// tree NP), and what each operation on that guid then answers: a link on the
// way to a file the operation looks at, or at it, is refused with ELOOP.
struct LinkCase {
    const char* name;
    const char* at;    // the link, below the volume ("*" for the segment's name)
    const char* into;  // what it leads to, below the outside directory
    bool withSegment;  // the ordinary file is made first
    std::map<std::string, std::string> results;
};

std::map<std::string, std::string> allAre(const std::string& result,
                                          std::map<std::string, std::string> except = {}) {
    std::map<std::string, std::string> results = expectedFor(result, result);
    for (auto& r : results) r.second = result;
    results["doesSegmentExist"] = "false";
    for (const auto& e : except) results[e.first] = e.second;
    return results;
}

const LinkCase kLinkCases[] = {
    // On the ordinary path. The moves start at the override copy, which is not
    // there.
    {"TopLevelDirectory", "A", "tree", false, allAre("ELOOP", {{"moveToPrunable", "OK"}})},
    {"HashedDirectory", "A/00", "tree/00", false, allAre("ELOOP", {{"moveToPrunable", "OK"}})},
    {"LowerHashedDirectory", "A/00/01", "tree/00/01", false,
     allAre("ELOOP", {{"moveToPrunable", "OK"}})},
    {"SegmentFile", "A/00/01/*", "victim", false, allAre("ELOOP", {{"moveToPrunable", "OK"}})},
    // The override copy's tree: every look at the copy fails (which is no
    // absent copy), while the ordinary file alone is recycled, deleted,
    // created and replaced; the deletions then fail at the copy.
    {"NonprunableTree", "NP", "tree", true,
     allAre("ELOOP",
            {{"createSegment", "OK"}, {"replaceSegment", "OK"}, {"doesSegmentExist", "true"}})},
    // Only recycling goes there.
    {"RecycleDirectory", "recycle", "tree", true,
     allAre("OK", {{"recycle", "ELOOP"}, {"doesSegmentExist", "true"}})},
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkTest : public NonSegmentTest,
                 public ::testing::WithParamInterface<std::tuple<LinkCase, bool>> {
protected:
    void SetUp() override {
        walkBelowVolumesForTests(std::get<1>(GetParam()));
        NonSegmentTest::SetUp();
    }
    void TearDown() override { walkBelowVolumesForTests(false); }
};

// What a planted link leads to outside the volume stays as it was through every
// operation on the guid whose paths it lies on, and so does the link, whether
// the kernel resolves the paths (openat2) or the cache walks them itself.
TEST_P(LinkTest, NothingBelowTheVolumeIsFollowed) {
    const LinkCase& c = std::get<0>(GetParam());
    const std::string guid = guidFor(1);
    if (c.withSegment) create(guid, "ours");
    const std::string outside = h.root.sub("outside");
    const std::string levels = guid.substr(0, 2) + "/" + guid.substr(2, 2) + "/";
    writeSegmentFile(outside + "/tree/" + levels + guid, {{1, 0, "outside"}});
    writeSegmentFile(outside + "/tree/" + guid, {{1, 0, "what recycling would replace"}});
    writeSegmentFile(outside + "/victim", {{1, 0, "outside"}});
    std::string at = h.volumes[0] + "/" + c.at;
    if (at.back() == '*') at = at.substr(0, at.size() - 1) + guid;
    (void)rmdir(at.c_str());  // the recycle directory init made
    link(outside + "/" + c.into, at);
    const auto before = treeOf(outside);
    EXPECT_EQ(c.results, resultsOn(*h.cache, ctx, guid, {}));
    EXPECT_EQ(before, treeOf(outside));
    struct stat st;
    ASSERT_EQ(0, lstat(at.c_str(), &st));
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(Places, LinkTest,
                         ::testing::Combine(::testing::ValuesIn(kLinkCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<LinkCase, bool>>& paramInfo) {
                             return std::string(std::get<0>(paramInfo.param).name) +
                                    (std::get<1>(paramInfo.param) ? "Walked" : "Openat2");
                         });

class LinkedVolumeTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { walkBelowVolumesForTests(GetParam()); }
    void TearDown() override { walkBelowVolumesForTests(false); }
};

// The volume directory itself may be a link, as may the directories above it:
// operators mount volumes that way. Every operation works through it.
TEST_P(LinkedVolumeTest, AVolumeThatIsALinkServesAsAnyOther) {
    dctest::TempDir root("linked");
    const std::string real = root.sub("disk/real");
    ASSERT_EQ(0, createDir(real));
    ASSERT_EQ(0, symlink("disk", root.sub("mnt").c_str()));
    ASSERT_EQ(0, symlink(root.sub("mnt/real").c_str(), root.sub("vol").c_str()));
    CacheHarness h(0);
    ASSERT_FALSE(h.init(PRUNING_LRU, 1000, {root.sub("vol")}).IsError());
    DiskCacheContext ctx = dctest::makeContext("A", "NP");
    ctx.useNonPrunableDir = true;
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string guid = guidFor(1);
    const std::string bytes = "payload";
    ASSERT_FALSE(
        h.cache->createSegment(ctx, guid, {dctest::sectionOver(1, 0, bytes)}, false, false, false)
            .IsError());
    std::map<std::string, std::string> results = resultsOn(*h.cache, ctx, guid, {});
    EXPECT_EQ(allAre("OK", {{"createSegment", "OK"}, {"doesSegmentExist", "true"}}), results);
    EXPECT_TRUE(exists(real + "/recycle/" + guid));
    EXPECT_EQ("new bytes", readable(*h.cache, ctx, guid)[1]);
}

INSTANTIATE_TEST_SUITE_P(Resolution, LinkedVolumeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& paramInfo) {
                             return std::string(paramInfo.param ? "Walked" : "Openat2");
                         });

// ---- symbolic links inside a volume

typedef std::tuple<std::string, VolIndex, std::string> Entry;  // guid, volume, root

std::set<Entry> lruEntries(DiskCache& cache) {
    std::set<Entry> out;
    for (const auto& e : cache.m_lru.snapshot()) out.insert(Entry(e.guid, e.volIndex, e.dir));
    return out;
}

// A volume whose tree is full of links: loops to a parent, to itself, to the
// volume, two directories that lead to each other, two links to the same
// parent in one directory (which doubles the work at each level when loops
// are followed), a chain of 30 links to a directory that holds a segment, and
// a link to a directory outside the volume.
struct LinkedVolume {
    explicit LinkedVolume(CacheHarness& h) : vol(h.volumes[0]), outside(h.root.sub("outside")) {
        writeSegmentFile(segmentPath(vol, "A", guidFor(1)), {{1, 0, "one"}});
        writeSegmentFile(segmentPath(vol, "A", guidFor(2)), {{1, 0, "two"}});
        writeSegmentFile(segmentPath(vol, "B", guidFor(3)), {{1, 0, "three"}});
        writeSegmentFile(vol + "/C/real/" + guidFor(4), {{1, 0, "four"}});
        writeSegmentFile(outside + "/" + guidFor(9), {{1, 0, "not ours"}});
        const std::string hashed = vol + "/A/00/01";  // guidFor(1)'s directories
        link("..", hashed + "/toParent");
        link(".", hashed + "/toSelf");
        link(vol, hashed + "/toVolume");
        link("..", vol + "/A/00/up1");
        link("..", vol + "/A/00/up2");
        link("../y", vol + "/B/x/toY");
        link("../x", vol + "/B/y/toX");
        link("real", vol + "/C/chain0");
        for (int i = 1; i < 30; ++i)
            link("chain" + std::to_string(i - 1), vol + "/C/chain" + std::to_string(i));
        link(outside, vol + "/A/out");
    }
    std::string vol;
    std::string outside;
};

TEST(LinkLoops, RescanEntersEachDirectoryOnceAndStaysInTheVolume) {
    CacheHarness h(1);
    LinkedVolume tree(h);
    ScopedLogCapture log;
    ASSERT_FALSE(h.init(PRUNING_LRU, 1000).IsError()) << log->dump();
    EXPECT_EQ((std::set<Entry>{Entry(guidFor(1), 1, "A"), Entry(guidFor(2), 1, "A"),
                               Entry(guidFor(3), 1, "B"), Entry(guidFor(4), 1, "C")}),
              lruEntries(*h.cache));
    EXPECT_TRUE(log->contains("link [" + tree.vol + "/A/out] not followed", 3)) << log->dump();
    EXPECT_EQ(0, log->count("", -1)) << log->dump();
}

// Two links that name each other cannot be resolved, nor are they tried: no
// link is followed, so they are passed over like any other.
TEST(LinkLoops, LinksThatNameEachOtherArePassedOver) {
    CacheHarness h(1);
    writeSegmentFile(segmentPath(h.volumes[0], "A", guidFor(1)), {{1, 0, "one"}});
    link("q", h.volumes[0] + "/Z/p");
    link("p", h.volumes[0] + "/Z/q");
    ScopedLogCapture log;
    ASSERT_FALSE(h.init(PRUNING_LRU, 1000).IsError());
    EXPECT_EQ((std::set<Entry>{Entry(guidFor(1), 1, "A")}), lruEntries(*h.cache));
    EXPECT_TRUE(log->contains("link [" + h.volumes[0] + "/Z/p] not followed", 3)) << log->dump();
    EXPECT_EQ(0, log->count("", -1)) << log->dump();
}

TEST(LinkLoops, PrunerSweepDoesNotFollowLinksAndEnds) {
    ScopedRegValue low("DiskCacheLowWMBytes", "1");  // never reached: the whole tree is swept
    CacheHarness h(1);
    LinkedVolume tree(h);
    ASSERT_FALSE(h.init(PRUNING_RANDOM).IsError());
    std::mutex lock;
    std::multiset<std::string> offered;  // guarded by lock
    DiskCacheContext ctx = dctest::makeContext(
        "A", "", [&](const std::string&, const std::string& path, const std::string&) {
            std::lock_guard<std::mutex> hold(lock);
            offered.insert(path);
            return false;
        });
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    EXPECT_EQ(PRUNER_NO_CANDIDATES, h.cache->m_pruner.deletePrunableSegments());
    std::lock_guard<std::mutex> hold(lock);
    // Links are no segments: neither entered nor offered. The two segments are
    // offered once each.
    EXPECT_EQ((std::multiset<std::string>{segmentPath(tree.vol, "A", guidFor(1)),
                                          segmentPath(tree.vol, "A", guidFor(2))}),
              offered);
    EXPECT_TRUE(exists(tree.outside + "/" + guidFor(9)));
}

TEST(LinkLoops, MigrationCopiesTheTreeOnceAndLeavesLinkedDirectoriesBehind) {
    dctest::resetMigrationCalls();
    // Outlives the cache: the last worker still logs after the callback.
    ScopedLogCapture log;
    CacheHarness h(1);
    LinkedVolume tree(h);
    ASSERT_FALSE(
        h.cache->init(h.cacheDir, h.volumes, 90, 80, 95, 1000, dctest::recordMigration, PRUNING_LRU)
            .IsError());
    DiskCacheContext ctx = dctest::makeContext("A");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string dst = h.root.sub("moved");
    ASSERT_EQ(0, h.cache->m_migrator.migrate(1, tree.vol, dst));
    ASSERT_TRUE(dctest::waitUntil([] { return !dctest::migrationCalls().empty(); }));
    EXPECT_EQ((std::vector<std::string>{"0 " + tree.vol + " " + dst}), dctest::migrationCalls())
        << log->dump();
    EXPECT_EQ((std::map<int, std::string>{{1, "one"}}), readable(*h.cache, ctx, guidFor(1)));
    EXPECT_TRUE(exists(segmentPath(dst, "A", guidFor(1))));
    EXPECT_TRUE(exists(dst + "/C/real/" + guidFor(4)));
    EXPECT_FALSE(exists(dst + "/A/out"));
    EXPECT_TRUE(exists(tree.outside + "/" + guidFor(9)));
}

TEST(LinkLoops, ClearCacheRemovesLinksButNothingTheyLeadTo) {
    CacheHarness h(1);
    LinkedVolume tree(h);
    ASSERT_FALSE(h.init(PRUNING_LRU, 1000).IsError());
    ASSERT_FALSE(h.cache->clearCache().IsError());
    std::vector<std::string> left;
    ASSERT_EQ(0, readChildren(left, tree.vol));
    EXPECT_EQ(std::vector<std::string>{RECYCLE_DIR}, left);
    EXPECT_TRUE(exists(tree.outside + "/" + guidFor(9)));
}

// ---- files of the cache root that are no regular file

struct RootFileCase {
    const char* file;  // in the cache root
    PruningMode mode;
    const char* logged;  // part of the level -1 message
};

void PrintTo(const RootFileCase& c, std::ostream* os) { *os << c.file; }

class RootFileTest : public ::testing::TestWithParam<std::tuple<RootFileCase, Special>> {};

// init reads volume_info and the migrate record: something other than a
// regular file in either place fails init at once (ENXIO, EISDIR for a
// directory) and is left where it is.
TEST_P(RootFileTest, InitRefusesItWithoutWaiting) {
    const RootFileCase& c = std::get<0>(GetParam());
    const Special& special = std::get<1>(GetParam());
    ScopedLogCapture log;  // installed before the pruner starts, removed after it ends
    CacheHarness h(1);
    const std::string path = h.cacheDir + "/" + c.file;
    MAKE_SPECIAL_OR_SKIP(special, path);
    CZoError e;
    EXPECT_TRUE(dctest::returnsWithin([&] { e = h.init(c.mode); }, {path}))
        << "init waited on a " << special.name;
    EXPECT_EQ(special.refusal, errnoName(e)) << log->dump();
    EXPECT_TRUE(log->contains(c.logged, -1)) << log->dump();
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_FALSE(S_ISREG(st.st_mode));
}

INSTANTIATE_TEST_SUITE_P(
    Files, RootFileTest,
    ::testing::Combine(::testing::Values(RootFileCase{"volume_info", PRUNING_LRU, "volume_info"},
                                         RootFileCase{"migrate", PRUNING_LRU, "migrate"},
                                         RootFileCase{"migrate", PRUNING_RANDOM, "migrate"}),
                       ::testing::ValuesIn(kSpecials)),
    [](const ::testing::TestParamInfo<std::tuple<RootFileCase, Special>>& paramInfo) {
        std::string name = std::string(std::get<0>(paramInfo.param).file) +
                           (std::get<0>(paramInfo.param).mode == PRUNING_LRU ? "Lru" : "Random") +
                           std::get<1>(paramInfo.param).name;
        name.erase(std::remove(name.begin(), name.end(), '.'), name.end());
        name.erase(std::remove(name.begin(), name.end(), '_'), name.end());
        return name;
    });

// The root's whole files are written through "<name>.tmp", a name of the
// cache's own: what lies there is removed and a new file made in its place,
// without waiting on it; only a directory, which cannot be removed as a file,
// fails the write (EISDIR), and is left.
TEST(RootFile, WhatLiesAtATemporaryNameIsReplacedWithoutWaiting) {
    for (const Special& special : kSpecials) {
        SCOPED_TRACE(special.name);
        const bool directory = std::string(special.name) == "Directory";
        {
            // volume_info.tmp, written by init.
            ScopedLogCapture log;
            CacheHarness h(1);
            const std::string temp = h.cacheDir + "/volume_info.tmp";
            ASSERT_EQ(0, createDir(h.cacheDir));
            if (!special.make(temp)) continue;  // a device where it may not be made
            CZoError e;
            EXPECT_TRUE(dctest::returnsWithin([&] { e = h.init(PRUNING_LRU); }, {temp}));
            EXPECT_EQ(directory ? "EISDIR" : "OK", errnoName(e)) << log->dump();
            struct stat st;
            EXPECT_EQ(directory ? 0 : -1, lstat(temp.c_str(), &st));
        }
        {
            // migrate.tmp, written when a migration starts.
            CacheHarness h(1);
            ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
            const std::string temp = h.cacheDir + "/migrate.tmp";
            ASSERT_TRUE(special.make(temp));
            int r = -1;
            EXPECT_TRUE(dctest::returnsWithin(
                [&] { r = h.cache->m_migrator.migrate(1, h.volumes[0], h.root.sub("moved")); },
                {temp}));
            EXPECT_EQ(directory ? EINVAL : 0, r);  // the record's writer answers failures so
            if (directory) {
                EXPECT_FALSE(h.cache->m_migrator.running());
            }
            EXPECT_TRUE(dctest::waitUntil([&] { return !h.cache->m_migrator.running(); }));
        }
    }
}

// ---- what the walks of a volume meet that is no segment

// A volume's tree with one segment among what is none: a FIFO, a socket and a
// device at segment paths, a link to a file outside, a top-level directory that
// is a link to a tree outside, and what a killed create and a killed copy left.
struct MixedVolume {
    explicit MixedVolume(CacheHarness& h) : vol(h.volumes[0]), outside(h.root.sub("outside")) {
        writeSegmentFile(segmentPath(vol, "A", guidFor(1)), {{1, 0, "one"}});
        for (const std::string& path :
             {segmentPath(vol, "A", guidFor(2)), segmentPath(vol, "A", guidFor(3)),
              segmentPath(vol, "A", guidFor(4))})
            EXPECT_EQ(0, createDir(path.substr(0, path.rfind('/'))));
        fifo = segmentPath(vol, "A", guidFor(2));
        EXPECT_TRUE(dctest::makeFifo(fifo));
        EXPECT_TRUE(dctest::makeSocket(segmentPath(vol, "A", guidFor(3))));
        (void)dctest::makeDevice(segmentPath(vol, "A", guidFor(4)));  // where permitted
        writeSegmentFile(outside + "/victim", {{1, 0, "outside"}});
        writeSegmentFile(segmentPath(outside, "B", guidFor(9)), {{1, 0, "outside"}});
        link(outside + "/victim", segmentPath(vol, "A", guidFor(6)));
        link(outside + "/B", vol + "/B");
        leftovers = {segmentPath(vol, "A", guidFor(7)) + ".temp",
                     segmentPath(vol, "A", guidFor(8)) + ".copy.Ab12Cd"};
        for (const std::string& leftover : leftovers) writeSegmentFile(leftover, {{1, 0, "left"}});
    }
    // Every file but the segment and the leftovers, as it must stay (the
    // directories are the cache's to make and remove).
    std::map<std::string, std::string> kept() {
        std::map<std::string, std::string> files;
        for (const auto& entry : treeOf(vol)) {
            if (entry.second != "dir") files.insert(entry);
        }
        files.erase(segmentPath(vol, "A", guidFor(1)));
        for (const std::string& leftover : leftovers) files.erase(leftover);
        return files;
    }
    std::string vol, outside, fifo;
    std::vector<std::string> leftovers;
};

// The rescan enters the one segment; the leftovers, which are no segments, go.
TEST(Walks, TheRescanEntersOnlyRegularFilesAndRemovesLeftovers) {
    CacheHarness h(1);
    MixedVolume tree(h);
    const auto kept = tree.kept();
    const auto outside = treeOf(tree.outside);
    CZoError e;
    EXPECT_TRUE(dctest::returnsWithin([&] { e = h.init(PRUNING_LRU, 1000); }, {tree.fifo}));
    ASSERT_FALSE(e.IsError());
    EXPECT_EQ((std::set<Entry>{Entry(guidFor(1), 1, "A")}), lruEntries(*h.cache));
    for (const std::string& leftover : tree.leftovers) EXPECT_FALSE(exists(leftover)) << leftover;
    EXPECT_EQ(kept, tree.kept());
    EXPECT_EQ(outside, treeOf(tree.outside));
}

// A leftover whose owner is busy may be the file of an operation in progress:
// a rescan while the cache serves leaves it, and takes it later.
TEST(Walks, TheRescanSparesTheLeftoverOfASegmentInUse) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU, 1000).IsError());
    const std::string temp = segmentPath(h.volumes[0], "A", guidFor(7)) + ".temp";
    writeSegmentFile(temp, {{1, 0, "being written"}});
    std::mutex lock;
    std::condition_variable changed;
    bool held = false, done = false;  // guarded by lock
    std::thread writer([&] {
        AutoOpenSegment open(*h.cache, guidFor(7));
        KxCriticalSectionLock segment(open.getSegInfo()->lock);
        std::unique_lock<std::mutex> hold(lock);
        held = true;
        changed.notify_all();
        changed.wait(hold, [&] { return done; });
    });
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait(hold, [&] { return held; });
    }
    ASSERT_FALSE(h.cache->scanSegmentsIntoLru().IsError());
    EXPECT_TRUE(exists(temp));
    {
        std::lock_guard<std::mutex> hold(lock);
        done = true;
        changed.notify_all();
    }
    writer.join();
    ASSERT_FALSE(h.cache->scanSegmentsIntoLru().IsError());
    EXPECT_FALSE(exists(temp));
}

// The sweep hands the host only the segment; it removes the leftovers itself.
TEST(Walks, TheSweepOffersOnlyRegularFilesAndRemovesLeftovers) {
    ScopedRegValue low("DiskCacheLowWMBytes", "1");  // never reached: the whole tree is swept
    CacheHarness h(1);
    MixedVolume tree(h);
    const auto kept = tree.kept();
    const auto outside = treeOf(tree.outside);
    ASSERT_FALSE(h.init(PRUNING_RANDOM).IsError());
    std::mutex lock;
    std::multiset<std::string> offered;  // guarded by lock
    auto record = [&](const std::string&, const std::string& path, const std::string&) {
        std::lock_guard<std::mutex> hold(lock);
        offered.insert(path);
        return false;
    };
    DiskCacheContext a = dctest::makeContext("A", "", record);
    DiskCacheContext b = dctest::makeContext("B", "", record);
    ASSERT_FALSE(h.cache->registerContext(a).IsError());
    ASSERT_FALSE(h.cache->registerContext(b).IsError());
    PrunerError r = PRUNER_ERROR;
    EXPECT_TRUE(dctest::returnsWithin([&] { r = h.cache->m_pruner.deletePrunableSegments(); },
                                      {tree.fifo}));
    EXPECT_EQ(PRUNER_NO_CANDIDATES, r);
    std::lock_guard<std::mutex> hold(lock);
    EXPECT_EQ((std::multiset<std::string>{segmentPath(tree.vol, "A", guidFor(1))}), offered);
    for (const std::string& leftover : tree.leftovers) EXPECT_FALSE(exists(leftover)) << leftover;
    EXPECT_EQ(kept, tree.kept());
    EXPECT_EQ(outside, treeOf(tree.outside));
}

// A migration copies the segment and ends; a copy would wait on the FIFO for
// ever (and the cache's destructor with it), and follow the links out.
TEST(Walks, AMigrationCopiesOnlyRegularFilesAndEnds) {
    dctest::resetMigrationCalls();
    ScopedLogCapture log;  // outlives the cache: the last worker still logs after the callback
    CacheHarness h(1);
    MixedVolume tree(h);
    const auto outside = treeOf(tree.outside);
    ASSERT_FALSE(
        h.cache->init(h.cacheDir, h.volumes, 90, 80, 95, 1000, dctest::recordMigration, PRUNING_LRU)
            .IsError());
    const std::string dst = h.root.sub("moved");
    ASSERT_EQ(0, h.cache->m_migrator.migrate(1, tree.vol, dst));
    EXPECT_TRUE(dctest::returnsWithin(
        [] { dctest::waitUntil([] { return !dctest::migrationCalls().empty(); }); }, {tree.fifo}));
    EXPECT_EQ((std::vector<std::string>{"0 " + tree.vol + " " + dst}), dctest::migrationCalls())
        << log->dump();
    std::map<std::string, std::string> copied;
    for (const auto& entry : treeOf(dst)) {
        if (entry.second != "dir") copied[entry.first.substr(dst.size())] = entry.second;
    }
    const std::string one = segmentPath("", "A", guidFor(1));
    ASSERT_EQ(1u, copied.size()) << (copied.empty() ? "" : copied.begin()->first);
    EXPECT_EQ(readFile(segmentPath(tree.vol, "A", guidFor(1))), copied[one]);
    EXPECT_EQ(outside, treeOf(tree.outside));
}

// ---- sizes no reader can take in and no file system should be asked for

// A tmpfs volume, which takes sparse files up to 2^63 bytes: what the kernel
// would let through, the cache must refuse itself.
class HugeSectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        DCTEST_REQUIRE_TMPFS(m_volume);
        ASSERT_FALSE(m_h.init(PRUNING_LRU, 100, {m_volume.path()}).IsError());
        m_ctx = dctest::makeContext("H");
        ASSERT_FALSE(cache().registerContext(m_ctx).IsError());
    }
    DiskCache& cache() { return *m_h.cache; }

    TmpfsMount m_volume{16 << 20};
    CacheHarness m_h{0};
    DiskCacheContext m_ctx;
};

constexpr uint64_t kExabytes4 = uint64_t(1) << 62;

// A section at 2^62 counts 1 byte against the room test; written, it would be
// a 4 EiB file on a 16 MiB volume.
TEST_F(HugeSectionTest, AWriteThatWouldEndPastTheFileSystemFailsWithEfbig) {
    const std::string bytes = "h";
    Section far = dctest::sectionOver(1, 0, bytes, kExabytes4);
    ScopedLogCapture log;
    EXPECT_EQ("EFBIG",
              errnoName(cache().createSegment(m_ctx, guidFor(1), {far}, false, false, false)));
    EXPECT_TRUE(log->contains("past the volume's size", -1)) << log->dump();
    // Nothing of the section was written (what the create left holds no section).
    EXPECT_TRUE(readable(cache(), m_ctx, guidFor(1)).empty());

    // The same as an append to a stored segment, which stays as it was.
    Section near = dctest::sectionOver(0, 0, bytes);
    ASSERT_FALSE(cache().createSegment(m_ctx, guidFor(2), {near}, false, false, false).IsError());
    EXPECT_EQ("EFBIG", errnoName(cache().writeSections(m_ctx, guidFor(2), {far}, false,
                                                       FORCE_DISK_LOC_NONE)));
    EXPECT_EQ((std::map<int, std::string>{{0, "h"}}), readable(cache(), m_ctx, guidFor(2)));
}

// A file planted (or written before the check) with a 4 EiB section: every
// reader that sizes a buffer from it fails with ENOMEM and throws nothing.
TEST_F(HugeSectionTest, AStoredSectionLargerThanMemoryIsRefusedByEveryReader) {
    const std::string path = segmentPath(m_volume.path(), "H", guidFor(3));
    writeSegmentFile(path, {{0, 0, "small"}, {1, 0, "x"}});
    const uint64_t desc = dctest::storedSection(readFile(path), 1).offset;
    patch<uint64_t>(path, desc + 8, kExabytes4);
    ASSERT_EQ(0, truncate(path.c_str(), static_cast<off_t>(desc + 16 + kExabytes4)))
        << strerror(errno);

    std::vector<unsigned char> data;
    CZoError e;
    EXPECT_NO_THROW(e = cache().readCompleteSection(m_ctx, guidFor(3), 1, data));
    EXPECT_EQ("ENOMEM", errnoName(e));
    EXPECT_TRUE(data.empty());
    std::vector<SectionV> all;
    EXPECT_NO_THROW(e = cache().readAllSections(m_ctx, guidFor(3), all));
    EXPECT_EQ("ENOMEM", errnoName(e));
    // The sections before it still read, and nothing was changed.
    EXPECT_EQ((std::map<int, std::string>{{0, "small"}}), readable(cache(), m_ctx, guidFor(3)));
    uint64_t size = 0;
    EXPECT_FALSE(cache().getSectionSize(size, m_ctx, guidFor(3), 1, 0).IsError());
    EXPECT_EQ(kExabytes4, size);
}

// ---- a volume directory removed while the cache uses it

// Every operation on the removed volume's segments fails with ENOENT, the other
// volume serves on, and the pruner keeps sweeping. A placement that meets the
// removed volume under the rotation's cursor passes it over (as any volume
// that cannot be measured) and places on the other; once the directory is made
// again the volume takes segments again.
TEST(RemovedVolume, FailsItsOwnOperationsAndLeavesTheOthersServing) {
    // Installed before the pruner starts, and removed after it ends.
    ScopedLogCapture log;
    CacheHarness h(2);
    ScopedRegValue high("DiskCacheHighWMBytes", "1");  // every wake-up sweeps
    ScopedRegValue low("DiskCacheLowWMBytes", "1");
    ASSERT_FALSE(h.init(PRUNING_RANDOM).IsError());
    DiskCacheContext ctx = dctest::makeContext("A", "NP");
    ctx.useNonPrunableDir = true;
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string bytes = "payload";
    const Section s = dctest::sectionOver(1, 0, bytes);
    ASSERT_FALSE(h.cache->createSegment(ctx, guidFor(1), {s}, false, false, false).IsError());
    DiskCacheContext onGone = ctx;  // vol 1
    ASSERT_FALSE(h.cache->createSegment(ctx, guidFor(2), {s}, false, false, false).IsError());
    DiskCacheContext onKept = ctx;  // vol 2
    ASSERT_EQ(1, onGone.vol);
    ASSERT_EQ(2, onKept.vol);

    ASSERT_EQ(0, rmTree(h.volumes[0]));  // the pruner may sweep it meanwhile
    const std::string g = guidFor(1);
    std::vector<unsigned char> data;
    std::vector<SectionV> all;
    std::vector<Section> window{s};
    uint64_t size = 0;
    const std::vector<std::pair<const char*, CZoError>> results = {
        {"write", h.cache->writeSections(onGone, g, {s}, false, FORCE_DISK_LOC_PRUNABLE)},
        {"readSections", h.cache->readSections(onGone, g, window, true)},
        {"readAll", h.cache->readAllSections(onGone, g, all)},
        {"readComplete", h.cache->readCompleteSection(onGone, g, 1, data)},
        {"size", h.cache->getSectionSize(size, onGone, g, 1, 0)},
        {"truncate", h.cache->truncateSection(onGone, g, 1, 0, 1)},
        {"replace", h.cache->replaceSegment(onGone, g, {s})},
        {"sync", h.cache->syncSegment(onGone, g)},
    };
    for (const auto& r : results) EXPECT_EQ("ENOENT", errnoName(r.second)) << r.first;
    EXPECT_FALSE(h.cache->doesSegmentExist(onGone, g));
    EXPECT_FALSE(exists(h.volumes[0])) << "an operation made the removed volume again";

    {
        log->clear();
        DiskCacheContext fresh = ctx;
        ASSERT_FALSE(h.cache->createSegment(fresh, guidFor(3), {s}, false, false, false).IsError());
        EXPECT_EQ(2, fresh.vol);
        EXPECT_TRUE(log->contains("Can't get free space for " + h.volumes[0], 4)) << log->dump();
        h.cache->m_pruner.wakeupPrunerThread();
        EXPECT_TRUE(dctest::waitUntil([&] { return log->contains("pruning in vol 2", 5); }))
            << log->dump();
    }
    ASSERT_EQ(0, h.cache->disableNewSegments(h.volumes[0]));
    for (int i = 4; i < 5; ++i) {
        DiskCacheContext fresh = ctx;
        ASSERT_FALSE(h.cache->createSegment(fresh, guidFor(i), {s}, false, false, false).IsError());
        EXPECT_EQ(2, fresh.vol);
    }
    EXPECT_EQ("payload", readable(*h.cache, onKept, guidFor(2))[1]);
    ASSERT_FALSE(h.cache->markDirty(onKept, guidFor(2), false).IsError());

    ASSERT_EQ(0, mkdir(h.volumes[0].c_str(), 0777));
    ASSERT_EQ(0, h.cache->enableNewSegments(h.volumes[0]));
    std::set<VolIndex> used;
    for (int i = 5; i < 7; ++i) {
        DiskCacheContext fresh = ctx;
        ASSERT_FALSE(h.cache->createSegment(fresh, guidFor(i), {s}, false, false, false).IsError());
        used.insert(fresh.vol);
        EXPECT_EQ("payload", readable(*h.cache, fresh, guidFor(i))[1]);
    }
    EXPECT_EQ((std::set<VolIndex>{1, 2}), used);
}

// ---- a cache whose file system turns read-only

// Remounts the tmpfs at dir read-only for the scope, and writable again after.
class ReadOnlyRemount {
public:
    explicit ReadOnlyRemount(const std::string& dir) : m_dir(dir) {
        m_ok = mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
    }
    ~ReadOnlyRemount() {
        if (m_ok) mount(nullptr, m_dir.c_str(), nullptr, MS_REMOUNT, nullptr);
    }
    bool ok() const { return m_ok; }

private:
    std::string m_dir;
    bool m_ok;
};

TEST(ReadOnlyCache, WritersFailWithEroFsReadersReadAndVolumeInfoStays) {
    TmpfsMount fs(4 << 20);
    DCTEST_REQUIRE_TMPFS(fs);
    const std::string cacheDir = fs.path() + "/cache";
    const std::string vol = fs.path() + "/vol1";
    ASSERT_EQ(0, createDir(vol));
    DiskCacheContext ctx = dctest::makeContext("A", "NP");
    ctx.useNonPrunableDir = true;
    const std::string bytes = "payload";
    const Section s = dctest::sectionOver(1, 0, bytes);
    std::string volumeInfo;
    {
        ScopedLogCapture log;  // before the pruner starts, removed after it ends
        std::unique_ptr<DiskCache> first(new DiskCache(VOLUMES_PERSISTENT));
        DiskCache& cache = *first;
        ASSERT_FALSE(
            cache.init(cacheDir, {vol}, 90, 80, 95, 100, nullptr, PRUNING_RANDOM).IsError());
        ASSERT_FALSE(cache.registerContext(ctx).IsError());
        ASSERT_FALSE(cache.createSegment(ctx, guidFor(1), {s}, true, false, false).IsError());
        ASSERT_FALSE(cache.createSegment(ctx, guidFor(2), {s}, true, false, false).IsError());
        ASSERT_FALSE(cache.markDirty(ctx, guidFor(2), true).IsError());
        volumeInfo = readFile(cacheDir + "/" + VOLUME_INFO_FNAME);

        ReadOnlyRemount ro(fs.path());
        if (!ro.ok()) GTEST_SKIP() << "cannot remount the tmpfs read-only: " << strerror(errno);
        const std::string g = guidFor(1);
        DiskCacheContext fresh = ctx;
        DiskCacheContext ordinary = ctx;
        ordinary.useNonPrunableDir = false;
        const std::vector<std::pair<const char*, std::function<CZoError()>>> writers = {
            {"create existing dir",
             [&] {
                 return cache.createSegment(fresh, guidFor(1) + "x", {s}, false, false, false);
             }},
            {"create new dir",
             [&] { return cache.createSegment(fresh, guidFor(7), {s}, false, false, false); }},
            {"write",
             [&] { return cache.writeSections(ordinary, g, {s}, false, FORCE_DISK_LOC_NONE); }},
            {"truncate", [&] { return cache.truncateSection(ordinary, g, 1, 0, 2); }},
            {"replace", [&] { return cache.replaceSegment(ordinary, g, {s}); }},
            {"delete", [&] { return cache.deleteSegment(ordinary, g, false, false, RECYCLE_NO); }},
            {"recycle",
             [&] { return cache.deleteSegment(ordinary, g, false, false, RECYCLE_YES); }},
            {"markDirty", [&] { return cache.markDirty(ctx, g, false); }},
            {"moveToPrunable", [&] { return cache.moveToPrunable(ctx, guidFor(2)); }},
        };
        for (const auto& w : writers) {
            log->clear();
            EXPECT_EQ(EROFS, FXErrorUtil::GetErrNo(w.second())) << w.first;
            EXPECT_GT(log->count("", -1), 0) << w.first << log->dump();
        }
        EXPECT_EQ(EROFS, cache.addVolume(fs.path() + "/vol2"));
        // Opened for writing, as fsync asks: refused like the other writers.
        EXPECT_EQ(EROFS, FXErrorUtil::GetErrNo(cache.syncSegment(ordinary, g)));
        EXPECT_EQ("payload", readable(cache, ordinary, g)[1]);
        EXPECT_EQ("payload", readable(cache, ctx, guidFor(2))[1]);
        cache.m_pruner.wakeupPrunerThread();

        // The root stays locked while the first cache lives, read-only or not.
        log->clear();
        DiskCache second(VOLUMES_PERSISTENT);
        EXPECT_EQ(EBUSY, FXErrorUtil::GetErrNo(
                             second.init(cacheDir, {vol}, 90, 80, 95, 100, nullptr, PRUNING_LRU)));
        EXPECT_TRUE(log->contains("is in use by another cache of this process", -1)) << log->dump();
        first.reset();
        log->clear();
        // A start with the same volumes has nothing to save: it serves, and says
        // that nothing can be saved.
        DiskCache third(VOLUMES_PERSISTENT);
        EXPECT_FALSE(third.init(cacheDir, {vol}, 90, 80, 95, 100, nullptr, PRUNING_LRU).IsError())
            << log->dump();
        EXPECT_TRUE(log->contains("nothing can be saved there", 0)) << log->dump();
    }
    EXPECT_EQ(volumeInfo, readFile(cacheDir + "/" + VOLUME_INFO_FNAME));
    DiskCache again(VOLUMES_PERSISTENT);
    ASSERT_FALSE(again.init(cacheDir, {vol}, 90, 80, 95, 100, nullptr, PRUNING_LRU).IsError());
    ASSERT_FALSE(again.registerContext(ctx).IsError());
    EXPECT_EQ("payload", readable(again, ctx, guidFor(1))[1]);
    EXPECT_EQ("payload", readable(again, ctx, guidFor(2))[1]);
}

// ---- context directories, volume paths and migrate records that would reach
// outside the volumes

struct ContextDirCase {
    const char* name;
    std::string dir;
    std::string nonprunableDir;
    bool useNonPrunableDir;
    const char* logged;  // the directory the level -1 message names
};

void PrintTo(const ContextDirCase& c, std::ostream* os) { *os << c.name; }

const ContextDirCase kContextDirs[] = {
    {"EmptyDir", "", "NP", true, "dir []"},
    {"Dot", ".", "NP", true, "dir [.]"},
    {"DotDot", "..", "NP", true, "dir [..]"},
    {"Up", "../outside", "NP", true, "dir [../outside]"},
    {"UpThroughA", "a/../../outside", "NP", true, "dir [a/../../outside]"},
    {"UpThree", "../../..", "NP", true, "dir [../../..]"},
    {"Nested", "a/b", "NP", true, "dir [a/b]"},
    {"Nul", std::string("A\0b", 3), "NP", true, "dir [A]"},
    {"NonprunableDotDot", "A", "..", true, "nonprunableDir [..]"},
    {"NonprunableUp", "A", "../outside", true, "nonprunableDir [../outside]"},
    {"NonprunableDot", "A", ".", true, "nonprunableDir [.]"},
    {"NonprunableNested", "A", "x/../../outside", true, "nonprunableDir [x/../../outside]"},
    // The volume's own recycle directory: its files would be taken for recycled ones.
    {"Recycle", "recycle", "NP", true, "dir [recycle] is the name of the volumes' recycle"},
    {"NonprunableRecycle", "A", "recycle", true,
     "nonprunableDir [recycle] is the name of the volumes' recycle"},
};

class ContextDirTest : public ::testing::TestWithParam<ContextDirCase> {};

// Refused before anything is registered; and the cache's operations, which take
// any context the host hands them, write nothing outside the volume with it.
TEST_P(ContextDirTest, RegistrationRefusesItAndNothingIsWrittenOutside) {
    const ContextDirCase& c = GetParam();
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = dctest::makeContext(c.dir, c.nonprunableDir);
    ctx.useNonPrunableDir = c.useNonPrunableDir;
    ctx.registered = false;
    {
        ScopedLogCapture log;
        EXPECT_EQ("EINVAL", errnoName(h.cache->registerContext(ctx)));
        EXPECT_TRUE(log->contains(std::string("Error: context ") + c.logged, -1)) << log->dump();
    }
    EXPECT_FALSE(ctx.registered);
    PrunerCallback cb;
    EXPECT_EQ("ENOENT", errnoName(h.cache->findPrunerCallback(c.dir, cb)));
    EXPECT_EQ("ENOENT", errnoName(h.cache->unregisterContext(ctx)));

    const std::string bytes = "data";  // the section points into it
    const Section s = dctest::sectionOver(1, 0, bytes);
    const std::string g = guidFor(1);
    (void)h.cache->createSegment(ctx, g, {s}, false, false, false);
    (void)h.cache->createSegment(ctx, guidFor(2), {s}, false, true, false);
    (void)h.cache->markDirty(ctx, g, false);
    (void)h.cache->markDirty(ctx, g, true);
    (void)h.cache->moveToPrunable(ctx, guidFor(2));
    std::set<std::string> outside;
    for (const auto& e : std::filesystem::directory_iterator(h.root.path()))
        outside.insert(e.path().filename().string());
    EXPECT_EQ((std::set<std::string>{"cache", "vol1"}), outside);
}

INSTANTIATE_TEST_SUITE_P(Names, ContextDirTest, ::testing::ValuesIn(kContextDirs),
                         [](const ::testing::TestParamInfo<ContextDirCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// A nonprunable tree the context does not use is not looked at, and plain
// names still register.
TEST(ContextDir, PlainNamesRegisterAndAnUnusedNonprunableDirIsNotChecked) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext unused = dctest::makeContext("A", "..");
    unused.useNonPrunableDir = false;
    EXPECT_FALSE(h.cache->registerContext(unused).IsError());
    DiskCacheContext plain = dctest::makeContext("B.c-d_e", "...");
    plain.useNonPrunableDir = true;
    EXPECT_FALSE(h.cache->registerContext(plain).IsError());
    EXPECT_TRUE(plain.registered);
}

struct VolumePathCase {
    const char* name;
    std::string path;  // below the test's root when relative is false
    bool relative;
};

void PrintTo(const VolumePathCase& c, std::ostream* os) { *os << c.name; }

const VolumePathCase kVolumePaths[] = {
    {"Relative", "vol9", true},
    {"Newline", "/vol\n9", false},
    {"Return", "/vol\r9", false},
    {"Nul",
     std::string("/vol\0"
                 "9",
                 6),
     false},
};

class VolumePathTest : public ::testing::TestWithParam<VolumePathCase> {
protected:
    std::string pathIn(const CacheHarness& h) const {
        const VolumePathCase& c = GetParam();
        return c.relative ? c.path : h.root.path() + c.path;
    }
};

// volume_info keeps one path a line: init, addVolume and migrate refuse a path
// it could not hold whole, or that would be taken from the working directory,
// and change nothing.
TEST_P(VolumePathTest, InitAddVolumeAndMigrateRefuseIt) {
    {
        CacheHarness h(1);
        const std::string path = pathIn(h);
        ScopedLogCapture log;
        EXPECT_EQ("EINVAL", errnoName(h.init(PRUNING_LRU, 100, {h.volumes[0], path})));
        EXPECT_TRUE(log->contains("Error: volume [", -1)) << log->dump();
        EXPECT_FALSE(exists(h.cacheDir + "/" + VOLUME_INFO_FNAME));
        EXPECT_FALSE(exists(h.volumes[0] + "/" + RECYCLE_DIR));
    }
    CacheHarness h(1);
    const std::string path = pathIn(h);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    const std::string volumeInfo = readFile(h.cacheDir + "/" + VOLUME_INFO_FNAME);
    {
        ScopedLogCapture log;
        EXPECT_EQ(EINVAL, h.cache->addVolume(path));
        EXPECT_TRUE(log->contains("Error: volume [", -1)) << log->dump();
    }
    EXPECT_EQ(volumeInfo, readFile(h.cacheDir + "/" + VOLUME_INFO_FNAME));
    std::vector<Volume> stats;
    h.cache->getVolumeStats(stats);
    EXPECT_EQ(1u, stats.size());
    for (const auto& dirs :
         {std::make_pair(path, h.root.sub("moved")), std::make_pair(h.volumes[0], path)}) {
        ScopedLogCapture log;
        EXPECT_EQ(EINVAL, h.cache->m_migrator.migrate(1, dirs.first, dirs.second));
        EXPECT_TRUE(log->contains("Error: can't migrate", -1)) << log->dump();
        EXPECT_FALSE(exists(h.cacheDir + "/" + MIGRATE_FILE));
        EXPECT_FALSE(h.cache->m_migrator.running());
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, VolumePathTest, ::testing::ValuesIn(kVolumePaths),
                         [](const ::testing::TestParamInfo<VolumePathCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// The working directory of the scope: an older version took relative volume
// paths, which name directories there.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const std::string& dir)
        : m_old(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~ScopedWorkingDirectory() { std::filesystem::current_path(m_old); }

private:
    std::filesystem::path m_old;
};

// A volume_info line is trimmed only at its end: a path an older version
// wrote with a leading blank (it took relative paths) reads back whole, is
// still accepted as the volume it names, and keeps its index.
TEST(VolumeInfo, APathThatBeginsWithABlankKeepsItsIndexAcrossARestart) {
    CacheHarness h(1);
    ScopedWorkingDirectory cwd(h.root.path());
    ASSERT_EQ(0, createDir(h.root.sub(" vol2")));
    ASSERT_EQ(0, createDir(h.cacheDir));
    const std::string volumeInfo = h.volumes[0] + ",1\n vol2,2\n";
    writeFile(h.cacheDir + "/" + VOLUME_INFO_FNAME, volumeInfo);
    ASSERT_FALSE(h.init(PRUNING_LRU, 100, {h.volumes[0], " vol2"}).IsError());
    std::vector<Volume> stats;
    h.cache->getVolumeStats(stats);
    std::map<std::string, VolIndex> indexes;
    for (const Volume& v : stats) indexes[v.path] = v.index;
    EXPECT_EQ((std::map<std::string, VolIndex>{{h.volumes[0], 1}, {" vol2", 2}}), indexes);
    EXPECT_EQ(volumeInfo, readFile(h.cacheDir + "/" + VOLUME_INFO_FNAME));
    // A relative path that volume_info does not hold is still refused.
    EXPECT_EQ(EINVAL, h.cache->addVolume("vol3"));
}

struct MigrateRecordCase {
    const char* name;
    const char* src;  // "@vol", "@root" or a path below the root ("/..." as given)
    const char* dst;
};

void PrintTo(const MigrateRecordCase& c, std::ostream* os) { *os << c.name; }

const MigrateRecordCase kMigrateRecords[] = {
    {"RootAsDestination", "@vol", "/"},
    {"DestinationInsideSource", "@vol", "@vol/inner"},
    {"SourceInsideDestination", "@vol", "@root"},
    {"SameTree", "@vol", "@vol/"},
    {"RelativeSource", "vol1", "@root/moved"},
    {"RelativeDestination", "@vol", "moved"},
    {"NotTheVolumesSource", "@root/other", "@root/moved"},
};

class MigrateRecordTest : public ::testing::TestWithParam<MigrateRecordCase> {};

// A recorded migration is checked as a new one is, before either tree is
// touched: one migrate would refuse fails init at once (a record naming "/"
// would otherwise have its leftovers sought through the whole file system),
// and the record stays for the operator.
TEST_P(MigrateRecordTest, InitRefusesItPromptlyAndKeepsTheRecord) {
    const MigrateRecordCase& c = GetParam();
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    h.cache.reset(new DiskCache(VOLUMES_PERSISTENT));
    auto expand = [&](std::string p) {
        if (p.rfind("@vol", 0) == 0) return h.volumes[0] + p.substr(4);
        if (p.rfind("@root", 0) == 0) return h.root.path() + p.substr(5);
        return p;
    };
    const std::string record = "1\n" + expand(c.src) + "\n" + expand(c.dst) + "\n";
    writeFile(h.cacheDir + "/" + MIGRATE_FILE, record);
    ScopedLogCapture log;
    CZoError e;
    EXPECT_TRUE(dctest::returnsWithin([&] { e = h.init(PRUNING_LRU); }, {}));
    EXPECT_EQ("EINVAL", errnoName(e));
    EXPECT_TRUE(log->contains("migrate file has incorrect parameters", -1)) << log->dump();
    EXPECT_EQ(record, readFile(h.cacheDir + "/" + MIGRATE_FILE));
    EXPECT_FALSE(h.cache->m_migrator.running());
}

INSTANTIATE_TEST_SUITE_P(Records, MigrateRecordTest, ::testing::ValuesIn(kMigrateRecords),
                         [](const ::testing::TestParamInfo<MigrateRecordCase>& paramInfo) {
                             return std::string(paramInfo.param.name);
                         });

// ---- the modes of the directories the cache makes

// The process's umask for the scope (process-wide: the test's threads are the
// cache's own).
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : m_old(umask(mask)) {}
    ~ScopedUmask() { umask(m_old); }

private:
    mode_t m_old;
};

// Every directory the cache makes is its own, whatever the umask: the root, the
// volumes, the recycle directories, the top-level and hashed directories of both
// trees, and a migration's destination tree.
TEST(DirectoryModes, AreOwnerOnlyWhateverTheUmask) {
    ScopedLogCapture log;  // before the pruner starts, removed after it ends
    TempDir root("dcmodes");
    const std::string cacheDir = root.sub("cache");
    const std::string vol = root.sub("vol1");
    const std::string dst = root.sub("moved");
    DiskCacheContext ctx = dctest::makeContext("A", "NP");
    ctx.useNonPrunableDir = true;
    const std::string bytes = "data";  // the section points into it
    const Section s = dctest::sectionOver(1, 0, bytes);
    dctest::resetMigrationCalls();
    {
        ScopedUmask open(0);
        DiskCache cache(VOLUMES_PERSISTENT);
        ASSERT_FALSE(
            cache.init(cacheDir, {vol}, 90, 80, 95, 100, dctest::recordMigration, PRUNING_RANDOM)
                .IsError());
        ASSERT_FALSE(cache.registerContext(ctx).IsError());
        for (int i = 1; i <= 3; ++i)
            ASSERT_FALSE(cache.createSegment(ctx, guidFor(i), {s}, false, false, false).IsError());
        ASSERT_FALSE(cache.markDirty(ctx, guidFor(1), false).IsError());
        ASSERT_FALSE(cache.deleteSegment(ctx, guidFor(2), false, false, RECYCLE_YES).IsError());
        ASSERT_EQ(0, cache.m_migrator.migrate(1, vol, dst));
        ASSERT_TRUE(dctest::waitUntil([] { return !dctest::migrationCalls().empty(); }));
        EXPECT_EQ("0 " + vol + " " + dst, dctest::migrationCalls().front());
        ASSERT_FALSE(cache.createSegment(ctx, guidFor(4), {s}, false, true, false).IsError());
    }
    std::vector<std::string> dirs;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.path())) {
        if (!e.is_directory() || e.is_symlink()) continue;
        dirs.push_back(e.path().string());
        struct stat st;
        ASSERT_EQ(0, lstat(e.path().c_str(), &st));
        EXPECT_EQ(0700u, st.st_mode & 07777) << e.path();
    }
    EXPECT_NE(dirs.end(),
              std::find(dirs.begin(), dirs.end(),
                        dst + "/NP/" + guidFor(1).substr(0, 2) + "/" + guidFor(1).substr(2, 2)));
    EXPECT_NE(dirs.end(), std::find(dirs.begin(), dirs.end(), dst + "/" + RECYCLE_DIR));
}

// ---- sections whose buffer is null

// A section with bytes to carry and no buffer is refused with EFAULT before the
// LRU index or a file is touched, by the readers (which would copy into it) as
// by the writers (which would fail part way); a reader's empty window needs none.
TEST(NullBuffer, EveryOperationRefusesASectionWithBytesAndNoBuffer) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU, 100).IsError());
    DiskCacheContext ctx = dctest::makeContext("ctx", "np");
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string bytes = "stored bytes";
    const Section good = dctest::sectionOver(1, 0, bytes);
    const std::string g = guidFor(1);
    ASSERT_FALSE(h.cache->createSegment(ctx, g, {good}, false, false, false).IsError());
    const std::string file = h.cache->guid2path(g, 1, "ctx");
    const std::string before = readFile(file);
    const size_t lruBefore = h.cache->m_lru.snapshot().size();

    Section null = good;  // second in each list, after a good one
    null.type = 2;
    null.buf = nullptr;
    Section nullRead;
    nullRead.type = 1;
    nullRead.bufSize = 64;
    const std::vector<Section> writes{good, null};
    const std::vector<std::pair<const char*, std::function<CZoError()>>> ops = {
        {"createSegment",
         [&] { return h.cache->createSegment(ctx, guidFor(2), writes, true, false, false); }},
        {"replaceSegment", [&] { return h.cache->replaceSegment(ctx, g, writes); }},
        {"writeSections",
         [&] { return h.cache->writeSections(ctx, g, writes, false, FORCE_DISK_LOC_NONE); }},
        {"readSections",
         [&] {
             std::vector<Section> reads{good, nullRead};
             std::string into(bytes.size(), '\0');
             reads[0].buf = reinterpret_cast<unsigned char*>(&into[0]);
             return h.cache->readSections(ctx, g, reads, true);
         }},
    };
    for (const auto& op : ops) {
        ScopedLogCapture log;
        EXPECT_EQ(EFAULT, FXErrorUtil::GetErrNo(op.second())) << op.first;
        EXPECT_TRUE(log->contains("Error: section 1 (type ", -1)) << op.first << log->dump();
        EXPECT_EQ(before, readFile(file)) << op.first;
        EXPECT_FALSE(exists(h.cache->guid2path(guidFor(2), 1, "ctx"))) << op.first;
        EXPECT_FALSE(exists(file + ".temp")) << op.first;
        EXPECT_EQ(lruBefore, h.cache->m_lru.snapshot().size()) << op.first;
    }
    // No bytes, no buffer needed.
    std::vector<Section> empty{nullRead};
    empty[0].bufSize = 0;
    EXPECT_FALSE(h.cache->readSections(ctx, g, empty, false).IsError());
    EXPECT_EQ(0u, empty[0].len);
}

// ---- a file another process holds a lease on

// A second process that takes a write lease on path and keeps it, whatever
// breaks it, until the holder is destroyed; or, so that a cache that spins on
// the lease cannot hang the test, until kLetGoAfterMs have passed.
class LeaseHolder {
public:
    static constexpr int kLetGoAfterMs = 20000;

    explicit LeaseHolder(const std::string& path) {
        int ready[2], release[2];
        if (pipe(ready) != 0) return;
        if (pipe(release) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        m_pid = fork();
        if (m_pid == 0) {
            // Only calls safe after a fork in a threaded process. The break's
            // signal would end the holder, which is to keep the lease.
            signal(SIGIO, SIG_IGN);
            close(ready[0]);
            close(release[1]);
            const int fd = open(path.c_str(), O_RDONLY);
            char taken = fd >= 0 && fcntl(fd, F_SETLEASE, F_WRLCK) == 0 ? 'y' : 'n';
            if (write(ready[1], &taken, 1) != 1) _exit(1);
            struct pollfd p = {release[0], POLLIN, 0};
            (void)poll(&p, 1, kLetGoAfterMs);
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        m_release = release[1];
        char taken = 'n';
        if (m_pid > 0 && read(ready[0], &taken, 1) == 1) m_held = taken == 'y';
        close(ready[0]);
    }
    ~LeaseHolder() {
        if (m_release >= 0) close(m_release);
        if (m_pid > 0) waitpid(m_pid, nullptr, 0);
    }
    LeaseHolder(const LeaseHolder&) = delete;
    LeaseHolder& operator=(const LeaseHolder&) = delete;
    bool held() const { return m_held; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    bool m_held = false;
};

// CPU time, user and system, the calling thread has used, in milliseconds.
uint64_t threadCpuMs() {
    struct rusage u;
    if (getrusage(RUSAGE_THREAD, &u) != 0) return 0;
    return static_cast<uint64_t>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000 +
           static_cast<uint64_t>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000;
}

// While another process holds a lease on a segment's file and does not give it
// up, every open of it answers EAGAIN at once: each operation waits with
// growing pauses, gives up with EAGAIN after LEASE_WAIT_MS (well below the
// kernel's own lease-break time) and says why, having used a small part of one
// core's time meanwhile; once the lease is gone the segment is whole.
TEST(Lease, AnOperationOnAFileHeldByALeaseWaitsBoundedlyThenFailsWithEagain) {
    CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
    DiskCacheContext ctx = dctest::makeContext("A", "NP");
    ctx.useNonPrunableDir = true;
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    const std::string bytes = "data";
    const Section s = dctest::sectionOver(1, 0, bytes);
    const std::string g = guidFor(1);
    ASSERT_FALSE(h.cache->createSegment(ctx, g, {s}, false, false, false).IsError());
    const std::string file = h.cache->guid2path(g, 1, "A");
    unsigned long breakSeconds = 0;
    std::ifstream("/proc/sys/fs/lease-break-time") >> breakSeconds;
    if (breakSeconds * 1000 < LEASE_WAIT_MS + LeaseHolder::kLetGoAfterMs)
        GTEST_SKIP() << "the kernel breaks leases after " << breakSeconds
                     << " s here, before the cache gives up";
    auto holder = std::make_unique<LeaseHolder>(file);
    if (!holder->held()) GTEST_SKIP() << "no lease can be taken on " << file << " here";

    std::string into(bytes.size(), '\0');
    const std::vector<std::pair<const char*, std::function<CZoError()>>> ops = {
        {"readSections",
         [&] {
             std::vector<Section> w{s};
             w[0].buf = reinterpret_cast<unsigned char*>(&into[0]);
             return h.cache->readSections(ctx, g, w, false);
         }},
        {"writeSections",  // under the segment lock
         [&] { return h.cache->writeSections(ctx, g, {s}, false, FORCE_DISK_LOC_NONE); }},
        {"syncSegment", [&] { return h.cache->syncSegment(ctx, g); }},
        {"markDirty", [&] { return h.cache->markDirty(ctx, g, false); }},
    };
    for (const auto& op : ops) {
        ScopedLogCapture log;
        const uint64_t cpuBefore = threadCpuMs();
        const auto start = std::chrono::steady_clock::now();
        const CZoError e = op.second();
        const auto waitedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count();
        const uint64_t cpuMs = threadCpuMs() - cpuBefore;
        EXPECT_EQ(EAGAIN, FXErrorUtil::GetErrNo(e)) << op.first << ": " << e.AsString();
        EXPECT_TRUE(log->contains("holds a lease on it", -1) ||
                    e.AsString().find("holds a lease on it") != std::string::npos)
            << op.first << ": " << e.AsString() << log->dump();
        // It waited for the holder rather than failing at once, and gave up.
        EXPECT_GE(waitedMs, static_cast<long>(LEASE_WAIT_MS) - 10) << op.first;
        EXPECT_LT(waitedMs, LeaseHolder::kLetGoAfterMs - 5000) << op.first;
        // A spinning open would use about waitedMs of CPU time; a paced one a
        // few dozen calls' worth.
        EXPECT_LT(cpuMs, 250u) << op.first << " used " << cpuMs << " ms of CPU in " << waitedMs
                               << " ms";
    }
    holder.reset();
    EXPECT_EQ(bytes, readable(*h.cache, ctx, g)[1]);
    EXPECT_FALSE(h.cache->markDirty(ctx, g, false).IsError());
}

}  // namespace
