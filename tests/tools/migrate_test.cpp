// Tests of `dcache migrate`, run as a child process over caches the library
// made: a volume moved whole (volume_info names the new directory and a new
// cache reads every segment back), a destination that holds files, arguments
// that cannot run, and a migration recorded by an earlier run that resumes.
#include <unistd.h>

#include <string>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcacheFiles.h"
#include "tools/dcacheRun.h"

namespace {

using namespace ObjectStore;
using dctest::RawSection;
using dctest::ToolRun;

using dctest::dcache;

using dctest::has;

// Whether text is one line ending in a newline, as every error is.
bool oneLine(const std::string& text) {
    return !text.empty() && text.find('\n') == text.size() - 1;
}

std::map<VolIndex, std::string> volumeInfo(const std::string& root) {
    VolumeInfoContents info;
    EXPECT_EQ(readVolumeInfo(root, info), 0);
    return info.volumes;
}

// A cache root with two volumes and segments on both, written by the library
// and closed again. Each segment's volume and contents are kept to read back.
class MigrateFixture : public ::testing::Test {
protected:
    struct Stored {
        std::string guid;
        VolIndex vol;
        std::vector<RawSection> content;
    };

    void SetUp() override {
        harness.reset(new dctest::CacheHarness(2));
        ASSERT_FALSE(harness->init(PRUNING_RANDOM).IsError());
        DiskCacheContext ctx = dctest::makeContext("objects");
        ASSERT_FALSE(harness->cache->registerContext(ctx).IsError());
        for (int i = 0; i < 12; ++i) {
            Stored s{dctest::guidFor(i),
                     0,
                     {{0, 1, "meta " + std::to_string(i)}, {2, 0, std::string(3000 + i, 'x')}}};
            std::vector<Section> sections;
            for (const RawSection& r : s.content)
                sections.push_back(dctest::sectionOver(r.type, r.sub, r.data));
            ASSERT_FALSE(harness->cache->createSegment(ctx, s.guid, sections, false, false, false)
                             .IsError());
            s.vol = ctx.vol;
            stored.push_back(s);
        }
        harness->cache->unregisterContext(ctx);
        harness->cache.reset();
        root = harness->cacheDir;
        newDir = harness->root.sub("new");
    }

    // Every stored segment as a new cache over volume_info's directories reads it.
    void expectAllReadBack() {
        std::vector<std::string> dirs;
        for (const auto& v : volumeInfo(root)) dirs.push_back(v.second);
        DiskCache cache(VOLUMES_PERSISTENT);
        ASSERT_FALSE(cache.init(root, dirs, 90, 80, 95, 100, nullptr, PRUNING_RANDOM).IsError());
        DiskCacheContext ctx = dctest::makeContext("objects");
        ASSERT_FALSE(cache.registerContext(ctx).IsError());
        for (const Stored& s : stored) {
            ctx.vol = s.vol;
            std::vector<SectionV> all;
            ASSERT_FALSE(cache.readAllSections(ctx, s.guid, all).IsError()) << s.guid;
            std::vector<RawSection> got;
            for (const SectionV& v : all)
                got.push_back({v.type, v.sub, std::string(v.data.begin(), v.data.end())});
            EXPECT_EQ(dctest::serialize(got), dctest::serialize(s.content)) << s.guid;
        }
        cache.unregisterContext(ctx);
    }

    int countOn(VolIndex vol) const {
        int n = 0;
        for (const Stored& s : stored) n += s.vol == vol;
        return n;
    }

    std::unique_ptr<dctest::CacheHarness> harness;
    std::vector<Stored> stored;
    std::string root, newDir;
};

TEST_F(MigrateFixture, MovesAVolumeSoThatANewCacheReadsEverySegmentFromItsNewDirectory) {
    ASSERT_GT(countOn(1), 0);
    ToolRun run = dcache({"migrate", root, "--volume", "1", "--to", newDir});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(has(run.out, "done, " + std::to_string(countOn(1)) + " files")) << run.out;

    const auto volumes = volumeInfo(root);
    EXPECT_EQ(volumes.at(1), newDir);
    EXPECT_EQ(volumes.at(2), harness->volumes[1]);
    EXPECT_FALSE(dctest::exists(root + "/migrate"));
    expectAllReadBack();
}

TEST_F(MigrateFixture, ADestinationThatHoldsFilesIsRefusedWithTheLibrarysErrno) {
    dctest::writeFile(newDir + "/someone/else", "theirs");
    ToolRun run = dcache({"migrate", root, "--volume", "1", "--to", newDir});
    EXPECT_EQ(run.status, ENOTEMPTY);
    EXPECT_TRUE(oneLine(run.err)) << run.err;
    EXPECT_TRUE(has(run.err, newDir)) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(volumeInfo(root).at(1), harness->volumes[0]);
    EXPECT_EQ(dctest::readFile(newDir + "/someone/else"), "theirs");
    EXPECT_FALSE(dctest::exists(root + "/migrate"));
}

TEST_F(MigrateFixture, ArgumentsThatCannotRunExitWithTwoAndOneLine) {
    const std::string record = root + "/migrate";
    struct Case {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"migrate", harness->root.sub("nothing"), "--volume", "1", "--to", newDir},
         "No such file or directory"},
        {{"migrate", harness->root.path(), "--volume", "1", "--to", newDir}, "not a cache root"},
        {{"migrate", root, "--volume", "7", "--to", newDir}, "volume 7 is not in"},
        {{"migrate", root, "--volume", "1", "--to", harness->volumes[0]}, "already"},
        {{"migrate", root, "--volume", "0", "--to", newDir}, "--volume"},
        {{"migrate", root, "--to", newDir}, "--volume"},
    };
    for (const Case& c : cases) {
        ToolRun run = dcache(c.args);
        EXPECT_EQ(run.status, 2) << c.args[1] << " " << c.args[3];
        EXPECT_TRUE(oneLine(run.err)) << run.err;
        EXPECT_TRUE(has(run.err, c.says)) << run.err;
        EXPECT_FALSE(dctest::exists(record));
    }
    EXPECT_EQ(volumeInfo(root).at(1), harness->volumes[0]);
}

// A record of a migration that a killed run started, with nothing copied yet:
// naming it again finishes it; naming another one is refused and leaves it.
TEST_F(MigrateFixture, AMigrationLeftRecordedIsFinishedByNamingItAndNoOtherRunsMeanwhile) {
    const std::string record = root + "/migrate";
    const std::string text = "1\n" + harness->volumes[0] + "\n" + newDir + "\n";
    dctest::writeFile(record, text);

    ToolRun other = dcache({"migrate", root, "--volume", "2", "--to", newDir});
    EXPECT_EQ(other.status, 2);
    EXPECT_TRUE(oneLine(other.err)) << other.err;
    EXPECT_TRUE(has(other.err, "--volume 1 --to " + newDir)) << other.err;
    EXPECT_EQ(dctest::readFile(record), text);
    EXPECT_EQ(volumeInfo(root).at(1), harness->volumes[0]);

    ToolRun run = dcache({"migrate", root, "--volume", "1", "--to", newDir, "--json"});
    ASSERT_EQ(run.status, 0) << run.err;
    const dctest::Json outcome = dctest::jsonOf(run);
    EXPECT_EQ(true, outcome["resumed"]);
    EXPECT_EQ(0, outcome["error"]);
    EXPECT_EQ(newDir, outcome["destination"]);
    EXPECT_FALSE(dctest::exists(record));
    EXPECT_EQ(volumeInfo(root).at(1), newDir);
    expectAllReadBack();
}

// A host serving from the root would go on writing to the old directory while
// volume_info named the new one: a root in use is refused before anything moves,
// also once its LOCK was removed or another file renamed over it.
TEST_F(MigrateFixture, ARootInUseIsRefusedAndChangesNothing) {
    DiskCache host(VOLUMES_PERSISTENT);
    ASSERT_FALSE(
        host.init(root, harness->volumes, 90, 80, 95, 100, nullptr, PRUNING_LRU).IsError());
    const std::string lock = root + "/LOCK";
    for (const int state : {0, 1, 2}) {
        if (state == 1) {
            ASSERT_EQ(0, unlink(lock.c_str()));
        }
        if (state == 2) {
            dctest::writeFile(root + "/stranger", "1\n");
            ASSERT_EQ(0, rename((root + "/stranger").c_str(), lock.c_str()));
        }
        for (const bool json : {false, true}) {
            std::vector<std::string> args = {"migrate", root, "--volume", "1", "--to", newDir};
            if (json) args.push_back("--json");
            ToolRun run = dcache(args);
            EXPECT_EQ(run.status, 2);
            const std::string says =
                root + " is in use by process " + std::to_string(getpid()) +
                " (a running cache holds its LOCK); stop the server that uses it "
                "before moving a volume";
            EXPECT_EQ(run.err, "dcache: " + says + "\n");
            if (json) {
                EXPECT_EQ(dctest::jsonOf(run)["error"], says);
            }
        }
    }
    EXPECT_EQ(volumeInfo(root).at(1), harness->volumes[0]);
    EXPECT_FALSE(dctest::exists(root + "/migrate"));
    EXPECT_FALSE(dctest::exists(newDir));
}

// volume_info keeps the path it is given: a relative one would name another
// directory from any other working directory.
TEST_F(MigrateFixture, ARelativeDestinationIsMadeAbsoluteBeforeItIsRecorded) {
    ASSERT_EQ(0, chdir(harness->root.path().c_str()));
    ToolRun run = dcache({"migrate", "cache/", "--volume", "1", "--to", "./new//"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(has(run.out, "to " + newDir + ": done")) << run.out;
    EXPECT_EQ(volumeInfo(root).at(1), newDir);
    ASSERT_EQ(0, chdir("/"));
    expectAllReadBack();
}

}  // namespace
