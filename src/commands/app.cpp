/*
 * Gives an app command group that holds no commands at all.
 */
#include "commands/commands.hpp"

namespace korvo::commands {

std::vector<Command> app_commands() { return {}; }

}  // namespace korvo::commands
