#pragma once
#include <string>

#include "framework/plugin.hpp"

namespace korvo::fw {

// The framework's web-view commands ("webview"). Every window holds one web
// view, labelled like the window.
class WebviewPlugin : public Plugin {
public:
    std::string name() const override { return "webview"; }
    bool invoke(const std::string& command, InvokeCall& call) override;
};

}  // namespace korvo::fw
