// The first record of a large watched folder: how long the add takes to
// answer, how soon a file made right after it goes up, how long the record
// takes to be made and kept on disk, and what it costs in memory and disk.
// Uploads are answered at once (the service is not what is measured). Prints
// figures; run by hand: bench_first_record [files] (default 200000).
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "platform/uuid.hpp"
#include "process_memory.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/files.hpp"
#include "sync/engine.hpp"
#include "sync/folder_stock.hpp"
#include "sync/log.hpp"
#include "sync/record_db.hpp"

using namespace korvo;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::stoi(argv[1]) : 200000;
    test::TempDir folder;
    for (int i = 0; i < files; ++i)
        test::write_file(folder.path() / fmt::format("d{}", i % 500) / fmt::format("f{}.txt", i), "x");
    sync::set_line_sink([](const std::string&) {});

    test::RunningApp running;
    sync::SyncEngine engine;
    std::mutex m;
    std::optional<Clock::time_point> fresh_up;
    engine.loop_options.upload_file = [&](const std::string&, const fs::path& p) {
        if (p.filename() == "nuevo.txt") {
            std::lock_guard lk(m);
            if (!fresh_up) fresh_up = Clock::now();
        }
        return sync::UploadResult{sync::UploadResult::Outcome::Uploaded, {}};
    };
    test::TempDir other;
    engine.add_folder({platform::uuid_v4(), other.path().string(), std::nullopt, true, std::nullopt});
    if (engine.start("bench", "http://127.0.0.1:1", running.app)) return 1;
    const long rss_before = bench::status_kib("VmRSS:");

    auto t0 = Clock::now();
    engine.add_folder({platform::uuid_v4(), folder.path().string(), std::nullopt, true, std::nullopt});
    auto answered = Clock::now();
    test::write_file(folder.path() / "nuevo.txt", "n");
    auto made = Clock::now();
    auto rescan = engine.watcher->value->rescan;
    // The record is in once the loop holds every file.
    test::eventually([&] { return rescan->recorded_files >= static_cast<std::size_t>(files); }, std::chrono::minutes(10));
    auto recorded = Clock::now();
    test::eventually([&] {
        std::lock_guard lk(m);
        return fresh_up.has_value();
    }, std::chrono::minutes(10));
    const long rss_after = bench::status_kib("VmRSS:");
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::error_code ec;
    auto db = running.data_dir() / sync::record_database_name;
    auto db_bytes = fs::file_size(db, ec) + fs::file_size(db.string() + "-wal", ec);
    std::printf("first record of %d files\n", files);
    std::printf("  add answered in        %10.1f ms\n", ms(answered - t0));
    std::printf("  a new file went up in  %10.1f ms after it was made\n", fresh_up ? ms(*fresh_up - made) : -1.0);
    std::printf("  record made in         %10.1f ms\n", ms(recorded - t0));
    std::printf("  resident memory grew   %10.1f bytes a file\n", 1024.0 * (rss_after - rss_before) / files);
    std::printf("  record on disk         %10.1f bytes a file\n", static_cast<double>(db_bytes) / files);
    engine.stop();

    // The record alone, first made and then set against its rows.
    test::TempDir alone;
    auto own = sync::RecordDatabase::open(alone.path() / sync::record_database_name);
    auto s0 = Clock::now();
    auto first = sync::take_stock(folder.path(), own.get());
    auto s1 = Clock::now();
    auto again = sync::take_stock(folder.path(), own.get());
    auto s2 = Clock::now();
    std::printf("  alone: first record    %10.1f ms (%zu files), set against its rows %.1f ms (%zu to go up)\n",
                ms(s1 - s0), first.record.size(), ms(s2 - s1), again.to_upload.size());
    sync::set_line_sink(nullptr);
    return 0;
}
