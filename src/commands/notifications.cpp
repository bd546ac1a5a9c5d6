#include "commands/commands.hpp"

namespace korvo::commands {

std::vector<Command> notification_commands() { return {}; }

}  // namespace korvo::commands
