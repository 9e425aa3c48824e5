// Tests of FXFile: whole copies with holes and modes, no partial destination on
// any failure (a missing directory, a missing source, a full tmpfs), and moves
// within and across file systems.
#include "platform/fxFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "scratch.h"

namespace {

using platformtest::readFile;
using platformtest::ScratchDir;
using platformtest::Tmpfs;
using platformtest::writeFile;

// The generator is seeded with a fixed number, so the same n and seed give the same bytes on each
// run; every byte is the low 8 bits of one 32-bit draw.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(gen());
    return bytes;
}

// The names in dir other than "." and "..", so leftovers of a copy show.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    // A directory that can't be opened gives an empty list, the same as an empty one. Names come
    // in readdir order, which is unspecified, so callers compare a count or a single name.
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// Returns an AssertionResult and not a bool, so that a failing EXPECT_TRUE prints the detailed
// error text.
testing::AssertionResult failsWith(int err, const CZoError& e) {
    if (FXErrorUtil::IsErrNo(e, err)) return testing::AssertionSuccess();
    return testing::AssertionFailure() << e.AsString(ERROR_OUTPUT_DETAILED);
}

mode_t modeOf(const std::string& path) {
    struct stat st;
    // The mask drops the file type bits and keeps the permission, set-id and sticky bits. A failed
    // stat gives 0, which looks the same as a file without any permissions.
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(FXFileCopy, ReplacesDstWithAWholeCopyAndTheSourceMode) {
    ScratchDir dir;
    std::string src = dir.sub("src");
    std::string dst = dir.sub("dst");
    // 307217 bytes: 75 blocks of 4096 and 17 bytes more, so the copy has to handle a short last
    // piece.
    std::string data = randomBytes(300 * 1024 + 17, 1);
    writeFile(src, data);
    // chmod is not subject to the umask, so the source has exactly this mode in whatever
    // environment the test runs.
    ASSERT_EQ(0, chmod(src.c_str(), 0640));
    writeFile(dst, "old content that is longer than nothing");

    CZoError e = FXFile::KXCopyFile(src, dst, 0);
    ASSERT_FALSE(e.IsError()) << e.AsString(ERROR_OUTPUT_DETAILED);
    EXPECT_EQ(data, readFile(dst));
    EXPECT_EQ(0640u, modeOf(dst));
    EXPECT_EQ(2u, listDir(dir.path()).size());  // no temporary file left

    // dst now holds 307217 bytes, so an empty source shows that nothing of the longer old content
    // survives.
    writeFile(src, "");
    ASSERT_FALSE(FXFile::KXCopyFile(src, dst, 0).IsError());
    EXPECT_EQ("", readFile(dst));
}

TEST(FXFileCopy, HolesStayHoles) {
    Tmpfs fs("64m");  // tmpfs reports holes on every kernel we run on
    PLATFORMTEST_SKIP_UNLESS_MOUNTED(fs);
    std::string src = fs.sub("sparse");
    std::string dst = fs.sub("copy");
    const off_t size = 16 << 20;
    std::string head = randomBytes(4096, 2);
    std::string middle = randomBytes(4096, 3);
    {
        int fd = open(src.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(4096, pwrite(fd, head.data(), head.size(), 0));
        // The second block sits at 8 MiB, which leaves a hole from 4096 up to it; the ftruncate
        // below adds another from 8 MiB + 4096 to 16 MiB.
        ASSERT_EQ(4096, pwrite(fd, middle.data(), middle.size(), 8 << 20));
        ASSERT_EQ(0, ftruncate(fd, size));  // ends in a hole
        close(fd);
    }
    CZoError e = FXFile::KXCopyFile(src, dst, 0);
    ASSERT_FALSE(e.IsError()) << e.AsString(ERROR_OUTPUT_DETAILED);

    std::string copy = readFile(dst);
    ASSERT_EQ(static_cast<size_t>(size), copy.size());
    // Holes read as zeros, so this compares the content only; whether the holes survived is asked
    // of st_blocks below.
    EXPECT_EQ(readFile(src), copy);
    struct stat st;
    ASSERT_EQ(0, stat(dst.c_str(), &st));
    // st_blocks counts units of 512 bytes whatever the block size. The two data blocks need 8192
    // bytes, or 16 units; the limit of 65536 leaves room for rounding, while a filled copy would
    // take 16 MiB.
    EXPECT_LE(st.st_blocks * 512, 64 * 1024) << "the holes were filled in";
}

TEST(FXFileCopy, FailuresLeaveNoPartialDestination) {
    ScratchDir dir;
    std::string src = dir.sub("src");
    writeFile(src, "data");

    // dst's directory does not exist.
    std::string noDir = dir.sub("missing/dst");
    CZoError e = FXFile::KXCopyFile(src, noDir, 0);
    EXPECT_TRUE(failsWith(ENOENT, e));
    // The errno alone doesn't tell which file was meant, so the message must name both paths.
    EXPECT_NE(std::string::npos, e.AsString().find("Can't copy [" + src + "] to [" + noDir + "]"))
        << e.AsString();

    // The source is gone: the old dst stays as it was.
    std::string dst = dir.sub("dst");
    writeFile(dst, "previous");
    e = FXFile::KXCopyFile(dir.sub("vanished"), dst, 0);
    EXPECT_TRUE(failsWith(ENOENT, e));
    EXPECT_EQ("previous", readFile(dst));

    // A directory cannot be copied as a file.
    e = FXFile::KXCopyFile(dir.path(), dir.sub("dircopy"), 0);
    // Just some error is required here, not a particular errno.
    EXPECT_TRUE(e.IsError());
    EXPECT_FALSE(FXFile::DoesFileExist(dir.sub("dircopy")));

    // One listing covers all three failures above: only src and the old dst may remain.
    std::vector<std::string> left = listDir(dir.path());
    EXPECT_EQ(2u, left.size()) << "a temporary file was left behind";
}

TEST(FXFileCopy, FullFileSystemGivesEnospcAndFreesTheSpace) {
    Tmpfs fs("64k");
    PLATFORMTEST_SKIP_UNLESS_MOUNTED(fs);
    // The source lives outside the small tmpfs, because its 256 KiB are four times what that file
    // system can hold.
    ScratchDir dir;
    std::string src = dir.sub("big");
    writeFile(src, randomBytes(256 * 1024, 4));
    std::string dst = fs.sub("dst");
    writeFile(dst, "old");
    // Measured after the old dst was written, so its space counts as used both before and after
    // the copy.
    uint64_t freeBefore = 0;
    ASSERT_EQ(0, ObjectStore::getFreeBytes(&freeBefore, nullptr, fs.path()));

    CZoError e = FXFile::KXCopyFile(src, dst, 0);
    EXPECT_TRUE(failsWith(ENOSPC, e));
    EXPECT_EQ("old", readFile(dst));
    EXPECT_EQ(std::vector<std::string>{"dst"}, listDir(fs.path()));
    uint64_t freeAfter = 0;
    ASSERT_EQ(0, ObjectStore::getFreeBytes(&freeAfter, nullptr, fs.path()));
    // Equal free space also rules out a deleted file that is still held open, which the directory
    // listing can't show.
    EXPECT_EQ(freeBefore, freeAfter);
}

TEST(FXFileMove, ReplacesOnlyWhenAsked) {
    ScratchDir dir;
    std::string a = dir.sub("a");
    std::string b = dir.sub("b");
    writeFile(a, "A");
    writeFile(b, "B");

    // With 0 as the last argument an existing target is refused, and both files must keep their
    // content.
    EXPECT_TRUE(failsWith(EEXIST, FXFile::KXMoveFileEx(a, b, 0)));
    EXPECT_EQ("A", readFile(a));
    EXPECT_EQ("B", readFile(b));

    ASSERT_FALSE(FXFile::KXMoveFileEx(a, b, 1).IsError());
    EXPECT_FALSE(FXFile::DoesFileExist(a));
    EXPECT_EQ("A", readFile(b));

    // a went away with the previous move, so this one succeeds without leave to replace.
    ASSERT_FALSE(FXFile::KXMoveFileEx(b, a, 0).IsError());
    EXPECT_EQ("A", readFile(a));

    // b is gone now. Leave to replace doesn't help a missing source, and the error is about the
    // source, since a exists.
    EXPECT_TRUE(failsWith(ENOENT, FXFile::KXMoveFileEx(b, a, 1)));
}

TEST(FXFileMove, CopiesAcrossFileSystems) {
    Tmpfs fs("1m");
    PLATFORMTEST_SKIP_UNLESS_MOUNTED(fs);
    // Source and target are on different mounts, where a plain rename fails with EXDEV, so the
    // content has to be copied and the source removed.
    ScratchDir dir;
    std::string src = fs.sub("src");
    std::string data = randomBytes(100 * 1024, 5);
    writeFile(src, data);
    std::string dst = dir.sub("dst");
    writeFile(dst, "taken");

    EXPECT_TRUE(failsWith(EEXIST, FXFile::KXMoveFileEx(src, dst, 0)));
    EXPECT_EQ("taken", readFile(dst));
    // An ASSERT, because the second move needs the source that the refused one must have left in
    // place.
    ASSERT_TRUE(FXFile::DoesFileExist(src));

    CZoError e = FXFile::KXMoveFileEx(src, dst, 1);
    ASSERT_FALSE(e.IsError()) << e.AsString(ERROR_OUTPUT_DETAILED);
    EXPECT_EQ(data, readFile(dst));
    EXPECT_FALSE(FXFile::DoesFileExist(src));
}

TEST(FXFile, SizeAndExistence) {
    ScratchDir dir;
    std::string path = dir.sub("f");
    writeFile(path, std::string(1234, 'x'));
    uint64_t size = 0;
    ASSERT_FALSE(FXFile::KXGetFileSize(path, size).IsError());
    EXPECT_EQ(1234u, size);
    EXPECT_TRUE(FXFile::DoesFileExist(path));
    // A directory counts as existing too.
    EXPECT_TRUE(FXFile::DoesFileExist(dir.path()));

    CZoError e = FXFile::KXGetFileSize(dir.sub("none"), size);
    EXPECT_TRUE(failsWith(ENOENT, e));
    EXPECT_NE(std::string::npos, e.AsString().find(dir.sub("none")));
    EXPECT_FALSE(FXFile::DoesFileExist(dir.sub("none")));
}

}  // namespace
