// The sync records' two JSON forms and their texts.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/uuid.hpp"
#include "sync/records.hpp"
#include "sync/text.hpp"

using namespace korvo;
using namespace korvo::sync;

namespace {

// Each record is written in two ways. The direct writers keep the declared key order, while the
// value form's dump lists keys alphabetically. The path holds backslashes, quotes and a non-ASCII
// letter so that escaping is checked too.
TEST(SyncRecords, BothFormsInTheirKeyOrder) {
    SyncFolder bare{"0b6f5f7e-3c2a-4d1e-9f00-8a7b6c5d4e3f", "C:\\Users\\ana\\\"Fotos\" ñ", std::nullopt, true, std::nullopt};
    SyncFolder remote = bare;
    // An empty remote id must stay an empty string in the output, not become null as a missing one
    // does.
    remote.remote_folder_id = "";
    SyncStatus fresh;
    // The busy status holds one folder, so the nested folder object is checked inside the array as
    // well.
    SyncStatus busy{true, {bare}, 3, "2025-03-04T09:08:07.123+00:00", std::nullopt};
    FileChange change{"/home/ana/a.txt", "created", "2025-03-04T09:08:07+00:00"};

    struct Row {
        const char* what;
        std::string got, want;
    } rows[] = {
        {"folder, direct", write_sync_folder_json(bare),
         R"({"id":"0b6f5f7e-3c2a-4d1e-9f00-8a7b6c5d4e3f","local_path":"C:\\Users\\ana\\\"Fotos\" ñ","remote_folder_id":null,"enabled":true,"last_sync":null})"},
        {"folder with an empty remote id, direct", write_sync_folder_json(remote),
         R"({"id":"0b6f5f7e-3c2a-4d1e-9f00-8a7b6c5d4e3f","local_path":"C:\\Users\\ana\\\"Fotos\" ñ","remote_folder_id":"","enabled":true,"last_sync":null})"},
        {"folder, value form", sync_folder_to_value(bare).dump(),
         R"({"enabled":true,"id":"0b6f5f7e-3c2a-4d1e-9f00-8a7b6c5d4e3f","last_sync":null,"local_path":"C:\\Users\\ana\\\"Fotos\" ñ","remote_folder_id":null})"},
        {"fresh status", write_sync_status_json(fresh),
         R"({"running":false,"folders":[],"pending_files":0,"last_sync":null,"error":null})"},
        {"busy status", write_sync_status_json(busy),
         R"({"running":true,"folders":[{"id":"0b6f5f7e-3c2a-4d1e-9f00-8a7b6c5d4e3f","local_path":"C:\\Users\\ana\\\"Fotos\" ñ","remote_folder_id":null,"enabled":true,"last_sync":null}],"pending_files":3,"last_sync":"2025-03-04T09:08:07.123+00:00","error":null})"},
        {"file change", write_file_change_json(change),
         R"({"path":"/home/ana/a.txt","kind":"created","timestamp":"2025-03-04T09:08:07+00:00"})"},
    };
    // Each row carries its own name, so a failing comparison says which form broke.
    for (const auto& r : rows) EXPECT_EQ(r.got, r.want) << r.what;
    // The page reads the path back unchanged.
    EXPECT_EQ(json::parse(write_sync_folder_json(bare))["local_path"], bare.local_path);
}

TEST(SyncRecords, TimeStampsShowTheShortestExactFraction) {
    using namespace std::chrono;
    // The base time has no fraction; each row adds only a sub-second part to it.
    const auto base = sys_days(year(2025) / 3 / 4) + hours(9) + minutes(8) + seconds(7);
    struct Row {
        nanoseconds sub;
        // The fraction takes 3, 6 or 9 digits, the fewest that still show the value exactly: 100
        // ms stays ".100" rather than ".1", 123456700 ns needs all nine, and zero drops the
        // fraction entirely.
        const char* want;
    } rows[] = {
        {nanoseconds(0), "2025-03-04T09:08:07+00:00"},
        {milliseconds(123), "2025-03-04T09:08:07.123+00:00"},
        {milliseconds(100), "2025-03-04T09:08:07.100+00:00"},
        {microseconds(123456), "2025-03-04T09:08:07.123456+00:00"},
        {nanoseconds(123456700), "2025-03-04T09:08:07.123456700+00:00"},
        {nanoseconds(1), "2025-03-04T09:08:07.000000001+00:00"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(time_to_rfc3339(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + r.sub))),
                  r.want);
    // A date in another century, at the last second of its day, checks the calendar and clock
    // fields apart from any fraction.
    EXPECT_EQ(time_to_rfc3339(system_clock::time_point(sys_days(year(1999) / 12 / 31).time_since_epoch() + hours(23) +
                                                       minutes(59) + seconds(59))),
              "1999-12-31T23:59:59+00:00");
    // The present time can only be checked for its shape: the same layout with an optional 3, 6 or
    // 9 digit fraction.
    EXPECT_TRUE(std::regex_match(utc_now_rfc3339(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)")));
}

TEST(SyncRecords, IdsAreFreshVersionFourUuids) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = platform::uuid_v4();
        // Only lowercase hex is accepted, the version digit must be 4, and the variant digit must
        // be one of 8, 9, a or b.
        ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
            << id;
        seen.insert(id);
    }
    // Two hundred draws with no duplicate show that the ids are not repeated within a run.
    EXPECT_EQ(seen.size(), 200u);
}

TEST(SyncRecords, APathThatIsNotUnicodeIsWrittenWithReplacementCharacters) {
#ifdef _WIN32
    // Names there are UTF-16: a high surrogate with no low one after it, a
    // low one with none before it. Each becomes one replacement character.
    const std::filesystem::path path(L"C:\\tmp\\a\xD800" L"b\xDC00" L".txt");
    const std::string want = "C:\\tmp\\a\xEF\xBF\xBD" "b\xEF\xBF\xBD.txt";
#else
    // Each stray byte here becomes one replacement character in the written text, as in the
    // Windows case.
    const std::filesystem::path path("/tmp/a\xff" "b\xc3.txt");
    const std::string want = "/tmp/a\xEF\xBF\xBD" "b\xEF\xBF\xBD.txt";
#endif
    FileChange change{path_text(path), "modified", "2025-03-04T09:08:07+00:00"};
    auto text = write_file_change_json(change);
    // Parsing the written text back confirms that the writer produced valid JSON and did not pass
    // the raw bytes through.
    auto back = json::parse(text);  // valid JSON
    EXPECT_EQ(back["path"], want);
}

}  // namespace
