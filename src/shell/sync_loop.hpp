#pragma once
#include "framework/app.hpp"
#include "sync/upload.hpp"

namespace korvo::shell {

// One pass of the periodic sync: reads the token and "sync_folder", asks the
// service for the computer's folder, walks the folder and uploads every file
// whose upload key is not cached. run_sync_loop() runs one 5 s after start
// and 5 s after each pass has ended.
void run_sync_pass(const fw::AppHandle& app, const sync::UploadSettings& settings = {});

}  // namespace korvo::shell
