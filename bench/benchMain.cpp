// dc_bench: every benchmark of the suite in one run, and one report. Progress
// goes to standard error; the report (Markdown tables) to standard output, and
// with --json FILE also as JSON. Single-threaded apart from the benchmark
// threads that Google Benchmark starts for each case.
//
//   dc_bench [--quick] [--json FILE] [--scratch DIR] [--repetitions N]
//            [--pairs] [--no-pairs] [--synced]
//            [--no-workloads] [--no-lru] [--no-scan] [--keep-scan-tree]
//            [--scan-files N] [--stores diskcache,floor,...] [--media tmpfs,disk]
//            [Google Benchmark flags, e.g. --benchmark_filter=REGEX]
//
// --pairs runs only the hot-path pairs (library against the floor, alternately,
// on a tmpfs of their own); --no-pairs leaves them out of a full run. --synced
// runs only the synced paths against the durable floor on ext4 and xfs loop
// devices (root).
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "bench/lruBench.h"
#include "bench/pairsBench.h"
#include "bench/report.h"
#include "bench/scanBench.h"
#include "bench/syncedBench.h"
#include "bench/workloads.h"

namespace {

struct Options {
    bench::SuiteConfig suite;
    bool workloads = true;
    bool lru = true;
    bool scan = true;
    bool pairs = true;
    bool synced = false;
    bench::ScanConfig scan_;
    std::string json;
    // Records that --scan-files appeared on the command line. Without it, main could not tell a
    // chosen file count from the default when --quick wants to lower it.
    bool scanFilesSet = false;
};

// An empty text gives no items and a trailing comma adds none: "a,b," yields two. An empty piece
// in the middle is kept, so "a,,b" yields three, and parseStores then looks the empty one up like
// any other name.
std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ',')) items.push_back(item);
    return items;
}

// Replaces the default list instead of adding to it. Names must equal a storeName exactly, and
// their order and repeats are kept. On false, stores may already hold the names that came before
// the unknown one.
bool parseStores(const std::string& text, std::vector<bench::StoreId>& stores) {
    stores.clear();
    for (const std::string& name : splitList(text)) {
        bool found = false;
        for (int i = 0; i < bench::kNumStores; ++i) {
            const auto id = static_cast<bench::StoreId>(i);
            if (name == bench::storeName(id)) {
                stores.push_back(id);
                found = true;
            }
        }
        if (!found) return false;
    }
    return !stores.empty();
}

// Takes our own flags out of argv (leaving Google Benchmark's); false on a bad one.
bool parseOptions(int& argc, char** argv, Options& o) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--quick") {
            o.suite.quick = true;
        } else if (a == "--json") {
            if (!value(o.json)) return false;
        } else if (a == "--scratch") {
            if (!value(o.suite.scratch)) return false;
        } else if (a == "--repetitions") {
            if (!value(v)) return false;
            o.suite.repetitions = std::max(1, atoi(v.c_str()));
        } else if (a == "--pairs") {
            o.pairs = true;
            o.workloads = o.lru = o.scan = false;
        } else if (a == "--synced") {
            o.synced = true;
            o.pairs = o.workloads = o.lru = o.scan = false;
        } else if (a == "--no-pairs") {
            o.pairs = false;
        } else if (a == "--no-workloads") {
            o.workloads = false;
        } else if (a == "--no-lru") {
            o.lru = false;
        } else if (a == "--no-scan") {
            o.scan = false;
        } else if (a == "--keep-scan-tree") {
            o.scan_.keep = true;
        } else if (a == "--scan-files") {
            if (!value(v)) return false;
            o.scan_.files = strtoull(v.c_str(), nullptr, 10);
            o.scanFilesSet = true;
        } else if (a == "--stores") {
            if (!value(v) || !parseStores(v, o.suite.stores)) return false;
        } else if (a == "--media") {
            if (!value(v)) return false;
            o.suite.tmpfs = o.suite.disk = false;
            for (const std::string& m : splitList(v)) {
                if (m == "tmpfs")
                    o.suite.tmpfs = true;
                else if (m == "disk")
                    o.suite.disk = true;
                else
                    return false;
            }
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    return true;
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            size_t colon = line.find(':');
            // Skips the colon and the space after it, leaving just the processor's name.
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown CPU";
}

std::string today() {
    char text[32];
    time_t now = time(nullptr);
    strftime(text, sizeof(text), "%Y-%m-%d", localtime(&now));
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    o.suite.threads = {1, 4, cores};
    if (cores <= 4) o.suite.threads = {1, cores};
    o.suite.stores = {bench::StoreId::kFloor, bench::StoreId::kDiskCache, bench::StoreId::kSqlite,
                      bench::StoreId::kRocksDb, bench::StoreId::kLmdb};
    o.suite.scratch = "bench-scratch";
    int repetitionsGiven = -1;
    for (int i = 1; i + 1 < argc; ++i)
        if (strcmp(argv[i], "--repetitions") == 0) repetitionsGiven = atoi(argv[i + 1]);
    if (!parseOptions(argc, argv, o)) {
        fprintf(stderr, "usage: see the head of bench/benchMain.cpp\n");
        return 2;
    }
    if (o.suite.quick) {
        if (repetitionsGiven < 0) o.suite.repetitions = 2;
        o.suite.threads = {1, cores};
        if (!o.scanFilesSet) o.scan_.files = 20000;
        o.scan_.repetitions = 1;
    }
    o.scan_.root = o.suite.scratch + "/scan";

    // The report goes to the original standard output; everything else the
    // run prints (the library's own diagnostics among it) to standard error.
    FILE* report = fdopen(dup(1), "w");
    dup2(2, 1);

    // The thread counts of the pairs and the synced paths: 1, 4 and every core,
    // each only where it adds to the one before.
    std::vector<int> ladder = {1};
    for (int t : {4, cores})
        if (t > ladder.back()) ladder.push_back(t);

    std::vector<std::string> notes;
    std::vector<bench::Table> tables;
    bench::Results results;
    try {
        bench::makeDirs(o.suite.scratch);
        if (o.workloads) bench::registerWorkloads(o.suite, notes);
        if (o.lru)
            bench::registerLruBenchmarks(o.suite.scratch, o.suite.quick, o.suite.repetitions);
        benchmark::Initialize(&argc, argv);
        bench::CollectingReporter reporter(results);
        reporter.SetOutputStream(&std::cerr);
        reporter.SetErrorStream(&std::cerr);
        if (o.workloads || o.lru) benchmark::RunSpecifiedBenchmarks(&reporter);
        if (o.workloads) {
            tables.push_back(bench::workloadTable(results));
            tables.back().notes.insert(tables.back().notes.end(), notes.begin(), notes.end());
            tables.push_back(bench::targetTable(results));
            bench::finishWorkloads();
        }
        if (o.pairs) {
            bench::PairsConfig pairs;
            pairs.scratch = o.suite.scratch;
            pairs.quick = o.suite.quick;
            pairs.threads = ladder;
            tables.push_back(bench::pairsTable(pairs));
        }
        if (o.synced) {
            bench::SyncedConfig synced;
            synced.scratch = o.suite.scratch;
            synced.quick = o.suite.quick;
            synced.threads = ladder;
            tables.push_back(bench::syncedTable(synced));
        }
        if (o.lru) {
            tables.push_back(bench::lruTable(results));
            bench::finishLruBenchmarks();
        }
        if (o.scan) tables.push_back(bench::scanTable(o.scan_));
    } catch (const std::exception& e) {
        fprintf(stderr, "dc_bench: %s\n", e.what());
        bench::finishWorkloads();
        return 1;
    }

    struct utsname host;
    uname(&host);
    std::ostringstream text;
    text << "Measured " << today() << " on " << cores << " cores (" << cpuModel() << "), Linux "
         << host.release << (o.suite.quick ? ", quick run" : "");
    if (o.workloads || o.lru) text << "; " << o.suite.repetitions << " repetitions, medians";
    text << ".\n\n";
    for (const bench::Table& t : tables) t.print(text);
    fputs(text.str().c_str(), report);
    fclose(report);

    if (!o.json.empty()) {
        std::ofstream out(o.json);
        out << "{\"date\": " << bench::jsonString(today()) << ", \"cores\": " << cores
            << ", \"cpu\": " << bench::jsonString(cpuModel())
            << ", \"quick\": " << (o.suite.quick ? "true" : "false")
            << ", \"repetitions\": " << o.suite.repetitions << ", \"tables\": [\n";
        for (size_t i = 0; i < tables.size(); ++i) {
            if (i) out << ",\n";
            tables[i].json(out);
        }
        out << "\n]}\n";
        if (!out) {
            fprintf(stderr, "dc_bench: cannot write %s\n", o.json.c_str());
            return 1;
        }
    }
    return 0;
}
