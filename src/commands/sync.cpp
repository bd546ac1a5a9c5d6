#include "commands/commands.hpp"

namespace korvo::commands {

std::vector<Command> sync_commands() { return {}; }

}  // namespace korvo::commands
