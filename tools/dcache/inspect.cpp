// Placeholder for the inspect subcommand, replaced by its implementation.
#include "commands.h"

namespace dcache {

void addInspectCommand(CLI::App& app, int* status) {
    app.add_subcommand("inspect", "not built yet")->callback([status] {
        *status = kExitCannotRun;
    });
}

}  // namespace dcache
