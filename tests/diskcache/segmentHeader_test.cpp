// Tests of the segment header on disk: the bytes a fresh header writes, the
// checks a read makes, and the section lookups from a header. Single-threaded,
// on real files in a temporary directory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "common/testSupport.h"
#include "diskcache/scopedHandles.h"

namespace {

using namespace ObjectStore;
using dctest::ScopedLogCapture;

// The cache's own holders close what a test opened, whatever its outcome.
typedef ScopedFd Fd;
// Holds the on-disk layout to byte strings spelled out here, so a change of format fails even if
// reader and writer change together. The fixture gives a test its own temporary directory and a
// cache that is constructed without a call to init, and the header methods are called on it
// directly. Read tests craft a file, pass it to the descriptor or stream form and check the
// returned error against the captured log. Lookup tests skip the disk and fill a SegmentHeader in
// memory. The example file test joins the two paths, and the last test swaps global timing state
// for a scope.
typedef ScopedStream Stream;

// The 136 bytes of a fresh header.
std::string freshHeaderBytes() {
    // The section slots start at byte 8 and take 8 bytes each. They stay zero here, which means
    // that no section exists.
    std::string bytes(136, '\0');
    bytes[0] = '\xDC';
    bytes[1] = '\xDC';
    // The version is 1, stored low byte first: byte 2 holds 1 and byte 3 stays 0.
    bytes[2] = '\x01';
    return bytes;
}

// A header's bytes with magic and version replaced.
std::string headerBytes(uint16_t magic, uint16_t version) {
    // Only the first four bytes change, so a refusal can come from nothing but the magic or the
    // version.
    std::string bytes = freshHeaderBytes();
    memcpy(&bytes[0], &magic, 2);
    memcpy(&bytes[2], &version, 2);
    return bytes;
}

// An in-memory header that passes for a valid one without sections. The lookup tests then fill in
// the slots they need.
SegmentHeader emptyHeader() {
    SegmentHeader h;
    memset(&h, 0, sizeof(h));
    h.magic = DISK_CACHE_MAGIC;
    h.version = DISK_CACHE_VERSION;
    return h;
}

class SegmentHeaderTest : public ::testing::Test {
protected:
    SegmentHeaderTest() : m_cache(VOLUMES_NOT_PERSISTENT) {}

    std::string file(const std::string& name) { return m_dir.sub(name); }

    // Reads the header of path through the descriptor form or the stream form.
    CZoError readHeader(SegmentHeader& header, const std::string& path, bool stream) {
        // The checks on opening are EXPECT and not ASSERT, because a fatal assertion returns
        // without a value and this method must return a CZoError.
        if (stream) {
            Stream s(fopen(path.c_str(), "rb"));
            EXPECT_NE(nullptr, s.get()) << path;
            return m_cache.readSegmentHeader(header, s.get());
        }
        Fd fd(open(path.c_str(), O_RDONLY));
        EXPECT_LE(0, fd.get()) << path;
        return m_cache.readSegmentHeader(header, fd.get());
    }

    dctest::TempDir m_dir;
    DiskCache m_cache;
};

TEST_F(SegmentHeaderTest, WriteOnDescriptorPutsFreshHeaderAtCurrentPosition) {
    std::string path = file("seg");
    {
        // The inner block closes the descriptor before the file is read back.
        Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        ASSERT_LE(0, fd.get());
        // Five bytes move the position off zero. The header must then fill bytes 5 to 140 and
        // leave the lead intact, which a write at a fixed offset 0 would not.
        ASSERT_EQ(5, write(fd.get(), "lead:", 5));
        CZoError e = m_cache.writeSegmentHeader(fd.get());
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    EXPECT_EQ("lead:" + freshHeaderBytes(), dctest::readFile(path));
}

TEST_F(SegmentHeaderTest, WriteOnStreamPutsFreshHeader) {
    std::string path = file("seg");
    {
        // Leaving the block closes the stream, so bytes still in its buffer reach the file before
        // readFile looks at it.
        Stream s(fopen(path.c_str(), "w+b"));
        ASSERT_NE(nullptr, s.get());
        CZoError e = m_cache.writeSegmentHeader(s.get());
        ASSERT_FALSE(e.IsError()) << e.AsString();
    }
    EXPECT_EQ(freshHeaderBytes(), dctest::readFile(path));
}

TEST_F(SegmentHeaderTest, WriteFailureReportsErrno) {
    std::string path = file("seg");
    // Neither open below creates a file, so it must exist already. Both open it for reading only,
    // which makes the writes fail with EBADF.
    dctest::writeFile(path, "");
    ScopedLogCapture log;
    {
        Fd fd(open(path.c_str(), O_RDONLY));
        ASSERT_LE(0, fd.get());
        CZoError e = m_cache.writeSegmentHeader(fd.get());
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EBADF)) << e.AsString();
    }
    {
        Stream s(fopen(path.c_str(), "rb"));
        ASSERT_NE(nullptr, s.get());
        CZoError e = m_cache.writeSegmentHeader(s.get());
        EXPECT_TRUE(FXErrorUtil::IsErrNo(e, EBADF)) << e.AsString();
    }
    // One capture spans both blocks: each form logs the same message once, which makes two.
    EXPECT_EQ(2, log->count("Error: Can't write header (" + std::to_string(EBADF) + ")", -1))
        << log->dump();
    EXPECT_EQ("", dctest::readFile(path));
}

TEST_F(SegmentHeaderTest, FreshHeaderReadsBackThroughBothForms) {
    std::string path = file("seg");
    // Bytes after the header must not disturb the read, since a real segment goes on with its
    // sections.
    dctest::writeFile(path, freshHeaderBytes() + "trailing section bytes");
    for (bool stream : {false, true}) {
        SegmentHeader header;
        // The fill makes stale memory visible: a slot that the read left alone would hold 0xAB
        // bytes and not the expected 0.
        memset(&header, 0xAB, sizeof(header));
        CZoError e = readHeader(header, path, stream);
        ASSERT_FALSE(e.IsError()) << "stream=" << stream << ": " << e.AsString();
        EXPECT_EQ(DISK_CACHE_MAGIC, header.magic);
        EXPECT_EQ(DISK_CACHE_VERSION, header.version);
        for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) EXPECT_EQ(0u, header.sectionOffset[t]);
    }
}

TEST_F(SegmentHeaderTest, StreamFormReadsFromOffsetZeroWhereverTheStreamIs) {
    std::string path = file("seg");
    dctest::writeFile(path, freshHeaderBytes() + std::string(100, 'x'));
    Stream s(fopen(path.c_str(), "rb"));
    ASSERT_NE(nullptr, s.get());
    // Offset 150 lies among the x bytes of the 236-byte file. A read from there would find only 86
    // bytes, too few for a header, so success shows that the stream was moved back first.
    ASSERT_EQ(0, fseek(s.get(), 150, SEEK_SET));
    SegmentHeader header;
    CZoError e = m_cache.readSegmentHeader(header, s.get());
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(DISK_CACHE_MAGIC, header.magic);
}

// A short read sets no errno, so the result must not be whatever errno an
// earlier call left behind: callers treat ENOENT as "no such segment".
TEST_F(SegmentHeaderTest, ShortFileFailsWithEioAndItsSize) {
    // 135 is one byte short of a header, the largest size that must fail; 0 is the empty file.
    for (size_t size : {size_t(135), size_t(0)}) {
        std::string path = file("short" + std::to_string(size));
        dctest::writeFile(path, freshHeaderBytes().substr(0, size));
        // With a stale 0 a careless result would look like success, and with a stale ENOENT like a
        // missing segment. Both must give EIO.
        for (int staleErrno : {0, ENOENT}) {
            ScopedLogCapture log;
            Fd fd(open(path.c_str(), O_RDONLY));
            ASSERT_LE(0, fd.get());
            SegmentHeader header;
            // Set after the open and right before the read, so that no other call in the test can
            // overwrite it.
            errno = staleErrno;
            CZoError e = m_cache.readSegmentHeader(header, fd.get());
            EXPECT_EQ("EIO", dctest::errnoName(e)) << size << " stale " << staleErrno;
            // The number in parentheses is the errno logged. It must be 0 for the stale ENOENT
            // too, so the old value may not leak into the log either.
            std::string message =
                "Error: can't read segment header, size=" + std::to_string(size) + " (0)";
            EXPECT_TRUE(log->contains(message, -1)) << log->dump();
        }
    }
}

TEST_F(SegmentHeaderTest, ShortFileFailsThroughStream) {
    std::string path = file("short");
    dctest::writeFile(path, freshHeaderBytes().substr(0, 135));
    ScopedLogCapture log;
    SegmentHeader header;
    CZoError e = readHeader(header, path, true);
    EXPECT_TRUE(e.IsError());
    // The stream form's message carries no size, and the text is matched only up to the
    // parenthesis, so the number after it is left open.
    EXPECT_TRUE(log->contains("Error: can't read segment header (", -1)) << log->dump();
}

// One header to refuse, with the complete message expected for it. The message also serves as the
// printed name of the case.
struct BadHeaderCase {
    uint16_t magic;
    uint16_t version;
    const char* message;
};

// GoogleTest finds this overload through the argument's namespace and uses it to print the
// parameter, in place of a dump of the struct's bytes.
void PrintTo(const BadHeaderCase& c, std::ostream* os) { *os << c.message; }

// The parameter pairs a bad header with a flag for the stream form, so the five headers give ten
// tests.
class BadHeaderTest : public SegmentHeaderTest,
                      public ::testing::WithParamInterface<std::tuple<BadHeaderCase, bool>> {};

TEST_P(BadHeaderTest, IsRefusedWithEinval) {
    const BadHeaderCase& c = std::get<0>(GetParam());
    bool stream = std::get<1>(GetParam());
    std::string path = file("bad");
    dctest::writeFile(path, headerBytes(c.magic, c.version));
    ScopedLogCapture log;
    SegmentHeader header;
    CZoError e = readHeader(header, path, stream);
    EXPECT_EQ("EINVAL", dctest::errnoName(e));
    EXPECT_EQ(1, log->count(c.message, -1)) << log->dump();
    EXPECT_EQ(1, log->count("Error: ", -1)) << "one check reports, the first that fails\n"
                                            << log->dump();
}

// 0xDCDD is off by a single bit. Versions 0 and 2 lie on either side of 1, so the version must
// match exactly and not just reach a minimum. The header with both fields wrong must be reported
// for its magic alone, which fixes the order of the checks.
INSTANTIATE_TEST_SUITE_P(
    Headers, BadHeaderTest,
    ::testing::Combine(
        ::testing::Values(BadHeaderCase{0x1234, 1, "Error: incorrect magic number (0x1234)"},
                          BadHeaderCase{0xDCDD, 1, "Error: incorrect magic number (0xdcdd)"},
                          BadHeaderCase{0x1234, 2, "Error: incorrect magic number (0x1234)"},
                          BadHeaderCase{0xDCDC, 2, "Error: incorrect disk cache version (0x2)"},
                          BadHeaderCase{0xDCDC, 0, "Error: incorrect disk cache version (0x0)"}),
        ::testing::Bool()));

TEST_F(SegmentHeaderTest, SlotValuesPlayNoPartInValidation) {
    std::string path = file("seg");
    std::string bytes = freshHeaderBytes();
    uint64_t nonsense = 3;  // inside the header itself
    // Slot 4 begins at byte 8 + 8 * 4 = 40. The value must come back unchanged, so a header that
    // reads without error does not promise usable offsets.
    memcpy(&bytes[8 + 8 * 4], &nonsense, 8);
    dctest::writeFile(path, bytes);
    SegmentHeader header;
    CZoError e = readHeader(header, path, false);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(3u, header.sectionOffset[4]);
}

TEST_F(SegmentHeaderTest, FindSectionReadsTheTypesSlot) {
    SegmentHeader header = emptyHeader();
    // Each slot gets its own value, such as 1003 for type 3, so reading a neighbouring slot shows.
    // Slot 0 stays empty.
    for (int t = 1; t <= MAX_SECTION_NUMBER; ++t) header.sectionOffset[t] = 1000 + t;
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) {
        // Both outputs start with wrong values for type 0, which shows that a missing section is
        // reported by writing false and 0, and without an error.
        bool found = true;
        uint64_t offset = 1;
        CZoError e = m_cache.findSection(&found, &offset, t, header);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        EXPECT_EQ(t != 0, found) << "type " << t;
        EXPECT_EQ(t == 0 ? 0u : 1000u + t, offset) << "type " << t;
    }
}

TEST_F(SegmentHeaderTest, FindSectionRefusesTypesOutsideZeroToFive) {
    SegmentHeader header = emptyHeader();
    // Every slot is filled, so a refusal can only come from the type and not from an empty slot.
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) header.sectionOffset[t] = 500;
    for (int type : {-1, 6, 100}) {
        ScopedLogCapture log;
        bool found = true;
        uint64_t offset = 777;
        CZoError e = m_cache.findSection(&found, &offset, type, header);
        EXPECT_EQ("EINVAL", dctest::errnoName(e)) << type;
        EXPECT_FALSE(found) << type;
        // On a refused type found is set to false but the offset keeps the caller's value, unlike
        // the 0 written for a valid type that is missing.
        EXPECT_EQ(777u, offset) << type;
        EXPECT_TRUE(log->contains("Error: invalid section type (" + std::to_string(type) + ")", -1))
            << log->dump();
    }
}

// The slots are indexed by section type, with 0 for a missing one. The type and offset are the
// expected results, -1 and 0 if no slot is filled.
struct LastSectionCase {
    const char* name;
    uint64_t slots[6];
    int type;
    uint64_t offset;
};

void PrintTo(const LastSectionCase& c, std::ostream* os) { *os << c.name; }

class FindLastSectionTest : public SegmentHeaderTest,
                            public ::testing::WithParamInterface<LastSectionCase> {};

TEST_P(FindLastSectionTest, PicksTheHighestDescriptor) {
    const LastSectionCase& c = GetParam();
    SegmentHeader header = emptyHeader();
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) header.sectionOffset[t] = c.slots[t];
    // 42 is no expected result in any case, so both outputs must be written even when there are no
    // sections.
    int type = 42;
    uint64_t offset = 42;
    CZoError e = m_cache.findLastSection(&type, &offset, header);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    EXPECT_EQ(c.type, type);
    EXPECT_EQ(c.offset, offset);
}

// The highest offset decides, not the highest type: in Middle, type 2 at 900 wins over type 3 at
// 400. The cases with type 5 catch a search that stops one slot early.
INSTANTIATE_TEST_SUITE_P(
    Headers, FindLastSectionTest,
    ::testing::Values(LastSectionCase{"NoSections", {0, 0, 0, 0, 0, 0}, -1, 0},
                      LastSectionCase{"TypeFiveAfterTypeZero", {136, 0, 0, 0, 0, 200}, 5, 200},
                      LastSectionCase{"TypeZeroAfterTypeFive", {300, 0, 0, 0, 0, 136}, 0, 300},
                      LastSectionCase{"Middle", {136, 0, 900, 400, 0, 0}, 2, 900},
                      LastSectionCase{"OnlyTypeFive", {0, 0, 0, 0, 0, 136}, 5, 136}),
    [](const ::testing::TestParamInfo<LastSectionCase>& paramInfo) {
        return paramInfo.param.name;
    });

// A segment with a type 2 section (sub 7, 100 bytes) and then a type 0 section
// (sub 0, 20 bytes), as the cache lays it out.
TEST_F(SegmentHeaderTest, ExampleFileOf288BytesParses) {
    std::string path = file("example");
    std::string data2(100, '\0'), data0(20, '\0');
    // The two sections use separate byte ranges, 0 to 99 and 200 to 219, so swapped or shifted
    // data cannot compare equal.
    for (size_t i = 0; i < data2.size(); ++i) data2[i] = static_cast<char>(i);
    for (size_t i = 0; i < data0.size(); ++i) data0[i] = static_cast<char>(200 + i);
    // The size adds up as 136 for the header, 16 + 100 for the first section and 16 + 20 for the
    // second. The second descriptor therefore starts at 252.
    ASSERT_EQ(288u, dctest::writeSegmentFile(path, {{2, 7, data2}, {0, 0, data0}}));

    Fd fd(open(path.c_str(), O_RDONLY));
    ASSERT_LE(0, fd.get());
    SegmentHeader header;
    CZoError e = m_cache.readSegmentHeader(header, fd.get());
    ASSERT_FALSE(e.IsError()) << e.AsString();
    const uint64_t slots[6] = {252, 0, 136, 0, 0, 0};
    for (int t = 0; t <= MAX_SECTION_NUMBER; ++t) EXPECT_EQ(slots[t], header.sectionOffset[t]);

    bool found = false;
    uint64_t offset = 0;
    ASSERT_FALSE(m_cache.findSection(&found, &offset, 2, header).IsError());
    EXPECT_TRUE(found);
    EXPECT_EQ(136u, offset);
    int type = -1;
    ASSERT_FALSE(m_cache.findLastSection(&type, &offset, header).IsError());
    // Type 0 is last because it lies further back in the file, although its number is the lower
    // one.
    EXPECT_EQ(0, type);
    EXPECT_EQ(252u, offset);

    const struct {
        uint64_t at;
        int type, sub;
        const std::string& data;
    } expected[] = {{136, 2, 7, data2}, {252, 0, 0, data0}};
    for (const auto& x : expected) {
        SectionDesc d;
        // pread takes an absolute offset, so the position left by the header read does not matter.
        // The result also pins the descriptor at 16 bytes.
        ASSERT_EQ(16, pread(fd.get(), &d, sizeof(d), x.at));
        EXPECT_EQ(x.type, d.type);
        EXPECT_EQ(x.sub, d.sub);
        EXPECT_EQ(x.data.size(), d.len);
        std::string bytes(d.len, '\0');
        // The data follows its descriptor directly, so type 2 data starts at 136 + 16 = 152.
        ASSERT_EQ(static_cast<ssize_t>(d.len), pread(fd.get(), &bytes[0], d.len, x.at + 16));
        EXPECT_EQ(x.data, bytes);
    }
}

// Switches the host's timing on into counter for a scope.
class TimingOn {
public:
    // The initialisers save both globals before the body replaces them. Only a pointer to the
    // counter is kept, so the counter must outlive this object.
    explicit TimingOn(ThrdPerfCounter& counter)
        : m_savedCounter(g_object_store_counter), m_savedEnable(g_object_store_enable_perf) {
        g_object_store_counter = &counter;
        g_object_store_enable_perf = true;
    }
    ~TimingOn() {
        // The flag is put back before the pointer, the reverse of the constructor, where the
        // pointer is in place before timing goes on.
        g_object_store_enable_perf = m_savedEnable;
        g_object_store_counter = m_savedCounter;
    }

private:
    ThrdPerfCounter* m_savedCounter;
    bool m_savedEnable;
};

// The header steps are the cache's file-system calls that the host may time.
TEST_F(SegmentHeaderTest, HeaderReadAndWriteAreEachTimedOnce) {
    ThrdPerfCounter counter;
    {
        // Declared inside the block, so the globals are restored before the report is read and
        // before the counter goes away.
        TimingOn timing(counter);
        std::string path = file("seg");
        Fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644));
        ASSERT_LE(0, fd.get());
        EXPECT_FALSE(m_cache.writeSegmentHeader(fd.get()).IsError());
        ASSERT_EQ(0, lseek(fd.get(), 0, SEEK_SET));
        SegmentHeader header;
        EXPECT_FALSE(m_cache.readSegmentHeader(header, fd.get()).IsError());
    }

    auto report = counter.report();
    // Exactly two entries: opening and rewinding the file, done by the test itself, must add none.
    EXPECT_EQ(2u, report.size());
    EXPECT_EQ(1u, report[PERF_DISKCACHE_DISK_WRITE].count);
    EXPECT_EQ(1u, report[PERF_DISKCACHE_DISK_READ].count);
}

}  // namespace
