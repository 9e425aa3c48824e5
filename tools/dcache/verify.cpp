// Placeholder for the verify subcommand, replaced by its implementation.
#include "commands.h"

namespace dcache {

void addVerifyCommand(CLI::App& app, int* status) {
    app.add_subcommand("verify", "not built yet")->callback([status] { *status = kExitCannotRun; });
}

}  // namespace dcache
