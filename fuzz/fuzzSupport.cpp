// The fuzz targets' shared helpers. The scratch directory and the segment cache
// are function-local statics, made at first use and destroyed at exit, on the
// one thread that runs the inputs.
#include "fuzzSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/osUtils.h"

namespace dcfuzz {

using namespace ObjectStore;

void propertyViolated(const char* file, int line, const char* cond, const char* format, ...) {
    fprintf(stderr, "%s:%d: property violated: %s\n  ", file, line, cond);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fprintf(stderr, "\n");
    // Aborting skips static destructors, so the scratch directory of a failed run stays on disk.
    abort();
}

namespace {

class ScratchDir {
public:
    ScratchDir() {
        const char* base = getenv("TMPDIR");
        // An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the six X's in place, so
        // the pattern has to be a writable string.
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/dcfuzz.XXXXXX";
        if (mkdtemp(&pattern[0]) == nullptr) {
            perror("dcfuzz: mkdtemp");
            abort();
        }
        m_path = pattern;
    }
    ~ScratchDir() { rmTree(m_path); }
    const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

class SilentLogWriter : public CLogWriterInterface {
public:
    int getLogLevel() override { return -1000; }
    void logMessageV(int, const char*, int, const char*, va_list) override {}
};

}  // namespace

const std::string& scratchDir() {
    static ScratchDir dir;
    return dir.path();
}

void quietLog() {
    const char* level = getenv("DISKCACHE_LOG_LEVEL");
    if (level != nullptr && *level != '\0') return;
    g_ptrLogWriter.reset(new SilentLogWriter);
}

bool writeBytes(const std::string& path, const uint8_t* data, size_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(fd, data + done, size - done);
        // An error ends the loop with done short of size, which the return below reports as false;
        // a partial write just continues from done.
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // close comes first in the condition so that the descriptor is released even after a short
    // write.
    return ::close(fd) == 0 && done == size;
}

void freshDir(const std::string& path) {
    rmTree(path);
    if (createDir(path) != 0) {
        fprintf(stderr, "dcfuzz: cannot create %s\n", path.c_str());
        abort();
    }
}

namespace {

std::unique_ptr<SegmentCache> makeSegmentCache() {
    quietLog();
    std::unique_ptr<SegmentCache> s(new SegmentCache);
    const std::string root = join(scratchDir(), "segments");
    const std::string volume = join(root, "vol1");
    freshDir(volume);
    CZoError e =
        s->cache.init(join(root, "cache"), {volume}, 90, 80, 95, 1000, nullptr, PRUNING_LRU);
    if (e.IsError()) {
        fprintf(stderr, "dcfuzz: cache init failed: %s\n", e.AsString().c_str());
        abort();
    }
    // The context has no constructor, so its plain fields hold garbage until set here, before
    // registerContext reads them.
    s->ctx.dir = "A";
    s->ctx.useNonPrunableDir = false;
    s->ctx.moveOnWrite = false;
    s->ctx.vol = 0;
    s->ctx.registered = false;
    e = s->cache.registerContext(s->ctx);
    if (e.IsError()) {
        fprintf(stderr, "dcfuzz: registerContext failed: %s\n", e.AsString().c_str());
        abort();
    }
    // The guid's first two pairs of characters name the directories: f1f2aa... lies in A/f1/f2
    // under the volume. The directory is made here because writeBytes creates only the file.
    s->guid = std::string("f1f2") + std::string(40, 'a');
    const std::string dir = join(volume, "A/f1/f2");
    createDir(dir);
    s->segmentFile = join(dir, s->guid);
    return s;
}

}  // namespace

SegmentCache& segmentCache() {
    // makeSegmentCache calls scratchDir(), so that static is complete before this one and is
    // destroyed after it: at exit the cache shuts down while its directories still exist.
    static std::unique_ptr<SegmentCache> cache = makeSegmentCache();
    return *cache;
}

}  // namespace dcfuzz
