// Tests of the writer of the cache root's whole files and of the root files
// it writes: a link planted in the root (a symbolic link, or a hard link to a
// file outside it, at a file's name or at its temporary name) never leads a
// write to that outside file, and a failure reports the errno met.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcacheAtomicFile.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

struct Plant {
    const char* what;
    bool hard;    // a hard link, else a symbolic link
    bool atTemp;  // at "<name>.tmp", else at the name
};

const std::vector<Plant>& plants() {
    static const std::vector<Plant> all = {
        {"symbolic link at the name", false, false},
        {"symbolic link at the temporary name", false, true},
        {"hard link at the name", true, false},
        {"hard link at the temporary name", true, true},
    };
    return all;
}

void plant(const Plant& p, const std::string& dir, const std::string& name,
           const std::string& outside) {
    const std::string at = dir + "/" + name + (p.atTemp ? ".tmp" : "");
    const int r = p.hard ? link(outside.c_str(), at.c_str()) : symlink(outside.c_str(), at.c_str());
    ASSERT_EQ(0, r) << at << ": " << strerror(errno);
}

// The file at path is a regular file of its own (no link, no second name).
void expectOwnFile(const std::string& path) {
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st)) << path;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << path;
    EXPECT_EQ(1u, st.st_nlink) << path;
}

TEST(AtomicFile, ReplacesTheFileWholeAndNeverWritesThroughALink) {
    for (const Plant& p : plants()) {
        SCOPED_TRACE(p.what);
        TempDir d("atomic");
        const std::string dir = d.sub("root");
        ASSERT_EQ(0, createDir(dir));
        const std::string outside = d.sub("outside");
        writeFile(outside, "not the cache's");
        plant(p, dir, "f", outside);
        AtomicFileStep failed = AtomicFileStep::Create;
        EXPECT_EQ(0, writeFileAtomically(dir, "f", "new\n", {}, &failed));
        EXPECT_EQ(AtomicFileStep::None, failed);
        EXPECT_EQ("not the cache's", readFile(outside));
        EXPECT_EQ("new\n", readFile(dir + "/f"));
        expectOwnFile(dir + "/f");
        EXPECT_FALSE(exists(dir + "/f.tmp"));
    }
}

// A binary file, as a checkpoint would be: every byte value, NULs included,
// and more than one write takes on a pipe-sized buffer, land whole and exact.
TEST(AtomicFile, WritesBinaryBytesOfAnySizeWhole) {
    TempDir d("atomic");
    const std::string dir = d.sub("root");
    ASSERT_EQ(0, createDir(dir));
    std::string blob(3u << 20, '\0');
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>((i * 131) >> 3);
    writeFile(dir + "/blob", "older and shorter");
    AtomicFileOptions options;
    options.mode = 0640;
    options.exactMode = true;
    ASSERT_EQ(0, writeFileAtomically(dir, "blob", blob, options));
    EXPECT_EQ(blob, readFile(dir + "/blob"));
    struct stat st;
    ASSERT_EQ(0, lstat((dir + "/blob").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_FALSE(exists(dir + "/blob.tmp"));
}

TEST(AtomicFile, AFailureReportsTheErrnoMetAndLeavesTheOldFile) {
    TempDir d("atomic");
    const std::string dir = d.sub("root");
    AtomicFileStep failed = AtomicFileStep::None;
    EXPECT_EQ(ENOENT, writeFileAtomically(dir, "f", "x", {}, &failed));
    EXPECT_EQ(AtomicFileStep::Create, failed);

    ASSERT_EQ(0, createDir(dir));
    writeFile(dir + "/f", "old");
    ASSERT_EQ(0, createDir(dir + "/f.tmp"));  // cannot be removed as a file
    EXPECT_EQ(EISDIR, writeFileAtomically(dir, "f", "new", {}, &failed));
    EXPECT_EQ(AtomicFileStep::Create, failed);
    EXPECT_EQ("old", readFile(dir + "/f"));
    ASSERT_EQ(0, rmdir((dir + "/f.tmp").c_str()));

    ASSERT_EQ(0, createDir(dir + "/g"));  // a file cannot be renamed over it
    EXPECT_EQ(EISDIR, writeFileAtomically(dir, "g", "new", {}, &failed));
    EXPECT_EQ(AtomicFileStep::Write, failed);
    EXPECT_FALSE(exists(dir + "/g.tmp"));
}

// Each root file the cache writes, planted with each kind of link before the
// write: the outside file keeps its bytes and the root gets a file of its own.
TEST(RootFiles, NoRootFileIsWrittenThroughAPlantedLink) {
    struct Target {
        const char* name;
        bool beforeInit;  // planted before init (which writes it), else after
        std::function<void(CacheHarness&)> write;
        const char* holds;  // text the written file holds
    };
    const std::vector<Target> targets = {
        {VOLUME_INFO_FNAME, true, [](CacheHarness&) {}, ",1\n"},
        {STATUS_FNAME, true, [](CacheHarness&) {}, "diskcache_running 1"},
        {MIGRATE_FILE, false,
         [](CacheHarness& h) {
             const std::string dst = h.root.sub("dst");
             ASSERT_EQ(0, createDir(dst));
             ASSERT_EQ(0, h.cache->m_migrator.migrate(1, h.volumes[0], dst));
             // The record goes when the migration ends; by then it was written.
             ASSERT_TRUE(waitUntil([&] { return !h.cache->m_migrator.running(); }));
         },
         nullptr},
    };
    for (const Target& t : targets) {
        for (const Plant& p : plants()) {
            SCOPED_TRACE(std::string(t.name) + ", " + p.what);
            CacheHarness h(1);
            ASSERT_EQ(0, createDir(h.cacheDir));
            const std::string outside = h.root.sub("outside");
            writeFile(outside, "not the cache's");
            if (t.beforeInit) plant(p, h.cacheDir, t.name, outside);
            ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
            if (!t.beforeInit) plant(p, h.cacheDir, t.name, outside);
            t.write(h);
            EXPECT_EQ("not the cache's", readFile(outside));
            const std::string path = h.cacheDir + "/" + t.name;
            if (t.holds != nullptr) {
                expectOwnFile(path);
                EXPECT_NE(std::string::npos, readFile(path).find(t.holds)) << readFile(path);
            }
            EXPECT_FALSE(exists(path + ".tmp"));
        }
    }
}

}  // namespace
