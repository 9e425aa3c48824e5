// Tests of the path and file-system helpers: join, createDir and rmTree at their
// edges, free space of a tmpfs of known size, file sizes and address text.
#include "platform/osUtils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "scratch.h"

namespace {

using ObjectStore::createDir;
using ObjectStore::doesFileExist;
using ObjectStore::rmTree;
using platformtest::ScratchDir;
using platformtest::Tmpfs;
using platformtest::writeFile;

// lstat looks at the path itself, so a symbolic link to a directory is not a directory here. A
// missing path gives false.
bool isDir(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(OsUtils, Join) {
    // The separator goes in only between two non-empty parts, and only if the first doesn't end in
    // it already: "/v/" and "ctx" give "/v/ctx", "/v" and "" stay "/v".
    struct Case {
        const char* a;
        const char* b;
        char separator;
        const char* joined;
    } cases[] = {
        {"", "ab", '/', "ab"},      {"/v", "ctx", '/', "/v/ctx"}, {"/v/", "ctx", '/', "/v/ctx"},
        {"01", "23", '/', "01/23"}, {"/v", "", '/', "/v"},        {"", "", '/', ""},
        {"a", "b", '.', "a.b"},     {"a.", "b", '.', "a.b"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.joined, ObjectStore::join(c.a, c.b, c.separator)) << c.a << " + " << c.b;
    }
}

TEST(OsUtils, CreateDirMakesParentsAndAcceptsAnExistingDirectory) {
    ScratchDir dir;
    std::string deep = dir.sub("a/b/c/d");
    EXPECT_EQ(0, createDir(deep));
    EXPECT_TRUE(isDir(deep));
    // The second call finds the whole path in place and must report success, not EEXIST.
    EXPECT_EQ(0, createDir(deep));
    EXPECT_EQ(0, createDir(dir.sub("a/b/")));
    // Doubled and trailing slashes name no extra level, so this makes just x and x/y.
    EXPECT_EQ(0, createDir(dir.sub("x//y/")));
    EXPECT_TRUE(isDir(dir.sub("x/y")));
    EXPECT_EQ(ENOENT, createDir(""));
}

TEST(OsUtils, CreateDirRefusesAFileInTheWay) {
    ScratchDir dir;
    writeFile(dir.sub("file"), "x");
    // A file as the last component gives the same error as a file in the middle of the path, and
    // neither call may touch it.
    EXPECT_EQ(ENOTDIR, createDir(dir.sub("file")));
    EXPECT_EQ(ENOTDIR, createDir(dir.sub("file/sub/deeper")));
    EXPECT_EQ("x", platformtest::readFile(dir.sub("file")));
}

TEST(OsUtils, CreateDirToleratesRacingCreators) {
    ScratchDir dir;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            // All threads make the same 20 paths in the same order, so they collide on the parents
            // as well as on the last level. Losing such a race to another creator must count as
            // success.
            for (int i = 0; i < 20; ++i) {
                if (createDir(dir.sub("r/" + std::to_string(i) + "/a/b")) != 0) failures++;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(isDir(dir.sub("r/19/a/b")));
}

TEST(OsUtils, RmTreeRemovesEverythingBelowAndAMissingPathIsFine) {
    ScratchDir dir;
    ASSERT_EQ(0, createDir(dir.sub("t/00/01/02")));
    ASSERT_EQ(0, createDir(dir.sub("t/empty")));
    writeFile(dir.sub("t/top"), "1");
    writeFile(dir.sub("t/00/01/02/seg"), "2");
    writeFile(dir.sub("t/00/seg"), "3");
    EXPECT_EQ(0, rmTree(dir.sub("t")));
    EXPECT_FALSE(doesFileExist(dir.sub("t")));
    // The tree is already gone, and removing a missing path is a success, so cleanup can be
    // repeated.
    EXPECT_EQ(0, rmTree(dir.sub("t")));

    writeFile(dir.sub("plain"), "x");
    EXPECT_EQ(0, rmTree(dir.sub("plain")));
    EXPECT_FALSE(doesFileExist(dir.sub("plain")));
}

TEST(OsUtils, RmTreeDoesNotFollowSymbolicLinks) {
    ScratchDir dir;
    ASSERT_EQ(0, createDir(dir.sub("outside/keep")));
    writeFile(dir.sub("outside/keep/file"), "precious");
    ASSERT_EQ(0, createDir(dir.sub("t/sub")));
    // Three kinds of link are tried: to a directory deep in the tree, to a file, and, as toplink,
    // a link that is itself the path to remove.
    ASSERT_EQ(0, symlink(dir.sub("outside").c_str(), dir.sub("t/sub/link").c_str()));
    ASSERT_EQ(0, symlink(dir.sub("outside/keep/file").c_str(), dir.sub("t/filelink").c_str()));
    ASSERT_EQ(0, symlink(dir.sub("outside").c_str(), dir.sub("toplink").c_str()));

    EXPECT_EQ(0, rmTree(dir.sub("t")));
    EXPECT_FALSE(doesFileExist(dir.sub("t")));
    EXPECT_EQ(0, rmTree(dir.sub("toplink")));  // removes the link, not its target
    EXPECT_FALSE(isDir(dir.sub("toplink")));
    // Read through the real path: the links are gone, but what they pointed to is untouched.
    EXPECT_EQ("precious", platformtest::readFile(dir.sub("outside/keep/file")));
}

TEST(OsUtils, RmTreeKeepsGoingPastAFailureAndReportsIt) {
    ScratchDir dir;
    ASSERT_EQ(0, createDir(dir.sub("t/busy")));
    ASSERT_EQ(0, createDir(dir.sub("t/other")));
    writeFile(dir.sub("t/other/seg"), "x");
    // A mount point cannot be removed (EBUSY), whoever asks.
    if (mount("tmpfs", dir.sub("t/busy").c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
    }
    int err = rmTree(dir.sub("t"));
    // Unmounted before the checks, so that no failure leaves the mount in the scratch directory.
    // MNT_DETACH takes it out of the tree even if it is still in use.
    umount2(dir.sub("t/busy").c_str(), MNT_DETACH);
    EXPECT_EQ(EBUSY, err);
    // The sibling has to go whether the directory listing gave it before or after the busy entry.
    EXPECT_FALSE(doesFileExist(dir.sub("t/other")));

    writeFile(dir.sub("file"), "x");
    // A path that leads through a file is an error, unlike a path that is merely missing.
    EXPECT_EQ(ENOTDIR, rmTree(dir.sub("file/sub")));
}

TEST(OsUtils, FreeBytesOfATmpfsOfKnownSize) {
    Tmpfs fs("4m");
    PLATFORMTEST_SKIP_UNLESS_MOUNTED(fs);
    uint64_t freeBytes = 0;
    uint64_t totalBytes = 0;
    ASSERT_EQ(0, ObjectStore::getFreeBytes(&freeBytes, &totalBytes, fs.path()));
    EXPECT_EQ(4u << 20, totalBytes);
    // A new tmpfs has all of its 4194304 bytes free, which the exact comparison below builds on.
    EXPECT_EQ(totalBytes, freeBytes);

    writeFile(fs.sub("f"), std::string(1 << 20, 'x'));
    uint64_t after = 0;
    ASSERT_EQ(0, ObjectStore::getFreeBytes(&after, nullptr, fs.path()));
    // 1 MiB of content takes whole pages and nothing extra, so 3145728 bytes stay free. The total
    // may be left out by passing null.
    EXPECT_EQ(freeBytes - (1 << 20), after);
    EXPECT_EQ(ENOENT, ObjectStore::getFreeBytes(&after, nullptr, fs.sub("none")));
}

TEST(OsUtils, FileSizeAndAllocatedBytes) {
    Tmpfs fs("4m");  // a file system whose allocation is predictable
    PLATFORMTEST_SKIP_UNLESS_MOUNTED(fs);
    int fd = open(fs.sub("sparse").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(8192, pwrite(fd, std::string(8192, 'x').data(), 8192, 0));
    // Extends the file from 8192 bytes to 1 MiB without writing, so the size grows to 1048576
    // while the allocated bytes stay at 8192.
    ASSERT_EQ(0, ftruncate(fd, 1 << 20));
    uint64_t size = 0;
    uint64_t allocated = 0;
    EXPECT_EQ(0, ObjectStore::getFileSize(&size, &allocated, fd));
    EXPECT_EQ(1u << 20, size);
    EXPECT_EQ(8192u, allocated);
    close(fd);

    FILE* stream = fopen(fs.sub("sparse").c_str(), "r");
    ASSERT_NE(nullptr, stream);
    // Cleared so that the value checked next can only come from the stream overload.
    size = 0;
    EXPECT_EQ(0, ObjectStore::getFileSize(&size, nullptr, stream));
    EXPECT_EQ(1u << 20, size);
    fclose(stream);

    // Cleared first, so the EBADF found in errno below must stem from this call, which both
    // returns the error and leaves it in errno.
    errno = 0;
    EXPECT_EQ(EBADF, ObjectStore::getFileSize(&size, &allocated, -1));
    EXPECT_EQ(EBADF, errno);
}

TEST(OsUtils, DoesFileExist) {
    ScratchDir dir;
    writeFile(dir.sub("f"), "");
    EXPECT_TRUE(doesFileExist(dir.sub("f")));
    EXPECT_TRUE(doesFileExist(dir.path()));
    EXPECT_FALSE(doesFileExist(dir.sub("g")));
    ASSERT_EQ(0, symlink(dir.sub("g").c_str(), dir.sub("dangling").c_str()));
    // The check follows links: the link itself is there, but its target g is not, so the answer is
    // false.
    EXPECT_FALSE(doesFileExist(dir.sub("dangling")));
}

TEST(OsUtils, HexStringOfAnAddress) {
    // Null has its own case because glibc prints it as "(nil)" for %p; the comparison with %p
    // below therefore uses a real address.
    EXPECT_EQ("0x0", ObjectStore::to_hexstring(nullptr));
    EXPECT_EQ("0xabcdef12", ObjectStore::to_hexstring(reinterpret_cast<void*>(0xABCDEF12)));
    int x;
    char expected[32];
    snprintf(expected, sizeof(expected), "%p", static_cast<void*>(&x));
    EXPECT_EQ(expected, ObjectStore::to_hexstring(&x));
}

}  // namespace
