// dcache: inspect, verify, measure and clean a disk cache, and move its volumes.
// One subcommand per run; see `dcache --help`.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "diskcache/diskcacheVersion.h"
#include "json.h"

namespace dcache {

namespace {
// Turns a command line into one subcommand run and an exit status. main registers the subcommands
// with a pointer to its own status; CLI11 then runs the chosen one's callback inside parse, and
// main returns what was stored there. Bad usage leaves through failRun instead, which prints the
// error line and, once g_json is set, a JSON error document too. Because such a failure can come
// before or during parsing, main looks for --json in argv itself first. The validators and path
// helpers ahead of main are for the commands' options and run functions.
bool g_json = false;  // set once by main, before any command runs
}  // namespace

void printError(const std::string& message) { fprintf(stderr, "dcache: %s\n", message.c_str()); }

const char* const kEnvironmentHelp =
    "Environment:\n"
    "  DISKCACHE_LOG_LEVEL      print the library's log on stderr up to this level\n"
    "                           (-1 failures, 0 warnings, up to 9); unset: none\n"
    "  DISKCACHE_REGISTRY_FILE  the cache's configuration file: watermark bytes,\n"
    "                           pruner timeout (see examples/diskcache.ini)\n";

// A CLI11 validator answers with an empty string to accept and with the message to refuse. Both
// bounds are inclusive and captured by value, since the validator outlives this call.
// wholeNumber(1, 65535) takes "65535" and refuses "0" with "not a whole number from 1 to 65535:
// 0".
CLI::Validator wholeNumber(uint64_t least, uint64_t most) {
    return CLI::Validator(
        [least, most](std::string& text) -> std::string {
            const std::string wanted =
                most != UINT64_MAX
                    ? "a whole number from " + std::to_string(least) + " to " + std::to_string(most)
                : least == 0 ? std::string("a whole number")
                             : "a whole number of at least " + std::to_string(least);
            // strtoull alone would skip leading blanks and take a sign, turning "-1" into a huge
            // value, so anything but digits is refused first.
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
                return "not " + wanted + ": " + text;
            // strtoull leaves errno alone on success; a stale value would look like an overflow
            // below.
            errno = 0;
            const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
            // On overflow strtoull returns the largest value, which passes the range test when
            // most is UINT64_MAX; only errno tells.
            if (errno != 0 || v < least || v > most) return "not " + wanted + ": " + text;
            return "";
        },
        "");
}

CLI::Validator positiveSeconds() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            char* end = nullptr;
            const double v = strtod(text.c_str(), &end);
            // Written as !(v > 0) so that NaN, for which every comparison is false, is refused
            // too. The upper limit also stops infinity, and *end stops a tail as in "5s".
            if (text.empty() || *end != '\0' || !(v > 0) || v > 1e9)
                return "not a number of seconds above 0: " + text;
            return "";
        },
        "");
}

CLI::Validator oneOf(std::vector<std::string> words) {
    return CLI::Validator(
        [words](std::string& text) -> std::string {
            std::string list;
            for (const std::string& w : words) {
                // The match is exact, case included. The loop runs to its end only when nothing
                // matched, so the list in the message is complete.
                if (w == text) return "";
                list += (list.empty() ? "" : ", ") + w;
            }
            return "not one of " + list + ": " + text;
        },
        "");
}

bool jsonRequested() { return g_json; }
void setJsonRequested(bool json) { g_json = json; }

// Works on the text alone: links are not resolved and the path need not exist. path is rewritten
// only on success, and an empty one stays empty.
bool makeAbsolute(std::string& path, std::string* error) {
    if (path.empty()) return true;
    std::string full = path;
    if (path[0] != '/') {
        char cwd[PATH_MAX];
        if (getcwd(cwd, sizeof(cwd)) == nullptr) {
            *error = "cannot make " + path + " absolute: the working directory: " + strerror(errno);
            return false;
        }
        full = std::string(cwd) + "/" + path;
    }
    // Rebuilt part by part, dropping empty parts and ".": with /srv as the working directory,
    // "a//./b/" becomes "/srv/a/b". A ".." is kept, because behind a symbolic link removing it
    // could name another directory.
    std::string out;
    size_t start = 0;
    while (start <= full.size()) {
        size_t end = full.find('/', start);
        if (end == std::string::npos) end = full.size();
        const std::string part = full.substr(start, end - start);
        if (!part.empty() && part != ".") out += "/" + part;
        start = end + 1;
    }
    path = out.empty() ? "/" : out;
    return true;
}

std::string rootInUse(const std::string& root, const ObjectStore::RootLockHolder& holder) {
    return root + " is in use by " +
           (holder.pid != 0 ? "process " + std::to_string(holder.pid) : std::string("a process")) +
           " (a running cache holds its " + ObjectStore::LOCK_FNAME + ")";
}

// Hands status back so that a caller can report and return in one statement. The JSON document
// goes to stdout in addition to the stderr line.
int failRun(const std::string& message, int status) {
    printError(message);
    if (g_json) {
        Json doc = Json::object();
        putText(doc, "error", message);
        doc["exit_status"] = status;
        printJson(stdout, doc);
        fflush(stdout);
    }
    return status;
}

bool isTerminal(int fd) { return isatty(fd) == 1; }

}  // namespace dcache

int main(int argc, char** argv) {
    // Named, so that "Usage:" shows dcache and not the path it was started by.
    CLI::App app{"dcache: inspect, verify, measure and clean a disk cache, and move its volumes",
                 "dcache"};
    // The tool's version is the headers' it was built with; the library's is the one loaded.
    app.set_version_flag("--version", [] {
        return std::string("dcache " DISKCACHE_VERSION_STRING "\nlibdiskcache ") +
               ObjectStore::diskcacheVersion();
    });
    app.require_subcommand(1);
    app.get_formatter()->column_width(26);
    app.footer(std::string("Run dcache COMMAND --help for a command's options, what it prints and "
                           "its exit\nstatuses. An error is one line on stderr, \"dcache: ...\"; "
                           "--json gives any\nreport as one JSON document.\n\n") +
               dcache::kEnvironmentHelp);
    int status = 0;
    dcache::addInspectCommand(app, &status);
    dcache::addVerifyCommand(app, &status);
    dcache::addStatCommand(app, &status);
    dcache::addFindCommand(app, &status);
    dcache::addConfigCommand(app, &status);
    dcache::addCleanCommand(app, &status);
    dcache::addBenchCommand(app, &status);
    dcache::addMigrateCommand(app, &status);
    // CLI11 would answer a mistyped command with "A subcommand is required".
    for (int i = 1; i < argc; ++i)
        if (std::string(argv[i]) == "--json") dcache::setJsonRequested(true);
    if (argc > 1 && argv[1][0] != '-') {
        bool known = false;
        // An empty filter yields all registered subcommands; without an argument CLI11 would give
        // only those already parsed.
        for (const CLI::App* sub : app.get_subcommands({}))
            known = known || sub->check_name(argv[1]);
        if (!known) {
            return dcache::failRun(std::string("unknown command '") + argv[1] +
                                   "'; the commands are listed by dcache --help");
        }
    }
    // The help and version exceptions derive from ParseError, so they must be caught before it, or
    // --help would be reported as an error.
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
        return dcache::failRun(e.what());
    }
    return status;
}
