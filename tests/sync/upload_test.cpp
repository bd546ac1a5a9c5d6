/*
 * Tests of upload_synced_file: it sends an upload request to a fake service, puts the file's bytes
 * to the address it gets back, and confirms the upload. Checks cover the log lines, the outcome,
 * the cache keys, the requests the service receives, the bytes the local store holds and the
 * events the app's window gets. The store and a running app are created once per suite and shared,
 * so each test isolates itself with a fresh service, a fresh folder name and an event count taken
 * at setup. A table of rows drives one parameterized test over every ending of an upload. Further
 * tests cover request bodies, PUT headers, cache skipping, two concurrent uploads, the key and
 * file-name helpers, and the escaping and redaction applied to log lines.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <set>

#include "base/sys.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"
#include "support/sync_support.hpp"
#include "support/s3rver.hpp"
#include "support/upload_service.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"
#include "sync/upload.hpp"

namespace korvo::sync {
namespace {

namespace fs = std::filesystem;
using Outcome = UploadResult::Outcome;
using test::UploadService;

// Sent as the bearer token; the log tests expect it to show up as "[token]" wherever a quoted
// reply contains it.
const std::string token = "tok-0123456789";

using test::write_file;

// Fixture shared by the plain tests and the table; SetUp must run before upload(), because
// upload() reads the fresh service's base_url, the folder and the cache.
class Upload : public ::testing::Test {
public:
    // A store that cannot be started fails every test of the suite (a failure
    // in SetUpTestSuite alone would only mark them skipped).
    static void SetUpTestSuite() {
        try {
            s3 = new test::S3rver("korvo");
        } catch (const std::exception& e) {
            // Kept so that SetUp's assertion can print why the store did not start.
            s3_error = e.what();
        }
        // The app is started even when the store failed; its main window collects the two events
        // that a successful upload is expected to raise.
        running = new test::RunningApp();
        running->listen_in_main({"sync-file-uploaded", "korvo-refresh"});
    }
    static void TearDownTestSuite() {
        // Deleting a null store pointer, left null when its start failed, does nothing.
        delete running;
        delete s3;
    }
    void SetUp() override {
        ASSERT_NE(s3, nullptr) << s3_error;
        // A new service for each test starts with no recorded requests and default handlers, and
        // it points its storage at the shared store's bucket.
        service = std::make_unique<UploadService>(s3->bucket_url());
        base_url = service->base_url();
        // The static counter gives each test its own folder: n=3 gives folder "PC - t3" and object
        // key "PC%20-%20t3/a.txt", the spaces written as %20 in the store.
        static int n = 0;
        folder = "PC - t" + std::to_string(++n);
        object = "PC%20-%20t" + std::to_string(n) + "/a.txt";
        file = dir.path() / "a.txt";
        write_file(file, "hello");
        // The window's events pile up across the whole suite; this count lets new_events return
        // only the events raised after setup.
        events_before = running->main_window()->events().size();
    }

    UploadResult upload() { return upload(folder); }
    // The settings point at the fixture's cache and client, so a row can tighten the client's
    // timeouts beforehand and the test can count cache keys afterwards.
    UploadResult upload(const std::string& folder) {
        UploadSettings s;
        s.cache = &cache;
        s.client = client;
        return upload_synced_file(token, base_url, folder, file, *running->app, s);
    }
    std::vector<fw::headless::PageEvent> new_events() const {
        auto all = running->main_window()->events();
        // The count is cast to a signed type for iterator arithmetic; this assumes the window's
        // event list never shrinks.
        return {all.begin() + static_cast<long>(events_before), all.end()};
    }
    std::vector<std::string> service_paths() const {
        std::vector<std::string> out;
        for (auto& r : service->requests()) out.push_back(r.path);
        return out;
    }

    // Static members live for the whole suite, so every test shares one store and one app.
    static inline test::S3rver* s3 = nullptr;
    static inline std::string s3_error;
    static inline test::RunningApp* running = nullptr;
    test::TempDir dir;
    std::unique_ptr<UploadService> service;
    std::unique_ptr<test::FakeService> redirector;  // a storage address that answers with a redirect
    std::string base_url;
    std::string folder;  // a fresh service folder for each test
    std::string object;  // where the file lands in the store
    fs::path file;
    // A fresh cache in each test starts with no keys, so each count checked afterwards comes from
    // that test alone.
    UploadCache cache;
    net::ClientOptions client;
    // take() hands back the lines written since the last take; the cache test relies on this when
    // its second take holds only the skip line.
    test::SyncLines lines;
    std::size_t events_before = 0;
};

// Every ending of one upload: what is written, what becomes of the cache key,
// what the service and the store get.
struct Row {
    // Used as the printed name of the row and, after sanitizing, as the test's name.
    std::string name;
    // Null means the service keeps its default replies.
    std::function<void(Upload&)> arrange;
    std::vector<std::string> lines;  // after "UPLOADING (direct to Wasabi): a.txt"
    // Failed rows get one more line than `lines` lists: the "UPLOAD FAILED" line, checked on its
    // own.
    Outcome outcome;
    std::vector<std::string> paths;  // service requests in order
    // Checked against the store under the default object key.
    bool stored = false;             // the bytes reached the store
};
// Makes gtest print a row as just its name instead of a dump of its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

test::Reply json_reply(const std::string& body, int status = 200) { return test::Reply::text(body, status, "application/json"); }

// The two service paths whose order each row's `paths` lists.
const std::string req = "/files/upload/request", conf = "/files/upload/confirm";

std::vector<Row> rows() {
    // Builds an arrange step that replaces the upload request's handler with one fixed body and
    // status.
    auto answer = [](std::string body, int status = 200) {
        return [body, status](Upload& t) {
            t.service->on("POST", req, [body, status](const test::RecordedRequest&) { return json_reply(body, status); });
        };
    };
    // Each of these replies comes with status 200 but is not accepted: it is quoted verbatim in a
    // denial line, the upload stops after the request, and nothing is stored.
    auto denied = [&](const std::string& reply) {
        return Row{"denied " + reply, answer(reply), {"UPLOAD REQUEST DENIED: a.txt - " + reply}, Outcome::Refused, {req}};
    };
    // Only the confirmation's status changes; the upload request and the PUT keep their default
    // handling.
    auto answer_conf = [](int status) {
        return [status](Upload& t) {
            t.service->on("POST", conf, [status](const test::RecordedRequest&) { return json_reply("{}", status); });
        };
    };
    // The upload address answers the PUT with a redirect to `to` (the store's
    // object, or a page that answers a GET with 200).
    auto put_redirected = [](int status, bool to_store) {
        return [status, to_store](Upload& t) {
            t.redirector = std::make_unique<test::FakeService>();
            t.redirector->on("GET", "/landing", test::Reply::text("a page"));
            // A GET to the landing page gets a 200, so following a 303 there would look like a
            // stored file.
            std::string to = to_store ? t.s3->bucket_url() + "/" + t.object : t.redirector->base_url() + "/landing";
            t.redirector->on("PUT", "/put", test::Reply::redirect(to, status));
            // The signature query gives the later checks, that no line or error contains
            // "Signature", something to catch.
            std::string put = t.redirector->base_url() + "/put?X-Amz-Signature=5e";
            t.service->on("POST", req, [put](const test::RecordedRequest&) {
                return test::Reply::json({{"ok", true}, {"uploadUrl", put}, {"confirmData", {{"k", 1}}}});
            });
        };
    };
    // A followed redirect delivers the bytes to the store, and then the confirmation goes out.
    auto followed = [&](int status) {
        return Row{"PUT redirected with " + std::to_string(status), put_redirected(status, true),
                   {"UPLOADED (Wasabi direct): a.txt"}, Outcome::Uploaded, {req, conf}, true};
    };
    // The PUT counts as refused with the redirect's own status, so the confirmation is never sent
    // and the store holds nothing.
    auto not_followed = [&](int status, const std::string& text) {
        return Row{"PUT redirected with " + std::to_string(status), put_redirected(status, false),
                   {"WASABI UPLOAD FAILED: a.txt status=" + text}, Outcome::Refused, {req}};
    };
    // Any reply with ok true but no usable address (missing, null, not a string or empty) ends
    // after the request.
    auto no_url = [&](const std::string& reply) {
        return Row{"no address " + reply, answer(reply), {"NO UPLOAD URL: a.txt"}, Outcome::Refused, {req}};
    };
    // The first row keeps every default and is the one full success: two requests, the bytes
    // stored, and the key cached.
    return {
        {"confirmed", nullptr, {"UPLOADED (Wasabi direct): a.txt"}, Outcome::Uploaded, {req, conf}, true},
        {"no reply to the upload request",
         [](Upload& t) { t.base_url = "http://127.0.0.1:" + std::to_string(test::free_port()); },
         {}, Outcome::Failed, {}},
        {"upload request refused",
         [](Upload& t) {
             // The refusal line quotes the status, its reason phrase and the body.
             t.service->on("POST", req, [](const test::RecordedRequest&) { return test::Reply::text("boom", 500); });
         },
         {"UPLOAD REQUEST FAILED: a.txt - 500 Internal Server Error - boom"}, Outcome::Refused, {req}},
        {"upload request status without a phrase",
         [](Upload& t) {
             // A status with no known reason phrase is written with a placeholder and an empty
             // body quote.
             t.service->on("POST", req, [](const test::RecordedRequest&) { return test::Reply::text("", 599); });
         },
         {"UPLOAD REQUEST FAILED: a.txt - 599 <unknown status code> - "}, Outcome::Refused, {req}},
        {"refusal text with a byte-order mark",
         [](Upload& t) {
             t.service->on("POST", req, [](const test::RecordedRequest&) {
                 // The byte-order mark at the start is dropped, and the byte that is not UTF-8
                 // comes out as the replacement character.
                 return test::Reply::text("\xEF\xBB\xBFno \xFF", 403);
             });
         },
         {"UPLOAD REQUEST FAILED: a.txt - 403 Forbidden - no \xEF\xBF\xBD"}, Outcome::Refused, {req}},
        // A long address costs the redaction no stack, and the line quotes
        // a bounded part of the reply.
        {"refusal holding a very long address",
         [](Upload& t) {
             t.service->on("POST", req, [](const test::RecordedRequest&) {
                 // The body is 4+14 bytes of prefix, then 60000 'k' and a 19-byte query, 60037 in
                 // all; the quote keeps the first 2048 bytes (18 of prefix, 2030 'k'), then the
                 // ellipsis and the full length.
                 return test::Reply::text("see https://store/" + std::string(60000, 'k') + "?X-Amz-Signature=5e", 502);
             });
         },
         {"UPLOAD REQUEST FAILED: a.txt - 502 Bad Gateway - see https://store/" + std::string(2048 - 18, 'k') +
          "\xE2\x80\xA6 (60037 bytes)"},
         Outcome::Refused, {req}},
        {"refusal with a large body",
         [](Upload& t) {
             t.service->on("POST", req, [](const test::RecordedRequest&) {
                 // 900000 'x' plus the 14-byte token makes 900014 bytes; the token lies past the
                 // 2048-byte cut, so the quote holds only 'x'.
                 return test::Reply::text(std::string(900000, 'x') + token, 500);
             });
         },
         {"UPLOAD REQUEST FAILED: a.txt - 500 Internal Server Error - " + std::string(2048, 'x') +
          "\xE2\x80\xA6 (900014 bytes)"},
         Outcome::Refused, {req}},
        {"2xx reply that is not JSON", answer("<html>"), {}, Outcome::Failed, {req}},
        denied(R"({"ok":false})"),
        denied(R"({"ok":"true"})"),
        denied(R"({"ok":1})"),
        denied(R"({"uploadUrl":"http://127.0.0.1:1/x"})"),
        denied(R"([true])"),
        denied(R"("ok")"),
        // A presigned address in a refusal keeps its signature out of the log.
        {"denied with a presigned address",
         answer(R"({"ok":false,"uploadUrl":"http://store/b/k?X-Amz-Signature=5ec7e7&X-Amz-Credential=AK"})"),
         {R"(UPLOAD REQUEST DENIED: a.txt - {"ok":false,"uploadUrl":"http://store/b/k?[query]"})"}, Outcome::Refused,
         {req}},
        no_url(R"({"ok":true})"),
        no_url(R"({"ok":true,"uploadUrl":null})"),
        no_url(R"({"ok":true,"uploadUrl":5})"),
        no_url(R"({"ok":true,"uploadUrl":""})"),
        {"file gone after the upload request",
         [](Upload& t) {
             // The file disappears between the request and the PUT, so the PUT is never made.
             t.service->on("POST", req, [&t](const test::RecordedRequest& r) {
                 fs::remove(t.file);
                 return t.service->default_upload_reply(r);
             });
         },
         {}, Outcome::Failed, {req}},
        {"file grew after the upload request",
         [](Upload& t) {
             t.service->on("POST", req, [&t](const test::RecordedRequest& r) {
                 // After this the file holds more than the 5 bytes announced in the request, and
                 // the upload ends as Failed with no PUT.
                 std::ofstream(t.file, std::ios::app) << " and more";
                 return t.service->default_upload_reply(r);
             });
         },
         {}, Outcome::Failed, {req}},
        {"no reply to the PUT",
         [](Upload& t) { t.service->storage_url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/korvo"; },
         {}, Outcome::Failed, {req}},
        {"PUT refused by the store",
         [](Upload& t) { t.service->storage_url = "http://127.0.0.1:" + std::to_string(t.s3->port()) + "/no-such-bucket"; },
         {"WASABI UPLOAD FAILED: a.txt status=404 Not Found"}, Outcome::Refused, {req}},
        // Only the redirects that keep the method and the body are followed:
        // a 303 would fetch a page and count its 200 as the file stored.
        followed(301), followed(302), followed(307), followed(308),
        not_followed(303, "303 See Other"), not_followed(300, "300 Multiple Choices"),
        {"no reply to the confirmation",
         [](Upload& t) {
             // Nothing arrives for a second: the client gives up on the reply.
             t.client.low_speed_bytes = 1 << 20;
             t.client.low_speed_time = std::chrono::seconds(1);
             t.service->on("POST", conf, [](const test::RecordedRequest&) {
                 auto r = json_reply("{}");
                 // The delay is three times the client's one-second limit; the bytes are already
                 // stored, yet no key is cached.
                 r.delay = std::chrono::milliseconds(3000);
                 return r;
             });
         },
         {}, Outcome::Failed, {req, conf}, true},
        {"confirmation refused", answer_conf(500), {"CONFIRM FAILED: a.txt status=500 Internal Server Error"},
         Outcome::Refused, {req, conf}, true},
    };
}

// Gives the table test the fixture and a Row parameter.
class UploadEndings : public Upload, public ::testing::WithParamInterface<Row> {};

TEST_P(UploadEndings, LineKeyRequestsAndStore) {
    const Row& row = GetParam();
    // The arrange step runs before upload(), so it can change base_url, the client or the handlers
    // that the call will use.
    if (row.arrange) row.arrange(*this);
    auto result = upload();

    std::vector<std::string> want{"UPLOADING (direct to Wasabi): a.txt"};
    want.insert(want.end(), row.lines.begin(), row.lines.end());
    auto got = lines.take();
    // A Failed ending adds one last line that quotes its error: it is checked as a prefix with
    // rfind at 0 and for a leaked signature, then dropped so the rest compares with the row.
    if (row.outcome == Outcome::Failed) {
        // Every failure says why, in one line of its own.
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().rfind("UPLOAD FAILED: a.txt - ", 0), 0u) << got.back();
        EXPECT_EQ(got.back().find("Signature"), std::string::npos) << got.back();
        got.pop_back();
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(result.outcome, row.outcome) << result.error;
    EXPECT_EQ(result.error.find("Signature"), std::string::npos) << result.error;
    EXPECT_EQ(service_paths(), row.paths);
    // Only a confirmed upload keeps its key; every other ending lets the next pass try again.
    EXPECT_EQ(cache.keys().size(), row.outcome == Outcome::Uploaded ? 1u : 0u);
    // `object` is the key for the default folder; every row uploads there.
    auto stored = s3->get(object);
    EXPECT_EQ(stored.has_value(), row.stored);
    if (stored) {
        EXPECT_EQ(stored->bytes, "hello");
    }
    auto events = new_events();
    // Only a success raises events: first the file's name, then a refresh with a null payload.
    if (row.outcome == Outcome::Uploaded) {
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].event, "sync-file-uploaded");
        EXPECT_EQ(events[0].payload, json("a.txt"));
        EXPECT_EQ(events[1].event, "korvo-refresh");
        EXPECT_EQ(events[1].payload, json(nullptr));
    } else {
        EXPECT_TRUE(events.empty());
    }
}


TEST_F(Upload, RequestsCarryTheKeyTheTokenAndTheBytes) {
    // The backslash in the folder argument is sent and stored as '/'.
    ASSERT_EQ(upload(folder + "\\sub").outcome, Outcome::Uploaded);
    auto asked = service->requests_to(req);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].header("authorization"), std::optional<std::string>("Bearer " + token));
    EXPECT_EQ(asked[0].header("content-type"), std::optional<std::string>("application/json"));
    EXPECT_EQ(asked[0].body, R"({"filename":"a.txt","folderPath":")" + folder + R"(/sub","mimeType":"text/plain","size":5})");

    auto confirmed = service->requests_to(conf);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].header("authorization"), std::optional<std::string>("Bearer " + token));
    EXPECT_EQ(confirmed[0].header("content-type"), std::optional<std::string>("application/json"));
    // The confirmation echoes the confirmData the service handed out, with "upload":1 added.
    auto handed_out = json::parse(service->default_upload_reply(asked[0]).body)["confirmData"];
    handed_out["upload"] = 1;
    EXPECT_EQ(confirmed[0].body, handed_out.dump());

    // substr(6) drops "PC - t" and keeps the test's number, so the encoded key can be rebuilt with
    // the subfolder.
    std::string key = "PC%20-%20t" + folder.substr(6) + "/sub/a.txt";
    auto stored = s3->get(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->bytes, "hello");
    EXPECT_EQ(stored->content_type, "text/plain");
}

// The upload request's body is the JSON writer's compact text, whatever the
// name and folder hold.
TEST_F(Upload, RequestBodyIsTheJsonWritersText) {
    struct Case {
        std::string file_name, folder;
    };
    // Quotes, a backslash, DEL, a tab and non-ASCII text each have to come out exactly as the JSON
    // writer escapes them.
    for (const Case& c : std::vector<Case>{{"b.txt", folder + "/plain"},
                                           {"say \"hi\".txt", folder},
                                           {"back\\slash.txt", folder},
                                           {"a\x7f.txt", folder},
                                           {"a\tb.txt", folder},
                                           {"a\xc3\xb1o.txt", folder + "/A\xc3\xb1o"},
                                           {"q.txt", folder + "/say \"hi\"\t"}}) {
        SCOPED_TRACE(c.file_name);
#ifdef _WIN32
        // Windows names hold no quote, backslash or control character; the
        // folder's text carries the quote and the tab there (a backslash in
        // it is a separator).
        if (c.file_name.find_first_of("\"\\\t") != std::string::npos) continue;
#endif
        // utf8_path turns the UTF-8 text into a path, so the non-ASCII names become real file
        // names on each platform.
        file = dir.path() / base::sys::utf8_path(c.file_name);
        write_file(file, "hello");
        ASSERT_EQ(upload(c.folder).outcome, Outcome::Uploaded);
        json want{{"filename", c.file_name}, {"folderPath", c.folder}, {"mimeType", "text/plain"}, {"size", 5}};
        EXPECT_EQ(service->requests_to(req).back().body, want.dump());
    }
}

// The presigned address is the storage's whole credential: the PUT carries
// no token and no header of the program's own.
TEST_F(Upload, StoragePutCarriesNoTokenAndNoHeaderOfOurOwn) {
    // Storage is pointed at the service itself, so the PUT gets recorded along with its headers.
    service->storage_url = service->base_url() + "/store";
    service->on("PUT", "/store/" + object, test::Reply::text("", 200));
    ASSERT_EQ(upload().outcome, Outcome::Uploaded);
    auto put = service->requests_to("/store/" + object);
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].method, "PUT");
    EXPECT_EQ(put[0].body, "hello");
    // Only these four headers may appear: no authorization and no header of the program's own.
    EXPECT_EQ(put[0].header_names(), (std::set<std::string>{"accept", "content-length", "content-type", "host"}));
    EXPECT_EQ(put[0].header("content-type"), std::optional<std::string>("text/plain"));
}

TEST_F(Upload, CacheSkipsUnchangedFilesAndRetriesChangedOnes) {
    ASSERT_EQ(upload().outcome, Outcome::Uploaded);
    // The first pass's lines and requests are cleared, so the checks below see only what the
    // second pass did.
    lines.take();
    service->clear();

    EXPECT_EQ(upload().outcome, Outcome::Skipped);
    EXPECT_EQ(lines.take(), std::vector<std::string>{"SKIP (cached): a.txt"});
    EXPECT_TRUE(service->requests().empty());

    // Rewritten at the same length: a new modification time, so it goes up again.
    write_file(file, "HELLO");
    // The time moves forward two seconds, so the key changes even if the rewrite kept the old
    // time.
    fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(2));
    EXPECT_EQ(upload().outcome, Outcome::Uploaded);
    EXPECT_EQ(s3->get(object)->bytes, "HELLO");
    // Grown: a new length.
    write_file(file, "hello again");
    EXPECT_EQ(upload().outcome, Outcome::Uploaded);
    EXPECT_EQ(s3->get(object)->bytes, "hello again");
    // Counted since the clear: the time change and the length change each sent one request.
    EXPECT_EQ(service->requests_to(req).size(), 2u);
    // The first upload, the time change and the length change each left a key.
    EXPECT_EQ(cache.keys().size(), 3u);  // the older keys stay
}

TEST_F(Upload, MissingFileFailsBeforeAnything) {
    fs::remove(file);
    auto r = upload();
    EXPECT_EQ(r.outcome, Outcome::Failed);
    EXPECT_FALSE(r.error.empty());
    // The failure line quotes the same text that the result's error holds.
    EXPECT_EQ(lines.take(), std::vector<std::string>{"UPLOAD FAILED: a.txt - " + r.error});
    EXPECT_TRUE(cache.keys().empty());
    EXPECT_TRUE(service->requests().empty());
}

TEST_F(Upload, EmptyFileGoesUpEmpty) {
    write_file(file, "");
    ASSERT_EQ(upload().outcome, Outcome::Uploaded);
    // The request announces size 0, and the store holds an empty object.
    EXPECT_EQ(json::parse(service->requests_to(req).at(0).body)["size"], 0);
    EXPECT_EQ(s3->get(object)->bytes, "");
}

TEST_F(Upload, OfTwoUploadsWithOneKeyExactlyOneGoesUp) {
    // The 300 ms delay keeps the first upload waiting on its request while the second one starts.
    service->on("POST", req, [this](const test::RecordedRequest& r) {
        auto reply = service->default_upload_reply(r);
        reply.delay = std::chrono::milliseconds(300);
        return reply;
    });
    auto a = std::async(std::launch::async, [&] { return upload().outcome; });
    auto b = std::async(std::launch::async, [&] { return upload().outcome; });
    // The multiset ignores which thread finished first; exactly one upload goes up and the other
    // is skipped.
    std::multiset<Outcome> got{a.get(), b.get()};
    EXPECT_EQ(got, (std::multiset<Outcome>{Outcome::Uploaded, Outcome::Skipped}));
    EXPECT_EQ(service->requests_to(req).size(), 1u);
}

TEST(UploadNames, KeyAndNameTexts) {
    // The key joins folder, name, size and time with '|', and turns backslashes into '/'.
    EXPECT_EQ(upload_key("PC\\Fotos\\2024", "a.txt", 120, 7), "PC/Fotos/2024|a.txt|120|7");
    // The file part of a key is what comes before its length and time, a "|"
    // in the folder or the name notwithstanding.
    EXPECT_EQ(upload_key_file(upload_key("PC|x\\y", "a|b.txt", 0, -5)), "PC|x/y|a|b.txt");
    // A page's path text: both separators, and a drive names no file.
    for (auto [path, name] : std::vector<std::pair<std::string, std::string>>{
             {"C:\\Users\\ana\\informe.pdf", "informe.pdf"}, {"/home/ana/notas.txt", "notas.txt"},
             {"solo.txt", "solo.txt"}, {"C:", "file"}, {"D:\\", "file"}, {"/tmp/..", "file"}, {"a/.", "file"}, {"", "file"}})
        EXPECT_EQ(upload_file_name_of_text(path), name) << path;
    // A path whose file name is empty, or only dots, falls back to "file".
    EXPECT_EQ(upload_file_name("/"), "file");
    EXPECT_EQ(upload_file_name("/tmp/.."), "file");
#ifdef _WIN32
    // Names there are UTF-16; what is not Unicode is a lone surrogate.
    EXPECT_EQ(upload_file_name(std::filesystem::path(L"C:\\tmp\\x\xD800" L".txt")), "x\xEF\xBF\xBD.txt");
    // A lone surrogate becomes the replacement character, while a valid pair stays a single
    // character.
    EXPECT_EQ(upload_file_name(std::filesystem::path(L"C:\\tmp\\\xDC00" L"y\xD83D\xDE00")), "\xEF\xBF\xBDy\xF0\x9F\x98\x80");
#else
    // The bytes that are not UTF-8 are named, so that names that differ in
    // them stay apart; a U+FFFD of the name's own is named too.
    for (auto [path, name] : std::vector<std::pair<std::string, std::string>>{
             {"/tmp/x\xff.txt", "x\xEF\xBF\xBD" "FF.txt"},
             {"/tmp/bad\xfe.txt", "bad\xEF\xBF\xBD" "FE.txt"},
             {"/tmp/caf\xc3\xa9\xe9", "caf\xC3\xA9\xEF\xBF\xBD" "E9"},
             {"/tmp/\xe2\x82", "\xEF\xBF\xBD" "E2\xEF\xBF\xBD" "82"},
             {"/tmp/a\xEF\xBF\xBD", "a\xEF\xBF\xBD" "EF\xEF\xBF\xBD" "BF\xEF\xBF\xBD" "BD"},
             {"/tmp/\xF0\x9F\x98\x80 ok", "\xF0\x9F\x98\x80 ok"},
         })
        EXPECT_EQ(upload_file_name(path), name) << name;
#endif
}

// No name can forge a line: control characters are written escaped, and a
// line quotes at most a bounded part of a reply.
TEST(UploadLog, LinesEscapeControlCharactersAndBoundQuotes) {
    // The newline is escaped, so one name cannot write what looks like a second upload line.
    EXPECT_EQ(escape_controls("UPLOADED (Wasabi direct): a\nUPLOADED (Wasabi direct): other.txt"),
              "UPLOADED (Wasabi direct): a\\nUPLOADED (Wasabi direct): other.txt");
    // C0 controls, DEL and the C1 control each get an escape, while ordinary non-ASCII text passes
    // through.
    EXPECT_EQ(escape_controls("a\r\t\x1b[2J\x7f\xC2\x85\xC3\xA9"), "a\\r\\t\\x1B[2J\\x7F\\u0085\xC3\xA9");
    // Short text is quoted in full, with the token replaced.
    EXPECT_EQ(quote_for_log("short tok-0123456789", token), "short [token]");
    // Cut at a character's start.
    std::string wide;
    // 1500 two-byte characters make 3000 bytes; a cut at 2048 falls on a character's start.
    for (int i = 0; i < 1500; ++i) wide += "\xC3\xA9";
    EXPECT_EQ(quote_for_log(wide, token), wide.substr(0, 2048) + "\xE2\x80\xA6 (3000 bytes)");
    // With one 'x' in front, 2048 would split a character, so the quote keeps 2047 bytes: the 'x'
    // and 2046 of the rest.
    EXPECT_EQ(quote_for_log("x" + wide, token), "x" + wide.substr(0, 2046) + "\xE2\x80\xA6 (3001 bytes)");
}

TEST(UploadLog, RedactionDropsQueriesAndTheToken) {
    // A 1 MiB path checks that a long address neither breaks the redaction nor goes unredacted.
    const std::string long_path(1 << 20, 'p');
    struct Row {
        std::string text, want;
    };
    // Only http and https addresses with "//" lose their query, up to a space, a closing quote or
    // bracket, or a '#'; a '?' after the '#' is left alone.
    for (const Row& r : std::vector<Row>{
             {"see https://s/b/k?X-Amz-Signature=1 and tok-9", "see https://s/b/k?[query] and [token]"},
             {"HTTP://S/k?a=1&b=2#frag tail", "HTTP://S/k?[query]#frag tail"},
             {"\"http://s/a?q\" 'https://t/b?r' <http://u?x>", "\"http://s/a?[query]\" 'https://t/b?[query]' <http://u?[query]>"},
             {"http://s/a#f?not-a-query and http://t/b", "http://s/a#f?not-a-query and http://t/b"},
             {"ftp://s/a?q and https:/one-slash?q", "ftp://s/a?q and https:/one-slash?q"},
             {"error sending request for url (https://s/b/k?X-Amz-Signature=1)",
              "error sending request for url (https://s/b/k?[query]"},
             {"https://s/" + long_path + "?sig", "https://s/" + long_path + "?[query]"},
             {"https://s/?" + long_path + " end", "https://s/?[query] end"},
             {"", ""},
         })
        EXPECT_EQ(redact_for_log(r.text, "tok-9"), r.want) << r.text.substr(0, 80);
}

// Tokens short enough to be part of "[token]", or of the text around them:
// each is replaced once where it stood, and the redaction ends.
TEST(UploadLog, RedactionOfShortTokensEndsInOnePass) {
    // The "[token]" written in place of a token is never scanned again: "e" in "see" gives
    // "s[token][token]", and an empty token changes nothing.
    struct Row {
        std::string token, text, want;
    } rows[] = {
        {"token", R"({"error":"invalid token"})", R"({"error":"invalid [token]"})"},
        {"ok", "ok ok", "[token] [token]"},
        {"e", "see", "s[token][token]"},
        {"[", "[[x", "[token][token]x"},
        {"]", "a]", "a[token]"},
        {"[token]", "[token][token]", "[token][token]"},
        {"n]", "an]n]", "a[token][token]"},
        {"aa", "aaa", "[token]a"},
        {"", "keep token", "keep token"},
        {"absent", "nothing here", "nothing here"},
    };
    // Each row is its own redaction with its own token; the token appears in any failure message.
    for (const auto& r : rows) EXPECT_EQ(redact_for_log(r.text, r.token), r.want) << "token " << r.token;
}

// gtest wants test names made only of letters, digits and '_'.
INSTANTIATE_TEST_SUITE_P(Table, UploadEndings, ::testing::ValuesIn(rows()), [](const auto& info) {
    std::string n;
    // The index is appended because two row names can sanitize to the same text.
    for (char c : info.param.name) n += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return n + "_" + std::to_string(info.index);
});

}  // namespace
}  // namespace korvo::sync
