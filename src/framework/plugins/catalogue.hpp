#pragma once
// The plug-in lists: the framework's own namespaces, which every application
// has, and the set the shipped program registers beside them. The program and
// the tests of its pages build from these same lists.
#include <memory>
#include <vector>

#include "framework/app.hpp"

namespace korvo::fw {

// The framework's own namespaces, new ones at each call, in the order they
// come first in an application: event (the page API's listen relies on it),
// app, path, window, webview, resources, image, menu, tray. The argument of
// Builder's constructor.
std::vector<std::shared_ptr<Plugin>> core_plugins();

// Registers the shipped program's plug-ins, in order: updater, shell,
// notification, fs, http, store, dialog, autostart, os. Each is managed as
// state of its own type too (App::state<StorePlugin>(), ...).
Builder& add_program_plugins(Builder& builder);

}  // namespace korvo::fw
