// Tests that messages logged on behalf of a segment operation carry the
// signature of the operation the host called, including those logged deep in
// the helpers it delegates to. Each case drives a public operation into one
// failure on real files and reads the captured log; lru mode, so no pruner runs.

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

class LogNamesTest : public dctest::CacheTest {
protected:
    LogNamesTest() : CacheTest(1) {}
    void SetUp() override {
        CZoError e = h.init(PRUNING_LRU, 100);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        ctx = makeContext("ctx", "np");
        ASSERT_FALSE(cache().registerContext(ctx).IsError());
        ASSERT_EQ(1, ctx.vol);
    }
    std::string path() { return segmentPath(h.volumes[0], "ctx", guid); }
    // Rewrites the bytes of value at offset of the segment file.
    template <typename T>
    void patch(uint64_t offset, T value) {
        std::string bytes = readFile(path());
        ASSERT_LE(offset + sizeof(value), bytes.size());
        memcpy(&bytes[offset], &value, sizeof(value));
        writeFile(path(), bytes);
    }

    DiskCacheContext ctx;
    std::string guid = guidFor(7);
};

// Every message whose text contains needle (there must be one) was logged at
// level -1 under a function whose signature contains op.
void expectLoggedUnder(LogCapture& log, const std::string& needle, const std::string& op) {
    int seen = 0;
    for (const LoggedMessage& m : log.messages()) {
        if (m.text.find(needle) == std::string::npos) continue;
        ++seen;
        EXPECT_EQ(-1, m.level) << m.text;
        EXPECT_NE(std::string::npos, m.function.find(op))
            << "\"" << m.text << "\" logged under " << m.function;
    }
    EXPECT_GT(seen, 0) << "no message containing \"" << needle << "\"\n" << log.dump();
}

TEST_F(LogNamesTest, CreateSegmentNamesItselfForItsHelpersMessages) {
    const std::string op = "DiskCache::createSegment(";
    const std::string data = "abc";
    {
        // NewSegmentFile::writeAndCount: the section is refused after the file is made.
        ScopedLogCapture log;
        Section empty = sectionOver(0, 0, data);
        empty.len = 0;
        EXPECT_EQ("EINVAL",
                  errnoName(cache().createSegment(ctx, guid, {empty}, false, false, false)));
        expectLoggedUnder(*log, "Error: can't append section to [" + path() + "]", op);
    }
    {
        // takenPlaceError: the file of the first call is still there.
        ScopedLogCapture log;
        EXPECT_EQ("EEXIST", errnoName(cache().createSegment(ctx, guid, {sectionOver(0, 0, data)},
                                                            false, false, false)));
        expectLoggedUnder(*log, "Error: File already exists: [" + path() + "]", op);
    }
    {
        // openOrMakeSegmentDir: a plain file where the context's tree would begin.
        writeFile(h.volumes[0] + "/blocked", "not a directory");
        DiskCacheContext blocked = makeContext("blocked", "np");
        blocked.vol = ctx.vol;
        ScopedLogCapture log;
        EXPECT_EQ("ENOTDIR",
                  errnoName(cache().createSegment(blocked, guidFor(8), {sectionOver(0, 0, data)},
                                                  false, false, false)));
        expectLoggedUnder(*log, "Error: Can't create directory for segment creation: [", op);
    }
}

// A damaged file read through each reader: the message comes from a helper
// (one or two levels down) but must name the reader.
TEST_F(LogNamesTest, ReadersNameThemselvesForTheirHelpersMessages) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string op;
        std::function<CZoError()> read;
        std::string errnoWanted;
        std::string needle;
    };
    std::vector<unsigned char> data;
    std::vector<SectionV> all;
    std::vector<unsigned char> buf(16);
    std::vector<Section> windows(1);
    windows[0].type = 0;
    windows[0].buf = buf.data();
    windows[0].bufSize = buf.size();
    uint64_t size = 0;
    // The header's first two bytes are its magic; the first section's
    // descriptor sits at 136, its length at 144.
    auto badMagic = [&] { patch<uint16_t>(0, 0x1234); };
    auto overlong = [&] { patch<uint64_t>(144, 1 << 20); };
    const std::vector<Case> cases = {
        {"WrongMagic", badMagic, "DiskCache::readCompleteSection(",
         [&] { return cache().readCompleteSection(ctx, guid, 0, data); }, "EINVAL",
         "Error: invalid segment header for ["},
        {"WrongMagic", badMagic, "DiskCache::readSections(",
         [&] { return cache().readSections(ctx, guid, windows, false); }, "EINVAL",
         "Error: invalid segment header for ["},
        {"WrongMagic", badMagic, "DiskCache::getSectionSize(",
         [&] { return cache().getSectionSize(size, ctx, guid, 0, 0); }, "EINVAL",
         "Error: invalid segment header for ["},
        {"LengthPastTheEnd", overlong, "DiskCache::readAllSections(",
         [&] {
             all.clear();
             return cache().readAllSections(ctx, guid, all);
         },
         "EIO", "Error: section length 1048576 exceeds file ["},
        {"LengthPastTheEnd", overlong, "DiskCache::readCompleteSection(",
         [&] { return cache().readCompleteSection(ctx, guid, 0, data); }, "EIO",
         "Error: section length 1048576 exceeds file ["},
        {"Missing", [&] { ASSERT_EQ(0, unlink(path().c_str())); }, "DiskCache::readAllSections(",
         [&] {
             all.clear();
             return cache().readAllSections(ctx, guid, all);
         },
         "ENOENT", "Error: can't open file ["},
        {"Missing", [&] { ASSERT_EQ(0, unlink(path().c_str())); }, "DiskCache::readSections(",
         [&] { return cache().readSections(ctx, guid, windows, false); }, "ENOENT",
         "Error: can't open file ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " through " + c.op);
        writeSegmentFile(path(), {{0, 0, "first"}, {2, 0, "second"}});
        c.damage();
        ScopedLogCapture log;
        EXPECT_EQ(c.errnoWanted, errnoName(c.read()));
        expectLoggedUnder(*log, c.needle, c.op);
    }
}

// growLastSection: the process's file-size limit fails the extension.
TEST_F(LogNamesTest, TruncateSectionNamesItselfWhenGrowingFails) {
    writeSegmentFile(path(), {{0, 0, "only"}});
    ScopedLogCapture log;
    CZoError e;
    {
        dctest::ScopedFileSizeLimit limit(64 * 1024);
        e = cache().truncateSection(ctx, guid, 0, 0, 1 << 20);
    }
    EXPECT_EQ(EFBIG, FXErrorUtil::GetErrNo(e));
    expectLoggedUnder(*log, "Error: can't truncate [" + path() + "]",
                      "DiskCache::truncateSection(");
}

// recycleFile runs inside a lambda of deleteSegment; the message must still
// name deleteSegment itself, not the lambda.
TEST_F(LogNamesTest, DeleteSegmentNamesItselfWhenRecyclingFails) {
    writeSegmentFile(path(), {{0, 0, "keep"}});
    const std::string recycleDir = h.volumes[0] + "/recycle";
    std::filesystem::remove_all(recycleDir);  // made by init
    writeFile(recycleDir, "not a directory");
    ScopedLogCapture log;
    EXPECT_EQ("ENOTDIR", errnoName(cache().deleteSegment(ctx, guid, false, false, RECYCLE_YES)));
    const std::string op = "DiskCache::deleteSegment(";
    expectLoggedUnder(*log, "Error: can't create recycle directory [", op);
    for (const LoggedMessage& m : log->messages()) {
        if (m.text.find("recycle directory") != std::string::npos) {
            EXPECT_EQ(std::string::npos, m.function.find("lambda")) << m.function;
        }
    }
    EXPECT_TRUE(exists(path()));
}

}  // namespace
