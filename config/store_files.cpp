/*
 * Reads the login token saved in the login store file, through the store plug-in's text reader.
 */
#include "config/store_files.hpp"

#include "framework/plugins/store.hpp"

namespace korvo::config {

std::optional<std::string> saved_token(fw::App& app) { return fw::store_text(app, auth_store_file, "token"); }

}  // namespace korvo::config
