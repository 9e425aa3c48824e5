// Tests of the registry: lookups with truncation, process-wide changes, INI files
// loaded by call and, in a child process, from DISKCACHE_REGISTRY_FILE.
#include "platform/kxPlatformInfo.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"
#include "scratch.h"

namespace {

// The value of section/key, or "<absent>".
std::string lookup(const char* section, const char* key) {
    KXPlatformInfo info;
    info.setFocus(KXPI_Focus::getFocus());
    char buffer[64];
    uint32_t size = sizeof(buffer);
    if (!info.getRegValue(section, key, &size, buffer, nullptr)) return "<absent>";
    return buffer;
}

TEST(KXPlatformInfo, SetLookupAndRemove) {
    EXPECT_EQ("<absent>", lookup("~Tarn", "DiskCacheHighWMBytes"));
    KXPlatformInfo::setRegValue("~Tarn", "DiskCacheHighWMBytes", " 42");
    KXPlatformInfo::setRegValue("~Tarn", "DiskCacheHighWMBytes", "-1");  // replaces
    EXPECT_EQ("-1", lookup("~Tarn", "DiskCacheHighWMBytes"));
    EXPECT_EQ("<absent>", lookup("Other", "DiskCacheHighWMBytes"));
    KXPlatformInfo::removeRegValue("~Tarn", "DiskCacheHighWMBytes");
    EXPECT_EQ("<absent>", lookup("~Tarn", "DiskCacheHighWMBytes"));
}

TEST(KXPlatformInfo, LookupTruncatesToTheBufferAndReportsTheFullLength) {
    KXPlatformInfo::setRegValue("S", "k", "abcdef");
    struct Case {
        uint32_t size;
        bool found;
        const char* text;  // the buffer afterwards
    } cases[] = {{0, false, "untouched"}, {1, true, ""},       {4, true, "abc"},
                 {6, true, "abcde"},      {7, true, "abcdef"}, {32, true, "abcdef"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        char buffer[40];
        strcpy(buffer, "untouched");
        uint32_t size = c.size;
        int type = 0;
        EXPECT_EQ(c.found, KXPlatformInfo().getRegValue("S", "k", &size, buffer, &type));
        EXPECT_STREQ(c.text, buffer);
        EXPECT_EQ(c.found ? 6u : c.size, size);
        EXPECT_EQ(c.found ? int(KXPlatformInfo::REG_TYPE_STRING) : 0, type);
    }
    KXPlatformInfo::removeRegValue("S", "k");
}

TEST(KXPlatformInfo, LoadFileParsesIniText) {
    platformtest::ScratchDir dir;
    std::string path = dir.sub("registry.ini");
    platformtest::writeFile(path,
                            "top = outside any section\n"
                            "; a comment = not a value\n"
                            "[ ~Tarn ]\r\n"
                            "  DiskCachePrunerTimeout =  7 \r\n"
                            "# another = comment\n"
                            "no equals sign here\n"
                            " = no key\n"
                            "Path = /v/a#b;c\n"
                            "Empty =\n"
                            "[Other]\n"
                            "DiskCachePrunerTimeout=9\n"
                            "[~Tarn]\n"
                            "Last=without newline");
    KXPlatformInfo::setRegValue("~Tarn", "Kept", "yes");
    ASSERT_EQ(0, KXPlatformInfo::loadFile(path));
    EXPECT_EQ("outside any section", lookup("", "top"));
    EXPECT_EQ("7", lookup("~Tarn", "DiskCachePrunerTimeout"));
    EXPECT_EQ("9", lookup("Other", "DiskCachePrunerTimeout"));
    EXPECT_EQ("/v/a#b;c", lookup("~Tarn", "Path"));
    EXPECT_EQ("", lookup("~Tarn", "Empty"));
    EXPECT_EQ("without newline", lookup("~Tarn", "Last"));
    EXPECT_EQ("yes", lookup("~Tarn", "Kept"));
    EXPECT_EQ("<absent>", lookup("~Tarn", "no equals sign here"));
    EXPECT_EQ("<absent>", lookup("", "; a comment"));
    EXPECT_EQ("<absent>", lookup("~Tarn", "# another"));

    EXPECT_EQ(ENOENT, KXPlatformInfo::loadFile(dir.sub("missing.ini")));
    EXPECT_EQ("7", lookup("~Tarn", "DiskCachePrunerTimeout"));
}

TEST(KXPlatformInfo, ConcurrentReadersSeeWholeValues) {
    const std::string a(40, 'a');
    const std::string b(20, 'b');
    KXPlatformInfo::setRegValue("S", "race", a);
    std::thread writer([&] {
        for (int i = 0; i < 20000; ++i) KXPlatformInfo::setRegValue("S", "race", i % 2 ? a : b);
    });
    for (int i = 0; i < 20000; ++i) {
        std::string seen = lookup("S", "race");
        ASSERT_TRUE(seen == a || seen == b) << seen;
    }
    writer.join();
    KXPlatformInfo::removeRegValue("S", "race");
}

// When this program is started by runChildCheck below, it does only the check:
// the registry's first use must have loaded the file (or, when the file is
// missing or unreadable, hold nothing), and the exit status says whether it did.
// It runs before main, so no test can have used the registry yet.
const bool kIsChildCheck = [] {
    const char* expected = getenv("KXPI_TEST_EXPECTED");
    if (expected == nullptr) return false;
    _exit(lookup("~Tarn", "DiskCacheLowWMBytes") == expected ? 0 : 1);
}();

// Runs this test program again with DISKCACHE_REGISTRY_FILE set to file; 0 when
// the child's registry held expected.
int runChildCheck(const std::string& file, const char* expected) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("DISKCACHE_REGISTRY_FILE", file.c_str(), 1);
        setenv("KXPI_TEST_EXPECTED", expected, 1);
        execl("/proc/self/exe", "child", nullptr);
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(KXPlatformInfo, FirstUseLoadsTheFileNamedByTheEnvironment) {
    platformtest::ScratchDir dir;
    platformtest::writeFile(dir.sub("r.ini"), "[~Tarn]\nDiskCacheLowWMBytes = 1000\n");
    EXPECT_EQ(0, runChildCheck(dir.sub("r.ini"), "1000"));
    EXPECT_EQ(0, runChildCheck(dir.sub("missing.ini"), "<absent>"));
    EXPECT_EQ(0, runChildCheck(dir.path(), "<absent>"));  // a directory cannot be read
}

// A child started with DISKCACHE_REGISTRY_FILE set by the test below: the file
// is read again when it changes, what it no longer holds goes, what the process
// set stays, and a file that vanishes keeps the values read before.
TEST(RegistryRereadChild, FollowsTheFile) {
    const char* path = getenv("DISKCACHE_REGISTRY_FILE");
    if (path == nullptr)
        GTEST_SKIP() << "runs only as the child of KXPlatformInfo.AChangedFileIsReadAgain";
    EXPECT_EQ("1", lookup("~Tarn", "DiskCacheLowWMBytes"));
    EXPECT_EQ("gone soon", lookup("~Tarn", "Dropped"));
    EXPECT_EQ(1u, KXPlatformInfo::fileGeneration());
    KXPlatformInfo::setRegValue("~Tarn", "SetByHost", "kept");

    platformtest::writeFile(path, "[~Tarn]\nDiskCacheLowWMBytes = 22\n");
    EXPECT_TRUE(dctest::waitUntil([] { return lookup("~Tarn", "DiskCacheLowWMBytes") == "22"; }));
    EXPECT_EQ("<absent>", lookup("~Tarn", "Dropped"));
    EXPECT_EQ("kept", lookup("~Tarn", "SetByHost"));
    const KXRegistryFile state = KXPlatformInfo::fileState();
    EXPECT_EQ(path, state.path);
    EXPECT_TRUE(state.reread);
    EXPECT_EQ(0, state.error);
    ASSERT_EQ(1u, state.entries.size());
    EXPECT_EQ("22", state.entries[0].value);

    ASSERT_EQ(0, unlink(path));
    EXPECT_TRUE(dctest::waitUntil([] {
        lookup("~Tarn", "DiskCacheLowWMBytes");  // lookups are what look at the file
        return KXPlatformInfo::fileState().error == ENOENT;
    }));
    EXPECT_EQ("22", lookup("~Tarn", "DiskCacheLowWMBytes"));
}

TEST(KXPlatformInfo, AChangedFileIsReadAgain) {
    platformtest::ScratchDir dir;
    const std::string path = dir.sub("r.ini");
    platformtest::writeFile(path, "[~Tarn]\nDiskCacheLowWMBytes = 1\nDropped = gone soon\n");
    int error = 0;
    const pid_t pid =
        dctest::spawnTestChild("RegistryRereadChild.*", "DISKCACHE_REGISTRY_FILE", path, &error);
    ASSERT_NE(0, pid) << strerror(error);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace

// A FIFO named as the registry file would hold a plain open until a writer
// came, and with it the cache's first registry read: it is refused at once.
TEST(KXPlatformInfo, AFifoIsRefusedWithoutWaiting) {
    platformtest::ScratchDir dir;
    const std::string fifo = dir.sub("registry.fifo");
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    int loaded = 0;
    EXPECT_TRUE(dctest::returnsWithin([&] { loaded = KXPlatformInfo::loadFile(fifo); }, {fifo}));
    EXPECT_EQ(ENXIO, loaded);
    int child = -1;
    EXPECT_TRUE(dctest::returnsWithin([&] { child = runChildCheck(fifo, "<absent>"); }, {fifo}));
    EXPECT_EQ(0, child);
}
