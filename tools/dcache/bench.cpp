// Placeholder for the bench subcommand, replaced by its implementation.
#include "commands.h"

namespace dcache {

void addBenchCommand(CLI::App& app, int* status) {
    app.add_subcommand("bench", "not built yet")->callback([status] { *status = kExitCannotRun; });
}

}  // namespace dcache
