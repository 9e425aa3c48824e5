// Stress: twice as many host threads as cores run every segment operation on a small pool of
// guids over three tmpfs volumes, while the pruner sweeps (byte watermarks far below the data)
// and another thread closes and reopens volumes. Each result must be one the operation may give
// under these races; at the end every segment file reads back as whole windows written by one
// write each, and "DC.SegmentsInCache" equals the segment files left in the trees.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::errnoName;
using dctest::guidFor;
using dctest::ScopedRegValue;
using dctest::TmpfsMount;

constexpr int kGuids = 64;
constexpr int kVolumes = 3;
constexpr int kOpsPerThread = 1500;
constexpr uint64_t kWindow = 256;  // every write covers whole windows of this size
constexpr uint32_t kMagic = 0x57525453;
const char* const kDir = "S";
const char* const kPinned = "SP";

// The bytes of window `window` of section `type` of guid `g` as written by generation `gen`:
// a 16-byte tag, then bytes that depend on all four, so a window mixing two writes, or one
// moved to another place, no longer matches its own tag.
std::string windowBytes(uint32_t g, uint32_t type, uint32_t gen, uint32_t window) {
    std::string w(kWindow, '\0');
    const uint32_t tag[4] = {kMagic, g, type | (window << 8), gen};
    std::memcpy(&w[0], tag, sizeof tag);
    uint32_t x = (g * 2654435761u) ^ (type * 40503u) ^ (gen * 2246822519u) ^ (window * 3266489917u);
    for (uint64_t i = sizeof tag; i < kWindow; ++i) {
        x = x * 1664525u + 1013904223u;
        w[i] = static_cast<char>(x >> 24);
    }
    return w;
}

// "" when data is whole windows, each all zero (a truncate that grew the section) or one
// generation's bytes for this guid, type and place; else what is wrong.
std::string checkSection(uint32_t g, const SectionV& s) {
    if (s.data.size() != s.len)
        return "length " + std::to_string(s.len) + " but data " + std::to_string(s.data.size());
    if (s.len % kWindow != 0) return "length " + std::to_string(s.len) + " is no whole window";
    for (uint64_t k = 0; k < s.len / kWindow; ++k) {
        const char* w = reinterpret_cast<const char*>(s.data.data()) + k * kWindow;
        if (std::all_of(w, w + kWindow, [](char c) { return c == 0; })) continue;
        uint32_t tag[4];
        std::memcpy(tag, w, sizeof tag);
        const std::string expected = windowBytes(g, s.type, tag[3], static_cast<uint32_t>(k));
        if (std::memcmp(w, expected.data(), kWindow) != 0) {
            return "type " + std::to_string(s.type) + " window " + std::to_string(k) +
                   " is torn or misplaced (tag gen " + std::to_string(tag[3]) + ")";
        }
    }
    return "";
}

// A section write whose bytes it owns (Section only points at them).
struct OwnedSection {
    std::string bytes;
    Section section;
};

class StressTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < kVolumes; ++i) {
            mounts.emplace_back(new TmpfsMount(8 << 20));
            if (!mounts.back()->mounted()) return;
            volumePaths.push_back(mounts.back()->path());
        }
        for (int g = 0; g < kGuids; ++g) {
            guids.push_back(guidFor(g * 7919 + 1));
            indexOf[guids.back()] = g;
        }
    }

    bool mounted() const { return volumePaths.size() == static_cast<size_t>(kVolumes); }

    DiskCacheContext context(VolIndex vol, bool pinned = true) {
        DiskCacheContext ctx = dctest::makeContext(kDir, kPinned);
        ctx.useNonPrunableDir = pinned;
        ctx.vol = vol;
        return ctx;
    }

    // The volume index whose directory holds path, 0 for none.
    VolIndex volumeOf(const std::string& path) {
        for (const auto& entry : volumeIndex) {
            if (path.compare(0, entry.first.size() + 1, entry.first + "/") == 0)
                return entry.second;
        }
        return 0;
    }

    void fail(const std::string& op, int g, const CZoError& e) {
        std::lock_guard<std::mutex> hold(failuresLock);
        if (failures.size() < 20) failures.push_back(op + " " + guids[g] + ": " + errnoName(e));
    }

    // Records a failure unless e's errno is one of allowed (0 for success).
    void expectOneOf(const char* op, int g, const CZoError& e, std::initializer_list<int> allowed) {
        const int err = e.IsError() ? FXErrorUtil::GetErrNo(e) : 0;
        if (std::find(allowed.begin(), allowed.end(), err) == allowed.end()) fail(op, g, e);
    }

    std::vector<OwnedSection> randomSections(uint32_t g, std::mt19937& rng) {
        std::vector<int> types = {0, 1, 2, 3, 4, 5};
        std::shuffle(types.begin(), types.end(), rng);
        types.resize(1 + rng() % 4);
        std::vector<OwnedSection> out;
        for (int t : types) out.push_back(windows(g, t, 1 + rng() % 3));
        return out;
    }

    OwnedSection windows(uint32_t g, int type, uint32_t count) {
        const uint32_t gen = ++generation;
        OwnedSection s;
        for (uint32_t k = 0; k < count; ++k) s.bytes += windowBytes(g, type, gen, k);
        s.section = dctest::sectionOver(type, type, s.bytes, 0);
        return s;
    }

    static std::vector<Section> view(std::vector<OwnedSection>& owned) {
        std::vector<Section> out;
        for (OwnedSection& s : owned) {
            s.section.buf = reinterpret_cast<unsigned char*>(&s.bytes[0]);
            out.push_back(s.section);
        }
        return out;
    }

    void oneOperation(int g, std::mt19937& rng);
    void runHost(unsigned seed);
    void toggleVolumes();
    // Every segment file in one tree of every volume: {volume, guid index} pairs.
    std::vector<std::pair<VolIndex, int>> filesIn(const std::string& top);

    std::vector<std::unique_ptr<TmpfsMount>> mounts;
    std::vector<std::string> volumePaths;
    std::vector<std::pair<std::string, VolIndex>> volumeIndex;
    std::vector<std::string> guids;
    std::map<std::string, int> indexOf;
    std::array<std::atomic<int>, kGuids> lastVolume{};  // where the guid was last created
    std::atomic<uint32_t> generation{0};
    std::atomic<bool> hostsDone{false};
    std::atomic<uint64_t> pruned{0};
    std::unique_ptr<DiskCache> cache;
    std::mutex failuresLock;
    std::vector<std::string> failures;  // guarded by failuresLock
};

void StressTest::oneOperation(int g, std::mt19937& rng) {
    DiskCacheContext ctx = context(static_cast<VolIndex>(lastVolume[g].load()));
    const std::string& guid = guids[g];
    const int type = static_cast<int>(rng() % 6);
    // A reader takes no lock, so a truncate or append of the same file may show it a section
    // whose data the file no longer (or not yet) holds: EIO then is a result of the race.
    switch (rng() % 14) {
        case 0: {
            auto owned = randomSections(g, rng);
            CZoError e = cache->createSegment(ctx, guid, view(owned), rng() % 8 == 0, false, false);
            expectOneOf("createSegment", g, e, {0, EEXIST});
            if (!e.IsError()) lastVolume[g] = ctx.vol;
            break;
        }
        case 1: {
            // Window 0 only: it lies inside every stored section, so no write grows a section
            // that is not the last; a type not stored yet is appended.
            std::vector<OwnedSection> owned = {windows(g, type, 1)};
            if (rng() % 2) owned.push_back(windows(g, (type + 1) % 6, 1));
            expectOneOf(
                "writeSections", g,
                cache->writeSections(ctx, guid, view(owned), rng() % 8 == 0, FORCE_DISK_LOC_NONE),
                {0, ENOENT});
            break;
        }
        case 2: {
            std::string a(kWindow, '\0'), b(kWindow, '\0');
            std::vector<Section> want = {dctest::sectionOver(type, type, a),
                                         dctest::sectionOver((type + 3) % 6, 0, b)};
            CZoError e = cache->readSections(ctx, guid, want, rng() % 2 == 0);
            expectOneOf("readSections", g, e, {0, ENOENT, EIO});
            for (const Section& s : want) {
                if (!e.IsError() && s.err != 0 && s.err != ENOENT) fail("readSections.err", g, e);
            }
            break;
        }
        case 3: {
            std::vector<SectionV> all;
            expectOneOf("readAllSections", g, cache->readAllSections(ctx, guid, all),
                        {0, ENOENT, EIO});
            break;
        }
        case 4: {
            std::vector<unsigned char> data;
            expectOneOf("readCompleteSection", g, cache->readCompleteSection(ctx, guid, type, data),
                        {0, ENOENT, EIO});
            break;
        }
        case 5: {
            uint64_t size = 0;
            expectOneOf("getSectionSize", g, cache->getSectionSize(size, ctx, guid, type, type),
                        {0, ENOENT, EIO});
            break;
        }
        case 6:
            // EEXIST: the type is stored but is not the file's last section.
            expectOneOf("truncateSection", g,
                        cache->truncateSection(ctx, guid, type, type, kWindow * (1 + rng() % 3)),
                        {0, ENOENT, EEXIST});
            break;
        case 7:
            expectOneOf("deleteSegment", g,
                        cache->deleteSegment(ctx, guid, false, false, RECYCLE_NO), {0, ENOENT});
            break;
        // ENOENT for the three below: a deletion, which takes no segment lock, removed the
        // file between their look and their copy or rename.
        case 8:
            expectOneOf("markDirty", g, cache->markDirty(ctx, guid, rng() % 2 == 0), {0, ENOENT});
            break;
        case 9:
            expectOneOf("moveToPrunable", g, cache->moveToPrunable(ctx, guid), {0, ENOENT});
            break;
        case 10: {
            // ENOENT: the segment's directory went with its last file (the sweep removes
            // empty directories), and a replace makes none.
            auto owned = randomSections(g, rng);
            expectOneOf("replaceSegment", g, cache->replaceSegment(ctx, guid, view(owned)),
                        {0, ENOENT});
            break;
        }
        case 11:
            expectOneOf("copyOverrideSegment", g,
                        cache->copyOverrideSegment(ctx, guid, rng() % 2 == 0), {0, ENOENT});
            break;
        case 12:
            expectOneOf("syncSegment", g, cache->syncSegment(ctx, guid), {0, ENOENT});
            break;
        default:
            (void)cache->doesSegmentExist(ctx, guid);
            break;
    }
}

void StressTest::runHost(unsigned seed) {
    std::mt19937 rng(seed);
    for (int i = 0; i < kOpsPerThread; ++i) oneOperation(static_cast<int>(rng() % kGuids), rng);
}

// Closes one volume to new segments at a time and reopens it, so two always take them.
void StressTest::toggleVolumes() {
    for (size_t i = 0; !hostsDone; i = (i + 1) % volumePaths.size()) {
        const std::string& dir = volumePaths[i];
        EXPECT_EQ(0, cache->disableNewSegments(dir)) << dir;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(0, cache->enableNewSegments(dir)) << dir;
    }
}

std::vector<std::pair<VolIndex, int>> StressTest::filesIn(const std::string& top) {
    std::vector<std::pair<VolIndex, int>> found;
    for (const auto& volume : volumeIndex) {
        std::vector<std::string> level1, level2, names;
        const std::string root = volume.first + "/" + top;
        readChildren(level1, root);
        for (const std::string& a : level1) {
            level2.clear();
            readChildren(level2, root + "/" + a);
            for (const std::string& b : level2) {
                names.clear();
                readChildren(names, root + "/" + a + "/" + b);
                for (const std::string& n : names) {
                    auto it = indexOf.find(n);
                    // ".temp" files of a replace that failed are no segment.
                    if (it != indexOf.end()) found.emplace_back(volume.second, it->second);
                }
            }
        }
    }
    return found;
}

TEST_F(StressTest, EveryOperationRacesOnSharedGuidsWhileThePrunerAndVolumeAdminRun) {
    ASSERT_FALSE(mounts.empty());
    DCTEST_REQUIRE_TMPFS(*mounts.back());
    ASSERT_TRUE(mounted());
    // Far below what 64 segments hold, so writers keep waking the pruner and it really prunes.
    ScopedRegValue high("DiskCacheHighWMBytes", std::to_string(160 << 10));
    ScopedRegValue low("DiskCacheLowWMBytes", std::to_string(96 << 10));
    ScopedRegValue alarm("DiskCacheAlarmWMBytes", std::to_string(4 << 20));
    // The races make many expected errors; they are logged, not printed.
    dctest::ScopedLogCapture quiet(0);

    dctest::TempDir root("stress");
    cache.reset(new DiskCache(VOLUMES_NOT_PERSISTENT));
    // Five LRU entries, the fewest: the pruner spares what the index holds.
    CZoError e =
        cache->init(root.sub("cache"), volumePaths, 90, 80, 95, 5, nullptr, PRUNING_RANDOM);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    std::vector<Volume> stats;
    cache->getVolumeStats(stats);
    ASSERT_EQ(static_cast<size_t>(kVolumes), stats.size());
    for (const Volume& v : stats) volumeIndex.emplace_back(v.path, v.index);
    for (auto& v : lastVolume) v = stats.front().index;

    // The host's pruner: drops the ordinary file the sweep offers; its override copy, if any,
    // stays pinned. Names that are not one of ours (a replace's ".temp") are refused.
    DiskCacheContext ctx = dctest::makeContext(
        kDir, kPinned,
        [this](const std::string&, const std::string& path, const std::string& guid) {
            auto it = indexOf.find(guid);
            const VolIndex vol = volumeOf(path);
            if (it == indexOf.end() || vol == 0) return false;
            CZoError r = cache->deleteSegment(context(vol), guid, false, true, RECYCLE_NO);
            expectOneOf("prune:deleteSegment", it->second, r, {0, ENOENT});
            if (!r.IsError()) ++pruned;
            return true;
        });
    ctx.useNonPrunableDir = true;
    ASSERT_FALSE(cache->registerContext(ctx).IsError());

    const unsigned hosts = std::max(2u, std::thread::hardware_concurrency() * 2);
    std::thread admin([this] { toggleVolumes(); });
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < hosts; ++i) threads.emplace_back([this, i] { runHost(i + 1); });
    for (std::thread& t : threads) t.join();
    hostsDone = true;
    admin.join();
    // A short run can end before the pruner's first sweep; the usage the hosts left is far
    // above the high watermark, so a wake-up must make it prune.
    cache->m_pruner.wakeupPrunerThread();
    EXPECT_TRUE(dctest::waitUntil([this] { return pruned.load() > 0; }))
        << "the pruner never pruned: the watermarks do not bite";
    // Nothing may change the trees while they are counted.
    cache->m_pruner.shutdown();

    {
        std::lock_guard<std::mutex> hold(failuresLock);
        EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
    }

    size_t files = 0;
    for (const char* top : {kDir, kPinned}) {
        for (const auto& file : filesIn(top)) {
            ++files;
            // The override copy is what a pinned context reads; the ordinary file is read
            // through a context that does not look at the pinned tree.
            DiskCacheContext reader = context(file.first, top == kPinned);
            std::vector<SectionV> sections;
            CZoError r = cache->readAllSections(reader, guids[file.second], sections);
            ASSERT_FALSE(r.IsError()) << top << " " << guids[file.second] << ": " << r.AsString();
            EXPECT_FALSE(sections.empty()) << guids[file.second];
            for (const SectionV& s : sections) {
                EXPECT_EQ("", checkSection(static_cast<uint32_t>(file.second), s))
                    << top << " vol " << file.first << " " << guids[file.second];
            }
        }
    }
    EXPECT_EQ(std::to_string(files), dctest::statusValue(*cache, "DC.SegmentsInCache"))
        << "pruned " << pruned.load();
    ASSERT_FALSE(cache->unregisterContext(ctx).IsError());
    cache.reset();
}

}  // namespace

namespace {

// The rescan and the sweep remove the cache's own leftovers (what a killed
// create, replace, move or copy left), taking each owner's segment lock only if
// it is free: never the temporary file of an operation in progress, which
// would then fail. Each host thread works on guids of its own, so every
// operation must succeed however the cleaners interleave.
TEST(LeftoverRace, NoOperationLosesItsTemporaryFileToTheRescanOrTheSweep) {
    ScopedRegValue low("DiskCacheLowWMBytes", "1");  // the sweep walks every file
    dctest::ScopedLogCapture quiet(0);
    dctest::CacheHarness h(1);
    ASSERT_FALSE(h.init(PRUNING_RANDOM, 1000).IsError());
    DiskCacheContext ctx = dctest::makeContext(
        "R", "RP", [](const std::string&, const std::string&, const std::string&) {
            return false;  // nothing is pruned: the segments stay for the hosts
        });
    ctx.useNonPrunableDir = true;
    ASSERT_FALSE(h.cache->registerContext(ctx).IsError());
    std::atomic<bool> stop{false};
    std::thread cleaner([&] {
        while (!stop) {
            EXPECT_FALSE(h.cache->scanSegmentsIntoLru().IsError());
            (void)h.cache->m_pruner.deletePrunableSegments();
        }
    });
    std::mutex lock;
    std::vector<std::string> failures;  // guarded by lock
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            DiskCacheContext own = ctx;
            const std::string bytes(512, static_cast<char>('a' + t));
            const Section s = dctest::sectionOver(1, 0, bytes);
            auto expectOk = [&](const char* op, const std::string& guid, const CZoError& e) {
                if (!e.IsError()) return;
                std::lock_guard<std::mutex> hold(lock);
                failures.push_back(std::string(op) + " " + guid + ": " + errnoName(e));
            };
            for (int i = 0; i < 2000; ++i) {
                const std::string guid = guidFor(t * 16 + i % 8);
                if (i < 8) {
                    expectOk("create", guid,
                             h.cache->createSegment(own, guid, {s}, false, false, false));
                    continue;
                }
                switch (i % 4) {
                    case 0:
                        expectOk("replace", guid, h.cache->replaceSegment(own, guid, {s}));
                        break;
                    case 1:
                        expectOk("markDirty", guid, h.cache->markDirty(own, guid, false));
                        break;
                    case 2:
                        expectOk("moveToPrunable", guid, h.cache->moveToPrunable(own, guid));
                        break;
                    default:
                        expectOk(
                            "write", guid,
                            h.cache->writeSections(own, guid, {s}, false, FORCE_DISK_LOC_PRUNABLE));
                        break;
                }
            }
        });
    }
    for (std::thread& host : hosts) host.join();
    stop = true;
    cleaner.join();
    EXPECT_TRUE(failures.empty()) << ::testing::PrintToString(failures);
}

}  // namespace
