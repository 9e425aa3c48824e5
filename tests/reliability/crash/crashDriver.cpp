// The program the crash test kills: it opens a cache over a prepared root, runs
// one operation between two failing opens that mark it in a system-call trace,
// and leaves at once. Single-threaded except for a migration's workers.
//
// Usage: crashDriver <operation> <root>. After its setup it writes "ready" and
// waits for a byte on standard input before the operation. Exit status 0 when
// the operation succeeded, 1 when it failed, 2 for a bad command line or setup.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "crashScenario.h"

using namespace ObjectStore;
using namespace crashcase;

namespace {

void marker(const char* name) { (void)::open(name, O_RDONLY); }

// Tells the test (on standard output) that the setup is done and waits (on
// standard input) until strace is attached. strace counts a call per thread
// from the moment it attaches, so the calls of the setup do not count, and a
// migration worker's n-th call is not preceded by the main thread's n-th.
bool waitForTracer() {
    if (::write(1, "ready\n", 6) != 6) return false;
    char go = 0;
    return ::read(0, &go, 1) == 1;
}

std::mutex g_doneLock;
std::condition_variable g_doneCv;
bool g_done = false;   // guarded by g_doneLock
int g_doneError = -1;  // guarded by g_doneLock

void migrationDone(int error, const std::string&, const std::string&) {
    std::lock_guard<std::mutex> hold(g_doneLock);
    g_done = true;
    g_doneError = error;
    g_doneCv.notify_all();
}

std::vector<Section> sectionsOf(const Content& content) {
    std::vector<Section> sections;
    for (const RawSection& s : content)
        sections.push_back(dctest::sectionOver(s.type, s.sub, s.data));
    return sections;
}

struct Run {
    DiskCache& cache;
    DiskCacheContext& ctx;
    const Layout& layout;
};

typedef std::function<bool(Run&)> Operation;

bool ok(const CZoError& e) { return !e.IsError(); }

// The data of every section stays alive in the scenario's strings for the call.
const std::map<std::string, Operation>& operations() {
    static const std::map<std::string, Operation> table = {
        {"append",
         [](Run& r) {
             static const RawSection s = appended();
             return ok(r.cache.writeSections(r.ctx, target(),
                                             {dctest::sectionOver(s.type, s.sub, s.data)}, false,
                                             FORCE_DISK_LOC_NONE));
         }},
        {"overwrite",
         [](Run& r) {
             static const RawSection s = overwritten();
             return ok(r.cache.writeSections(
                 r.ctx, target(), {dctest::sectionOver(s.type, s.sub, s.data, kOverwriteOff)},
                 false, FORCE_DISK_LOC_NONE));
         }},
        {"overwriteGrow",
         [](Run& r) {
             static const RawSection s = grown();
             return ok(r.cache.writeSections(r.ctx, target(),
                                             {dctest::sectionOver(s.type, s.sub, s.data, kGrowOff)},
                                             false, FORCE_DISK_LOC_NONE));
         }},
        {"truncateShrink",
         [](Run& r) { return ok(r.cache.truncateSection(r.ctx, target(), 2, 0, kShrinkTo)); }},
        {"truncateExtend",
         [](Run& r) { return ok(r.cache.truncateSection(r.ctx, target(), 2, 0, kExtendTo)); }},
        {"truncateAdd",
         [](Run& r) {
             return ok(r.cache.truncateSection(r.ctx, target(), kAddedType, kAddedSub, kAddedLen));
         }},
        {"create",
         [](Run& r) {
             static const Content c = createdContent();
             return ok(r.cache.createSegment(r.ctx, created(), sectionsOf(c), false, false, false));
         }},
        {"replace",
         [](Run& r) {
             static const Content c = replacement();
             return ok(r.cache.replaceSegment(r.ctx, target(), sectionsOf(c)));
         }},
        {"delete",
         [](Run& r) {
             return ok(r.cache.deleteSegment(r.ctx, target(), false, false, RECYCLE_NO));
         }},
        {"recycle",
         [](Run& r) {
             return ok(r.cache.deleteSegment(r.ctx, target(), false, false, RECYCLE_YES));
         }},
        {"markDirtyCopy", [](Run& r) { return ok(r.cache.markDirty(r.ctx, target(), false)); }},
        {"markDirtyMove", [](Run& r) { return ok(r.cache.markDirty(r.ctx, target(), true)); }},
        {"moveToPrunable", [](Run& r) { return ok(r.cache.moveToPrunable(r.ctx, target())); }},
        {"addVolume", [](Run& r) { return r.cache.addVolume(r.layout.vol3) == 0; }},
        {"removeVolume", [](Run& r) { return r.cache.removeVolume(r.layout.vol2) == 0; }},
        {"disableVolume", [](Run& r) { return r.cache.disableNewSegments(r.layout.vol2) == 0; }},
        {"migrate",
         [](Run& r) {
             if (r.cache.m_migrator.migrate(1, r.layout.vol1, r.layout.dst) != 0) return false;
             std::unique_lock<std::mutex> hold(g_doneLock);
             g_doneCv.wait(hold, [] { return g_done; });
             return g_doneError == 0;
         }},
    };
    return table;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s <operation> <root>\n", argv[0]);
        return 2;
    }
    // The test may be gone before "ready" is written; that write then fails
    // with EPIPE and the driver exits with 2, which it would not report if it
    // died of the signal.
    signal(SIGPIPE, SIG_IGN);
    const std::string op = argv[1];
    const Layout layout(argv[2]);
    // Keeps the trace free of log writes, whose count would vary with the level.
    g_ptrLogWriter.reset(new dctest::QuietLog);

    if (op == "initSave") {
        // The init itself is the operation: a third volume joins the saved table.
        if (!waitForTracer()) return 2;
        marker(kBeginMarker);
        DiskCache cache(VOLUMES_PERSISTENT);
        const bool done = ok(cache.init(layout.cacheDir, {layout.vol1, layout.vol2, layout.vol3},
                                        90, 80, 95, 100, nullptr, PRUNING_LRU));
        marker(kEndMarker);
        _exit(done ? 0 : 1);
    }
    auto it = operations().find(op);
    if (it == operations().end()) {
        fprintf(stderr, "unknown operation %s\n", op.c_str());
        return 2;
    }
    DiskCache cache(VOLUMES_PERSISTENT);
    if (!ok(cache.init(layout.cacheDir, layout.volumes(), 90, 80, 95, 100, migrationDone,
                       PRUNING_LRU))) {
        fprintf(stderr, "init failed\n");
        return 2;
    }
    DiskCacheContext ctx = dctest::makeContext(kTree, kPinTree);
    ctx.useNonPrunableDir = true;
    if (!ok(cache.registerContext(ctx))) return 2;
    ctx.vol = 1;
    Run run{cache, ctx, layout};
    if (!waitForTracer()) return 2;
    marker(kBeginMarker);
    const bool done = it->second(run);
    marker(kEndMarker);
    // Nothing after the window matters, and a destructor's calls would only add
    // kill points outside it.
    _exit(done ? 0 : 1);
}
