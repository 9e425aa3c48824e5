// Fuzzes the readers of the cache root's two text files: volume_info
// (parseVolumeInfoLine, readVolumeInfo) and the migrate record
// (parseMigrateRecord, readMigrateRecord), the whole input taken as each file's
// text. What they accept must be something the cache could have written and
// reads back the same; the file readers agree with the text parsers. One thread.
#include <cerrno>
#include <cstdint>
#include <map>
#include <string>

#include "diskcache/diskcacheFiles.h"
#include "fuzzSupport.h"
#include "platform/osUtils.h"

using namespace ObjectStore;

namespace {

const std::string& cacheRoot() {
    static const std::string root = [] {
        std::string dir = join(dcfuzz::scratchDir(), "cache");
        dcfuzz::freshDir(dir);
        return dir;
    }();
    return root;
}

// A line the parser takes names a volume, and the line saveVolumeInfo writes
// for that volume parses back to it: otherwise a restart would move the index.
void checkLine(const std::string& line) {
    std::string path;
    VolIndex index = 0;
    if (!parseVolumeInfoLine(line, path, index)) return;
    FUZZ_CHECK(index != 0, "index 0 from [%s]", line.c_str());
    FUZZ_CHECK(!path.empty(), "empty path from [%s]", line.c_str());
    std::string again;
    VolIndex againIndex = 0;
    const std::string saved = path + "," + std::to_string(index);
    FUZZ_CHECK(
        parseVolumeInfoLine(saved, again, againIndex) && again == path && againIndex == index,
        "[%s] parses, but its saved form [%s] does not read back", line.c_str(), saved.c_str());
}

void checkVolumeInfo(const std::string& text) {
    std::map<VolIndex, std::string> expected;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        checkLine(line);
        std::string path;
        VolIndex index = 0;
        if (parseVolumeInfoLine(line, path, index)) expected[index] = path;
        start = end + 1;
    }
    FUZZ_CHECK(dcfuzz::writeBytes(join(cacheRoot(), VOLUME_INFO_FNAME),
                                  reinterpret_cast<const uint8_t*>(text.data()), text.size()),
               "cannot write volume_info");
    VolumeInfoContents contents;
    int r = readVolumeInfo(cacheRoot(), contents);
    FUZZ_CHECK(r == 0, "readVolumeInfo: %d", r);
    FUZZ_CHECK(contents.volumes.count(0) == 0, "readVolumeInfo yields index 0");
    FUZZ_CHECK(contents.volumes == expected, "readVolumeInfo: %zu volumes, its lines give %zu",
               contents.volumes.size(), expected.size());
}

void checkMigrateRecord(const std::string& text) {
    MigrateRecord parsed;
    int r = parseMigrateRecord(text, parsed);
    FUZZ_CHECK(r == 0 || r == EINVAL, "parseMigrateRecord: %d", r);
    if (r == 0) {
        FUZZ_CHECK(parsed.vol != 0 && !parsed.src.empty() && !parsed.dst.empty(),
                   "accepted record vol %u src [%s] dst [%s]", parsed.vol, parsed.src.c_str(),
                   parsed.dst.c_str());
        // What the migrator writes for this record must resume the same migration.
        const std::string written =
            std::to_string(parsed.vol) + "\n" + parsed.src + "\n" + parsed.dst + "\n";
        MigrateRecord again;
        FUZZ_CHECK(parseMigrateRecord(written, again) == 0 && again.vol == parsed.vol &&
                       again.src == parsed.src && again.dst == parsed.dst,
                   "record written back as [%s] does not read the same", written.c_str());
    }
    FUZZ_CHECK(dcfuzz::writeBytes(join(cacheRoot(), MIGRATE_FILE),
                                  reinterpret_cast<const uint8_t*>(text.data()), text.size()),
               "cannot write migrate");
    MigrateRecord read;
    int fr = readMigrateRecord(cacheRoot(), read);
    FUZZ_CHECK(fr == r, "readMigrateRecord %d, parseMigrateRecord %d", fr, r);
    FUZZ_CHECK(
        fr != 0 || (read.vol == parsed.vol && read.src == parsed.src && read.dst == parsed.dst),
        "readMigrateRecord and parseMigrateRecord disagree");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    checkLine(text);
    checkVolumeInfo(text);
    checkMigrateRecord(text);
    return 0;
}
