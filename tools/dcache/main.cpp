// dcache: inspect, verify and measure a disk cache, and move its volumes.
// One subcommand per run; see `dcache --help`.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "commands.h"
#include "diskcache/diskcacheVersion.h"

namespace dcache {

void printError(const std::string& message) { fprintf(stderr, "dcache: %s\n", message.c_str()); }

bool isTerminal(int fd) { return isatty(fd) == 1; }

}  // namespace dcache

int main(int argc, char** argv) {
    CLI::App app{"dcache: inspect, verify and measure a disk cache, and move its volumes",
                 "dcache"};
    // The tool's version is the headers' it was built with; the library's is the one loaded.
    app.set_version_flag("--version", [] {
        return std::string("dcache " DISKCACHE_VERSION_STRING "\nlibdiskcache ") +
               ObjectStore::diskcacheVersion();
    });
    app.require_subcommand(1);
    int status = 0;
    dcache::addInspectCommand(app, &status);
    dcache::addVerifyCommand(app, &status);
    dcache::addStatCommand(app, &status);
    dcache::addBenchCommand(app, &status);
    dcache::addMigrateCommand(app, &status);
    // CLI11 would answer a mistyped command with "A subcommand is required".
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        for (const CLI::App* sub : app.get_subcommands({}))
            known = known || sub->check_name(argv[1]);
        if (!known) {
            dcache::printError(std::string("unknown command '") + argv[1] +
                               "'; the commands are listed by dcache --help");
            return dcache::kExitCannotRun;
        }
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // One line, whatever CLI11 would print: scripts read the first line.
        dcache::printError(e.what());
        return dcache::kExitCannotRun;
    }
    return status;
}
