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

// Plays the person at the window and reports to "/e2e/report".
const char* driver = R"JS(
<script>
(function () {
  const report = (name, value) => fetch('/e2e/report', { method: 'POST', body: JSON.stringify({ name, value }) });
  const wait = (test, then, tries = 300) => {
    if (test()) return then();
    if (tries === 0) return report('ready', { page: location.pathname, timeout: true, out: document.getElementById('out')?.textContent });
    setTimeout(() => wait(test, then, tries - 1), 100);
  };
  window.addEventListener('load', () => {
    if (location.pathname === '/login') {
      document.querySelector('#login button[type=submit]').click();
    } else if (location.pathname === '/inicio') {
      location.href = '/sincronizar';
    } else if (location.pathname === '/sincronizar') {
      window.korvoDesktop.listen('sync-changes', (e) => report('changes', e.payload));
      wait(() => document.body.dataset.folders === '0', () => {
        document.getElementById('local-path').value = '@FOLDER@';
        document.querySelector('#add button[type=submit]').click();
        wait(() => document.body.dataset.folders === '1', () => {
          document.getElementById('start').click();
          wait(() => document.body.dataset.running === 'true', () => report('ready', { rows: document.querySelectorAll('#folders tbody tr').length }));
        });
      });
    }
  });
})();
</script>
)JS";

}  // namespace

TEST(SyncDesktop, ThePageWatchesAFolderAndHearsOfItsChanges) {
    Desktop d([](devservice::Options& o) { o.pages_dir = KORVO_DEVSERVICE_PAGES; });
    fs::path folder = d.home() / "vigilada";
    fs::create_directories(folder);

    std::string pages = KORVO_DEVSERVICE_PAGES;
    std::string script = driver;
    script.replace(script.find("@FOLDER@"), 8, folder.string());
    d.service().server().set_pre_routing_handler([pages, script](const httplib::Request& req, httplib::Response& res) {
        static const std::map<std::string, std::string> files = {
            {"/login", "login.html"}, {"/inicio", "inicio.html"}, {"/sincronizar", "sincronizar.html"}};
        auto it = files.find(req.path);
        if (req.method != "GET" || it == files.end()) return httplib::Server::HandlerResponse::Unhandled;
        std::string html = test::read_file(pages + "/" + it->second);
        html.insert(html.rfind("</body>"), script);
        res.set_content(html, "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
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
