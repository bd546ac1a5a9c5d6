/*
 * Builds the JSON forms of the sync records. to_json gives ordered objects with keys in declared
 * order, and the write_ functions dump those compactly. sync_folder_to_value gives the plain json
 * form, and time_to_rfc3339 formats UTC times. Missing optional strings become JSON null, and the
 * native and store_folder fields of FileChange are not written.
 */
#include "sync/records.hpp"

#include <fmt/format.h>

namespace korvo::sync {

namespace {
ordered_json opt(const std::optional<std::string>& v) { return v ? ordered_json(*v) : ordered_json(nullptr); }
// No indentation, and non-ASCII is kept as UTF-8 rather than escaped. Invalid UTF-8 is replaced
// with U+FFFD instead of throwing.
std::string compact(const ordered_json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }
}  // namespace

ordered_json to_json(const SyncFolder& f) {
    ordered_json j = ordered_json::object();
    j["id"] = f.id;
    j["local_path"] = f.local_path;
    j["remote_folder_id"] = opt(f.remote_folder_id);
    j["enabled"] = f.enabled;
    j["last_sync"] = opt(f.last_sync);
    return j;
}

ordered_json to_json(const SyncStatus& s) {
    ordered_json j = ordered_json::object();
    j["running"] = s.running;
    j["folders"] = to_json(s.folders);
    j["pending_files"] = s.pending_files;
    j["last_sync"] = opt(s.last_sync);
    j["error"] = opt(s.error);
    return j;
}

ordered_json to_json(const FileChange& c) {
    ordered_json j = ordered_json::object();
    j["path"] = c.path;
    j["kind"] = c.kind;
    j["timestamp"] = c.timestamp;
    return j;
}

ordered_json to_json(const std::vector<SyncFolder>& folders) {
    ordered_json a = ordered_json::array();
    for (const auto& f : folders) a.push_back(to_json(f));
    return a;
}

ordered_json to_json(const std::vector<FileChange>& changes) {
    ordered_json a = ordered_json::array();
    for (const auto& c : changes) a.push_back(to_json(c));
    return a;
}

std::string write_sync_folder_json(const SyncFolder& f) { return compact(to_json(f)); }
std::string write_sync_status_json(const SyncStatus& s) { return compact(to_json(s)); }
std::string write_file_change_json(const FileChange& c) { return compact(to_json(c)); }

json sync_folder_to_value(const SyncFolder& f) {
    json j = json::object();
    j["id"] = f.id;
    j["local_path"] = f.local_path;
    // Plain json keeps its keys sorted, unlike the ordered form of to_json.
    j["remote_folder_id"] = f.remote_folder_id ? json(*f.remote_folder_id) : json(nullptr);
    j["enabled"] = f.enabled;
    j["last_sync"] = f.last_sync ? json(*f.last_sync) : json(nullptr);
    return j;
}

std::string time_to_rfc3339(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
    // floor rounds toward negative infinity, so a time before 1970 still leaves a non-negative
    // remainder within its day.
    auto day = floor<days>(ns);
    year_month_day ymd{sys_days(day)};
    auto in_day = ns - day;
    hh_mm_ss<nanoseconds> hms{in_day};
    auto frac = static_cast<std::uint64_t>(hms.subseconds().count());
    std::string fraction;
    // Examples of the fraction: 500 ms gives 500000000 ns, divisible by 1'000'000, so ".500". 1 µs
    // gives 1000 ns, so ".000001". 123 ns gives ".000000123". Zero gives no fraction.
    if (frac % 1'000'000 == 0 && frac != 0)
        fraction = fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0 && frac != 0)
        fraction = fmt::format(".{:06}", frac / 1'000);
    else if (frac != 0)
        fraction = fmt::format(".{:09}", frac);
    // The hours stay in 0..23, because in_day is always less than one day.
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(ymd.year()),
                       static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                       hms.minutes().count(), hms.seconds().count(), fraction);
}

std::string utc_now_rfc3339() { return time_to_rfc3339(std::chrono::system_clock::now()); }

}  // namespace korvo::sync
