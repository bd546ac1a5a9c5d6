#pragma once

namespace korvo::devservice {

// What this build gives the devservice by default: its pages' folder, the
// update package it offers (the client of this build tree; empty without
// one) and the secret key that signs it (empty without one).
const char* built_pages_dir();
const char* built_update_package();
const char* built_updater_key();
// Where the devservice keeps the key that signs its login tokens.
const char* built_token_key_file();
// Where the devservice program keeps its file index.
const char* built_file_index_file();

}  // namespace korvo::devservice
