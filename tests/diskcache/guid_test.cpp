// Every operation that forms a path from a guid refuses one that could reach
// outside its tree, before it touches the LRU index or any file, and takes any
// other guid, however short or odd.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::errnoName;
using dctest::ScopedLogCapture;

// Every path under dir, so a test can tell that nothing was made or removed.
void listTree(const std::string& dir, std::set<std::string>& out) {
    DIR* d = opendir(dir.c_str());
    // A directory that cannot be opened is listed as empty, without an error.
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // Following these two entries would make the recursion run in circles.
        if (name == "." || name == "..") continue;
        std::string path = dir + "/" + name;
        out.insert(path);
        struct stat st;
        // lstat does not follow symbolic links, so a link is listed by its own name but not
        // entered. That keeps the walk inside dir and ends it even if a link points back up.
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) listTree(path, out);
    }
    closedir(d);
}

// Gives operations with different signatures and results one common form, so a test can run each
// of them on the same guid.
struct Operation {
    const char* name;
    // Runs the operation on guid; false when it did not refuse with EINVAL.
    std::function<bool(DiskCache&, DiskCacheContext&, const guid_t&)> refuses;
};

bool isEinval(const CZoError& e) { return errnoName(e) == "EINVAL"; }

std::vector<Operation> operations() {
    static std::string bytes(8, 's');
    static Section section = dctest::sectionOver(1, 0, bytes);
    return {
        {"createSegment",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return isEinval(c.createSegment(x, g, {section}, false, false, false));
         }},
        {"writeSections",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return isEinval(c.writeSections(x, g, {section}, false, FORCE_DISK_LOC_NONE));
         }},
        {"copyOverrideSegment",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return isEinval(c.copyOverrideSegment(x, g, true));
         }},
        {"getOverriddenSegment",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return c.getOverriddenSegment(x, g).empty();
         }},
        {"readSections",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             std::vector<Section> s{section};
             return isEinval(c.readSections(x, g, s, true));
         }},
        {"readAllSections",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             std::vector<SectionV> s;
             return isEinval(c.readAllSections(x, g, s));
         }},
        {"readCompleteSection",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             std::vector<unsigned char> d;
             return isEinval(c.readCompleteSection(x, g, 1, d));
         }},
        {"getSectionSize",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             uint64_t size = 0;
             return isEinval(c.getSectionSize(size, x, g, 1, 0));
         }},
        {"truncateSection",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return isEinval(c.truncateSection(x, g, 1, 0, 4));
         }},
        {"deleteSegment",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return isEinval(c.deleteSegment(x, g, false, false, RECYCLE_YES));
         }},
        {"syncSegment", [](DiskCache& c, DiskCacheContext& x,
                           const guid_t& g) { return isEinval(c.syncSegment(x, g)); }},
        {"doesSegmentExist", [](DiskCache& c, DiskCacheContext& x,
                                const guid_t& g) { return !c.doesSegmentExist(x, g); }},
        {"markDirty", [](DiskCache& c, DiskCacheContext& x,
                         const guid_t& g) { return isEinval(c.markDirty(x, g, true)); }},
        {"moveToPrunable", [](DiskCache& c, DiskCacheContext& x,
                              const guid_t& g) { return isEinval(c.moveToPrunable(x, g)); }},
        {"replaceSegment",
         [](DiskCache& c, DiskCacheContext& x, const guid_t& g) {
             return isEinval(c.replaceSegment(x, g, {section}));
         }},
    };
}

class GuidTest : public dctest::CacheTest {
protected:
    GuidTest() : CacheTest(1) {}
    // The context is registered and has both override flags on, so the "np" tree is in play as
    // well. The two "keep" files are in place before a test takes its first listing.
    void SetUp() override {
        ASSERT_FALSE(h.init(PRUNING_LRU, 100, {}).IsError());
        m_ctx = dctest::makeContext("ctx", "np");
        m_ctx.useNonPrunableDir = true;
        m_ctx.moveOnWrite = true;
        ASSERT_FALSE(cache().registerContext(m_ctx).IsError());
        // Files an escaping guid could reach: beside the volume and in its tree.
        dctest::writeFile(h.root.sub("vol1/ctx/victim"), "keep");
        dctest::writeFile(h.root.sub("outside"), "keep");
    }
    // Lists from the harness root and not from the volume, so a file made or removed beside the
    // volume shows too. It compares names only; contents need a check of their own.
    std::set<std::string> tree() {
        std::set<std::string> all;
        listTree(h.root.path(), all);
        return all;
    }

    DiskCacheContext m_ctx;
};

// The position of the dots matters: ".." is refused as characters 1 and 2 ("..abcdef") or 3 and 4
// ("ab..cdef"), where it could become a hashed directory of its own. The last entry has an
// explicit length of 5 to keep its NUL, at which a C file call would cut the name to "ab".
const std::vector<std::string> kUnsafe = {
    "",
    ".",
    "..",
    "a/b",
    "../outside",
    "/etc",
    "..abcdef",
    "ab..cdef",
    "ab..",
    "x/../..",
    std::string("ab\0cd", 5),
};

// Names the cache gives files of its own: a segment of one of these guids would
// be destroyed by another guid's create, replace, move or copy.
const std::vector<std::string> kOwnNames = {
    "abcd1234.temp",        ".temp",          "ab.temp",
    "abcd1234.copy.AbC123", "ab.copy.000000", "abcd1234.temp.copy.zzzzzz",
    ".copy.abcdef",
};

// Guids whose copy's name ("<guid>.copy.XXXXXX", 12 bytes more) would pass
// NAME_MAX: created, such a segment could never be pinned or migrated.
const std::vector<std::string> kTooLong = {std::string(244, 'g'), std::string(250, 'g'),
                                           std::string(255, 'g'), std::string(256, 'g')};

TEST_F(GuidTest, EveryOperationRefusesAGuidThatCouldLeaveItsTreeOrTakeAnOwnName) {
    const std::set<std::string> before = tree();
    std::vector<std::string> refused = kUnsafe;
    refused.insert(refused.end(), kOwnNames.begin(), kOwnNames.end());
    refused.insert(refused.end(), kTooLong.begin(), kTooLong.end());
    for (const Operation& op : operations()) {
        for (const std::string& guid : refused) {
            ScopedLogCapture log;
            m_ctx.vol = 1;
            EXPECT_TRUE(op.refuses(cache(), m_ctx, guid)) << op.name << " [" << guid << "]";
            EXPECT_EQ(1, log->count("Error: invalid guid [", -1)) << op.name << log->dump();
            EXPECT_TRUE(cache().m_lru.snapshot().empty()) << op.name << " [" << guid << "]";
            EXPECT_EQ(before, tree()) << op.name << " [" << guid << "]";
        }
    }
    EXPECT_EQ("keep", dctest::readFile(h.root.sub("outside")));
}

// A context whose volume is not in the table has no files: no operation finds,
// changes or removes anything where a path without its volume would lead (the
// working directory, where the test plants a segment and its override copy).
TEST_F(GuidTest, NoOperationReachesOutsideTheVolumesForAnUnknownVolume) {
    dctest::TempDir cwd;
    char previous[PATH_MAX];
    ASSERT_NE(nullptr, getcwd(previous, sizeof(previous)));
    // A well-formed guid, so the guid check lets it through and the unknown volume alone decides
    // what happens.
    const std::string guid = dctest::guidFor(5);
    dctest::writeSegmentFile(dctest::segmentPath(cwd.path(), "ctx", guid), {{1, 0, "planted"}});
    dctest::writeSegmentFile(dctest::segmentPath(cwd.path(), "np", guid), {{1, 0, "planted"}});
    std::set<std::string> before;
    listTree(cwd.path(), before);
    const std::string ordinary = dctest::readFile(dctest::segmentPath(cwd.path(), "ctx", guid));
    // From here until the directory is restored only EXPECT is used, so a failing operation cannot
    // end the test in the wrong place. The listings inside the loop rely on cwd.path() being
    // absolute.
    ASSERT_EQ(0, chdir(cwd.path().c_str()));
    // What an operation returns for volume 9 is ignored, as only the planted files count. Names
    // are compared for both trees, bytes for the ordinary segment.
    for (const Operation& op : operations()) {
        m_ctx.vol = 9;
        (void)op.refuses(cache(), m_ctx, guid);
        std::set<std::string> after;
        listTree(cwd.path(), after);
        EXPECT_EQ(before, after) << op.name;
        EXPECT_EQ(ordinary, dctest::readFile(dctest::segmentPath(cwd.path(), "ctx", guid)))
            << op.name;
    }
    ASSERT_EQ(0, chdir(previous));
    EXPECT_EQ("", volumePath(9));
}

// The longest guid taken goes through every step that derives a name from it:
// the copy of a pin, the move back, a recycling delete.
TEST_F(GuidTest, TheLongestGuidTakenIsPinnedUnpinnedAndRecycled) {
    const std::string guid(NAME_MAX - 12, 'g');
    const std::string bytes = "payload";
    const Section s = dctest::sectionOver(2, 0, bytes);
    ASSERT_FALSE(cache().createSegment(m_ctx, guid, {s}, false, false, false).IsError());
    CZoError e = cache().markDirty(m_ctx, guid, false);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_TRUE(dctest::exists(cache().guid2path(guid, 1, "np")));
    e = cache().moveToPrunable(m_ctx, guid);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_FALSE(dctest::exists(cache().guid2path(guid, 1, "np")));
    std::vector<unsigned char> data;
    ASSERT_FALSE(cache().readCompleteSection(m_ctx, guid, 2, data).IsError());
    EXPECT_EQ(bytes, std::string(data.begin(), data.end()));
    e = cache().deleteSegment(m_ctx, guid, false, false, RECYCLE_YES);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_TRUE(dctest::exists(h.root.sub("vol1/recycle/" + guid)));
}

TEST_F(GuidTest, OddButSafeGuidsWork) {
    const std::string bytes = "payload";
    const Section s = dctest::sectionOver(2, 0, bytes);
    // The last ones come near the cache's own names without being one.
    for (const char* guid : {"a", "abc", ".a.", "a..b", "ab.c..", "a b\tc", "-x", "temp", "a.tempx",
                             "a.tem", "a.copy.12345", "a.copy.1234567", "a.copy-123456"}) {
        CZoError e = cache().createSegment(m_ctx, guid, {s}, false, false, false);
        ASSERT_FALSE(e.IsError()) << "[" << guid << "] " << e.AsString();
        std::vector<unsigned char> data;
        ASSERT_FALSE(cache().readCompleteSection(m_ctx, guid, 2, data).IsError()) << guid;
        EXPECT_EQ(bytes, std::string(data.begin(), data.end()));
        EXPECT_TRUE(dctest::exists(cache().guid2path(guid, 1, "ctx"))) << guid;
        ASSERT_FALSE(cache().deleteSegment(m_ctx, guid, false, false, RECYCLE_NO).IsError());
        EXPECT_FALSE(cache().doesSegmentExist(m_ctx, guid)) << guid;
    }
}

}  // namespace
