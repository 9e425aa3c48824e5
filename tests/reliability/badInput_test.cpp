// Bad input from outside the cache's control: damaged segment files met by the
// writers, guids the file system cannot take or that name a planted link,
// symbolic-link loops and links out of a volume met by the rescan, the sweep,
// the migration and clearCache, a volume directory removed under a running
// cache, and a cache on a file system remounted read-only. Each must end in a
// clear error (or be passed over) with nothing else lost. Single host thread;
// the pruner and migration workers are real threads where a test starts them.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/testSupport.h"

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
    std::string pathOf(const std::string& guid, const std::string& top = "A") {
        return segmentPath(h.volumes[0], top, guid);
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
                         [](const ::testing::TestParamInfo<Damage>& info) {
                             return info.param.name;
                         });

// ---- guids the file system refuses, and a guid that names a planted link

TEST(BadGuid, AGuidTooLongForAFileNameFailsEveryOperationCleanly) {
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
    };
    for (const auto& r : results) {
        EXPECT_TRUE(r.second.IsError()) << r.first;
        EXPECT_EQ(ENAMETOOLONG, FXErrorUtil::GetErrNo(r.second)) << r.first;
    }
    // Nothing to delete, copy or move is success, as for any missing segment.
    EXPECT_FALSE(h.cache->deleteSegment(ctx, longGuid, false, false, RECYCLE_YES).IsError());
    EXPECT_FALSE(h.cache->markDirty(ctx, longGuid, true).IsError());
    EXPECT_FALSE(h.cache->moveToPrunable(ctx, longGuid).IsError());
    EXPECT_FALSE(h.cache->doesSegmentExist(ctx, longGuid));
    EXPECT_EQ(fds, openFdCount());
    EXPECT_EQ("data", readable(*h.cache, ctx, other)[1]);
}

// A link planted where a segment's file would be, leading out of the cache: the
// writers do not change what it points at, and deleting it removes the link.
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
    ASSERT_FALSE(h.cache->deleteSegment(ctx, guid, false, false, RECYCLE_NO).IsError());
    EXPECT_EQ(before, readFile(victim));
    struct stat st;
    EXPECT_NE(0, lstat(link.c_str(), &st));
}

// ---- symbolic links inside a volume

typedef std::tuple<std::string, VolIndex, std::string> Entry;  // guid, volume, root

std::set<Entry> lruEntries(DiskCache& cache) {
    std::set<Entry> out;
    for (const auto& e : cache.m_lru.snapshot()) out.insert(Entry(e.guid, e.volIndex, e.dir));
    return out;
}

void link(const std::string& target, const std::string& at) {
    ASSERT_EQ(0, createDir(at.substr(0, at.rfind('/'))));
    ASSERT_EQ(0, symlink(target.c_str(), at.c_str())) << at << ": " << strerror(errno);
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
    EXPECT_TRUE(log->contains("[" + tree.vol + "/A/out] leads out of the volume", 3))
        << log->dump();
    EXPECT_EQ(0, log->count("", -1)) << log->dump();
}

// Two links that name each other cannot be resolved: that entry ends its root's
// scan as any entry that cannot be examined does, and the other roots count.
TEST(LinkLoops, LinksThatNameEachOtherEndOnlyTheirRoot) {
    CacheHarness h(1);
    writeSegmentFile(segmentPath(h.volumes[0], "A", guidFor(1)), {{1, 0, "one"}});
    link("q", h.volumes[0] + "/Z/p");
    link("p", h.volumes[0] + "/Z/q");
    ScopedLogCapture log;
    ASSERT_FALSE(h.init(PRUNING_LRU, 1000).IsError());
    EXPECT_EQ((std::set<Entry>{Entry(guidFor(1), 1, "A")}), lruEntries(*h.cache));
    EXPECT_TRUE(log->contains("Error: can't stat [" + h.volumes[0] + "/Z/", -1)) << log->dump();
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
    const std::string hashed = tree.vol + "/A/00/01/";
    std::lock_guard<std::mutex> hold(lock);
    // Links are offered as files, never entered; the two segments once each.
    EXPECT_EQ((std::multiset<std::string>{
                  segmentPath(tree.vol, "A", guidFor(1)), segmentPath(tree.vol, "A", guidFor(2)),
                  hashed + "toParent", hashed + "toSelf", hashed + "toVolume",
                  tree.vol + "/A/00/up1", tree.vol + "/A/00/up2", tree.vol + "/A/out"}),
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

// ---- a volume directory removed while the cache uses it

// Every operation on the removed volume's segments fails with ENOENT, the other
// volume serves on, and the pruner keeps sweeping. A placement that meets the
// removed volume under the rotation's cursor fails (ENOSPC, as for any volume
// that cannot be measured) until the host closes that volume; once the
// directory is made again and reopened the volume takes segments again.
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
        EXPECT_EQ("ENOSPC",
                  errnoName(h.cache->createSegment(fresh, guidFor(3), {s}, false, false, false)));
        EXPECT_TRUE(log->contains("Can't get free space for " + h.volumes[0], 4)) << log->dump();
        h.cache->m_pruner.wakeupPrunerThread();
        EXPECT_TRUE(dctest::waitUntil([&] { return log->contains("pruning in vol 2", 5); }))
            << log->dump();
    }
    ASSERT_EQ(0, h.cache->disableNewSegments(h.volumes[0]));
    for (int i = 3; i < 5; ++i) {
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
        DiskCache third(VOLUMES_PERSISTENT);
        EXPECT_EQ(EROFS, FXErrorUtil::GetErrNo(
                             third.init(cacheDir, {vol}, 90, 80, 95, 100, nullptr, PRUNING_LRU)));
        EXPECT_TRUE(log->contains("Can't save volume info (30)", -1)) << log->dump();
    }
    EXPECT_EQ(volumeInfo, readFile(cacheDir + "/" + VOLUME_INFO_FNAME));
    DiskCache again(VOLUMES_PERSISTENT);
    ASSERT_FALSE(again.init(cacheDir, {vol}, 90, 80, 95, 100, nullptr, PRUNING_LRU).IsError());
    ASSERT_FALSE(again.registerContext(ctx).IsError());
    EXPECT_EQ("payload", readable(again, ctx, guidFor(1))[1]);
    EXPECT_EQ("payload", readable(again, ctx, guidFor(2))[1]);
}

}  // namespace
