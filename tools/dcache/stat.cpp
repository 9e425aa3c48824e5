// Placeholder for the stat subcommand, replaced by its implementation.
#include "commands.h"

namespace dcache {

void addStatCommand(CLI::App& app, int* status) {
    app.add_subcommand("stat", "not built yet")->callback([status] { *status = kExitCannotRun; });
}

}  // namespace dcache
