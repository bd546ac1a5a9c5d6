#include "commands/commands.hpp"

namespace korvo::commands {

std::vector<Command> auth_commands() { return {}; }

}  // namespace korvo::commands
