// The commands against the devservice's own API: what a person clicks
// through on the file-store page.
#include <gtest/gtest.h>

#include "devservice/devservice.hpp"
#include "support/app_fixture.hpp"
#include "support/files.hpp"

using namespace korvo;

TEST(DevServiceFiles, LoginListUploadDownloadFolderDelete) {
    devservice::DevService service(devservice::Options{"127.0.0.1", 0});
    service.start();
    test::RunningApp running{{service.base_url()}};
    auto main = running.main_window();
    test::TempDir dir;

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
