#include "commands/commands.hpp"

namespace korvo::commands {

std::vector<Command> files_commands() { return {}; }

}  // namespace korvo::commands
