// The real program under a desktop session: the devservice's login page logs
// in, its file-store page lists the files and uploads one, all through the
// page bridge of a real WebKitGTK window.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "config/store_files.hpp"
#include "e2e/harness.hpp"
#include "support/files.hpp"

using namespace korvo;
using namespace korvo::e2e;
namespace fs = std::filesystem;

namespace {

// Plays the person at the window: fills and submits the forms, then reports
// what the pages showed to "/e2e/report".
const char* files_driver = R"JS(
<script>
log_in_and_open('/archivos', () => {
  wait(() => document.body.dataset.listed !== undefined, () => {
    const listed = Number(document.body.dataset.listed);
    document.getElementById('local-path').value = '@UPLOAD@';
    document.querySelector('#upload button[type=submit]').click();
    wait(() => document.body.dataset.uploaded !== undefined, () =>
      report('result', { listed, uploaded: document.body.dataset.uploaded,
               rows: document.querySelectorAll('#files tbody tr').length }));
  });
});
</script>
)JS";

}  // namespace

TEST(CommandsDesktop, LoginListAndUploadThroughTheBridge) {
    Desktop d([](devservice::Options& o) { o.pages_dir = devservice::built_pages_dir(); });
    fs::path tmp = d.home();
    d.set_env("HOME", tmp.string());  // the fs scope's home folder, where the upload may read
    auto upload = tmp / "nota de prueba.txt";
    std::ofstream(upload) << "subida desde el escritorio\n";

    std::string script = files_driver;
    script.replace(script.find("@UPLOAD@"), 8, upload.string());
    d.drive_pages({{"/login", "login.html"},
                   {"/carpeta", "carpeta.html"},
                   {"/inicio", "inicio.html"},
                   {"/archivos", "archivos.html"}}, script);
    d.start();

    auto reported = d.report("result", 90s);
    ASSERT_TRUE(reported) << "the pages reported nothing; the program said:\n" << d.log();
    const json& r = *reported;
    ASSERT_FALSE(r.contains("timeout")) << r.dump();
    EXPECT_GE(r["listed"].get<int>(), 1) << r.dump();  // the service's sample files
    EXPECT_EQ(r["uploaded"], "nota de prueba.txt") << r.dump();
    EXPECT_EQ(r["rows"].get<int>(), r["listed"].get<int>() + 1) << r.dump();

    // The login token was kept in the token store.
    auto auth = json::parse(test::read_file(tmp / "data" / "com.tavemi.korvo" / config::auth_store_file), nullptr, false);
    ASSERT_TRUE(auth.is_object());
    EXPECT_TRUE(auth["token"].is_string());
    EXPECT_EQ(auth["user"]["email"], "demo@korvo.test");
}
