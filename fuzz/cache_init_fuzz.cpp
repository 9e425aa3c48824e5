// Fuzzes DiskCache::init on a cache root holding a fuzzed volume_info and,
// after the input's first NUL byte, a fuzzed migrate record, with two configured
// volumes and one segment. '@' in the input stands for the input's own scratch
// directory, so the fuzzer can name real volumes and migrations; an input whose
// files would send the cache outside that directory is not run, since a resumed
// migration copies and removes files at the places it names. After a successful
// init without a migration, volume_info must still hold every volume it held,
// at its index, and the configured ones. Runs on one thread; the cache's own
// threads end with it.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "diskcache/diskcacheFiles.h"
#include "fuzzSupport.h"
#include "platform/osUtils.h"

using namespace ObjectStore;

namespace {

struct Root {
    std::string dir;  // everything this input may touch
    std::string cache;
    std::vector<std::string> volumes;
};

const Root& root() {
    static const Root r = [] {
        dcfuzz::quietLog();
        Root made;
        made.dir = join(dcfuzz::scratchDir(), "init");
        made.cache = join(made.dir, "cache");
        made.volumes = {join(made.dir, "vol1"), join(made.dir, "vol2")};
        return made;
    }();
    return r;
}

// A fresh root: the cache directory, two volumes, one small segment on the
// first (so a migration or a rescan has a file to find) and an empty "dst".
void layOut(const Root& r) {
    dcfuzz::freshDir(r.dir);
    createDir(r.cache);
    for (const std::string& v : r.volumes) createDir(v);
    createDir(join(r.dir, "dst"));
    const std::string segDir = join(r.volumes[0], "A/f1/f2");
    createDir(segDir);
    uint8_t image[136 + 16 + 4] = {0};
    image[0] = image[1] = 0xDC;
    image[2] = 1;
    image[8] = 136;  // slot 0: one section of type 0, sub 0, four bytes
    image[136 + 8] = 4;
    memcpy(image + 136 + 16, "data", 4);
    dcfuzz::writeBytes(join(segDir, "f1f2" + std::string(40, 'a')), image, sizeof(image));
}

bool confined(const Root& r, const std::string& path) {
    return path.compare(0, r.dir.size() + 1, r.dir + "/") == 0 &&
           path.find("..") == std::string::npos;
}

// Whether every place the two files name lies inside the input's directory.
// They are read with the same functions init reads them with.
bool staysInside(const Root& r, const VolumeInfoContents& info, bool hasRecord) {
    for (const auto& entry : info.volumes)
        if (!confined(r, entry.second)) return false;
    if (!hasRecord) return true;
    MigrateRecord record;
    if (readMigrateRecord(r.cache, record) != 0) return true;  // init refuses it unread
    return confined(r, record.src) && confined(r, record.dst);
}

void ignoreMigration(int, const std::string&, const std::string&) {}

void checkVolumeInfoKept(const Root& r, const VolumeInfoContents& before) {
    VolumeInfoContents after;
    int e = readVolumeInfo(r.cache, after);
    FUZZ_CHECK(e == 0, "volume_info after init: %d", e);
    FUZZ_CHECK(after.skippedLines.empty(), "init saved a line it cannot read: [%s]",
               after.skippedLines.front().c_str());
    for (const auto& entry : before.volumes) {
        auto it = after.volumes.find(entry.first);
        FUZZ_CHECK(it != after.volumes.end() && it->second == entry.second,
                   "volume %u [%s] lost by init", entry.first, entry.second.c_str());
    }
    for (const std::string& v : r.volumes) {
        bool found = false;
        for (const auto& entry : after.volumes) found = found || entry.second == v;
        FUZZ_CHECK(found, "configured volume [%s] missing from volume_info", v.c_str());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Root& r = root();
    std::string text(reinterpret_cast<const char*>(data), size);
    for (size_t at = text.find('@'); at != std::string::npos;
         at = text.find('@', at + r.dir.size()))
        text.replace(at, 1, r.dir);
    const size_t nul = text.find('\0');
    const std::string volumeInfo = text.substr(0, nul);
    const bool hasRecord = nul != std::string::npos;

    layOut(r);
    dcfuzz::writeBytes(join(r.cache, VOLUME_INFO_FNAME),
                       reinterpret_cast<const uint8_t*>(volumeInfo.data()), volumeInfo.size());
    if (hasRecord) {
        const std::string record = text.substr(nul + 1);
        dcfuzz::writeBytes(join(r.cache, MIGRATE_FILE),
                           reinterpret_cast<const uint8_t*>(record.data()), record.size());
    }
    VolumeInfoContents before;
    readVolumeInfo(r.cache, before);
    if (!staysInside(r, before, hasRecord)) return 0;

    DiskCache cache(VOLUMES_PERSISTENT);
    CZoError e = cache.init(r.cache, r.volumes, 90, 80, 95, 100, &ignoreMigration, PRUNING_LRU);
    if (!e.IsError() && !hasRecord) checkVolumeInfoKept(r, before);
    return 0;
}
