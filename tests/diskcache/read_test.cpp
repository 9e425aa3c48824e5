// Tests of the four readers against crafted segment files: windows, whole
// sections, file order, lengths, override copies, the LRU, damaged files (with
// every descriptor closed afterwards) and readers running side by side on
// several threads. Each cache runs in lru mode, so no pruner thread runs.
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"

namespace {

using namespace ObjectStore;
using dctest::CacheHarness;
using dctest::errnoName;
using dctest::RawSection;
using dctest::ScopedLogCapture;

typedef std::vector<unsigned char> Bytes;

// Copies byte for byte in both directions, so embedded zeros survive and the length comes from the
// container rather than from a terminator.
Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Open descriptors, but the cache's status file thread's, whose write every few
// seconds may meet a count.
size_t openFdCount() {
    // The iterator's own descriptor on /proc/self/fd is open while it lists, so it is in the
    // count. As that holds for each call, two counts can still be compared; the absolute number
    // means nothing.
    size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor of another thread may be closed between the listing and this lookup. The
        // error_code form then yields an empty target instead of throwing, and the entry is still
        // counted because an empty name does not match.
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
        if (target.find(ObjectStore::STATUS_TEMP_FNAME) == std::string::npos) ++n;
    }
    return n;
}

// Overwrites bytes of an existing file in place.
void patchFile(const std::string& path, uint64_t offset, const void* bytes, size_t n) {
    // The whole file is read, changed in memory and written back, so its length stays the same.
    // Shorten or extend a file with truncate instead.
    std::string s = dctest::readFile(path);
    // A patch must lie wholly inside the file. The assertion ends this helper alone, not the test
    // that called it, so a caller that must stop has to ask HasFatalFailure, as the damage test
    // does after its build step.
    ASSERT_LE(offset + n, s.size()) << path;
    memcpy(&s[offset], bytes, n);
    dctest::writeFile(path, s);
}

// The width of T decides how many bytes are overwritten, in host byte order. Name T where the
// argument is a plain literal: patchValue<uint16_t>(path, 0, 0x1234) changes two bytes, while a
// deduced int would change four and spill into the version at offset 2.
template <typename T>
void patchValue(const std::string& path, uint64_t offset, T value) {
    patchFile(path, offset, &value, sizeof(value));
}

// Makes the header's slot for type lead to descOffset, a position counted from the start of the
// file. Slots are 8 bytes each and begin at offset 8, so type 2 has bytes 24 to 31. The offset is
// not checked against the file, which lets the damage cases aim a slot past the end.
void setSlot(const std::string& path, int type, uint64_t descOffset) {
    patchValue<uint64_t>(path, 8 + 8 * type, descOffset);
}

// Reads the whole file to learn its size, which is fine for the small files made here.
uint64_t fileLength(const std::string& path) { return dctest::readFile(path).size(); }

// A request for the window of type starting at off, into all of buf.
Section windowOf(int type, Bytes& buf, uint64_t off = 0) {
    // The section keeps a raw pointer into buf, so buf must outlive the request and must not be
    // resized before the read. The window's size is the size of buf at this moment.
    Section s;
    s.type = type;
    s.off = off;
    s.buf = buf.data();
    s.bufSize = buf.size();
    s.len = 999;  // shows whether the reader set it
    return s;
}

// Each test gets a fresh cache in lru mode and a registered context, then crafts the segment files
// directly on disk and lets the readers find them. Nothing is created through the cache
// beforehand, so a file's exact bytes are in the test's hands.
class ReadTest : public dctest::CacheTest {
protected:
    ReadTest() : CacheTest(1) {}
    void SetUp() override {
        // The index limit of 100 is far above the few guids these tests read, so the LRU step does
        // not refuse a read here. ReadLruRefusal uses a limit of 5 to bring that refusal about.
        CZoError e = h.init(PRUNING_LRU, 100);
        ASSERT_FALSE(e.IsError()) << e.AsString();
        // Override copies of this context live under the top directory np. The context as made
        // here does not look there; a test that wants the copies sets useNonPrunableDir on its own
        // copy of the context.
        m_ctx = dctest::makeContext("ctx", "np");
        ASSERT_FALSE(cache().registerContext(m_ctx).IsError());
        ASSERT_NE(0, m_ctx.vol);
        m_guid = dctest::guidFor(1);
    }
    // Files are placed on the first volume. The top argument picks the directory below it: the
    // context's own by default, or np for an override copy.
    std::string pathOf(const std::string& guid, const std::string& top = "ctx") {
        return dctest::segmentPath(h.volumes[0], top, guid);
    }
    // Descriptors at 136 (type 2, 11 bytes), 163 (type 0, 3 bytes) and 182
    // (type 4, empty); 198 bytes in all.
    void writeStandardSegment() {
        // Each section takes a 16-byte descriptor followed by its data: 136 + 16 + 11 = 163, 163 +
        // 16 + 3 = 182, and 182 + 16 + 0 = 198. The sub of 7 on type 2 matters to
        // GetSectionSizeIgnoresSub.
        dctest::writeSegmentFile(pathOf(m_guid),
                                 {{2, 7, "hello world"}, {0, 0, "abc"}, {4, 1, ""}});
    }
    // Looks through a snapshot of the index by guid alone, whatever directory the entry was
    // recorded for.
    bool lruHolds(const std::string& guid) {
        for (const LruInfo& info : cache().m_lru.snapshot()) {
            if (info.guid == guid) return true;
        }
        return false;
    }

    DiskCacheContext m_ctx;
    std::string m_guid;
};

// All windows go into one call, so the table also shows that a missing type does not end the call:
// the entry after it is still served. The call as a whole succeeds, and the missing type is seen
// only in that entry's err.
TEST_F(ReadTest, ReadSectionsDeliversEachWindowAndMarksMissingTypes) {
    writeStandardSegment();
    struct Window {
        int type;
        uint64_t off, bufSize;
        int errIn;
        // The expected text also gives the expected len. For type 2 with off 6 it is 11 - 6 = 5
        // bytes, "world".
        std::string want;
        int errOut;
    };
    const std::vector<Window> windows = {
        {2, 0, 64, 0, "hello world", 0},
        {2, 6, 64, 0, "world", 0},
        {2, 0, 5, 0, "hello", 0},           // buffer smaller than the rest
        {3, 0, 64, 0, "", ENOENT},          // no such section
        {0, 1, 64, 0, "bc", 0},             // read after a missing one
        {2, 11, 64, 0, "", 0},              // off at the end
        {2, 50, 64, 0, "", 0},              // off beyond the end
        {4, 0, 64, 0, "", 0},               // empty section
        {0, 0, 64, ENOENT, "abc", ENOENT},  // err is never reset
    };
    // Each real buffer has 64 bytes whatever bufSize the table states, so with a bufSize of 5 the
    // byte at index 5 is still valid memory and shows an overrun. The longest expected text has 11
    // bytes, so the guard byte checked below lies inside the buffer.
    std::vector<Bytes> buffers(windows.size(), Bytes(64, 0xEE));
    std::vector<Section> sections(windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
        sections[i].type = windows[i].type;
        sections[i].off = windows[i].off;
        sections[i].bufSize = windows[i].bufSize;
        sections[i].err = windows[i].errIn;
        // A len no window here can have, so an entry the reader left alone is told from one it set
        // to 0.
        sections[i].len = 999;
        sections[i].buf = buffers[i].data();
    }
    CZoError e = cache().readSections(m_ctx, m_guid, sections, false);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    for (size_t i = 0; i < windows.size(); ++i) {
        const Window& w = windows[i];
        SCOPED_TRACE("entry " + std::to_string(i));
        EXPECT_EQ(w.want.size(), sections[i].len);
        EXPECT_EQ(w.errOut, sections[i].err);
        EXPECT_EQ(w.want, std::string(buffers[i].begin(), buffers[i].begin() + w.want.size()));
        EXPECT_EQ(0xEE, buffers[i][w.want.size()]) << "wrote past the delivered bytes";
    }
}

TEST_F(ReadTest, ReadSectionsWithNoEntriesStillChecksTheHeader) {
    writeStandardSegment();
    std::vector<Section> none;
    EXPECT_EQ("OK", errnoName(cache().readSections(m_ctx, m_guid, none, false)));
    // With no entries there is no section to fail on, so the EINVAL can only come from the check
    // of the magic number.
    patchValue<uint16_t>(pathOf(m_guid), 0, 0x1234);
    EXPECT_EQ("EINVAL", errnoName(cache().readSections(m_ctx, m_guid, none, false)));
}

TEST_F(ReadTest, TypeOutsideZeroToFiveIsRefusedByEveryReaderThatTakesOne) {
    writeStandardSegment();
    // The nearest values on either side of the valid range. Used unchecked as a slot number, 6
    // would address the 8 bytes at offset 56 and -1 those at offset 0, where the magic number is.
    for (int bad : {6, -1}) {
        SCOPED_TRACE("type " + std::to_string(bad));
        ScopedLogCapture log;
        Bytes b0(8), b1(8), b2(8);
        // The bad type stands between two good ones to show that entries are handled in order and
        // that the call stops at the first bad one, with no undoing: the first entry has its 3
        // bytes, the last still has the 999 from windowOf.
        std::vector<Section> sections = {windowOf(0, b0), windowOf(bad, b1), windowOf(2, b2)};
        EXPECT_EQ("EINVAL", errnoName(cache().readSections(m_ctx, m_guid, sections, false)));
        EXPECT_EQ(3u, sections[0].len) << "entries before the bad one keep what they got";
        EXPECT_EQ(999u, sections[2].len) << "entries after it are untouched";
        EXPECT_TRUE(log->contains("Error: can't search for section in [" + pathOf(m_guid), -1))
            << log->dump();

        Bytes data;
        CZoError e = cache().readCompleteSection(m_ctx, m_guid, bad, data);
        EXPECT_EQ("EINVAL", errnoName(e));
        EXPECT_NE(std::string::npos,
                  e.AsString().find("Error: Can't find sections in [" + m_guid + "]"))
            << e.AsString();
        uint64_t size = 0;
        EXPECT_EQ("EINVAL", errnoName(cache().getSectionSize(size, m_ctx, m_guid, bad, 0)));
    }
}

// The type is held twice, by the slot number and in the descriptor, and the readers differ in when
// they compare the two. readSections lets the mismatch pass when the section is empty, while
// readCompleteSection and getSectionSize refuse it there too.
TEST_F(ReadTest, StoredTypeThatDiffersFromItsSlot) {
    // Slot 3 leads to an empty descriptor of type 5, slot 1 to a 4-byte one of type 2.
    const std::string path = pathOf(m_guid);
    dctest::writeSegmentFile(path, {{3, 0, ""}, {1, 0, "xyzw"}});
    // The stored type is the first field of a descriptor. The empty first section takes bytes 136
    // to 151, so the second descriptor starts at 152.
    patchValue<int32_t>(path, 136, 5);
    patchValue<int32_t>(path, 152, 2);
    ScopedLogCapture log;

    Bytes buf(8);
    std::vector<Section> empty = {windowOf(3, buf)};
    EXPECT_EQ("OK", errnoName(cache().readSections(m_ctx, m_guid, empty, false)));
    EXPECT_EQ(0u, empty[0].len);
    std::vector<Section> full = {windowOf(1, buf)};
    EXPECT_EQ("EINVAL", errnoName(cache().readSections(m_ctx, m_guid, full, false)));
    EXPECT_TRUE(log->contains("Error: wrong type found=2 expected=1", -1)) << log->dump();

    Bytes data = bytesOf("keep");
    EXPECT_EQ("EINVAL", errnoName(cache().readCompleteSection(m_ctx, m_guid, 3, data)));
    // Starts at a value that differs from the stored length of 0, so the check below proves that
    // the reader wrote to it although it returned an error.
    uint64_t size = 77;
    EXPECT_EQ("EINVAL", errnoName(cache().getSectionSize(size, m_ctx, m_guid, 3, 0)));
    EXPECT_EQ(0u, size) << "the size is set before the type is checked";
    EXPECT_EQ("EINVAL", errnoName(cache().getSectionSize(size, m_ctx, m_guid, 1, 0)));
    EXPECT_EQ(4u, size);
}

// Each reader runs against an index emptied just before, so an entry found afterwards comes from
// that call. An entry that appears although the file is absent also shows that the use is recorded
// before the file is opened.
TEST_F(ReadTest, WhichReadersRecordTheUseInTheLru) {
    // The segment does not exist, so every read fails after the LRU step.
    struct Reader {
        const char* name;
        std::function<CZoError()> read;
        bool touchesLru;
    };
    std::vector<Section> none;
    // readAllSections needs an empty vector; this one stays empty because the call that uses it
    // fails.
    std::vector<SectionV> all;
    Bytes data;
    uint64_t size = 0;
    const std::vector<Reader> readers = {
        {"readSections(updateLru=false)",
         [&] { return cache().readSections(m_ctx, m_guid, none, false); }, false},
        {"readSections(updateLru=true)",
         [&] { return cache().readSections(m_ctx, m_guid, none, true); }, true},
        {"readAllSections", [&] { return cache().readAllSections(m_ctx, m_guid, all); }, true},
        {"readCompleteSection", [&] { return cache().readCompleteSection(m_ctx, m_guid, 0, data); },
         true},
        {"getSectionSize", [&] { return cache().getSectionSize(size, m_ctx, m_guid, 0, 0); },
         false},
    };
    for (const Reader& r : readers) {
        SCOPED_TRACE(r.name);
        cache().m_lru.clearLru();
        EXPECT_EQ("ENOENT", errnoName(r.read()));
        EXPECT_EQ(r.touchesLru, lruHolds(m_guid));
    }
    // A read that succeeds must leave the index alone as well when updateLru is false, which the
    // failing reads above cannot show.
    writeStandardSegment();
    cache().m_lru.clearLru();
    EXPECT_EQ("OK", errnoName(cache().readSections(m_ctx, m_guid, none, false)));
    EXPECT_TRUE(cache().m_lru.snapshot().empty());
}

// When the guid cannot be entered in the index, the read is given up even though the segment file
// is there and whole. A caller must therefore be ready for a failed read of an existing segment.
TEST(ReadLruRefusal, ReaderReturnsTheLruErrorWithoutReading) {
    CacheHarness harness(1);
    // An index limit of 5, filled completely by the five entries added below, so the guid under
    // test finds no room.
    ASSERT_FALSE(harness.init(PRUNING_LRU, 5).IsError());
    DiskCacheContext ctx = dctest::makeContext("ctx");
    ASSERT_FALSE(harness.cache->registerContext(ctx).IsError());
    const std::string guid = dctest::guidFor(1);
    dctest::writeSegmentFile(dctest::segmentPath(harness.volumes[0], "ctx", guid), {{0, 0, "abc"}});
    // A full index whose entries belong to no registered directory prunes nothing.
    for (int i = 0; i < 5; ++i) harness.cache->m_lru.addToLru(dctest::guidFor(100 + i), 1, "other");
    ScopedLogCapture log;
    // Known content to show that a refused read leaves the caller's vector as it was.
    Bytes data = bytesOf("keep");
    CZoError e = harness.cache->readCompleteSection(ctx, guid, 0, data);
    EXPECT_TRUE(e.IsError());
    EXPECT_NE(std::string::npos, e.AsString().find("Error: can't add [" + guid + "] to LRU"))
        << e.AsString();
    EXPECT_EQ("keep", textOf(data));
}

// The descriptors lie at 136 (type 3), 157 (old type 0), 176 (type 5) and 192 (new type 0). Slot 0
// leads to 192, so the result is 3, 5, 0: neither sorted by type nor including the bytes at 157,
// which no slot refers to.
TEST_F(ReadTest, ReadAllSectionsFollowsFilePositionAndSkipsReplacedSections) {
    // Type 0 appended twice: the first copy is no longer referenced.
    dctest::writeSegmentFile(pathOf(m_guid),
                             {{3, 9, "third"}, {0, 0, "old"}, {5, 2, ""}, {0, 1, "zero"}});
    std::vector<SectionV> all;
    CZoError e = cache().readAllSections(m_ctx, m_guid, all);
    ASSERT_FALSE(e.IsError()) << e.AsString();
    ASSERT_EQ(3u, all.size());
    EXPECT_EQ(3, all[0].type);
    EXPECT_EQ(9, all[0].sub);
    EXPECT_EQ(5u, all[0].len);
    EXPECT_EQ("third", textOf(all[0].data));
    EXPECT_EQ(5, all[1].type);
    EXPECT_EQ(2, all[1].sub);
    EXPECT_EQ(0u, all[1].len);
    EXPECT_TRUE(all[1].data.empty());
    EXPECT_EQ(0, all[2].type);
    EXPECT_EQ(1, all[2].sub);
    EXPECT_EQ("zero", textOf(all[2].data));
}

TEST_F(ReadTest, ReadAllSectionsOfAnEmptySegmentAndIntoAFilledVector) {
    dctest::writeSegmentFile(pathOf(m_guid), {});
    std::vector<SectionV> all;
    EXPECT_EQ("OK", errnoName(cache().readAllSections(m_ctx, m_guid, all)));
    EXPECT_TRUE(all.empty());

    ScopedLogCapture log;
    // One default entry is enough to be refused. The reader neither clears nor appends to a filled
    // vector, so a caller that reuses one must clear it first.
    all.resize(1);
    EXPECT_EQ("EINVAL", errnoName(cache().readAllSections(m_ctx, m_guid, all)));
    EXPECT_EQ(1u, all.size());
    EXPECT_TRUE(log->contains("Error: sections must be empty", -1)) << log->dump();
}

TEST_F(ReadTest, ReadCompleteSectionGivesTheWholeSectionOrNamesTheMissingType) {
    writeStandardSegment();
    // Longer than either section read into it, so leftovers would show if the reader overwrote the
    // front of the vector without resizing it. The empty section must likewise leave an empty
    // vector.
    Bytes data = bytesOf("a much longer previous content");
    ASSERT_EQ("OK", errnoName(cache().readCompleteSection(m_ctx, m_guid, 2, data)));
    EXPECT_EQ("hello world", textOf(data));
    ASSERT_EQ("OK", errnoName(cache().readCompleteSection(m_ctx, m_guid, 4, data)));
    EXPECT_TRUE(data.empty());

    // A missing type must not touch the output: the caller keeps its earlier content and learns of
    // the miss from ENOENT alone.
    data = bytesOf("keep");
    CZoError e = cache().readCompleteSection(m_ctx, m_guid, 1, data);
    EXPECT_EQ("ENOENT", errnoName(e));
    EXPECT_EQ("Can't find section 1 in [" + m_guid + "]", e.AsString());
    EXPECT_EQ("keep", textOf(data));
}

TEST_F(ReadTest, GetSectionSizeIgnoresSub) {
    writeStandardSegment();
    // The section was stored with sub 7, so the other three values do not match it and must still
    // give 11. Lookup goes by type only.
    for (int sub : {0, 7, -3, INT_MAX}) {
        uint64_t size = 0;
        ASSERT_EQ("OK", errnoName(cache().getSectionSize(size, m_ctx, m_guid, 2, sub)));
        EXPECT_EQ(11u, size) << "sub " << sub;
    }
    uint64_t size = 0;
    EXPECT_EQ("ENOENT", errnoName(cache().getSectionSize(size, m_ctx, m_guid, 1, 7)));
}

// The two copies differ in length as well as in text, 9 bytes against 8, so getSectionSize also
// shows which file it opened. The guid without a copy in np checks the fall back to the ordinary
// file, and m_ctx checks that an existing copy is ignored unless the context asks for it.
TEST_F(ReadTest, AllReadersUseTheOverrideCopyWhenThereIsOne) {
    const std::string other = dctest::guidFor(2);
    dctest::writeSegmentFile(pathOf(m_guid), {{0, 0, "ordinary"}});
    dctest::writeSegmentFile(pathOf(m_guid, "np"), {{0, 0, "override!"}});
    dctest::writeSegmentFile(pathOf(other), {{0, 0, "ordinary"}});

    // Reads section 0 by all four routes, requires them to agree and returns the text. It uses
    // EXPECT throughout because a fatal assertion needs a function returning void.
    auto readAllFour = [&](const DiskCacheContext& ctx, const std::string& guid) {
        Bytes buf(64);
        std::vector<Section> sections = {windowOf(0, buf)};
        EXPECT_EQ("OK", errnoName(cache().readSections(ctx, guid, sections, false)));
        std::string viaWindow(buf.begin(), buf.begin() + sections[0].len);
        std::vector<SectionV> all;
        EXPECT_EQ("OK", errnoName(cache().readAllSections(ctx, guid, all)));
        EXPECT_EQ(1u, all.size());
        // A failed readAllSections leaves no first entry, so the guard keeps the failure a
        // reported mismatch instead of an access past the end.
        std::string viaAll = all.empty() ? "" : textOf(all[0].data);
        Bytes data;
        EXPECT_EQ("OK", errnoName(cache().readCompleteSection(ctx, guid, 0, data)));
        uint64_t size = 0;
        EXPECT_EQ("OK", errnoName(cache().getSectionSize(size, ctx, guid, 0, 0)));
        EXPECT_EQ(viaWindow, viaAll);
        EXPECT_EQ(viaWindow, textOf(data));
        EXPECT_EQ(viaWindow.size(), size);
        return viaWindow;
    };
    DiskCacheContext usesCopies = m_ctx;
    usesCopies.useNonPrunableDir = true;
    EXPECT_EQ("override!", readAllFour(usesCopies, m_guid));
    EXPECT_EQ("ordinary", readAllFour(usesCopies, other));
    EXPECT_EQ("ordinary", readAllFour(m_ctx, m_guid));
}

// ---- damaged files

struct DamageCase {
    const char* name;
    // Builds the file at path; the readers then ask for section type 2.
    std::function<void(const std::string& path)> build;
    const char* readSectionsResult;
    uint64_t readSectionsLen;  // the entry's len after an OK
    const char* readAllResult;
    std::vector<int> readAllTypes;  // the entries' types after an OK
    const char* readCompleteResult;
    const char* sizeResult;
    uint64_t size;       // after an OK
    const char* logged;  // a level -1 message one of the readers logs
};

// Lets GoogleTest show a failing parameter by its name instead of as the raw bytes of the struct.
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

// Descriptors at 136 and 156, data of the second from 172, and 180 bytes in all. The damage cases
// count on these figures; change the texts and kSecondDesc has to follow.
const std::vector<RawSection> kTwoSections = {{1, 0, "aaaa"}, {2, 0, "cccccccc"}};
const uint64_t kSecondDesc = 136 + 16 + 4;  // descriptor of the type-2 section
// 2 to the power of 62, which is 4611686018427387904, the number the expected log message spells
// out. It is far beyond any file here yet still fits a signed 64-bit integer.
const uint64_t kHuge = uint64_t(1) << 62;

void goodFile(const std::string& path) { dctest::writeSegmentFile(path, kTwoSections); }

// Slot 2 points at the end of a file holding types 1 and 0: an append whose
// slot was written but whose descriptor was not.
void tornAppend(const std::string& path) {
    // The helper returns the offset just past the last section, here 136 + 16 + 4 + 16 + 2 = 174,
    // where an appended descriptor would start.
    uint64_t end = dctest::writeSegmentFile(path, {{1, 0, "aaaa"}, {0, 0, "bb"}});
    setSlot(path, 2, end);
}

// Three patterns run through the table. A file that is absent or has a bad header fails alike for
// all four readers. A descriptor that cannot be read gives OK with len 0 from readSections, a list
// ending before it from readAllSections, and EIO from the other two. Data that cannot be read is
// EIO for the three that fetch it, while getSectionSize, which relies on the descriptor, still
// succeeds.
const DamageCase kDamageCases[] = {
    {"MissingFile",
     [](const std::string&) {},
     "ENOENT",
     0,
     "ENOENT",
     {},
     "ENOENT",
     "ENOENT",
     0,
     "Error: can't open file ["},
    // What a power cut can leave of a create: no segment, as absent as a file
    // that is not there.
    {"HeaderShorterThan136",
     [](const std::string& path) {
         goodFile(path);
         // Any length below 136 counts as too short; the exact boundary of 135 against 136 is
         // tested in FileShorterThanAHeaderIsNoSegment.
         ASSERT_EQ(0, truncate(path.c_str(), 100));
     },
     "ENOENT",
     0,
     "ENOENT",
     {},
     "ENOENT",
     "ENOENT",
     0,
     "is a file too short for a segment header, not a segment file"},
    {"WrongMagic",
     [](const std::string& path) {
         goodFile(path);
         // The magic number is the first 16-bit value of the header.
         patchValue<uint16_t>(path, 0, 0x1234);
     },
     "EINVAL",
     0,
     "EINVAL",
     {},
     "EINVAL",
     "EINVAL",
     0,
     "Error: incorrect magic number (0x1234)"},
    {"WrongVersion",
     [](const std::string& path) {
         goodFile(path);
         // The version is the 16-bit value after the magic number. With the magic intact, the
         // reader gets as far as this second check.
         patchValue<uint16_t>(path, 2, 2);
     },
     "EINVAL",
     0,
     "EINVAL",
     {},
     "EINVAL",
     "EINVAL",
     0,
     "Error: incorrect disk cache version (0x2)"},
    {"TornAppend",
     tornAppend,
     "OK",
     0,
     "OK",
     {1, 0},
     "EIO",
     "EIO",
     0,
     "Error: can't read descriptor ["},
    {"FileEndsInsideLastDescriptor",
     [](const std::string& path) {
         goodFile(path);
         // Leaves 156 + 8 = 164 bytes: the descriptor's type is there but its length, which starts
         // at byte 8 of the descriptor, is gone.
         ASSERT_EQ(0, truncate(path.c_str(), kSecondDesc + 8));
     },
     "OK",
     0,
     "OK",
     {1},
     "EIO",
     "EIO",
     0,
     "Error: incomplete descriptor in ["},
    {"SlotPastEndOfFile",
     [](const std::string& path) {
         goodFile(path);
         // The file has 180 bytes and the slot leads to 1048576, so nothing of a descriptor is
         // there.
         setSlot(path, 2, 1 << 20);
     },
     "OK",
     0,
     "OK",
     {1},
     "EIO",
     "EIO",
     0,
     "Error: incomplete descriptor in ["},
    // Two slots lead past the end: the result ends before the first of them and
    // never holds an entry the file did not supply.
    {"TwoSlotsPastEndOfFile",
     [](const std::string& path) {
         goodFile(path);
         setSlot(path, 2, 1 << 20);
         // Farther out than slot 2, so in file order slot 2 is the first that fails and the list
         // ends after type 1.
         setSlot(path, 3, 1 << 21);
     },
     "OK",
     0,
     "OK",
     {1},
     "EIO",
     "EIO",
     0,
     "Error: incomplete descriptor in ["},
    {"LengthPastEndOfFile",
     [](const std::string& path) {
         goodFile(path);
         // The length is the 64-bit value at byte 8 of the descriptor. It must be checked against
         // the file before it is used as a size for memory. getSectionSize does no such check and
         // hands the stored value back.
         patchValue<uint64_t>(path, kSecondDesc + 8, kHuge);
     },
     "EIO",
     0,
     "EIO",
     {},
     "EIO",
     "OK",
     kHuge,
     "Error: section length 4611686018427387904 exceeds file ["},
    // A file of the header alone, whose slot 2 points at its end.
    {"SlotAtTheEndOfAHeaderOnlyFile",
     [](const std::string& path) {
         dctest::writeSegmentFile(path, {});
         // The offset equals the file size, the smallest one that lies outside. No good section
         // comes before it, so readAllSections succeeds with an empty list.
         setSlot(path, 2, 136);
     },
     "OK",
     0,
     "OK",
     {},
     "EIO",
     "EIO",
     0,
     "Error: can't read descriptor ["},
    {"DataCutShort",
     [](const std::string& path) {
         goodFile(path);
         // Leaves 177 bytes, so 5 of the 8 data bytes are present. The descriptor is whole and
         // still says 8, which is what getSectionSize reports.
         ASSERT_EQ(0, truncate(path.c_str(), fileLength(path) - 3));
     },
     "EIO",
     0,
     "EIO",
     {},
     "EIO",
     "OK",
     8,
     "Error: can't read file ["},
};

// Joins the fixture's cache and context with the table, so each damage case runs in a cache of its
// own.
class ReadDamageTest : public ReadTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(ReadDamageTest, EachReaderReportsTheDamageAndClosesTheFile) {
    const DamageCase& c = GetParam();
    c.build(pathOf(m_guid));
    // A fatal assertion inside a build function returns from that function only. Without this
    // check the readers would run on a file that was not damaged as intended.
    if (HasFatalFailure()) return;
    ScopedLogCapture log;
    // Taken after the file is built and compared after all four readers, so a descriptor left open
    // on any of their error paths shows in the count.
    const size_t fdsBefore = openFdCount();

    Bytes buf(64);
    std::vector<Section> sections = {windowOf(2, buf)};
    EXPECT_EQ(c.readSectionsResult, errnoName(cache().readSections(m_ctx, m_guid, sections, true)));
    if (std::string(c.readSectionsResult) == "OK") {
        EXPECT_EQ(c.readSectionsLen, sections[0].len);
    }

    std::vector<SectionV> all;
    EXPECT_EQ(c.readAllResult, errnoName(cache().readAllSections(m_ctx, m_guid, all)));
    if (std::string(c.readAllResult) == "OK") {
        std::vector<int> types;
        for (const SectionV& s : all) types.push_back(s.type);
        EXPECT_EQ(c.readAllTypes, types);
        // In the cases that return entries, type 1 lies first in the file and is undamaged, so its
        // data must arrive whole in spite of the damage behind it.
        if (!all.empty()) {
            EXPECT_EQ("aaaa", textOf(all[0].data));
        }
    }

    // Each reader gets its own fresh outputs, so a result left by one cannot hide a failure of the
    // next.
    Bytes data = bytesOf("keep");
    EXPECT_EQ(c.readCompleteResult, errnoName(cache().readCompleteSection(m_ctx, m_guid, 2, data)));
    uint64_t size = 0;
    EXPECT_EQ(c.sizeResult, errnoName(cache().getSectionSize(size, m_ctx, m_guid, 2, 0)));
    if (std::string(c.sizeResult) == "OK") {
        EXPECT_EQ(c.size, size);
    }

    EXPECT_EQ(fdsBefore, openFdCount()) << "a reader left a file open";
    EXPECT_TRUE(log->contains(c.logged, -1)) << log->dump();
}

INSTANTIATE_TEST_SUITE_P(Files, ReadDamageTest, ::testing::ValuesIn(kDamageCases),
                         [](const ::testing::TestParamInfo<DamageCase>& paramInfo) {
                             return paramInfo.param.name;
                         });

// ---- the first read: the header and the rest of the first page arrive in one
// read; what a descriptor or a window holds past them is read on its own

// Bytes that differ from position to position, so a window read from the wrong
// place shows.
std::string patterned(size_t n, char first) {
    std::string s(n, '\0');
    // The first 23 bytes count up from first, and each further run of 23 starts one higher, for
    // three runs: byte 0 is 'a', byte 22 is 'w', byte 23 is 'b'. The pattern repeats after 69
    // bytes. The largest step is 22 + 2 = 24, so the text stays within one case of letters and 'a'
    // data cannot pass for 'A' data.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23 + i / 23 % 3);
    return s;
}

// Two lengths fix the whole layout: the second descriptor is at 152 + firstLen and its data 16
// bytes later. With a firstLen of 3936 the descriptor covers bytes 4088 to 4103, half of it on
// each side of the page end.
struct PageEdgeCase {
    const char* name;
    size_t firstLen;   // data of the type-1 section, whose descriptor is at 136
    size_t secondLen;  // data of the type-2 section, whose descriptor follows it
};

void PrintTo(const PageEdgeCase& c, std::ostream* os) { *os << c.name; }

// The page read first is 4096 bytes; the type-2 descriptor lies at 152 + firstLen.
const PageEdgeCase kPageEdges[] = {
    {"AllInsideThePage", 100, 200},
    {"DescriptorEndsAtThePageEnd", 4096 - 16 - 152, 40},
    {"DescriptorAcrossThePageEnd", 4096 - 8 - 152, 40},
    {"DescriptorJustPastThePage", 4096 - 152, 40},
    {"DataAcrossThePageEnd", 3000, 3000},
    {"DataEndsAtThePageEnd", 3000, 4096 - 3168},
    {"SecondSectionWellPastThePage", 9000, 100},
};

class ReadPageEdgeTest : public ReadTest, public ::testing::WithParamInterface<PageEdgeCase> {};

TEST_P(ReadPageEdgeTest, EveryReaderGetsTheStoredBytes) {
    const PageEdgeCase& c = GetParam();
    const std::string first = patterned(c.firstLen, 'a');
    const std::string second = patterned(c.secondLen, 'A');
    dctest::writeSegmentFile(pathOf(m_guid), {{1, 3, first}, {2, 5, second}});
    // The segment is written before this count, so the figure covers the readers alone.
    const size_t fdsBefore = openFdCount();

    // The second whole, a window inside it, the last bytes of the first and
    // the first whole.
    Bytes whole(c.secondLen + 10, 0xEE), inside(7, 0xEE), tail(64, 0xEE), head(c.firstLen, 0xEE);
    // The requests jump back and forth between the two sections, so each must be read from its own
    // position and not from where the one before it ended.
    std::vector<Section> sections = {windowOf(2, whole), windowOf(2, inside, c.secondLen / 2),
                                     windowOf(1, tail, c.firstLen - 3), windowOf(1, head)};
    ASSERT_EQ("OK", errnoName(cache().readSections(m_ctx, m_guid, sections, false)));
    EXPECT_EQ(second, std::string(whole.begin(), whole.begin() + sections[0].len));
    EXPECT_EQ(0xEE, whole[c.secondLen]) << "wrote past the delivered bytes";
    EXPECT_EQ(second.substr(c.secondLen / 2, 7), textOf(inside));
    EXPECT_EQ(first.substr(c.firstLen - 3), std::string(tail.begin(), tail.begin() + 3));
    EXPECT_EQ(3u, sections[2].len);
    EXPECT_EQ(first, textOf(head));

    Bytes data;
    ASSERT_EQ("OK", errnoName(cache().readCompleteSection(m_ctx, m_guid, 2, data)));
    EXPECT_EQ(second, textOf(data));
    ASSERT_EQ("OK", errnoName(cache().readCompleteSection(m_ctx, m_guid, 1, data)));
    EXPECT_EQ(first, textOf(data));
    uint64_t size = 0;
    ASSERT_EQ("OK", errnoName(cache().getSectionSize(size, m_ctx, m_guid, 2, 0)));
    EXPECT_EQ(c.secondLen, size);
    std::vector<SectionV> all;
    // The list is in file order, so the type-2 section is entry 1 in all these layouts.
    ASSERT_EQ("OK", errnoName(cache().readAllSections(m_ctx, m_guid, all)));
    ASSERT_EQ(2u, all.size());
    EXPECT_EQ(5, all[1].sub);
    EXPECT_EQ(second, textOf(all[1].data));
    EXPECT_EQ(fdsBefore, openFdCount()) << "a reader left a file open";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ReadPageEdgeTest, ::testing::ValuesIn(kPageEdges),
                         [](const ::testing::TestParamInfo<PageEdgeCase>& paramInfo) {
                             return paramInfo.param.name;
                         });

// The first page cut inside the straddling descriptor: the part that arrived
// is not taken for a descriptor, and the read of the whole one comes up short.
TEST_F(ReadTest, FileEndingInsideADescriptorThatCrossesThePageEnd) {
    // The first section's 3936 bytes put the second descriptor at 152 + 3936 = 4088.
    dctest::writeSegmentFile(pathOf(m_guid),
                             {{1, 0, std::string(4096 - 8 - 152, 'a')}, {2, 0, "cccc"}});
    // Leaves 4100 bytes: 8 bytes of the descriptor arrive with the first page and 4 more follow
    // it, 12 of the 16 needed.
    ASSERT_EQ(0, truncate(pathOf(m_guid).c_str(), 4096 + 4));
    ScopedLogCapture log;
    Bytes buf(16, 0xEE);
    std::vector<Section> sections = {windowOf(2, buf)};
    EXPECT_EQ("OK", errnoName(cache().readSections(m_ctx, m_guid, sections, false)));
    EXPECT_EQ(0u, sections[0].len);
    EXPECT_TRUE(log->contains("Error: can't read descriptor [", -1)) << log->dump();
    Bytes data = bytesOf("keep");
    EXPECT_EQ("EIO", errnoName(cache().readCompleteSection(m_ctx, m_guid, 2, data)));
    EXPECT_EQ("keep", textOf(data));
    uint64_t size = 0;
    EXPECT_EQ("EIO", errnoName(cache().getSectionSize(size, m_ctx, m_guid, 2, 0)));
}

// A file of exactly the header: every reader gets past it and finds no section.
TEST_F(ReadTest, FileOfTheHeaderAloneHoldsNoSection) {
    dctest::writeSegmentFile(pathOf(m_guid), {});
    ASSERT_EQ(136u, fileLength(pathOf(m_guid)));
    Bytes buf(16);
    std::vector<Section> sections = {windowOf(2, buf)};
    EXPECT_EQ("OK", errnoName(cache().readSections(m_ctx, m_guid, sections, false)));
    EXPECT_EQ(ENOENT, sections[0].err);
    EXPECT_EQ(0u, sections[0].len);
    Bytes data = bytesOf("keep");
    EXPECT_EQ("ENOENT", errnoName(cache().readCompleteSection(m_ctx, m_guid, 2, data)));
    EXPECT_EQ("keep", textOf(data));
    uint64_t size = 0;
    EXPECT_EQ("ENOENT", errnoName(cache().getSectionSize(size, m_ctx, m_guid, 2, 0)));
    std::vector<SectionV> all;
    EXPECT_EQ("OK", errnoName(cache().readAllSections(m_ctx, m_guid, all)));
    EXPECT_TRUE(all.empty());
}

// A file one byte short of a header (or empty, as a power cut leaves a create
// whose rename reached the disk and its bytes did not) is no segment; a whole
// header alone is one, without sections.
TEST_F(ReadTest, FileShorterThanAHeaderIsNoSegment) {
    // The empty file and the longest one that is still too short.
    for (off_t size : {0, 135}) {
        dctest::writeSegmentFile(pathOf(m_guid), {});
        ASSERT_EQ(0, truncate(pathOf(m_guid).c_str(), size));
        ScopedLogCapture log;
        Bytes buf(16);
        std::vector<Section> sections = {windowOf(2, buf)};
        EXPECT_EQ("ENOENT", errnoName(cache().readSections(m_ctx, m_guid, sections, false)));
        EXPECT_TRUE(log->contains("[" + pathOf(m_guid) +
                                      "] is a file too short for a segment header, not a "
                                      "segment file",
                                  -1))
            << log->dump();
        // Existence and syncing must judge the file as the readers do, or a segment would be
        // reported as present that no reader can open.
        EXPECT_FALSE(cache().doesSegmentExist(m_ctx, m_guid));
        EXPECT_EQ("ENOENT", errnoName(cache().syncSegment(m_ctx, m_guid)));
    }
    // The last pass left 135 bytes; truncate extends the file by one zero byte to exactly the
    // header's size, which is enough.
    ASSERT_EQ(0, truncate(pathOf(m_guid).c_str(), 136));
    EXPECT_TRUE(cache().doesSegmentExist(m_ctx, m_guid));
}

// ---- threads

TEST_F(ReadTest, ConcurrentReadersOfOneSegmentGetExactResults) {
    std::string big(1000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
    const std::string small = "0123456789abcdefghijklmnopqrstuv";
    dctest::writeSegmentFile(pathOf(m_guid), {{0, 0, small}, {3, 4, big}, {5, 0, "x"}});

    // Threads only count mismatches here; the total is asserted once after they are joined.
    std::atomic<int> wrong{0};
    auto reader = [&](int seed) {
        for (int i = 0; i < 200; ++i) {
            // Differs by thread and by round and stays within 0 to 999, so substr below cannot
            // throw. Near the end both sides shorten alike: for seed 0 and round 58 the offset is
            // 986, and window and substr both give 14 bytes.
            uint64_t off = static_cast<uint64_t>((seed * 131 + i * 17) % 1000);
            Bytes buf(16);
            std::vector<Section> window = {windowOf(3, buf, off)};
            if (cache().readSections(m_ctx, m_guid, window, true).IsError() ||
                std::string(buf.begin(), buf.begin() + window[0].len) != big.substr(off, 16))
                ++wrong;
            std::vector<SectionV> all;
            if (cache().readAllSections(m_ctx, m_guid, all).IsError() || all.size() != 3 ||
                textOf(all[0].data) != small || textOf(all[1].data) != big ||
                textOf(all[2].data) != "x")
                ++wrong;
            Bytes data;
            if (cache().readCompleteSection(m_ctx, m_guid, 3, data).IsError() ||
                textOf(data) != big)
                ++wrong;
            uint64_t size = 0;
            if (cache().getSectionSize(size, m_ctx, m_guid, 3, 4).IsError() || size != 1000)
                ++wrong;
        }
    };
    // Counted before the first thread starts and again after the last is joined, since files that
    // readers hold open in between would change the figure.
    const size_t fdsBefore = openFdCount();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) threads.emplace_back(reader, t);
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, wrong.load());
    EXPECT_EQ(fdsBefore, openFdCount());
}

}  // namespace

namespace {

// A last section growing under the readers: the file grows before the length
// that claims the new bytes, so no reader may see a length its file does not
// hold, whenever it measured the file.
TEST_F(ReadTest, ReadersOfAGrowingLastSectionNeverSeeALengthPastTheFile) {
    // Type 0 is written second, so it is the last section in the file and can grow where it lies.
    dctest::writeSegmentFile(pathOf(m_guid), {{2, 0, "head"}, {0, 0, "x"}});
    std::atomic<bool> growing{true};
    std::atomic<int> failures{0};
    std::thread reader([&] {
        while (growing) {
            std::vector<unsigned char> data;
            if (cache().readCompleteSection(m_ctx, m_guid, 0, data).IsError()) ++failures;
            // Made anew in each pass because readAllSections refuses a vector that already has
            // entries.
            std::vector<SectionV> all;
            if (cache().readAllSections(m_ctx, m_guid, all).IsError() || all.size() != 2)
                ++failures;
        }
    });
    std::string bytes = "y";
    // Even sizes grow the section with truncateSection, odd ones by writing one byte at its end:
    // size 2 extends it from 1 to 2, size 3 writes at offset 2. Both ways of growing are thus run
    // against the reader, up to 2999 bytes.
    for (uint64_t size = 2; size < 3000; ++size) {
        if (size % 2 == 0) {
            ASSERT_FALSE(cache().truncateSection(m_ctx, m_guid, 0, 0, size).IsError());
        } else {
            // The offset size - 1 is the current length of the section, so the write appends
            // without a gap.
            Section s = dctest::sectionOver(0, 0, bytes, size - 1);
            ASSERT_FALSE(
                cache().writeSections(m_ctx, m_guid, {s}, false, FORCE_DISK_LOC_NONE).IsError());
        }
    }
    // The flag lets the reader finish its current pass; the join must come before the counter is
    // checked, and before the locals it refers to go away.
    growing = false;
    reader.join();
    EXPECT_EQ(0, failures.load());
}

}  // namespace
