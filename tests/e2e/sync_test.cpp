// The devservice's sync page in the real WebKitGTK window: it adds a folder,
// starts watching and hears of a change made on disk.
#include <gtest/gtest.h>

#include <map>

#include "e2e/harness.hpp"
#include "support/files.hpp"

using namespace korvo;
using namespace korvo::e2e;
namespace fs = std::filesystem;

namespace {

// Plays the person at the window (report and wait come with the harness).
const char* sync_driver = R"JS(
<script>
timeout_report = 'ready';
log_in_and_open('/sincronizar', () => {
  window.korvoDesktop.listen('sync-changes', (e) => report('changes', e.payload));
  wait(() => document.body.dataset.folders === '0', () => {
    document.getElementById('local-path').value = '@FOLDER@';
    document.querySelector('#add button[type=submit]').click();
    wait(() => document.body.dataset.folders === '1', () => {
      document.getElementById('start').click();
      wait(() => document.body.dataset.running === 'true', () => report('ready', { rows: document.querySelectorAll('#folders tbody tr').length }));
    });
  });
});
</script>
)JS";

}  // namespace

TEST(SyncDesktop, ThePageWatchesAFolderAndHearsOfItsChanges) {
    Desktop d([](devservice::Options& o) { o.pages_dir = devservice::built_pages_dir(); });
    fs::path folder = d.home() / "vigilada";
    fs::create_directories(folder);

    std::string script = sync_driver;
    script.replace(script.find("@FOLDER@"), 8, folder.string());
    d.drive_pages({{"/login", "login.html"},
                   {"/carpeta", "carpeta.html"},
                   {"/inicio", "inicio.html"},
                   {"/sincronizar", "sincronizar.html"}}, script);
    d.start();

    auto ready = d.report("ready", 90s);
    ASSERT_TRUE(ready) << "the page reported nothing; the program said:\n" << d.log();
    ASSERT_FALSE(ready->contains("timeout")) << ready->dump();
    EXPECT_EQ((*ready)["rows"], 1);

    auto file = folder / "informe.txt";
    test::write_file(file, "cambios\n");
    auto changes = d.report("changes", 30s);
    ASSERT_TRUE(changes) << d.log();
    ASSERT_TRUE(changes->is_array()) << changes->dump();
    ASSERT_FALSE(changes->empty());
    EXPECT_EQ((*changes)[0]["path"], file.string());
    EXPECT_EQ((*changes)[0]["kind"], "created");
    // The devservice has no store behind it here, so the upload is refused
    // and nothing is reported as uploaded; the announcement is what counts.
}
