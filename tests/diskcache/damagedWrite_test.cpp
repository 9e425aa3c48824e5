// Tests of writes into a damaged segment file: a stored length that runs past
// the end of the file, or into the next section, is refused with EIO before
// any byte is written, as the readers refuse it; the file keeps every byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using namespace dctest;

class DamagedWrite : public CacheTest {
protected:
    DamagedWrite() : CacheTest(1) {}
    void SetUp() override {
        ASSERT_FALSE(h.init(PRUNING_LRU).IsError());
        ctx = makeContext("A");
        ASSERT_FALSE(cache().registerContext(ctx).IsError());
        path = segmentPath(h.volumes[0], "A", guid);
        writeSegmentFile(path, {{0, 0, std::string(100, 'a')}, {1, 0, std::string(50, 'b')}});
    }
    // Sets the stored length of section 0 to len.
    void damageLength(uint64_t len) {
        std::string bytes = readFile(path);
        const uint64_t desc = slotOf(bytes, 0);
        memcpy(&bytes[desc + 8], &len, sizeof(len));
        writeFile(path, bytes);
    }

    DiskCacheContext ctx;
    const std::string guid = guidFor(1);
    std::string path;
};

TEST_F(DamagedWrite, ALengthPastTheFileOrIntoTheNextSectionIsRefusedAndNothingIsWritten) {
    struct Case {
        const char* what;
        uint64_t len;
        const char* message;
    };
    const std::vector<Case> cases = {
        // Overlaps section 1 and runs past the end: the readers refuse it too.
        {"past the end", 10000, "Error: section length 10000 exceeds file ["},
        // Overlaps section 1's descriptor and data, inside the file.
        {"into the next section", 150, "Error: section length 150 runs into section 1 in ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        damageLength(c.len);
        const std::string before = readFile(path);
        const std::string bytes(40, 'x');
        ScopedLogCapture log;
        EXPECT_EQ("EIO", errnoName(cache().writeSections(ctx, guid, {sectionOver(0, 0, bytes, 100)},
                                                         false, FORCE_DISK_LOC_NONE)));
        EXPECT_EQ(1, log->count(c.message, -1)) << log->dump();
        EXPECT_EQ(before, readFile(path));
    }
    // A read refuses the first damage the same way.
    damageLength(10000);
    std::vector<SectionV> all;
    EXPECT_EQ("EIO", errnoName(cache().readAllSections(ctx, guid, all)));
}

// Undamaged, section 0 is not last and cannot grow: the same write is refused
// as such, and nothing is written either.
TEST_F(DamagedWrite, UndamagedTheSameWriteIsRefusedAsGrowingASectionThatIsNotLast) {
    const std::string before = readFile(path);
    const std::string bytes(40, 'x');
    EXPECT_EQ("EINVAL", errnoName(cache().writeSections(ctx, guid, {sectionOver(0, 0, bytes, 100)},
                                                        false, FORCE_DISK_LOC_NONE)));
    EXPECT_EQ(before, readFile(path));
}

}  // namespace
