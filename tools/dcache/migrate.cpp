// Placeholder for the migrate subcommand, replaced by its implementation.
#include "commands.h"

namespace dcache {

void addMigrateCommand(CLI::App& app, int* status) {
    app.add_subcommand("migrate", "not built yet")->callback([status] {
        *status = kExitCannotRun;
    });
}

}  // namespace dcache
