#pragma once
#include <optional>
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The address shell open hands to the system's opener: an http or https
// address as the URL parser normalises it, or a mailto address; none for any
// other scheme and for every text that is not such an address (blanks and
// control characters included), so nothing but an address reaches the opener.
std::optional<std::string> openable_address(const std::string& text);

// The shell plug-in ("shell"): `open` hands an address to the system's
// opener; nothing else of a shell is offered.
class ShellPlugin : public AppBoundPlugin {
public:
    std::string name() const override { return "shell"; }
    bool invoke(const std::string& command, InvokeCall& call) override;

};

}  // namespace korvo::fw
