// Tests of the tree walker on real trees: what each entry is said to be, that
// no link is followed, what removals during the walk give, and the caller's
// skip, leave and stop.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcacheFiles.h"
#include "diskcache/diskcacheTreeWalk.h"
#include "platform/osUtils.h"
#include "platform/sysCalls.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

// One walk entry cut down to what these tests compare: its kind, its path below the volume and its
// level. Depth, error, step and listedWhole are left out, so a test that needs them reads the
// WalkEntry itself.
struct Seen {
    WalkKind kind;
    std::string rel;
    WalkLevel level;
    bool operator==(const Seen& o) const {
        return kind == o.kind && rel == o.rel && level == o.level;
    }
};

// Lets gtest print a mismatch as kind:path:level, the two enums as their numbers. Without it a
// failed comparison of two vectors shows raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << static_cast<int>(s.kind) << ":" << s.rel << ":" << static_cast<int>(s.level);
}

// Every entry of the walk from top, in order; ends are kept only with whole.
std::vector<Seen> walkAll(TreeWalker& walker, const VolumePath& top) {
    std::vector<Seen> seen;
    // EXPECT and not ASSERT: a fatal gtest assertion can only stand in a function that returns
    // void. After a failed begin, next gives nothing and the caller gets an empty vector.
    EXPECT_EQ(0, walker.begin(top));
    WalkEntry e;
    while (walker.next(&e)) seen.push_back({e.kind, e.path.rel(), e.level});
    return seen;
}

// The tree each test starts from: volume vol with context A, hashed directories ab and cd, and in
// cd five entries, one for each way a name there can be classed. A sixth entry, the link ef, lies
// in ab beside cd. Tests count on these numbers, so an entry added here changes their expected
// totals.
class TreeWalkTest : public ::testing::Test {
protected:
    // The order of these members matters: vol is built from tmp, and leaf from vol.
    TempDir tmp{"treewalk"};
    std::string vol = tmp.sub("vol");
    std::string leaf = vol + "/A/ab/cd";

    void SetUp() override {
        ASSERT_EQ(0, createDir(leaf));
        // The lengths of the texts are checked later as sizes: "segment" is 7 bytes, the .temp
        // file 16, the .copy file 14 and the file outside 15.
        writeFile(leaf + "/abcdef", "segment");
        writeFile(leaf + "/abcdef.temp", "create in flight");
        writeFile(leaf + "/abcdef.copy.Xy12Zw", "copy in flight");
        // Neither file, directory nor link. Nobody writes to it, so a plain blocking open for
        // reading would hang the test.
        ASSERT_EQ(0, mkfifo((leaf + "/fifo").c_str(), 0600));
        ASSERT_EQ(0, createDir(tmp.sub("outside")));
        // Has the same name as the segment in cd, but lies outside the volume: it can turn up in a
        // walk only through a link.
        writeFile(tmp.sub("outside/abcdef"), "not the cache's");
        // Stands where a second hashed directory would be and leads to a real directory, so a
        // walker that followed it would find a believable segment file there.
        ASSERT_EQ(0, symlink(tmp.sub("outside").c_str(), (vol + "/A/ab/ef").c_str()));
        ASSERT_EQ(0, symlink(tmp.sub("outside/abcdef").c_str(), (leaf + "/link").c_str()));
    }
};

TEST_F(TreeWalkTest, SaysWhatEachEntryIsAndFollowsNoLink) {
    TreeWalker walker;
    std::vector<Seen> seen = walkAll(walker, belowVolume(vol, "A"));
    // The listing's order is the file system's; each directory's entries lie
    // between its Directory and its end.
    auto at = [&](const Seen& s) {
        // Gives the entry's place in the walk, so that order can be checked by comparing numbers.
        // An entry that was not seen fails the test and gives -1, and the later checks still run.
        for (size_t i = 0; i < seen.size(); ++i)
            if (seen[i] == s) return static_cast<int>(i);
        ADD_FAILURE() << "not seen: " << s;
        return -1;
    };
    const int a = at({WalkKind::Directory, "A", WalkLevel::Context});
    const int ab = at({WalkKind::Directory, "A/ab", WalkLevel::Hashed1});
    const int cd = at({WalkKind::Directory, "A/ab/cd", WalkLevel::Hashed2});
    const int cdEnd = at({WalkKind::DirectoryEnd, "A/ab/cd", WalkLevel::Hashed2});
    const int abEnd = at({WalkKind::DirectoryEnd, "A/ab", WalkLevel::Hashed1});
    const int aEnd = at({WalkKind::DirectoryEnd, "A", WalkLevel::Context});
    EXPECT_EQ(0, a);
    EXPECT_LT(ab, cd);
    EXPECT_LT(cdEnd, abEnd);
    EXPECT_EQ(static_cast<int>(seen.size()) - 1, aEnd);
    const std::vector<Seen> files = {
        {WalkKind::File, "A/ab/cd/abcdef", WalkLevel::File},
        {WalkKind::Leftover, "A/ab/cd/abcdef.temp", WalkLevel::File},
        {WalkKind::Leftover, "A/ab/cd/abcdef.copy.Xy12Zw", WalkLevel::File},
        {WalkKind::NotRegular, "A/ab/cd/fifo", WalkLevel::File},
        {WalkKind::Link, "A/ab/cd/link", WalkLevel::File},
    };
    for (const Seen& f : files) {
        const int i = at(f);
        EXPECT_TRUE(cd < i && i < cdEnd) << f;
    }
    // The link is at the level File although it sits beside cd, which is Hashed2: the level of a
    // directory is given only to what is reported as one.
    const int ef = at({WalkKind::Link, "A/ab/ef", WalkLevel::File});
    EXPECT_TRUE(ab < ef && ef < abEnd);
    // The top, three directories and their ends, the six entries: nothing
    // through the links.
    EXPECT_EQ(12u, seen.size());
}

TEST_F(TreeWalkTest, ATopThatIsALinkOrMissingIsNotWalked) {
    // B leads to a context in the same volume, so the refusal is for being a link and not for
    // where it leads.
    ASSERT_EQ(0, symlink((vol + "/A").c_str(), (vol + "/B").c_str()));
    TreeWalker walker;
    EXPECT_EQ(ELOOP, walker.begin(belowVolume(vol, "B")));
    WalkEntry e;
    // A begin that failed leaves nothing to walk, and the same walker can be given another top
    // straight after.
    EXPECT_FALSE(walker.next(&e));
    EXPECT_EQ(ENOENT, walker.begin(belowVolume(vol, "C")));
    EXPECT_FALSE(walker.next(&e));
}

TEST_F(TreeWalkTest, WhatIsRemovedDuringTheWalkIsVanishedNotAnError) {
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(0, createDir(vol + "/T/d" + std::to_string(i)));
        writeFile(vol + "/T/f" + std::to_string(i), "x");
    }
    // Files statted afresh, as the sweep asks: a removed one is no File.
    TreeWalker walker(WalkStat::Files);
    ASSERT_EQ(0, walker.begin(belowVolume(vol, "T")));
    WalkEntry e;
    // Taken before the loop so that the loop starts with the entries at depth 1.
    ASSERT_TRUE(walker.next(&e));  // T itself
    bool removed = false;
    int files = 0, dirs = 0, vanished = 0;
    while (walker.next(&e)) {
        EXPECT_NE(WalkKind::Error, e.kind) << e.path.path << " " << e.error;
        if (e.kind == WalkKind::Vanished) ++vanished;
        if (e.kind == WalkKind::File) ++files;
        if (e.kind == WalkKind::Directory) ++dirs;
        // Acts once, at the first live entry inside T, whatever the listing gave first. T's own
        // end has depth 0 and can't trigger it.
        if (!removed && e.depth == 1 && e.kind != WalkKind::Vanished) {
            // The listing is read ahead: the rest was listed already.
            removed = true;
            for (int i = 0; i < 8; ++i) {
                const std::string d = vol + "/T/d" + std::to_string(i);
                const std::string f = vol + "/T/f" + std::to_string(i);
                // The entry in hand is spared. If it is f3, say, the eight directories and the
                // other seven files go, which makes 15 removed.
                if (d != e.path.path) (void)rmdir(d.c_str());
                if (f != e.path.path) (void)unlink(f.c_str());
            }
        }
    }
    // Of the 16 entries just the spared one is still a File or a Directory; if it is a directory,
    // its end has another kind and isn't counted twice. The other 15 must each be reported, as
    // Vanished, and not dropped in silence.
    EXPECT_EQ(1, files + dirs);
    EXPECT_EQ(15, vanished);
}

TEST_F(TreeWalkTest, SkipLeaveAndStop) {
    writeFile(vol + "/A/zz", "file in the context");
    // skip: the hashed directory's entries are passed over.
    {
        TreeWalker walker;
        ASSERT_EQ(0, walker.begin(belowVolume(vol, "A")));
        WalkEntry e;
        std::vector<std::string> seen;
        while (walker.next(&e)) {
            // Called while the Directory entry is the latest one handed out. Its end still comes,
            // but with listedWhole false, so a caller can tell a directory passed over from one
            // that was empty.
            if (e.kind == WalkKind::Directory && e.name == "ab") walker.skip();
            if (e.kind == WalkKind::DirectoryEnd && e.name == "ab") {
                EXPECT_FALSE(e.listedWhole);
            }
            // A skipped child doesn't make its parent incomplete: A's own listing was read to its
            // end.
            if (e.kind == WalkKind::DirectoryEnd && e.name == "A") {
                EXPECT_TRUE(e.listedWhole);
            }
            seen.push_back(e.path.rel());
        }
        // The pattern ends in a slash, so "A/ab" itself passes and only something below it would
        // match.
        for (const std::string& rel : seen) EXPECT_EQ(std::string::npos, rel.find("ab/")) << rel;
        EXPECT_EQ(5u, seen.size());  // A, ab and its end, zz, A's end
    }
    // leave at a file: the rest of its directory is passed over, and the walk
    // goes on in the directory above.
    {
        TreeWalker walker;
        ASSERT_EQ(0, walker.begin(belowVolume(vol, "A")));
        WalkEntry e;
        int inLeaf = 0;
        bool sawZz = false;
        while (walker.next(&e)) {
            // Depths count from the top: A is 0, ab is 1, cd and ef are 2, and what lies in cd is
            // 3. Of cd's five entries only the first is handed over before leave takes effect.
            if (e.depth == 3 && e.kind != WalkKind::DirectoryEnd) {
                ++inLeaf;
                walker.leave();
            }
            if (e.kind == WalkKind::DirectoryEnd && e.name == "cd") {
                EXPECT_FALSE(e.listedWhole);
            }
            // leave ends the innermost directory alone: ab is still listed to its end, and so is
            // A, which is how zz is reached whether it is listed before or after ab.
            if (e.kind == WalkKind::DirectoryEnd && e.name == "ab") {
                EXPECT_TRUE(e.listedWhole);
            }
            sawZz = sawZz || e.name == "zz";
        }
        EXPECT_EQ(1, inLeaf);
        EXPECT_TRUE(sawZz);
    }
    // stop: nothing more, and the walker starts afresh on the next begin.
    {
        TreeWalker walker;
        ASSERT_EQ(0, walker.begin(belowVolume(vol, "A")));
        WalkEntry e;
        ASSERT_TRUE(walker.next(&e));
        ASSERT_TRUE(walker.next(&e));
        walker.stop();
        EXPECT_FALSE(walker.next(&e));
    }
}

TEST_F(TreeWalkTest, ADirectoryIsEnteredOncePerWalker) {
    TreeWalker walker(WalkStat::Unknown, true);
    struct stat st;
    ASSERT_EQ(0, stat(leaf.c_str(), &st));
    // The directory is made known by its stat and not by a path, before any walk has begun. The
    // walk must then treat cd as one it has already been in.
    walker.markEntered(st);
    // An empty path below the volume makes the volume itself the top, which gives the level Volume
    // and puts A at the second place, as vol holds nothing else.
    std::vector<Seen> seen = walkAll(walker, belowVolume(vol, ""));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ((Seen{WalkKind::Directory, "", WalkLevel::Volume}), seen.front());
    EXPECT_EQ((Seen{WalkKind::Directory, "A", WalkLevel::Context}), seen[1]);
    bool visited = false;
    for (const Seen& s : seen) {
        EXPECT_EQ(std::string::npos, s.rel.find("cd/")) << s;
        // The directory is still reported, as Visited, so the caller learns that it was passed
        // over.
        visited = visited || (s.kind == WalkKind::Visited && s.rel == "A/ab/cd");
    }
    EXPECT_TRUE(visited);
    // Walked again on the same walker, the top is one it entered.
    seen = walkAll(walker, belowVolume(vol, ""));
    // begin succeeds here too; the repeat shows as a single Visited entry with no end after it.
    // What was entered is thus kept from one begin to the next on the same walker.
    EXPECT_EQ((std::vector<Seen>{{WalkKind::Visited, "", WalkLevel::Volume}}), seen);
}

// The listing through the I/O layer's table: one that fails is an error, not
// the end of a directory that holds nothing more.
ino_t g_failListing = 0;
// getdents64 is handed a descriptor and no path, so the directory is recognised by its inode.
// Other directories go to the real call, taken from realSysCalls() and not from the table in use,
// which would lead back here.
ssize_t listingFailsIn(int fd, void* buf, size_t n) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_ino == g_failListing) {
        errno = EIO;
        return -1;
    }
    return realSysCalls().getdents64(fd, buf, n);
}

TEST_F(TreeWalkTest, AListingThatFailsIsAnErrorAndItsDirectoryNotWhole) {
    struct stat st;
    ASSERT_EQ(0, stat(leaf.c_str(), &st));
    g_failListing = st.st_ino;
    SysCalls table = realSysCalls();
    // Starts as a copy of the real table with one call replaced, so opening and statting work as
    // usual.
    table.getdents64 = listingFailsIn;
    setSysCallsForTest(&table);
    TreeWalker walker;
    ASSERT_EQ(0, walker.begin(belowVolume(vol, "A")));
    std::vector<Seen> seen;
    WalkEntry e;
    bool whole = true;
    int error = 0;
    while (walker.next(&e)) {
        // Depth 2 holds cd's Directory, Error and DirectoryEnd, and also the link ef, whose place
        // among them depends on the listing; ef is filtered out below.
        if (e.depth == 2) seen.push_back({e.kind, e.path.rel(), e.level});
        if (e.kind == WalkKind::Error) error = e.error;
        if (e.kind == WalkKind::DirectoryEnd && e.name == "cd") whole = e.listedWhole;
    }
    // Put back before the checks, so that code run afterwards lists directories normally.
    setSysCallsForTest(nullptr);
    EXPECT_EQ(EIO, error);
    EXPECT_FALSE(whole);
    // The error carries the path and level of the directory whose listing failed, and comes before
    // its end. Each Directory is therefore still closed, and a caller that keeps a stack can rely
    // on it.
    const std::vector<Seen> expected = {
        {WalkKind::Directory, "A/ab/cd", WalkLevel::Hashed2},
        {WalkKind::Error, "A/ab/cd", WalkLevel::Hashed2},
        {WalkKind::DirectoryEnd, "A/ab/cd", WalkLevel::Hashed2},
    };
    std::vector<Seen> dirs;
    for (const Seen& s : seen)
        if (s.rel == "A/ab/cd") dirs.push_back(s);
    EXPECT_EQ(expected, dirs);
}

// The second listing call in the directory g_failListing fails: the first
// gave the whole small directory, so a walk in listing order has handed its
// entries over before it learns of the failure.
int g_listingCalls = 0;
ssize_t secondListingFailsIn(int fd, void* buf, size_t n) {
    struct stat st;
    // The order of the conditions matters: the counter moves only for the chosen directory, so
    // listing A or ab doesn't use up the call that is meant to succeed.
    if (fstat(fd, &st) == 0 && st.st_ino == g_failListing && ++g_listingCalls > 1) {
        errno = EIO;
        return -1;
    }
    return realSysCalls().getdents64(fd, buf, n);
}

TEST_F(TreeWalkTest, ByNameHandsEntriesSortedAndAFailedListingBeforeAnyOfThem) {
    // Created out of order, so that a walk in order of creation would not pass for a sorted one.
    for (const char* name : {"m", "c", "x", "a"}) writeFile(leaf + "/" + name, "x");
    TreeWalker walker(WalkStat::Unknown, false, WalkOrder::ByName);
    // Names sort by their bytes, a shorter name before a longer one it begins: a, abcdef,
    // abcdef.copy..., abcdef.temp. Only siblings are sorted; all of cd, with its end, comes before
    // its sibling ef.
    const std::vector<Seen> expected = {
        {WalkKind::Directory, "A", WalkLevel::Context},
        {WalkKind::Directory, "A/ab", WalkLevel::Hashed1},
        {WalkKind::Directory, "A/ab/cd", WalkLevel::Hashed2},
        {WalkKind::File, "A/ab/cd/a", WalkLevel::File},
        {WalkKind::File, "A/ab/cd/abcdef", WalkLevel::File},
        {WalkKind::Leftover, "A/ab/cd/abcdef.copy.Xy12Zw", WalkLevel::File},
        {WalkKind::Leftover, "A/ab/cd/abcdef.temp", WalkLevel::File},
        {WalkKind::File, "A/ab/cd/c", WalkLevel::File},
        {WalkKind::NotRegular, "A/ab/cd/fifo", WalkLevel::File},
        {WalkKind::Link, "A/ab/cd/link", WalkLevel::File},
        {WalkKind::File, "A/ab/cd/m", WalkLevel::File},
        {WalkKind::File, "A/ab/cd/x", WalkLevel::File},
        {WalkKind::DirectoryEnd, "A/ab/cd", WalkLevel::Hashed2},
        {WalkKind::Link, "A/ab/ef", WalkLevel::File},
        {WalkKind::DirectoryEnd, "A/ab", WalkLevel::Hashed1},
        {WalkKind::DirectoryEnd, "A", WalkLevel::Context},
    };
    EXPECT_EQ(expected, walkAll(walker, belowVolume(vol, "A")));

    struct stat st;
    ASSERT_EQ(0, stat(leaf.c_str(), &st));
    g_failListing = st.st_ino;
    SysCalls table = realSysCalls();
    table.getdents64 = secondListingFailsIn;
    for (WalkOrder order : {WalkOrder::Listing, WalkOrder::ByName}) {
        // Started again for each order: with the count left from the first walk, the second one
        // would fail at its first listing call.
        g_listingCalls = 0;
        setSysCallsForTest(&table);
        TreeWalker failing(WalkStat::Unknown, false, order);
        ASSERT_EQ(0, failing.begin(belowVolume(vol, "A")));
        WalkEntry e;
        int before = 0, error = 0;
        while (failing.next(&e)) {
            if (e.kind == WalkKind::Error) error = e.error;
            // Counts what was handed over from inside cd before the failure was known. The Error
            // entry has cd's own depth, 2, and is not counted.
            if (e.depth == 3 && error == 0) ++before;
        }
        setSysCallsForTest(nullptr);
        EXPECT_EQ(EIO, error);
        // In listing order the five entries of the fixture and the four added here come out first,
        // 9 in all. By name the listing has to be complete before it can be sorted, so the failure
        // is known before the first entry is given.
        EXPECT_EQ(order == WalkOrder::Listing ? 9 : 0, before);
    }
}

int openRefusedForZz(int dir, const char* path, int flags, mode_t mode) {
    // Compares with the bare name: the walker opens a directory relative to its parent's
    // descriptor, not by a full path.
    if (strcmp(path, "zz") == 0) {
        errno = EACCES;
        return -1;
    }
    return realSysCalls().openat(dir, path, flags, mode);
}

TEST_F(TreeWalkTest, ADirectoryThatCannotBeOpenedIsAnErrorAndTheWalkGoesOn) {
    // Refused through the table and not by its mode bits, which would not stop a test run as root.
    ASSERT_EQ(0, createDir(vol + "/A/zz"));
    SysCalls table = realSysCalls();
    table.openat = openRefusedForZz;
    setSysCallsForTest(&table);
    TreeWalker walker;
    ASSERT_EQ(0, walker.begin(belowVolume(vol, "A")));
    WalkEntry e;
    bool error = false, file = false;
    while (walker.next(&e)) {
        if (e.kind == WalkKind::Error) {
            EXPECT_EQ("A/zz", std::string(e.path.rel()));
            EXPECT_EQ(WalkStep::Open, e.step);
            EXPECT_EQ(EACCES, e.error);
            error = true;
        }
        // The segment in cd must be seen whether the listing gives zz before or after ab, so the
        // refusal may not end the walk.
        file = file || e.kind == WalkKind::File;
    }
    setSysCallsForTest(nullptr);
    EXPECT_TRUE(error);
    EXPECT_TRUE(file);
}

// The tools' view: plain entries, paths as the top was given, and a link
// target walked inside the walk on the walk's memory, so a loop back ends.
TEST_F(TreeWalkTest, TheToolsViewDescendsIntoALinkedDirectoryAndEndsALoop) {
    // Closes the loop: ef leads to outside, back leads from there to A, and A holds ef again.
    ASSERT_EQ(0, symlink((vol + "/A").c_str(), tmp.sub("outside/back").c_str()));
    struct Shown {
        WalkKind kind;
        std::string path;
        int depth;
        WalkLevel level;
        uint64_t size;
        bool operator==(const Shown& o) const {
            return kind == o.kind && path == o.path && depth == o.depth && level == o.level &&
                   size == o.size;
        }
    };
    TreeWalkView view;
    ASSERT_EQ(0, view.begin(vol));
    std::vector<Shown> seen;
    std::vector<int> descents;
    TreeWalkEntry e;
    while (view.next(&e)) {
        seen.push_back({e.kind, e.path, e.depth, e.level, e.size});
        // descend works on the entry next gave last, so it is called before the next one is
        // fetched. On 0 the link's target follows as the next entry, under the link's own path and
        // depth.
        if (e.kind == WalkKind::Link) descents.push_back(view.descend());
    }
    const std::string cd = vol + "/A/ab/cd", ef = vol + "/A/ab/ef";
    // ef appears first as a Link at the level File, then as a Directory at Hashed2 with the depth
    // unchanged, 3. back is a Link and then Visited, because A was entered near the start; that is
    // where the loop ends. Sizes are given for files and leftovers, 0 for the rest.
    const std::vector<Shown> expected = {
        {WalkKind::Directory, vol, 0, WalkLevel::Volume, 0},
        {WalkKind::Directory, vol + "/A", 1, WalkLevel::Context, 0},
        {WalkKind::Directory, vol + "/A/ab", 2, WalkLevel::Hashed1, 0},
        {WalkKind::Directory, cd, 3, WalkLevel::Hashed2, 0},
        {WalkKind::File, cd + "/abcdef", 4, WalkLevel::File, 7},
        {WalkKind::Leftover, cd + "/abcdef.copy.Xy12Zw", 4, WalkLevel::File, 14},
        {WalkKind::Leftover, cd + "/abcdef.temp", 4, WalkLevel::File, 16},
        {WalkKind::NotRegular, cd + "/fifo", 4, WalkLevel::File, 0},
        {WalkKind::Link, cd + "/link", 4, WalkLevel::File, 0},
        {WalkKind::DirectoryEnd, cd, 3, WalkLevel::Hashed2, 0},
        {WalkKind::Link, ef, 3, WalkLevel::File, 0},
        {WalkKind::Directory, ef, 3, WalkLevel::Hashed2, 0},
        {WalkKind::File, ef + "/abcdef", 4, WalkLevel::File, 15},
        {WalkKind::Link, ef + "/back", 4, WalkLevel::File, 0},
        {WalkKind::Visited, ef + "/back", 4, WalkLevel::Deeper, 0},
        {WalkKind::DirectoryEnd, ef, 3, WalkLevel::Hashed2, 0},
        {WalkKind::DirectoryEnd, vol + "/A/ab", 2, WalkLevel::Hashed1, 0},
        {WalkKind::DirectoryEnd, vol + "/A", 1, WalkLevel::Context, 0},
        {WalkKind::DirectoryEnd, vol, 0, WalkLevel::Volume, 0},
    };
    // Fatal on a difference, because the loop below indexes both vectors by the same number.
    ASSERT_EQ(expected.size(), seen.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_TRUE(expected[i] == seen[i])
            << i << ": " << static_cast<int>(seen[i].kind) << " " << seen[i].path << " "
            << seen[i].depth << " " << static_cast<int>(seen[i].level) << " " << seen[i].size;
    }
    // The link to a file is no directory to walk; the other two are walked.
    EXPECT_EQ((std::vector<int>{ENOTDIR, 0, 0}), descents);
    EXPECT_EQ(EINVAL, view.descend());  // the last entry is no link

    // A new walk on the same view: what it entered stays remembered. The top
    // is shown as given, a trailing slash kept.
    ASSERT_EQ(0, view.begin(vol + "/"));
    ASSERT_TRUE(view.next(&e));
    EXPECT_EQ(WalkKind::Visited, e.kind);
    EXPECT_FALSE(view.next(&e));
    TreeWalkView fresh(true, false);
    ASSERT_EQ(0, fresh.begin(vol + "/"));
    ASSERT_TRUE(fresh.next(&e));
    ASSERT_TRUE(fresh.next(&e));
    // The name is joined to the top as given with one more slash, so the path is "//A" after vol
    // and isn't tidied.
    EXPECT_EQ(vol + "//A", e.path);
    // This begin comes while the walk before it still has entries left. It fails on a plain file,
    // and next then gives nothing, neither the file nor the rest of the earlier walk.
    EXPECT_EQ(ENOTDIR, fresh.begin(cd + "/abcdef"));
    EXPECT_FALSE(fresh.next(&e));
}

}  // namespace

namespace {

TEST(TreeTop, TheLastNameIsBelowItsDirectory) {
    struct Case {
        std::string path, below;
    };
    // The split is at the last slash: "/v/ctx" leaves "ctx" below "/v", a path without a slash
    // lies below as a whole, and one that ends in a slash has nothing below. The full path stays
    // as given in each case.
    const std::vector<Case> cases = {
        {"/v/ctx", "ctx"}, {"/ctx", "ctx"}, {"ctx", "ctx"}, {"/v/ctx/", ""}};
    for (const Case& c : cases) {
        const ObjectStore::VolumePath p = ObjectStore::treeTop(c.path);
        EXPECT_EQ(c.path, p.path);
        EXPECT_EQ(c.below, p.rel()) << c.path;
    }
}

TEST(DirBelowVolume, IsTheCounterpartsDirectory) {
    // The last name is cut off: "A/ab/cd/abcdef" gives "A/ab/cd". A name directly in the volume
    // has no slash and gives the empty path, the volume itself, for a context as for a leftover
    // copy.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"A/ab/cd/abcdef", "A/ab/cd"}, {"A", ""}, {"x.copy.Ab12Cd", ""}};
    for (const auto& c : cases) {
        // Only the path is filled in; the kind, level and name keep their defaults, so the result
        // here comes from the path.
        ObjectStore::WalkEntry e;
        e.path = ObjectStore::belowVolume("/v", c.first);
        EXPECT_EQ(c.second, ObjectStore::dirBelowVolume(e)) << c.first;
    }
}

}  // namespace
