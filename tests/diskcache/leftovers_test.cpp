// Tests of the removal of the cache's own leftovers ("<guid>.temp",
// "<file>.copy." and six characters) after a stop that was not clean: a child
// host killed mid-work, then a new cache on its root, in each pruning mode;
// after a clean stop nothing is looked for; a file whose owner is busy stays.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcacheInternal.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

const char* const kChildEnv = "DCTEST_LEFTOVERS_ROOT";

// Only as the child of the tests below: a host on the root named by the
// environment (one volume beside it) that creates and deletes segments until
// it is killed.
TEST(LeftoversChild, WorksUntilKilled) {
    const char* root = getenv(kChildEnv);
    if (root == nullptr) GTEST_SKIP() << "runs only as the child of Leftovers.*";
    const std::string dir = root;
    DiskCache cache(VOLUMES_PERSISTENT);
    ASSERT_FALSE(cache.init(dir + "/cache", {dir + "/vol1"}, 90, 80, 95, 100, nullptr, PRUNING_LRU)
                     .IsError());
    DiskCacheContext ctx = makeContext("ctx");
    ASSERT_FALSE(cache.registerContext(ctx).IsError());
    writeFile(dir + "/child-ready", std::to_string(getpid()));
    const std::string bytes(256 * 1024, 'w');
    for (int i = 0;; ++i) {
        const std::string guid = guidFor(i % 50);
        (void)cache.createSegment(ctx, guid, {sectionOver(0, 0, bytes)}, true, false, false);
        if (i % 3 == 0) (void)cache.deleteSegment(ctx, guid, false, false, RECYCLE_NO);
    }
}

// Every file below dir (links not followed) whose name is one of the cache's own.
std::vector<std::string> ownFilesBelow(const std::string& dir) {
    std::vector<std::string> found, names;
    if (readChildren(names, dir) != 0) return found;
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            for (const std::string& f : ownFilesBelow(path)) found.push_back(f);
        } else if (isOwnFileName(name)) {
            found.push_back(path);
        }
    }
    return found;
}

uint64_t leftoversRemoved(DiskCache& cache) {
    std::map<std::string, std::string> figures;
    cache.getOperationCounters(figures);
    return std::stoull(figures.at("DC.LeftoversRemoved"));
}

// A file of the host's beside the leftovers. As long as a header at least: a
// shorter one at a segment's place is no segment, and goes as they do.
const std::string kNotOurs = "not the cache's to remove" + std::string(136, '.');

class Leftovers : public ::testing::Test {
protected:
    Leftovers() : cacheDir(dir.sub("cache")), volume(dir.sub("vol1")) {
        EXPECT_EQ(0, createDir(volume));
    }

    // What a killed create and a killed copy leave, by hand, so that each run
    // has some whatever moment the kill hits.
    void plantLeftovers() {
        const std::string segmentDir = volume + "/ctx/aa/bb";
        ASSERT_EQ(0, createDir(segmentDir));
        writeFile(segmentDir + "/aabbccdd.temp", "half a create");
        writeFile(segmentDir + "/aabbccdd.copy.Xy12Zq", "half a copy");
        writeFile(segmentDir + "/aabbccee", kNotOurs);
    }

    // A child host on the root, killed (SIGKILL) while it works.
    void killChildMidWork() {
        int error = 0;
        const pid_t child = spawnTestChild("LeftoversChild.*", kChildEnv, dir.path(), &error);
        ASSERT_NE(0, child) << strerror(error);
        const bool ready = waitUntil([&] { return exists(dir.sub("child-ready")); });
        if (ready) plantLeftovers();
        // Killed mid-work: its own creates may leave some more.
        ASSERT_EQ(0, kill(child, SIGKILL));
        int status = 0;
        ASSERT_EQ(child, waitpid(child, &status, 0));
        ASSERT_TRUE(ready);
        ASSERT_TRUE(WIFSIGNALED(status)) << status;
        ASSERT_FALSE(ownFilesBelow(volume).empty());
    }

    CZoError start(PruningMode mode) {
        cache = std::make_unique<DiskCache>(VOLUMES_PERSISTENT);
        return cache->init(cacheDir, {volume}, 90, 80, 95, 100, nullptr, mode);
    }

    TempDir dir;
    std::string cacheDir;
    std::string volume;
    std::unique_ptr<DiskCache> cache;
};

TEST_F(Leftovers, AfterAKilledHostEachPruningModeRemovesThemAndCountsThem) {
    for (const PruningMode mode : {PRUNING_RANDOM, PRUNING_LRU}) {
        SCOPED_TRACE(mode == PRUNING_RANDOM ? "random" : "lru");
        killChildMidWork();
        const size_t left = ownFilesBelow(volume).size();
        ASSERT_FALSE(start(mode).IsError());
        EXPECT_FALSE(cache->m_rootLock.previousStopClean());
        ASSERT_TRUE(waitUntil([&] { return cache->m_leftovers.finished(); }));
        EXPECT_EQ(std::vector<std::string>(), ownFilesBelow(volume));
        EXPECT_EQ(left, leftoversRemoved(*cache));
        EXPECT_EQ(kNotOurs, readFile(volume + "/ctx/aa/bb/aabbccee"));
        cache.reset();
        ASSERT_EQ(0, unlink(dir.sub("child-ready").c_str()));
    }
}

TEST_F(Leftovers, AfterACleanStopNothingIsLookedFor) {
    ASSERT_FALSE(start(PRUNING_RANDOM).IsError());
    // A new root has no record of a clean stop: its walk ends first, else the
    // stop would not count as clean.
    ASSERT_TRUE(waitUntil([&] { return cache->m_leftovers.finished(); }));
    cache.reset();  // a clean stop
    plantLeftovers();
    ASSERT_FALSE(start(PRUNING_RANDOM).IsError());
    EXPECT_TRUE(cache->m_rootLock.previousStopClean());
    EXPECT_TRUE(cache->m_leftovers.finished());
    EXPECT_FALSE(cache->m_leftovers.started());
    EXPECT_EQ(2u, ownFilesBelow(volume).size());  // planted behind its back: left
    EXPECT_EQ(0u, leftoversRemoved(*cache));
}

// A walk cut short by the stop leaves the stop unclean: the next start walks
// again.
TEST_F(Leftovers, AWalkCutShortLeavesTheStopUnclean) {
    ASSERT_FALSE(start(PRUNING_RANDOM).IsError());
    cache->m_leftovers.shutdown();  // as the destructor does, before the walk may end
    const bool finished = cache->m_leftovers.finished();
    cache.reset();
    EXPECT_EQ(finished, readFile(cacheDir + "/LOCK").find("clean stop") != std::string::npos);
}

TEST_F(Leftovers, AFileWhoseOwnerIsBusyIsLeft) {
    ASSERT_FALSE(start(PRUNING_RANDOM).IsError());
    cache.reset();
    plantLeftovers();
    writeFile(cacheDir + "/LOCK", "1\n");  // as a run that never stopped leaves it
    cache = std::make_unique<DiskCache>(VOLUMES_PERSISTENT);
    {
        // An operation of the owner under way: its segment lock held.
        AutoOpenSegment open(*cache, "aabbccdd");
        KxCriticalSectionLock busy(open.getSegInfo()->lock);
        ASSERT_FALSE(
            cache->init(cacheDir, {volume}, 90, 80, 95, 100, nullptr, PRUNING_RANDOM).IsError());
        ASSERT_TRUE(waitUntil([&] { return cache->m_leftovers.finished(); }));
        EXPECT_EQ(2u, ownFilesBelow(volume).size());
    }
    EXPECT_EQ(0u, leftoversRemoved(*cache));
}

}  // namespace
