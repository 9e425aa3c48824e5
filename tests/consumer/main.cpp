// A minimal host of the installed library: makes a cache on one volume in a scratch directory,
// tears it down and prints "consumer ok" and the version of the headers and of the library
// ("version HEADERS LIBRARY"). Single-threaded; the cache runs its own thread.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "diskcache/diskcache.h"

using namespace ObjectStore;

namespace {

// Runs the cache in root; the cache is destroyed (its thread stopped) before this returns.
bool runCache(const std::string& root) {
    const std::string volume = root + "/vol0";
    std::error_code ec;
    if (!std::filesystem::create_directory(volume, ec)) {
        std::fprintf(stderr, "cannot create %s: %s\n", volume.c_str(), ec.message().c_str());
        return false;
    }
    DiskCache cache(VOLUMES_NOT_PERSISTENT);
    CZoError e = cache.init(root + "/cache", std::vector<std::string>{volume}, 90, 80, 95, 1000,
                            nullptr, PRUNING_RANDOM);
    if (e.IsError()) {
        std::fprintf(stderr, "init failed: %s\n", e.AsString().c_str());
        return false;
    }
    return true;
}

}  // namespace

int main() {
    std::string base = std::filesystem::temp_directory_path().string() + "/dcconsumer.XXXXXX";
    if (mkdtemp(base.data()) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const bool ok = runCache(base);
    std::error_code ec;
    std::filesystem::remove_all(base, ec);
    if (!ok) return 1;
    std::printf("consumer ok\nversion %s %s\n", DISKCACHE_VERSION_STRING, diskcacheVersion());
    return 0;
}
