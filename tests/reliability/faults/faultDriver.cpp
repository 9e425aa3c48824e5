// A host that runs one named cache operation with the I/O layer's table of
// system calls replaced by the injecting one of faultTable.h, which watches
// the calls the operation makes on this thread: it lists them, fails a chosen
// one or shortens a chosen transfer, as the environment says. It prints one JSON line:
// the operation's result, what it logged, descriptors, open segments and locks
// left behind, and what every segment reads back as from a fresh cache. Single
// threaded but for the lock probe and the cache's own threads.
//
// Usage: faultDriver ROOT OPERATION     (ROOT: an empty scratch directory)
//        faultDriver ROOT OPERATION --idle   (its setup only: the state before)
//        faultDriver --list             (the operations, one a line)
//        faultDriver --entries          (the names of the table's entries, one a line)
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/testSupport.h"
#include "diskcache/diskcache.h"
#include "faults/faultTable.h"
#include "support/logging.h"

using namespace ObjectStore;

namespace {

const char* const kTop = "prun";
const char* const kKeep = "keep";

struct Driver;
struct Operation {
    const char* name;
    // Runs before the begin marker, after the common setup; may be null.
    std::function<void(Driver&)> prepare;
    std::function<CZoError(Driver&)> run;
};

std::string bytesOf(char c, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>(c + i % 23);
    return s;
}

// Open descriptors but the cache root's LOCK held read-only and the root
// directory held locked (rootFd, -1 for none), which init takes and keeps until
// the cache is destroyed, also when a later step of init fails.
int countFds(int rootFd) {
    static const std::string kLock = "/cache/LOCK";
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        if (rootFd >= 0 && atoi(e->d_name) == rootFd) continue;
        char target[4096];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
        const std::string to = len > 0 ? std::string(target, static_cast<size_t>(len)) : "";
        const bool lock = to.size() >= kLock.size() &&
                          to.compare(to.size() - kLock.size(), kLock.size(), kLock) == 0;
        if (lock && (fcntl(atoi(e->d_name), F_GETFL) & O_ACCMODE) == O_RDONLY) continue;
        ++n;
    }
    closedir(d);
    return n - 1;  // the listing's own descriptor
}

CZoError fromErrno(int err) { return err == 0 ? CZoError::Success() : DC_ERRNO(err); }

// The migration callback's error, -1 until it comes.
std::atomic<int> g_migrated{-1};
void onMigrated(int error, const std::string&, const std::string&) { g_migrated = error; }

struct Driver {
    std::string root, cacheDir;
    std::vector<std::string> volumes;
    std::unique_ptr<DiskCache> cache;
    DiskCacheContext ctx;    // ordinary tree only
    DiskCacheContext ctxNp;  // with the nonprunable tree
    std::map<std::string, VolIndex> volOf;
    // Buffers outliving the sections that point at them.
    std::vector<std::string> keep;
    std::vector<std::vector<unsigned char>> readBufs;

    explicit Driver(const std::string& r) : root(r), cacheDir(r + "/cache") {
        for (int i = 1; i <= 2; ++i) {
            volumes.push_back(r + "/vol" + std::to_string(i));
            createDir(volumes.back());
        }
        ctx = dctest::makeContext(kTop);
        ctxNp = dctest::makeContext(kTop, kKeep);
        ctxNp.useNonPrunableDir = true;
    }

    CZoError start() {
        cache.reset(new DiskCache(VOLUMES_PERSISTENT));
        CZoError e = cache->init(cacheDir, volumes, 90, 80, 95, 100, onMigrated, PRUNING_LRU);
        if (e.IsError()) return e;
        cache->registerContext(ctx);
        return cache->registerContext(ctxNp);
    }

    Section section(int type, int sub, const std::string& bytes, uint64_t off = 0) {
        keep.push_back(bytes);
        return dctest::sectionOver(type, sub, keep.back(), off);
    }

    DiskCacheContext& on(DiskCacheContext& c, const std::string& guid) {
        c.vol = volOf[guid];
        return c;
    }

    void create(const std::string& guid, const std::vector<Section>& sections) {
        CZoError e = cache->createSegment(ctx, guid, sections, false, false, false);
        if (e.IsError()) {
            fprintf(stderr, "setup: create %s failed: %s\n", guid.c_str(),
                    dctest::errnoName(e).c_str());
            _exit(3);
        }
        volOf[guid] = ctx.vol;
    }
};

std::string A() { return dctest::guidFor(1); }
std::string B() { return dctest::guidFor(2); }
std::string C() { return dctest::guidFor(3); }
std::string D() { return dctest::guidFor(4); }  // made by the operation itself

void setupSegments(Driver& d) {
    d.create(A(), {d.section(0, 1, bytesOf('a', 40)), d.section(2, 3, bytesOf('A', 64))});
    d.create(B(), {d.section(1, 0, bytesOf('b', 32))});
    d.create(C(), {d.section(0, 0, bytesOf('c', 20)), d.section(5, 9, bytesOf('C', 30))});
}

void pinA(Driver& d) {
    CZoError e = d.cache->copyOverrideSegment(d.on(d.ctxNp, A()), A(), false);
    if (e.IsError()) _exit(3);
}

// A pinned with an override copy that differs from its ordinary file: reads and
// writes through the nonprunable context must find the copy, never fall back to
// the older ordinary file because a look at the copy failed.
void pinAChanged(Driver& d) {
    pinA(d);
    CZoError e = d.cache->writeSections(d.on(d.ctxNp, A()), A(), {d.section(0, 1, bytesOf('p', 8))},
                                        false, FORCE_DISK_LOC_NONE);
    if (e.IsError()) _exit(3);
}

CZoError readInto(Driver& d, std::vector<Section>& s) {
    return d.cache->readSections(d.on(d.ctx, A()), A(), s, true);
}

std::vector<Operation> operations() {
    return {
        {"createSegment", nullptr,
         [](Driver& d) {
             return d.cache->createSegment(
                 d.ctx, D(), {d.section(0, 4, bytesOf('d', 50)), d.section(3, 2, bytesOf('D', 70))},
                 false, false, false);
         }},
        {"createSegment.sync", nullptr,
         [](Driver& d) {
             return d.cache->createSegment(d.ctx, D(), {d.section(1, 4, bytesOf('e', 33))}, true,
                                           false, false);
         }},
        {"createSegment.nonPrune", nullptr,
         [](Driver& d) {
             return d.cache->createSegment(d.ctxNp, D(), {d.section(1, 4, bytesOf('f', 33))}, false,
                                           true, false);
         }},
        {"writeSections.append", nullptr,
         [](Driver& d) {
             return d.cache->writeSections(d.on(d.ctx, A()), A(),
                                           {d.section(4, 7, bytesOf('g', 45))}, false,
                                           FORCE_DISK_LOC_NONE);
         }},
        {"writeSections.overwrite", nullptr,
         [](Driver& d) {
             return d.cache->writeSections(d.on(d.ctx, A()), A(),
                                           {d.section(0, 1, bytesOf('h', 10), 5)}, false,
                                           FORCE_DISK_LOC_NONE);
         }},
        {"writeSections.growLast", nullptr,
         [](Driver& d) {
             return d.cache->writeSections(d.on(d.ctx, A()), A(),
                                           {d.section(2, 3, bytesOf('i', 30), 50)}, false,
                                           FORCE_DISK_LOC_NONE);
         }},
        {"writeSections.growLast.sync", nullptr,
         [](Driver& d) {
             return d.cache->writeSections(d.on(d.ctx, A()), A(),
                                           {d.section(2, 3, bytesOf('i', 30), 50)}, true,
                                           FORCE_DISK_LOC_NONE);
         }},
        {"writeSections.sync", nullptr,
         [](Driver& d) {
             return d.cache->writeSections(d.on(d.ctx, A()), A(),
                                           {d.section(4, 7, bytesOf('j', 45))}, true,
                                           FORCE_DISK_LOC_NONE);
         }},
        {"writeSections.moveOnWrite", nullptr,
         [](Driver& d) {
             d.ctxNp.moveOnWrite = true;
             return d.cache->writeSections(d.on(d.ctxNp, A()), A(),
                                           {d.section(4, 7, bytesOf('k', 45))}, false,
                                           FORCE_DISK_LOC_NONE);
         }},
        {"writeSections.nonPrunable", nullptr,
         [](Driver& d) {
             return d.cache->writeSections(d.on(d.ctxNp, A()), A(),
                                           {d.section(0, 1, bytesOf('l', 10), 5)}, false,
                                           FORCE_DISK_LOC_NONPRUNABLE);
         }},
        {"readSections", nullptr,
         [](Driver& d) {
             d.readBufs.assign(2, std::vector<unsigned char>(30));
             std::vector<Section> s(2);
             s[0].type = 0;
             s[0].off = 3;
             s[0].len = 30;
             s[1].type = 2;
             s[1].off = 10;
             s[1].len = 30;
             for (int i = 0; i < 2; ++i) {
                 s[i].buf = d.readBufs[i].data();
                 s[i].bufSize = 30;
             }
             CZoError e = readInto(d, s);
             if (!e.IsError() && (memcmp(d.readBufs[0].data(), bytesOf('a', 40).data() + 3, 30) ||
                                  memcmp(d.readBufs[1].data(), bytesOf('A', 64).data() + 10, 30)))
                 return DC_ERRNO(EBADMSG);  // success with wrong bytes
             return e;
         }},
        {"readSections.pinned", pinAChanged,
         [](Driver& d) {
             std::vector<unsigned char> buf(8);
             std::vector<Section> s(1);
             s[0].type = 0;
             s[0].len = 8;
             s[0].buf = buf.data();
             s[0].bufSize = buf.size();
             CZoError e = d.cache->readSections(d.on(d.ctxNp, A()), A(), s, true);
             if (!e.IsError() && std::string(buf.begin(), buf.end()) != bytesOf('p', 8))
                 return DC_ERRNO(EBADMSG);  // the ordinary file's older bytes
             return e;
         }},
        {"writeSections.pinned", pinAChanged,
         [](Driver& d) {
             return d.cache->writeSections(d.on(d.ctxNp, A()), A(),
                                           {d.section(0, 1, bytesOf('q', 6), 2)}, false,
                                           FORCE_DISK_LOC_NONE);
         }},
        {"readAllSections", nullptr,
         [](Driver& d) {
             std::vector<SectionV> all;
             CZoError e = d.cache->readAllSections(d.on(d.ctx, A()), A(), all);
             if (!e.IsError() &&
                 (all.size() != 2 ||
                  std::string(all[1].data.begin(), all[1].data.end()) != bytesOf('A', 64)))
                 return DC_ERRNO(EBADMSG);
             return e;
         }},
        {"readCompleteSection", nullptr,
         [](Driver& d) {
             std::vector<unsigned char> data;
             CZoError e = d.cache->readCompleteSection(d.on(d.ctx, A()), A(), 2, data);
             if (!e.IsError() && std::string(data.begin(), data.end()) != bytesOf('A', 64))
                 return DC_ERRNO(EBADMSG);
             return e;
         }},
        {"getSectionSize", nullptr,
         [](Driver& d) {
             uint64_t size = 0;
             CZoError e = d.cache->getSectionSize(size, d.on(d.ctx, A()), A(), 2, 3);
             if (!e.IsError() && size != 64) return DC_ERRNO(EBADMSG);
             return e;
         }},
        {"truncateSection.shrink", nullptr,
         [](Driver& d) { return d.cache->truncateSection(d.on(d.ctx, A()), A(), 2, 3, 10); }},
        {"truncateSection.grow", nullptr,
         [](Driver& d) { return d.cache->truncateSection(d.on(d.ctx, A()), A(), 2, 3, 100); }},
        {"truncateSection.add", nullptr,
         [](Driver& d) { return d.cache->truncateSection(d.on(d.ctx, A()), A(), 4, 1, 12); }},
        {"deleteSegment.prunable", nullptr,
         [](Driver& d) {
             return d.cache->deleteSegment(d.on(d.ctx, A()), A(), false, true, RECYCLE_NO);
         }},
        {"deleteSegment.nonprunable", pinA,
         [](Driver& d) {
             return d.cache->deleteSegment(d.on(d.ctxNp, A()), A(), true, false, RECYCLE_NO);
         }},
        {"deleteSegment.both", pinA,
         [](Driver& d) {
             return d.cache->deleteSegment(d.on(d.ctxNp, A()), A(), false, false, RECYCLE_NO);
         }},
        {"deleteSegment.recycle", nullptr,
         [](Driver& d) {
             return d.cache->deleteSegment(d.on(d.ctx, A()), A(), false, true, RECYCLE_YES);
         }},
        {"markDirty.copy", nullptr,
         [](Driver& d) { return d.cache->markDirty(d.on(d.ctxNp, A()), A(), false); }},
        {"markDirty.move", nullptr,
         [](Driver& d) { return d.cache->markDirty(d.on(d.ctxNp, A()), A(), true); }},
        {"moveToPrunable", pinA,
         [](Driver& d) { return d.cache->moveToPrunable(d.on(d.ctxNp, A()), A()); }},
        {"replaceSegment", nullptr,
         [](Driver& d) {
             return d.cache->replaceSegment(
                 d.on(d.ctx, A()), A(),
                 {d.section(1, 2, bytesOf('m', 25)), d.section(2, 3, bytesOf('M', 35))});
         }},
        {"copyOverrideSegment", nullptr,
         [](Driver& d) { return d.cache->copyOverrideSegment(d.on(d.ctxNp, A()), A(), false); }},
        {"copyOverrideSegment.move", nullptr,
         [](Driver& d) { return d.cache->copyOverrideSegment(d.on(d.ctxNp, A()), A(), true); }},
        {"syncSegment", nullptr,
         [](Driver& d) { return d.cache->syncSegment(d.on(d.ctx, A()), A()); }},
        {"init", [](Driver& d) { d.cache.reset(); }, [](Driver& d) { return d.start(); }},
        {"addVolume", [](Driver& d) { createDir(d.root + "/vol3"); },
         [](Driver& d) { return fromErrno(d.cache->addVolume(d.root + "/vol3")); }},
        {"removeVolume", nullptr,
         [](Driver& d) { return fromErrno(d.cache->removeVolume(d.volumes[1])); }},
        {"disableNewSegments", nullptr,
         [](Driver& d) { return fromErrno(d.cache->disableNewSegments(d.volumes[1])); }},
        // The calls on this thread: the migrate file's writing and the checks of
        // the destination; the workers' copies run on threads of their own.
        {"migrate", nullptr,
         [](Driver& d) {
             g_migrated = -1;
             const int r = d.cache->m_migrator.migrate(1, d.volumes[0], d.root + "/moved");
             if (r != 0) return fromErrno(r);
             for (int waited = 0; g_migrated.load() < 0; ++waited) {
                 if (waited == 30000) return fromErrno(ETIMEDOUT);
                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
             }
             // The last worker calls back before it has finished; its files are
             // closed once it is joined.
             d.cache->m_migrator.terminate();
             return fromErrno(g_migrated.load());
         }},
    };
}

// ---- the report

std::string jsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            out += ' ';
            continue;
        }
        out += c;
    }
    return out + "\"";
}

// What one segment's copy in one tree reads back as: "none", an error name, or
// a digest of its sections.
std::string stateOf(DiskCache& cache, const std::string& top, VolIndex vol,
                    const std::string& guid) {
    DiskCacheContext c = dctest::makeContext(top);
    c.vol = vol;
    if (!dctest::exists(cache.guid2path(guid, vol, top))) return "none";
    std::vector<SectionV> all;
    CZoError e = cache.readAllSections(c, guid, all);
    if (e.IsError()) return "error:" + dctest::errnoName(e);
    std::string text;
    for (const SectionV& s : all) {
        text += "[" + std::to_string(s.type) + "," + std::to_string(s.sub) + "," +
                std::to_string(s.len) + "]" + std::string(s.data.begin(), s.data.end());
    }
    uint64_t h = 1469598103934665603ull;
    for (unsigned char ch : text) h = (h ^ ch) * 1099511628211ull;
    char buf[64];
    snprintf(buf, sizeof(buf), "%zu:%016llx", all.size(), static_cast<unsigned long long>(h));
    return buf;
}

// Whether another thread can take every cache lock the operation could have
// left held; a leaked lock shows as a probe that does not finish in time.
std::string probeLocks(DiskCache& cache) {
    auto probe = std::async(std::launch::async, [&cache]() -> std::string {
        for (const std::string& g : {A(), B(), C(), D()}) {
            AutoOpenSegment open(cache, g);
            if (!open.getSegInfo()->lock.enter(false)) return "segment " + g;
            open.getSegInfo()->lock.leave();
        }
        if (!cache.m_volumesLock.enter(false)) return "volumes";
        cache.m_volumesLock.leave();
        if (!cache.m_contextsLock.enter(false)) return "contexts";
        cache.m_contextsLock.leave();
        std::vector<Volume> stats;
        cache.getVolumeStats(stats);
        std::map<std::string, std::string> status;
        cache.getStatus(status);  // reads the LRU under its lock
        return "";
    });
    if (probe.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return "timeout";
    return probe.get();
}

size_t openSegments(DiskCache& cache) {
    KxCriticalSectionLock hold(cache.m_openSegmentsLock);
    return cache.m_openSegments.size();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<Operation> ops = operations();
    if (argc == 2 && std::string(argv[1]) == "--list") {
        for (const Operation& op : ops) printf("%s\n", op.name);
        return 0;
    }
    if (argc == 2 && std::string(argv[1]) == "--entries") {
        for (const std::string& name : faults::entryNames()) printf("%s\n", name.c_str());
        return 0;
    }
    const bool idle = argc == 4 && std::string(argv[3]) == "--idle";
    if (argc != 3 && !idle) {
        fprintf(stderr, "usage: faultDriver ROOT OPERATION [--idle] | --list\n");
        return 2;
    }
    const Operation* op = nullptr;
    for (const Operation& o : ops) {
        if (o.name == std::string(argv[2])) op = &o;
    }
    if (!op) {
        fprintf(stderr, "faultDriver: unknown operation %s\n", argv[2]);
        return 2;
    }
    // init writes the status file on this thread, where its calls are counted;
    // the status thread's later writes would come at any moment, so it waits a day.
    KXPlatformInfo::setRegValue(DISK_CACHE_REG_SECTION, "DiskCacheStatusSeconds", "86400");
    faults::install();
    Driver d(argv[1]);
    if (d.start().IsError()) return 3;
    setupSegments(d);
    if (op->prepare) op->prepare(d);

    std::string result, probe = "not run";
    int errors = 0, warnings = 0, fdBefore = 0, fdAfter = 0;
    unsigned long long usedBefore = 0, usedAfter = 0;  // the used-space figure
    long openAfter = -1;
    std::string firstError;
    {
        dctest::ScopedLogCapture log(9);
        fdBefore = countFds(d.cache ? d.cache->m_rootLock.directoryFd() : -1);
        if (d.cache) usedBefore = d.cache->m_totalCacheUsed.value();
        faults::begin();
        CZoError e = idle ? (d.cache ? CZoError::Success() : d.start()) : op->run(d);
        faults::end();
        fdAfter = countFds(d.cache ? d.cache->m_rootLock.directoryFd() : -1);
        result = dctest::errnoName(e);
        for (const dctest::LoggedMessage& m : log->messages()) {
            if (m.level < 0) {
                if (firstError.empty()) firstError = m.text;
                ++errors;
            } else if (m.level <= 4) {
                ++warnings;
            }
        }
        if (d.cache) {
            usedAfter = d.cache->m_totalCacheUsed.value();
            openAfter = static_cast<long>(openSegments(*d.cache));
            probe = probeLocks(*d.cache);
            if (probe == "timeout") {
                printf("{\"op\":%s,\"result\":%s,\"locks\":\"timeout\"}\n",
                       jsonString(argv[2]).c_str(), jsonString(result).c_str());
                fflush(stdout);
                _exit(0);  // the probe thread is stuck on a leaked lock
            }
        }
    }
    d.cache.reset();

    // Readback through a fresh cache on the same root: what the failure left on disk.
    std::string states;
    {
        dctest::ScopedLogCapture quiet(9);
        Driver fresh(argv[1]);
        CZoError e = fresh.start();
        if (e.IsError()) {
            states = "\"init\":" + jsonString(dctest::errnoName(e));
        } else {
            for (const std::string& g : {A(), B(), C(), D()}) {
                for (const char* top : {kTop, kKeep}) {
                    // Every volume is looked at: a file on the wrong one is a fault too.
                    std::string where;
                    for (const auto& v : fresh.cache->m_volumes) {
                        std::string s = stateOf(*fresh.cache, top, v.first, g);
                        if (s != "none")
                            where += (where.empty() ? "" : "+") + std::to_string(v.first) + "/" + s;
                    }
                    if (!states.empty()) states += ",";
                    states += jsonString(g.substr(0, 4) + "." + top) + ":" +
                              jsonString(where.empty() ? "none" : where);
                }
            }
        }
    }
    printf(
        "{\"op\":%s,\"result\":%s,\"errors\":%d,\"warnings\":%d,\"firstError\":%s,"
        "\"fdBefore\":%d,\"fdAfter\":%d,\"usedBefore\":%llu,\"usedAfter\":%llu,"
        "\"openSegments\":%ld,\"locks\":%s,\"state\":{%s}}\n",
        jsonString(argv[2]).c_str(), jsonString(result).c_str(), errors, warnings,
        jsonString(firstError).c_str(), fdBefore, fdAfter, usedBefore, usedAfter, openAfter,
        jsonString(probe).c_str(), states.c_str());
    return 0;
}
