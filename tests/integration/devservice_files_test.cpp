// The commands against the devservice's own API: what a person clicks
// through on the file-store page.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "devservice/devservice.hpp"
#include "support/app_fixture.hpp"
#include "support/eventually.hpp"
#include "net/url.hpp"
#include "support/files.hpp"
#include "support/folders_platform.hpp"
#include "support/s3rver.hpp"

using namespace korvo;

TEST(DevServiceFiles, LoginListUploadDownloadFolderDelete) {
    devservice::DevService service(devservice::Options{"127.0.0.1", 0});
    service.start();
    test::TempDir dir;  // the user's home folder, where the file commands may go
    test::RunningApp running{{service.base_url(), false, test::home_at(dir.path())}};
    auto main = running.main_window();

    auto bad = main->call("login", {{"email", "ana@korvo.test"}, {"password", "x"}});
    EXPECT_EQ(bad.value["error"], "Status: 401 Unauthorized");
    auto login = main->call("login", {{"email", "ana@korvo.test"}, {"password", "demo"}});
    ASSERT_EQ(login.value["success"], true) << login.value;
    EXPECT_EQ(main->call("get_token", json::object()).value, login.value["token"]);

    auto root = main->call("list_files", json::object()).value;
    ASSERT_EQ(root["success"], true) << root;
    std::size_t before = root["files"].size();

    auto folder = main->call("create_folder", {{"nombre", "Informes"}}).value;
    ASSERT_TRUE(folder["id"].is_string()) << folder;
    auto local = test::write_file(dir.path() / "plan.txt", "plan de trabajo\n");
    auto up = main->call("upload_file", {{"localPath", local.string()}, {"folderId", folder["id"]}});
    ASSERT_TRUE(up.ok) << up.value;
    EXPECT_EQ(up.value["name"], "plan.txt");

    auto inside = main->call("list_files", {{"folderId", folder["id"]}}).value;
    ASSERT_EQ(inside["files"].size(), 1u) << inside;
    EXPECT_EQ(inside["files"][0]["mimeType"], "text/plain");
    EXPECT_EQ(inside["files"][0]["size"], 16);

    auto copy = dir.path() / "copia.txt";
    EXPECT_EQ(main->call("download_file", {{"fileId", up.value["id"]}, {"savePath", copy.string()}}).value, true);
    EXPECT_EQ(test::read_file(copy), "plan de trabajo\n");

    EXPECT_EQ(main->call("delete_file", {{"fileId", folder["id"]}}).value, true);
    EXPECT_EQ(main->call("delete_file", {{"fileId", folder["id"]}}).value, false);
    EXPECT_EQ(main->call("list_files", json::object()).value["files"].size(), before);

    EXPECT_EQ(main->call("logout", json::object()).value, true);
    EXPECT_EQ(main->call("list_files", json::object()).value["error"], "No autenticado");
}

// A file the folder sync put into the storage shows in the file store under
// its folder path, and downloads from there.
TEST(DevServiceFiles, SynchronisedFilesShowInTheFileStore) {
    test::DevServiceWithStore store;
    test::TempDir dir;  // the user's home folder
    test::RunningApp running{{store.dev.base_url(), false, test::home_at(dir.path())}};
    auto main = running.main_window();
    auto login = main->call("login", {{"email", "ana@korvo.test"}, {"password", "demo"}});
    ASSERT_EQ(login.value["success"], true) << login.value;
    httplib::Headers auth{{"Authorization", "Bearer " + login.value["token"].get<std::string>()}};

    // The three steps of an upload, as the client's sync makes them.
    httplib::Client service(store.dev.base_url());
    const std::string bytes = "sincronizado\n";
    for (int round = 0; round < 2; ++round) {  // the second replaces the first
        json request = {{"filename", "nota.txt"}, {"folderPath", "PC - equipo/sub"}, {"size", bytes.size()},
                        {"mimeType", "text/plain"}};
        auto asked = service.Post("/files/upload/request", auth, request.dump(), "application/json");
        ASSERT_TRUE(asked && asked->status == 200);
        json answer = json::parse(asked->body);
        net::Url put_to = net::parse_url(answer["uploadUrl"].get<std::string>());
        httplib::Client s3(put_to.origin());
        auto put = s3.Put(put_to.path + "?" + put_to.query, bytes, "text/plain");
        ASSERT_TRUE(put && put->status == 200);
        auto confirmed = service.Post("/files/upload/confirm", auth, answer["confirmData"].dump(), "application/json");
        ASSERT_TRUE(confirmed && confirmed->status == 200);
    }

    auto find = [&](const json& args, const std::string& name) {
        json listed = main->call("list_files", args).value;
        for (const auto& f : listed["files"])
            if (f["name"] == name) return f;
        return json();
    };
    json pc = find(json::object(), "PC - equipo");
    ASSERT_EQ(pc["type"], "folder") << pc;
    json sub = find({{"folderId", pc["id"]}}, "sub");
    ASSERT_EQ(sub["type"], "folder") << sub;
    auto files = main->call("list_files", {{"folderId", sub["id"]}}).value["files"];
    ASSERT_EQ(files.size(), 1u) << files;
    EXPECT_EQ(files[0]["name"], "nota.txt");
    EXPECT_EQ(files[0]["size"], bytes.size());

    auto copy = dir.path() / "nota.txt";
    EXPECT_EQ(main->call("download_file", {{"fileId", files[0]["id"]}, {"savePath", copy.string()}}).value, true);
    EXPECT_EQ(test::read_file(copy), bytes);
}

// A restarted devservice still takes the sessions it handed out, so a
// logged-in client goes on working; one with another key does not, and the
// client's commands say so.
TEST(DevServiceFiles, ASessionOutlivesARestartOfTheService) {
    test::TempDir dir;
    devservice::Options options{"127.0.0.1", 0};
    options.token_key_file = (dir.path() / "token-key").string();
    auto service = std::make_unique<devservice::DevService>(options);
    options.port = service->start();
    test::RunningApp running{{service->base_url()}};
    auto main = running.main_window();
    auto login = main->call("login", {{"email", "ana@korvo.test"}, {"password", "demo"}});
    ASSERT_EQ(login.value["success"], true) << login.value;

    service.reset();
    service = std::make_unique<devservice::DevService>(options);
    service->start();
    auto listed = main->call("list_files", json::object()).value;
    EXPECT_EQ(listed["success"], true) << listed;

    service.reset();
    options.token_key_file = (dir.path() / "other-key").string();
    service = std::make_unique<devservice::DevService>(options);
    service->start();
    EXPECT_EQ(main->call("list_files", json::object()).value["error"], "Error 401 Unauthorized");
}

// A restarted devservice lists what it had been sent: the folders made,
// the files uploaded (which still download) and synchronised, and none of
// what was deleted; what comes next gets an id of its own.
TEST(DevServiceFiles, TheFileStoreListsWhatItHadAfterARestart) {
    test::TempDir dir;  // the user's home folder, and the service's files
    devservice::Options options{"127.0.0.1", 0};
    options.token_key_file = (dir.path() / "token-key").string();
    options.file_index_file = (dir.path() / "file-index.json").string();
    auto service = std::make_unique<devservice::DevService>(options);
    options.port = service->start();
    test::RunningApp running{{service->base_url(), false, test::home_at(dir.path())}};
    auto main = running.main_window();
    ASSERT_EQ(main->call("login", {{"email", "ana@korvo.test"}, {"password", "demo"}}).value["success"], true);

    auto folder = main->call("create_folder", {{"nombre", "Informes"}}).value;
    auto local = test::write_file(dir.path() / "plan.bin", std::string("plan\0de trabajo\n", 16));
    auto up = main->call("upload_file", {{"localPath", local.string()}, {"folderId", folder["id"]}});
    ASSERT_TRUE(up.ok) << up.value;
    service->publish_synced({"PC - equipo/sub", "nota.txt", "text/plain", "PC%20-%20equipo/sub/nota.txt", 13});
    EXPECT_EQ(main->call("delete_file", {{"fileId", "docs"}}).value, true);

    // Every item as "{path} {id} {type} {size}", folders followed into.
    std::function<void(const json&, const std::string&, std::vector<std::string>&)> walk =
        [&](const json& args, const std::string& prefix, std::vector<std::string>& out) {
            json files = main->call("list_files", args).value["files"];
            for (const auto& f : files) {
                std::string path = prefix + f["name"].get<std::string>();
                out.push_back(path + " " + f["id"].get<std::string>() + " " + f["type"].get<std::string>() + " " +
                              f["size"].dump());
                if (f["type"] == "folder") walk({{"folderId", f["id"]}}, path + "/", out);
            }
        };
    std::vector<std::string> before;
    walk(json::object(), "", before);
    ASSERT_EQ(before.size(), 6u) << testing::PrintToString(before);
    // Written soon after the changes, not only when the service stops: the
    // program is ended by a signal.
    EXPECT_TRUE(test::eventually([&] {
        std::string kept = test::read_file(options.file_index_file);
        return kept.find("nota.txt") != std::string::npos && kept.find("Documentos") == std::string::npos;
    }));

    service.reset();
    service = std::make_unique<devservice::DevService>(options);
    service->start();
    std::vector<std::string> after;
    walk(json::object(), "", after);
    EXPECT_EQ(after, before);
    auto copy = dir.path() / "copia.bin";
    EXPECT_EQ(main->call("download_file", {{"fileId", up.value["id"]}, {"savePath", copy.string()}}).value, true);
    EXPECT_EQ(test::read_file(copy), test::read_file(local));
    auto next = main->call("create_folder", {{"nombre", "Nueva"}}).value;
    for (const auto& line : before) EXPECT_EQ(line.find(" " + next["id"].get<std::string>() + " "), std::string::npos) << line;
}
