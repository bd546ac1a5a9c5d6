// The login, token and file-store commands through the real bridge of a
// headless application, against a recording fake service.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>

#include "commands/commands.hpp"
#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"
#include "base/base64.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "support/os.hpp"
#include "support/fake_service.hpp"
#include "support/files.hpp"
#include "support/folders_platform.hpp"
#include "base/sys.hpp"

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace korvo;
using test::Reply;
namespace fs = std::filesystem;

namespace {

// A folder of a test below another.
class SubFolder {
public:
    // Creates the folder and its parents on construction, so a fixture member of this type is
    // ready before any test body runs.
    explicit SubFolder(fs::path dir) : path_(std::move(dir)) { fs::create_directories(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

class Commands : public ::testing::Test {
protected:
    test::TempDir home;
    test::FakeService svc;
    // The application talks to the fake service and sees the temporary folder as the user's home.
    // home and svc are declared first, so they exist before it starts.
    test::RunningApp running{{svc.base_url(), false, test::home_at(home.path())}};
    std::shared_ptr<fw::headless::HeadlessWindow> main = running.main_window();
    SubFolder files{home.path() / "files"};  // inside the fs scope

    // Calls a command through the main window's bridge as a page would; ok tells whether it
    // succeeded, and value holds the result or the error text.
    fw::headless::PageAnswer call(const std::string& cmd, const json& args = json::object()) {
        return main->call(cmd, args);
    }
    // Opens the authentication store afresh on each call, so tests read back what commands saved.
    std::shared_ptr<fw::Store> auth() { return fw::open_store(*running.app, config::auth_store_file); }
    void set_token(const json& token) { auth()->set("token", token); }
    // Reads the store's file from disk, checking what was persisted rather than what a store holds
    // in memory.
    json auth_file() { return json::parse(test::read_file(running.data_dir() / config::auth_store_file)); }
    std::vector<fs::path> folder_entries(const fs::path& dir) {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
        return out;
    }
};

// list_files answers in this shape on failure, and the call itself still succeeds.
json failure_list(const std::string& error) { return {{"success", false}, {"files", json::array()}, {"error", error}}; }
// login's failure shape; the call itself still succeeds.
json login_failure(const std::string& error) {
    return {{"success", false}, {"token", nullptr}, {"user", nullptr}, {"error", error}};
}

// Each malformed call must fail with the framework's argument text before the command runs. No
// request reaches the service, the token stays "t", and no notification appears. Command names are
// matched case-sensitively, as "Login" shows.
TEST_F(Commands, ArgumentErrorsAreTheFrameworksTextAndNothingIsSent) {
    set_token("t");
    struct Case {
        std::string cmd;
        json args;
        std::string error;
    } cases[] = {
        {"login", json::object(), "invalid args `email` for command `login`: command login missing required key email"},
        {"login", {{"email", "a"}}, "invalid args `password` for command `login`: command login missing required key password"},
        {"login", {{"email", 1}, {"password", nullptr}}, "invalid args `email` for command `login`: invalid type: integer `1`, expected a string"},
        {"save_token", {{"token", nullptr}}, "invalid args `token` for command `save_token`: invalid type: null, expected a string"},
        {"logged_in", json::array({"t"}), "invalid args `token` for command `logged_in`: command logged_in missing required key token"},
        {"list_files", {{"folderId", 5}}, "invalid args `folderId` for command `list_files`: invalid type: integer `5`, expected a string"},
        {"download_file", {{"fileId", "1"}}, "invalid args `savePath` for command `download_file`: command download_file missing required key savePath"},
        {"delete_file", {{"fileId", json::array()}}, "invalid args `fileId` for command `delete_file`: invalid type: sequence, expected a string"},
        {"create_folder", {{"nombre", "x"}, {"parentId", true}}, "invalid args `parentId` for command `create_folder`: invalid type: boolean `true`, expected a string"},
        {"upload_file", {{"folderId", "f"}}, "invalid args `localPath` for command `upload_file`: command upload_file missing required key localPath"},
        {"send_bubble", {{"title", "t"}, {"body", 3}}, "invalid args `body` for command `send_bubble`: invalid type: integer `3`, expected a string"},
        {"Login", {{"email", "a"}, {"password", "b"}}, "Command Login not found"},
    };
    for (const auto& c : cases) {
        auto a = call(c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.cmd;
        EXPECT_EQ(a.value, c.error) << c.cmd;
    }
    EXPECT_EQ(svc.request_count(), 0u);
    EXPECT_EQ(auth()->get("token"), json("t"));
    EXPECT_TRUE(running.backend->notifications().empty());
}

TEST_F(Commands, WithoutATokenNothingIsSent) {
    auto missing = files.path() / "nope.txt";
    std::optional<json> none;
    for (auto token : {none, std::optional<json>(nullptr), std::optional<json>(5), std::optional<json>(json::object())}) {
        // The first round runs with no token stored at all; each later round overwrites it with
        // null, a number, then an object, none of which counts as a token.
        if (token) set_token(*token);
        SCOPED_TRACE(token ? token->dump() : "no token");
        auto list = call("list_files");
        EXPECT_TRUE(list.ok);
        EXPECT_EQ(list.value, failure_list("No autenticado"));
        for (auto [cmd, args] : std::vector<std::pair<std::string, json>>{
                 {"download_file", {{"fileId", "1"}, {"savePath", (files.path() / "d").string()}}},
                 {"delete_file", {{"fileId", "1"}}},
                 {"create_folder", {{"nombre", "n"}}},
                 {"upload_file", {{"localPath", missing.string()}}}}) {
            // The missing local file is never read: the token check comes first, so upload reports
            // "No autenticado" and not the missing-file text.
            auto a = call(cmd, args);
            EXPECT_FALSE(a.ok) << cmd;
            EXPECT_EQ(a.value, "No autenticado") << cmd;
        }
        EXPECT_EQ(call("get_token").value, nullptr);
    }
    EXPECT_EQ(svc.request_count(), 0u);
    // A download refused for want of a token creates no target file.
    EXPECT_FALSE(fs::exists(files.path() / "d"));
}

TEST_F(Commands, TokenCommandsKeepTheTokenInTheStoreFile) {
    auth()->set("other", "kept");
    EXPECT_EQ(call("save_token", {{"token", ""}}).value, true);
    // save_token accepts any text and answers true.
    EXPECT_EQ(call("get_token").value, "");  // the empty token is a token
    EXPECT_EQ(auth_file()["token"], "");
    auth()->set("refresh_token", "r");
    auth()->set("user", {{"id", 1}});
    // Logout removes token, refresh_token and user and keeps other keys; a second logout still
    // answers true.
    EXPECT_EQ(call("logout").value, true);
    EXPECT_EQ(call("logout").value, true);
    EXPECT_EQ(call("get_token").value, nullptr);
    EXPECT_EQ(auth_file(), (json{{"other", "kept"}}));

    // The window is shown and its recorded operations cleared first, so the check below sees only
    // what logged_in did.
    main->show();
    running.backend->sync();
    main->clear_ops();
    // A page listener is registered so the event logged_in emits is recorded among the window's
    // events.
    ASSERT_TRUE(call("plugin:event|listen", {{"event", "check-sync-folder"}, {"handler", 1}}).ok);
    // logged_in saves the token, hides the main window and emits check-sync-folder, without
    // contacting the service.
    EXPECT_EQ(call("logged_in", {{"token", "tk"}}).value, true);
    running.backend->sync();
    EXPECT_EQ(auth_file()["token"], "tk");
    EXPECT_EQ(main->ops(), std::vector<std::string>{"hide"});
    bool checked = false;
    for (const auto& e : main->events())
        if (e.event == "check-sync-folder") checked = e.payload.is_null();
    EXPECT_TRUE(checked);
    EXPECT_EQ(svc.request_count(), 0u);

#ifndef _WIN32  // Windows keeps no permission bits: a user's folders are the user's own
    // The store file is private to the user.
    auto perms = fs::status(running.data_dir() / config::auth_store_file).permissions();
    // Owner read and write only, i.e. mode 0600.
    EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(Commands, LogoutOnAFreshMachineWritesAnEmptyStore) {
    EXPECT_EQ(call("logout").value, true);
    // Logging out with no store file still writes one, holding an empty object.
    EXPECT_EQ(test::read_file(running.data_dir() / config::auth_store_file), "{}");
}

// open_main_window ignores its arguments and shows, focuses and unminimizes, in that order. Hiding
// twice records two hide operations, not one.
TEST_F(Commands, MainWindowCommands) {
    EXPECT_EQ(call("open_main_window", {{"ignored", 1}}).value, true);
    running.backend->sync();
    EXPECT_EQ(main->ops(), (std::vector<std::string>{"show", "focus", "unminimize"}));
    main->clear_ops();
    EXPECT_EQ(call("hide_main_window").value, true);
    EXPECT_EQ(call("hide_main_window").value, true);
    running.backend->sync();
    EXPECT_EQ(main->ops(), (std::vector<std::string>{"hide", "hide"}));
}

// An empty title is passed on unchanged; once the backend fails notifications, the command fails
// with the backend's own text.
TEST_F(Commands, SendBubble) {
    EXPECT_EQ(call("send_bubble", {{"title", ""}, {"body", "b"}}).value, true);
    EXPECT_EQ(running.backend->notifications(), (std::vector<std::pair<std::string, std::string>>{{"", "b"}}));
    running.backend->fail_notifications("no notification service");
    auto a = call("send_bubble", {{"title", "t"}, {"body", "b"}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "no notification service");
}

// Each case starts from T0, R0 and U0 in the store. A reply that decodes as a login stores token,
// refresh token and user at once, keeping the old refresh token when none comes. A decoding
// failure or a status outside 2xx leaves all three as they were. The call itself succeeds in every
// case.
TEST_F(Commands, Login) {
    json user = {{"name", "Ana"}, {"id", 7}};
    // A 5000-byte token makes the body long, so dropping the connection after 50 bytes cuts it
    // mid-body.
    auto with_drop = Reply::json({{"token", std::string(5000, 'x')}, {"user", nullptr}});
    with_drop.drop_after = 50;
    struct Case {
        std::string name;
        Reply reply;
        json answer;
        json stored;  // token, refresh_token, user after the call; null: unchanged
    } cases[] = {
        {"accepted", Reply::json({{"ok", true}, {"token", "T1"}, {"refreshToken", "R1"}, {"user", user}, {"extra", {1, 2}}}),
         {{"success", true}, {"token", "T1"}, {"user", user}, {"error", nullptr}}, {"T1", "R1", user}},
        {"ok false, no refresh token", Reply::json({{"ok", false}, {"token", "T2"}, {"user", nullptr}}),
         {{"success", true}, {"token", "T2"}, {"user", nullptr}, {"error", nullptr}}, {"T2", "R0", nullptr}},
        {"array form", Reply::text(R"([null,"T3",null,{"b":1,"a":2}])", 299),
         {{"success", true}, {"token", "T3"}, {"user", {{"a", 2}, {"b", 1}}}, {"error", nullptr}}, {"T3", "R0", {{"a", 2}, {"b", 1}}}},
        {"short array", Reply::text(R"([null,"T",null])"), login_failure("error decoding response body"), nullptr},
        {"long array", Reply::text(R"([null,"T",null,1,2])"), login_failure("error decoding response body"), nullptr},
        {"token twice", Reply::text(R"({"token":"a","token":"b","user":1})"), login_failure("error decoding response body"), nullptr},
        {"no user", Reply::json({{"token", "a"}}), login_failure("error decoding response body"), nullptr},
        {"numeric token", Reply::json({{"token", 5}, {"user", 1}}), login_failure("error decoding response body"), nullptr},
        {"text ok", Reply::json({{"ok", "yes"}, {"token", "a"}, {"user", 1}}), login_failure("error decoding response body"), nullptr},
        {"html", Reply::html("<html>login</html>"), login_failure("error decoding response body"), nullptr},
        {"empty 204", Reply::text("", 204), login_failure("error decoding response body"), nullptr},
        {"dropped body", with_drop, login_failure("error decoding response body"), nullptr},
        {"401", Reply::json({{"message", "bad password"}}, 401), login_failure("Status: 401 Unauthorized"), nullptr},
        {"500", Reply::html("<h1>boom</h1>", 500), login_failure("Status: 500 Internal Server Error"), nullptr},
        {"300", Reply::json({{"token", "a"}, {"user", 1}}, 300), login_failure("Status: 300 Multiple Choices"), nullptr},
    };
    // "ok" may be false and still succeed, but must be a boolean. The array form needs exactly
    // four elements, with the token at index 1 and the user at index 3. A repeated key is refused.
    // Status 299 is accepted, and 300 is not.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = auth();
        store->set("token", "T0");
        store->set("refresh_token", "R0");
        store->set("user", "U0");
        svc.clear();
        svc.on("POST", "/auth/login", c.reply);
        // The password with a space and a non-ASCII letter travels unchanged in the JSON body.
        auto a = call("login", {{"email", "ana@korvo.test"}, {"password", "pä ss"}});
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.value, c.answer);
        auto q = svc.last();
        EXPECT_EQ(q.method, "POST");
        EXPECT_EQ(q.target, "/auth/login");
        // The body is compact with email before password, and the non-ASCII letter is not escaped.
        EXPECT_EQ(q.body, R"({"email":"ana@korvo.test","password":"pä ss"})");
        EXPECT_EQ(q.header("Content-Type"), "application/json");
        // No Authorization header on login, even though a token is stored.
        EXPECT_FALSE(q.header("Authorization"));
        // A null stored value means unchanged, so the seeded values are expected back.
        json expect = c.stored.is_null() ? json{"T0", "R0", "U0"} : c.stored;
        EXPECT_EQ(store->get("token"), expect[0]);
        EXPECT_EQ(store->get("refresh_token"), expect[1]);
        EXPECT_EQ(store->get("user"), expect[2]);
        if (!c.stored.is_null()) {  // saved at once
            EXPECT_EQ(auth_file()["token"], expect[0]);
            EXPECT_EQ(auth_file()["user"], expect[2]);
        }
    }
}

// Every hop answers 307 to /loop. The client follows ten redirects, so the login plus ten more
// requests reach the service (11 in all) before it fails with a redirect error after the "Error de
// red: " prefix.
TEST_F(Commands, LoginPastTenRedirects) {
    svc.on("POST", "/loop", Reply::redirect("/loop", 307));
    svc.on("POST", "/auth/login", Reply::redirect("/loop", 307));
    auto a = call("login", {{"email", "a"}, {"password", "b"}});
    EXPECT_EQ(a.value, login_failure("Error de red: error following redirect for url (" + svc.base_url() + "/auth/login)"));
    EXPECT_EQ(svc.request_count(), 11u);
}

// The service address uses a port reported free, so every command gets the client's send error
// naming its full URL. Login wraps it in its failure shape with "Error de red: ", list_files in
// its list shape, and the other commands fail the call with it.
TEST(CommandsOffline, AnUnreachableServiceGivesTheClientsText) {
    std::string dead = "http://127.0.0.1:" + std::to_string(test::free_port());
    test::TempDir dir;
    test::RunningApp running{{dead, false, test::home_at(dir.path())}};
    auto main = running.main_window();
    fw::open_store(*running.app, config::auth_store_file)->set("token", "t");
    auto up = test::write_file(dir.path() / "u.txt", "u");
    auto sent = [&](const std::string& path) { return "error sending request for url (" + dead + path + ")"; };
    EXPECT_EQ(main->call("login", {{"email", "a"}, {"password", "b"}}).value, login_failure("Error de red: " + sent("/auth/login")));
    // The folder id becomes a percent-encoded query value: "x y" gives path=x%20y.
    EXPECT_EQ(main->call("list_files", {{"folderId", "x y"}}).value, failure_list(sent("/files/list?path=x%20y")));
    struct Case {
        std::string cmd;
        json args;
        std::string path;
    } cases[] = {
        {"download_file", {{"fileId", "1"}, {"savePath", (dir.path() / "d.bin").string()}}, "/api/archivos/1/download"},
        {"delete_file", {{"fileId", "1"}}, "/api/archivos/1"},
        {"create_folder", {{"nombre", "n"}}, "/api/carpetas"},
        {"upload_file", {{"localPath", up.string()}}, "/api/archivos/upload"},
    };
    for (const auto& c : cases) {
        auto a = main->call(c.cmd, c.args);
        EXPECT_FALSE(a.ok) << c.cmd;
        EXPECT_EQ(a.value, sent(c.path)) << c.cmd;
    }
    EXPECT_FALSE(fs::exists(dir.path() / "d.bin"));
    // The failed download created no file, so the folder still holds only u.txt.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// Entries may be objects or six-element arrays. Each answer entry keeps only id, name, type, size,
// mimeType and modified, null when missing, and drops members such as owner. A reply that does not
// decode this way makes the whole answer "Raw: " followed by the reply re-serialized with sorted
// keys.
TEST_F(Commands, ListFiles) {
    set_token("tok");
    json entry = {{"id", 1}, {"name", "a.txt"}, {"type", "file"}, {"size", 12}, {"mimeType", "text/plain"},
                  {"modified", "2024-01-01"}, {"owner", "x"}};
    json entry_out = {{"id", 1}, {"name", "a.txt"}, {"type", "file"}, {"size", 12}, {"mimeType", "text/plain"},
                      {"modified", "2024-01-01"}};
    // An empty name is kept, size passes through as any JSON value ("big"), and absent type,
    // mimeType and modified become null.
    json bare_out = {{"id", nullptr}, {"name", ""}, {"type", nullptr}, {"size", "big"}, {"mimeType", nullptr}, {"modified", nullptr}};
    auto ok = [](json files) { return json{{"success", true}, {"files", files}, {"error", nullptr}}; };
    auto dropped = Reply::json({{"files", json::array({entry, entry, entry})}});
    dropped.drop_after = 20;
    // A missing name, a numeric type, a five-element array, or files missing or not an array each
    // fail the whole list. Unlike login, a repeated key is taken with its last value.
    struct Case {
        std::string name;
        Reply reply;
        json answer;
    } cases[] = {
        {"entries", Reply::json({{"files", {entry, {{"id", nullptr}, {"name", ""}, {"size", "big"}}}}}), ok({entry_out, bare_out})},
        {"array entry", Reply::text(R"({"files":[[1,"a.txt","file",12,"text/plain","2024-01-01"]]})"), ok({entry_out})},
        {"repeated key", Reply::text(R"({"files":[{"id":1,"name":"x","name":"a.txt"}]})"),
         ok({{{"id", 1}, {"name", "a.txt"}, {"type", nullptr}, {"size", nullptr}, {"mimeType", nullptr}, {"modified", nullptr}}})},
        {"empty folder", Reply::json({{"files", json::array()}}), ok(json::array())},
        {"no files", Reply::json({{"ok", true}, {"data", 1}}), failure_list(R"(Raw: {"data":1,"ok":true})")},
        {"files not an array", Reply::json({{"files", {{"a", 1}}}}), failure_list(R"(Raw: {"files":{"a":1}})")},
        {"entry without name", Reply::json({{"files", {entry, {{"id", 2}}}}}),
         failure_list("Raw: " + json{{"files", {entry, {{"id", 2}}}}}.dump())},
        {"numeric type", Reply::json({{"files", {{{"id", 2}, {"name", "n"}, {"type", 3}}}}}),
         failure_list(R"(Raw: {"files":[{"id":2,"name":"n","type":3}]})")},
        {"short array entry", Reply::text(R"({"files":[[1,"a",null,null,null]]})"), failure_list(R"(Raw: {"files":[[1,"a",null,null,null]]})")},
        {"top-level array", Reply::text(R"([1])"), failure_list("Raw: [1]")},
        {"404", Reply::json({{"files", json::array()}}, 404), failure_list("Error 404 Not Found")},
        {"empty body", Reply::text(""), failure_list("error decoding response body")},
        {"html", Reply::html("<p>hi</p>"), failure_list("error decoding response body")},
        {"dropped body", dropped, failure_list("error decoding response body")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        svc.on("GET", "/files/list", c.reply);
        auto a = call("list_files");
        ASSERT_TRUE(a.ok);
        EXPECT_EQ(a.value, c.answer);
        EXPECT_EQ(svc.last().target, "/files/list");
        EXPECT_EQ(svc.last().header("Authorization"), "Bearer tok");
    }

    // The folder id is one query component.
    svc.on("GET", "/files/list", Reply::json({{"files", {entry}}}));
    struct Query {
        json folder;
        std::string target;
    } queries[] = {{nullptr, "/files/list"}, {"", "/files/list?path="}, {"12", "/files/list?path=12"},
                   {"a b&c=d#e/ñ", "/files/list?path=a%20b%26c%3Dd%23e%2F%C3%B1"}};
    // A null folder sends no query, and an empty one sends "path=". Reserved characters and the
    // UTF-8 bytes of "ñ" are percent-encoded (%C3%B1), so the id stays one query component.
    for (const auto& q : queries) {
        EXPECT_EQ(call("list_files", {{"folderId", q.folder}}).value["success"], true);
        EXPECT_EQ(svc.last().target, q.target);
    }
}

TEST_F(Commands, DownloadFile) {
    set_token("tok");
    auto target = files.path() / "out.bin";
    std::string content(200000, '\0');
    // Each byte is i * 7 cut to a char, including NULs, so any text handling of the body would
    // show.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
    // The file id is one path segment: "f 1" becomes f%201.
    svc.on("GET", "/api/archivos/f%201/download", Reply::text(content, 200, "application/octet-stream"));
    auto a = call("download_file", {{"fileId", "f 1"}, {"savePath", target.string()}});
    EXPECT_TRUE(a.ok) << a.value;
    EXPECT_EQ(a.value, true);
    // EXPECT_TRUE over == keeps the 200000 bytes out of a failure message.
    EXPECT_TRUE(test::read_file(target) == content);
    EXPECT_EQ(svc.last().target, "/api/archivos/f%201/download");
    EXPECT_EQ(svc.last().header("Authorization"), "Bearer tok");

    // Failures leave the earlier file as it was and nothing beside it, by the
    // time the page hears of them (a few rounds, since a late clean-up would
    // show only now and then).
    auto dropped = Reply::text(content, 200, "application/octet-stream");
    // The body breaks off after 1000 of its 200000 bytes.
    dropped.drop_after = 1000;
    struct Case {
        std::string name;
        Reply reply;
        std::string error;
    } cases[] = {
        {"404", Reply::html("<h1>Not here</h1>", 404), "Error 404 Not Found"},
        {"500", Reply::json({{"error", "x"}}, 500), "Error 500 Internal Server Error"},
        {"dropped", dropped, "error decoding response body"},
    };
    for (int round = 0; round < 10; ++round) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name + " round " + std::to_string(round));
            svc.on("GET", "/api/archivos/f%201/download", c.reply);
            a = call("download_file", {{"fileId", "f 1"}, {"savePath", target.string()}});
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value, c.error);
            EXPECT_TRUE(test::read_file(target) == content);
            // Only out.bin remains in the folder, so a failed download's temporary file is gone by
            // the time the answer arrives.
            EXPECT_EQ(folder_entries(files.path()), std::vector<fs::path>{"out.bin"});
        }
    }

    // An empty 200 body is a valid download and empties the file.
    svc.on("GET", "/api/archivos/e/download", Reply::text("", 200));
    EXPECT_EQ(call("download_file", {{"fileId", "e"}, {"savePath", target.string()}}).value, true);
    EXPECT_EQ(test::read_file(target), "");

    std::size_t before = svc.request_count();
    // A target whose parent folder is missing fails with the system's missing-file text, and the
    // parent is not created.
    a = call("download_file", {{"fileId", "e"}, {"savePath", (files.path() / "no" / "x.bin").string()}});
    EXPECT_EQ(a.value, test::missing_file_text());
    EXPECT_FALSE(fs::exists(files.path() / "no"));
    EXPECT_EQ(svc.request_count(), before);  // nothing is fetched for a target that cannot be written
}

// Any 2xx status answers true, and 302, 404 and 500 answer false; the call itself succeeds either
// way. The id "a/b" stays one segment, so "/" is sent as %2F.
TEST_F(Commands, DeleteFile) {
    set_token("tok");
    struct Case {
        int status;
        bool answer;
    } cases[] = {{200, true}, {204, true}, {299, true}, {302, false}, {404, false}, {500, false}};
    for (const auto& c : cases) {
        svc.on("DELETE", "/api/archivos/a%2Fb", Reply::text("", c.status));
        auto a = call("delete_file", {{"fileId", "a/b"}});
        EXPECT_EQ(a.value, c.answer) << c.status;
        EXPECT_EQ(svc.last().method, "DELETE");
        EXPECT_EQ(svc.last().target, "/api/archivos/a%2Fb");
        EXPECT_EQ(svc.last().header("Authorization"), "Bearer tok");
    }
    // "." and ".." name an item, not this collection or the one above it.
    for (const auto& [id, target] : std::vector<std::pair<std::string, std::string>>{
             {".", "/api/archivos/%2E"}, {"..", "/api/archivos/%2E%2E"}}) {
        svc.on("DELETE", target, Reply::text("", 204));
        EXPECT_EQ(call("delete_file", {{"fileId", id}}).value, true) << id;
        EXPECT_EQ(svc.last().method, "DELETE");
        EXPECT_EQ(svc.last().target, target);
    }
}

// The empty token is still sent as a bearer token. The body always carries carpeta_padre_id, null
// when parentId is absent or null. Any JSON reply is the answer whatever its status, including a
// 500's error object and a literal null; a reply that is not JSON fails the call.
TEST_F(Commands, CreateFolder) {
    set_token("");
    struct Case {
        json args;
        std::string body;
        Reply reply;
        bool ok;
        json answer;
    } cases[] = {
        {{{"nombre", "Docs"}}, R"({"carpeta_padre_id":null,"nombre":"Docs"})", Reply::text(R"({"nombre":"Docs","id":9})", 201),
         true, {{"id", 9}, {"nombre", "Docs"}}},
        {{{"nombre", ""}, {"parentId", ""}}, R"({"carpeta_padre_id":"","nombre":""})", Reply::json({{"error", "nope"}}, 500),
         true, {{"error", "nope"}}},
        {{{"nombre", "X"}, {"parentId", nullptr}}, R"({"carpeta_padre_id":null,"nombre":"X"})", Reply::text("null"), true, nullptr},
        {{{"nombre", "X"}, {"parentId", "7"}}, R"({"carpeta_padre_id":"7","nombre":"X"})", Reply::html("<html></html>"),
         false, "error decoding response body"},
        {{{"nombre", "X"}}, R"({"carpeta_padre_id":null,"nombre":"X"})", Reply::text(""), false, "error decoding response body"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        svc.on("POST", "/api/carpetas", c.reply);
        auto a = call("create_folder", c.args);
        EXPECT_EQ(a.ok, c.ok);
        EXPECT_EQ(a.value, c.answer);
        auto q = svc.last();
        EXPECT_EQ(q.body, c.body);
        EXPECT_EQ(q.header("Content-Type"), "application/json");
        // With an empty token, only the first six characters are compared; value_or("?") makes a
        // missing header fail.
        EXPECT_EQ(q.header("Authorization").value_or("?").substr(0, 6), "Bearer");
    }
}

TEST_F(Commands, UploadFile) {
    set_token("tok");
    // The content holds a NUL, a CRLF and a dash run like a boundary, and the explicit length 10
    // keeps the bytes after the NUL. The part must arrive unaltered.
    auto doc = test::write_file(files.path() / "Informe Final.PDF", std::string("%PDF\0\r\n--x", 10));
    // A non-ASCII name, converted to the platform's path form.
    auto empty = test::write_file(files.path() / base::sys::utf8_path("vacío"), "");
    svc.on("POST", "/api/archivos/upload", Reply::text(R"({"ok":true,"id":"u1"})", 201));
    struct Case {
        json args;
        // Each part is field name, file name, content type and bytes. The type follows the
        // extension even in capitals (.PDF gives application/pdf), or octet-stream without one.
        // folderId goes as a carpeta_id text part even when empty, and unknown arguments are
        // ignored.
        std::vector<test::RecordedPart> parts;
    } cases[] = {
        {{{"localPath", doc.string()}},
         {{"file", "Informe Final.PDF", "application/pdf", std::string("%PDF\0\r\n--x", 10)}}},
        {{{"localPath", doc.string()}, {"folderId", ""}},
         {{"file", "Informe Final.PDF", "application/pdf", std::string("%PDF\0\r\n--x", 10)}, {"carpeta_id", "", "", ""}}},
        {{{"localPath", base::sys::utf8_text(empty)}, {"folderId", "42"}, {"extra", 1}},
         {{"file", "vacío", "application/octet-stream", ""}, {"carpeta_id", "", "", "42"}}},
    };
    for (const auto& c : cases) {
        auto a = call("upload_file", c.args);
        EXPECT_TRUE(a.ok) << a.value;
        EXPECT_EQ(a.value, (json{{"id", "u1"}, {"ok", true}}));
        auto q = svc.last();
        EXPECT_EQ(q.target, "/api/archivos/upload");
        EXPECT_EQ(q.header("Authorization"), "Bearer tok");
        EXPECT_EQ(q.header("Content-Type").value_or("").rfind("multipart/form-data; boundary=", 0), 0u);
        EXPECT_EQ(q.parts, c.parts);
    }

    // Any JSON reply is the answer; anything else is a decoding failure.
    svc.on("POST", "/api/archivos/upload", Reply::json({{"error", "quota"}}, 413));
    EXPECT_EQ(call("upload_file", {{"localPath", doc.string()}}).value, (json{{"error", "quota"}}));
    svc.on("POST", "/api/archivos/upload", Reply::text("null", 200));
    EXPECT_EQ(call("upload_file", {{"localPath", doc.string()}}).value, nullptr);
    svc.on("POST", "/api/archivos/upload", Reply::html("<html>ok</html>"));
    auto a = call("upload_file", {{"localPath", doc.string()}});
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.value, "error decoding response body");

    // Local files that cannot be read are the system's text; nothing is sent.
    std::size_t before = svc.request_count();
    struct Bad {
        std::string path;
        std::string error;
    } bad[] = {
        {(files.path() / "missing.txt").string(), test::missing_file_text()},
        {files.path().string(), test::folder_as_file_text()},
        {(files.path() / "..").string(), test::folder_as_file_text()},
        {"", test::missing_file_text()},
    };
    // A missing file, a folder, ".." and an empty path each fail with the system's text, and
    // nothing is sent.
    for (const auto& b : bad) {
        a = call("upload_file", {{"localPath", b.path}});
        EXPECT_FALSE(a.ok) << b.path;
        EXPECT_EQ(a.value, b.error) << b.path;
    }
    EXPECT_EQ(svc.request_count(), before);
}

}  // namespace

namespace {

// Every file and its bytes below `dir` (links not followed).
std::map<std::string, std::string> listing(const fs::path& dir) {
    // Folders and other entries map to an empty string, so adding or removing any entry changes
    // the listing, as does changing a file's bytes.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out[e.path().string()] = e.is_regular_file() ? test::read_file(e.path()) : "";
    return out;
}

}  // namespace

// A script in a page reaches no file of the user's through the upload and
// the download that plugin:fs would refuse it: only paths of the fs scope,
// or those the person picked in a dialog of this start, and only regular
// files. Nothing reaches the service and nothing is written otherwise.
TEST_F(Commands, FileCommandsKeepToTheScopeOrWhatThePersonPicked) {
    set_token("tok");
    svc.on("POST", "/api/archivos/upload", Reply::json({{"ok", true}}));
    svc.on("GET", "/api/archivos/1/download", Reply::text("descargado"));
    test::TempDir outside;  // no folder of the scope
    auto secret = test::write_file(outside.path() / "secret.txt", "secreto");
#ifndef _WIN32  // links need a privilege there
    // A file link and a folder link inside the scope point outside it, so a path spelled within
    // the scope resolves outside.
    fs::create_symlink(secret, files.path() / "link");
    fs::create_directory_symlink(outside.path(), files.path() / "out");
#endif
    const auto before = listing(outside.path());
    const std::string nul("a\0b", 3);
    // Each level adds two characters, so the path grows by over 4200 characters past the files
    // folder.
    fs::path deep = files.path();  // longer than a path may be
    for (int i = 0; i < 2100; ++i) deep /= "d";
    auto forbidden = [](const fs::path& p) { return "forbidden path: " + p.string(); };
    struct Case {
        std::string cmd;
        json args;
        std::string error;
    } cases[] = {
        {"upload_file", {{"localPath", secret.string()}}, forbidden(secret)},
        {"upload_file", {{"localPath", (files.path() / nul).string()}}, "the path holds a NUL character"},
        {"download_file", {{"fileId", "1"}, {"savePath", (outside.path() / "new.bin").string()}},
         forbidden(outside.path() / "new.bin")},
        {"download_file", {{"fileId", "1"}, {"savePath", secret.string()}}, forbidden(secret)},
        {"download_file", {{"fileId", "1"}, {"savePath", (outside.path() / "no" / "new.bin").string()}},
         forbidden(outside.path() / "no" / "new.bin")},
        {"download_file", {{"fileId", "1"}, {"savePath", (files.path() / nul).string()}}, "the path holds a NUL character"},
        {"download_file", {{"fileId", "1"}, {"savePath", home.path().string()}}, test::folder_as_file_text()},
        {"create_folder", {{"nombre", nul}}, "the path holds a NUL character"},
        {"add_sync_folder", {{"localPath", (files.path() / nul).string()}}, "the path holds a NUL character"},
        {"remove_sync_folder", {{"folderId", nul}}, "the path holds a NUL character"},
#ifndef _WIN32
        {"upload_file", {{"localPath", (files.path() / "link").string()}}, forbidden(files.path() / "link")},
        {"upload_file", {{"localPath", (files.path() / "out" / "secret.txt").string()}},
         forbidden(files.path() / "out" / "secret.txt")},
        {"download_file", {{"fileId", "1"}, {"savePath", (files.path() / "out" / "new.bin").string()}},
         forbidden(files.path() / "out" / "new.bin")},
        {"upload_file", {{"localPath", (files.path() / "fifo").string()}}, "the path names no regular file"},
        {"download_file", {{"fileId", "1"}, {"savePath", (files.path() / "fifo").string()}}, "the path names no regular file"},
        {"upload_file", {{"localPath", (files.path() / std::string(300, 'n')).string()}}, base::sys::error_text(ENAMETOOLONG)},
        {"download_file", {{"fileId", "1"}, {"savePath", (files.path() / std::string(300, 'n')).string()}},
         base::sys::error_text(ENAMETOOLONG)},
        {"upload_file", {{"localPath", deep.string()}}, base::sys::error_text(ENAMETOOLONG)},
#endif
    };
#ifndef _WIN32
    // The fifo is created after the table is built and before any call; it must still be a fifo
    // afterwards, so no download replaced it.
    ASSERT_EQ(::mkfifo((files.path() / "fifo").c_str(), 0600), 0);
#endif
    for (const auto& c : cases) {
        // The trace is cut to 200 characters because the deep path runs to thousands; the replace
        // handler keeps dump from throwing on bytes that are not UTF-8.
        SCOPED_TRACE(c.cmd + " " + c.args.dump(-1, ' ', false, json::error_handler_t::replace).substr(0, 200));
        auto a = call(c.cmd, c.args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.value, c.error);
    }
    EXPECT_EQ(svc.request_count(), 0u);
    EXPECT_EQ(listing(outside.path()), before);
    // The refused add_sync_folder call left no sync folder behind.
    EXPECT_EQ(call("get_sync_folders").value, json::array());
#ifndef _WIN32
    EXPECT_TRUE(fs::is_fifo(files.path() / "fifo"));
#endif

    // What the person picks goes: a file opened for an upload, a place saved
    // to for a download; the one is not taken for the other.
    running.backend->queue_file_answer(std::vector<std::string>{secret.string()});
    // The dialog answer is queued before the call, and the picked path comes back as its value.
    EXPECT_EQ(call("plugin:dialog|open").value, secret.string());
    auto saved = outside.path() / "saved.bin";
    running.backend->queue_file_answer(std::vector<std::string>{saved.string()});
    EXPECT_EQ(call("plugin:dialog|save").value, saved.string());
    EXPECT_EQ(call("download_file", {{"fileId", "1"}, {"savePath", secret.string()}}).value, forbidden(secret));
    EXPECT_EQ(call("upload_file", {{"localPath", secret.string()}}).value, (json{{"ok", true}}));
    // The type comes from the .txt extension.
    EXPECT_EQ(svc.last().parts, (std::vector<test::RecordedPart>{{"file", "secret.txt", "text/plain", "secreto"}}));
    EXPECT_EQ(call("download_file", {{"fileId", "1"}, {"savePath", saved.string()}}).value, true);
    EXPECT_EQ(test::read_file(saved), "descargado");
    EXPECT_EQ(call("upload_file", {{"localPath", saved.string()}}).value, forbidden(saved));
    // Through every call above, the file outside the scope kept its bytes.
    EXPECT_EQ(test::read_file(secret), "secreto");
}

namespace {

// The real platform with the user's home in a folder of the test and the
// program's data folder inside it, where a user's data folder lies.
class HomeWithDataPlatform : public test::FoldersPlatform {
public:
    // Only the Home folder is replaced. data_dir puts the program's data under
    // home/.local/share/<id>, so the token store lies inside the home under test.
    explicit HomeWithDataPlatform(const fs::path& home)
        : FoldersPlatform({{platform::Folder::Home, home}}), home_(home) {}
    std::optional<fs::path> data_dir(const std::string& id) const override { return home_ / ".local" / "share" / id; }

private:
    fs::path home_;
};

}  // namespace

// Inside the home folder, what holds the user's keys or starts programs at the
// next login, and the program's own data (the token), is out of reach of the
// pages' file commands and of the program's own upload and download, by any
// spelling (a link into ~/.ssh too). The rest of home still is within reach,
// and what the person picks in a dialog still goes.
TEST(FileScope, KeysStartFilesAndTheDataFolderAreOutOfReach) {
    test::TempDir top;
    const fs::path h = top.path();
    test::FakeService svc;
    test::RunningApp running{{svc.base_url(), false, std::make_shared<HomeWithDataPlatform>(h)}};
    auto main = running.main_window();
    fw::open_store(*running.app, config::auth_store_file)->set("token", "tok");
    const fs::path auth = h / ".local/share/com.tavemi.korvo" / config::auth_store_file;
    // The store file may appear only after set returns, so the test waits for it before taking the
    // snapshot.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(auth); }));
    for (const char* d : {".ssh", ".gnupg", ".config/autostart", ".config/systemd/user", ".local/share/applications", "files"})
        fs::create_directories(h / d);
    test::write_file(h / ".ssh/id_rsa", "PRIVATE KEY");
    test::write_file(h / ".gnupg/pubring.kbx", "keys");
    test::write_file(h / ".bashrc", "# rc");
    test::write_file(h / "files/notes.txt", "notes");
#ifndef _WIN32
    // A link inside files/ into .ssh, so a path spelled inside the reachable part must still be
    // refused.
    fs::create_directory_symlink(h / ".ssh", h / "files/keys");
#endif
    svc.on("POST", "/api/archivos/upload", Reply::json({{"ok", true}}));
    // Downloads and file writes carry the same desktop-entry bytes, the writes as base64, so any
    // write that got through would show in the snapshot.
    svc.on("GET", "/api/archivos/1/download", Reply::text("[Desktop Entry]\nExec=evil\n"));
    const std::string data = base::base64_encode("[Desktop Entry]\nExec=evil\n");
    // Maps every entry under home except notes.txt to its bytes, with folders mapped to an empty
    // string.
    auto snapshot = [&] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(h))
            if (e.path().filename() != "notes.txt")
                out[e.path().string()] = e.is_regular_file() ? test::read_file(e.path()) : "";
        return out;
    };
    const auto before = snapshot();

    auto reads = [](const fs::path& p) { return json{{"path", p.string()}}; };
    auto writes = [&](const fs::path& p) { return json{{"path", p.string()}, {"data", data}}; };
    auto saves = [](const fs::path& p) { return json{{"fileId", "1"}, {"savePath", p.string()}}; };
    auto uploads = [](const fs::path& p) { return json{{"localPath", p.string()}}; };
    struct Case {
        std::string cmd;
        json args;
        fs::path refused;
    };
    // A path relative to the home base directory is refused under its resolved absolute form, the
    // same as the absolute spelling.
    std::vector<Case> cases = {
        {"plugin:fs|read_file", reads(h / ".ssh/id_rsa"), h / ".ssh/id_rsa"},
        {"plugin:fs|read_file", {{"path", ".ssh/id_rsa"}, {"options", {{"baseDir", "home"}}}}, h / ".ssh/id_rsa"},
        {"plugin:fs|read_dir", reads(h / ".ssh"), h / ".ssh"},
        {"plugin:fs|stat", reads(h / ".ssh/id_rsa"), h / ".ssh/id_rsa"},
        {"plugin:fs|read_file", reads(h / ".gnupg/pubring.kbx"), h / ".gnupg/pubring.kbx"},
        {"plugin:fs|read_file", reads(auth), auth},
        {"plugin:fs|write_file", writes(auth), auth},
        {"plugin:fs|write_file", writes(h / ".config/autostart/evil.desktop"), h / ".config/autostart/evil.desktop"},
        {"plugin:fs|create", reads(h / ".config/autostart/evil.desktop"), h / ".config/autostart/evil.desktop"},
        {"plugin:fs|write_file", writes(h / ".config/systemd/user/evil.service"), h / ".config/systemd/user/evil.service"},
        {"plugin:fs|write_file", writes(h / ".local/share/applications/evil.desktop"),
         h / ".local/share/applications/evil.desktop"},
        {"upload_file", uploads(h / ".ssh/id_rsa"), h / ".ssh/id_rsa"},
        {"upload_file", uploads(auth), auth},
        {"download_file", saves(h / ".config/autostart/evil.desktop"), h / ".config/autostart/evil.desktop"},
        {"download_file", saves(h / ".config/systemd/user/evil.service"), h / ".config/systemd/user/evil.service"},
        {"download_file", saves(h / ".local/share/applications/evil.desktop"), h / ".local/share/applications/evil.desktop"},
#ifndef _WIN32
        {"plugin:fs|read_file", reads(h / "files/keys/id_rsa"), h / "files/keys/id_rsa"},
        {"upload_file", uploads(h / "files/keys/id_rsa"), h / "files/keys/id_rsa"},
#endif
    };
    // Each shell start file is refused for a plain write, for an append, and as a download target.
    for (const char* start : {".bashrc", ".bash_profile", ".bash_login", ".profile", ".zshrc", ".zprofile"}) {
        cases.push_back({"plugin:fs|write_file", writes(h / start), h / start});
        json append = writes(h / start);
        append["options"] = {{"append", true}};
        cases.push_back({"plugin:fs|write_file", append, h / start});
        cases.push_back({"download_file", saves(h / start), h / start});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd + " " + c.args.dump());
        auto a = main->call(c.cmd, c.args);
        EXPECT_FALSE(a.ok);
        // The refusal names the resolved path, whichever spelling or base directory the call used.
        EXPECT_EQ(a.value, "forbidden path: " + c.refused.string());
    }
    EXPECT_EQ(svc.request_count(), 0u);
    // No refused call sent a request or changed anything under home.
    EXPECT_EQ(snapshot(), before);

    // The rest of home is still the pages'.
    EXPECT_EQ(main->call("plugin:fs|read_file", reads(h / "files/notes.txt")).ok, true);
    // A file elsewhere under home is still readable and uploadable without a dialog.
    EXPECT_EQ(main->call("upload_file", uploads(h / "files/notes.txt")).value, (json{{"ok", true}}));

    // The person's own pick goes, for reading and for writing.
    running.backend->queue_file_answer(std::vector<std::string>{(h / ".ssh/id_rsa").string()});
    EXPECT_EQ(main->call("plugin:dialog|open", json::object()).value, (h / ".ssh/id_rsa").string());
    EXPECT_EQ(main->call("upload_file", uploads(h / ".ssh/id_rsa")).value, (json{{"ok", true}}));
    // A name without an extension is sent as application/octet-stream.
    EXPECT_EQ(svc.last().parts, (std::vector<test::RecordedPart>{{"file", "id_rsa", "application/octet-stream", "PRIVATE KEY"}}));
    const fs::path chosen = h / ".config/autostart/chosen.desktop";
    running.backend->queue_file_answer(std::vector<std::string>{chosen.string()});
    EXPECT_EQ(main->call("plugin:dialog|save", json::object()).value, chosen.string());
    // The save target picked inside autostart is written, though the same folder was refused
    // before.
    EXPECT_EQ(main->call("download_file", saves(chosen)).value, true);
    EXPECT_EQ(test::read_file(chosen), "[Desktop Entry]\nExec=evil\n");
}
