// The subcommands of dcache. Each add function registers its subcommand on the
// application; when that subcommand is chosen, its callback runs the command
// and stores the process's exit status in *status. Commands run on the main
// thread; bench and migrate start the library's threads and join them.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "diskcache/diskcacheRootLock.h"

namespace dcache {

// Exit status of a command that could not run at all (bad arguments, a path
// that does not exist): one line on stderr, then this.
constexpr int kExitCannotRun = 2;

void addInspectCommand(CLI::App& app, int* status);
void addVerifyCommand(CLI::App& app, int* status);
void addStatCommand(CLI::App& app, int* status);
void addBenchCommand(CLI::App& app, int* status);
void addMigrateCommand(CLI::App& app, int* status);
void addFindCommand(CLI::App& app, int* status);
void addConfigCommand(CLI::App& app, int* status);
void addCleanCommand(CLI::App& app, int* status);

// Checks of option values that say in their own words what is wanted, and add
// nothing to the help (CLI11's own name the type and print a bound of up to
// 309 digits). Each refuses what it cannot read.
CLI::Validator wholeNumber(uint64_t least, uint64_t most);
CLI::Validator positiveSeconds();
CLI::Validator oneOf(std::vector<std::string> words);

// The lines of help every command that runs the library ends with: the
// environment variables that change what it does.
extern const char* const kEnvironmentHelp;

// Prints "dcache: <message>" as one line on stderr.
void printError(const std::string& message);

// Whether the command line asks for --json. Set by main before any command
// runs: a command that cannot run then also prints its error as one JSON
// document, since a script that asked for JSON reads standard output.
bool jsonRequested();
void setJsonRequested(bool json);

// Makes path absolute before it reaches the library, which keeps the paths it
// is given (volume_info names them, and a relative one means another directory
// from another working directory): the working directory before a relative
// path, then "." components and repeated or trailing slashes dropped (".." is
// kept: a link may lie before it). False, with *error set, when the working
// directory cannot be found; "" stays "".
bool makeAbsolute(std::string& path, std::string* error);

// "ROOT is in use by process 1234 (a running cache holds its LOCK)", or
// "... by a running cache ..." when the holder's pid is not known.
std::string rootInUse(const std::string& root, const ObjectStore::RootLockHolder& holder);

// Ends a command that could not run: printError(message) and, when --json was
// asked for, {"error": message, "exit_status": status} on stdout. Returns
// status.
int failRun(const std::string& message, int status = kExitCannotRun);

// Whether standard output (fd 1) or standard error (fd 2) is a terminal: live
// progress lines are drawn only there.
bool isTerminal(int fd);

}  // namespace dcache
