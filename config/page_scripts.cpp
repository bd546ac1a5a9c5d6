#include "config/page_scripts.hpp"

extern const char page_api_js[];

namespace korvo::config {

namespace {

// Each plug-in script adds one member, named after its plug-in, to the global
// script object; it does nothing when the object is missing.
#define KORVO_PLUGIN_SCRIPT(ns)                                                                  \
    "(function(){var g=window.__KORVO__;if(!g||g." ns ")return;"                                 \
    "g." ns "={invoke:function(c,a){return window.korvoDesktop.invoke('plugin:" ns "|'+c,a);}};})();"

constexpr std::string_view autostart = KORVO_PLUGIN_SCRIPT("autostart");
constexpr std::string_view dialog = KORVO_PLUGIN_SCRIPT("dialog");
constexpr std::string_view fs = KORVO_PLUGIN_SCRIPT("fs");
constexpr std::string_view http = KORVO_PLUGIN_SCRIPT("http");
constexpr std::string_view notification = KORVO_PLUGIN_SCRIPT("notification");
constexpr std::string_view os = KORVO_PLUGIN_SCRIPT("os");
constexpr std::string_view shell = KORVO_PLUGIN_SCRIPT("shell");
constexpr std::string_view store = KORVO_PLUGIN_SCRIPT("store");
constexpr std::string_view updater = KORVO_PLUGIN_SCRIPT("updater");

}  // namespace

std::vector<std::string_view> page_scripts() {
    return {page_api_js, autostart, dialog, fs, http, notification, os, shell, store, updater};
}

}  // namespace korvo::config
