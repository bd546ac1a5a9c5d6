// The real program under a desktop session: the devservice's login page logs
// in, its file-store page lists the files and uploads one, all through the
// page bridge of a real WebKitGTK window.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "e2e/harness.hpp"
#include "support/files.hpp"

using namespace korvo;
using namespace korvo::e2e;
namespace fs = std::filesystem;

namespace {

// Plays the person at the window: fills and submits the forms, then reports
// what the pages showed to "/e2e/report".
const char* driver = R"JS(
<script>
(function () {
  const report = (what) => fetch('/e2e/report', { method: 'POST', body: JSON.stringify({ name: 'result', value: what }) });
  const wait = (test, then, tries = 200) => {
    if (test()) return then();
    if (tries === 0) return report({ page: location.pathname, timeout: true, out: document.getElementById('out')?.textContent });
    setTimeout(() => wait(test, then, tries - 1), 100);
  };
  window.addEventListener('load', () => {
    if (location.pathname === '/login') {
      document.querySelector('#login button[type=submit]').click();
    } else if (location.pathname === '/inicio') {
      location.href = '/archivos';
    } else if (location.pathname === '/archivos') {
      wait(() => document.body.dataset.listed !== undefined, () => {
        const listed = Number(document.body.dataset.listed);
        document.getElementById('local-path').value = '@UPLOAD@';
        document.querySelector('#upload button[type=submit]').click();
        wait(() => document.body.dataset.uploaded !== undefined, () =>
          report({ listed, uploaded: document.body.dataset.uploaded,
                   rows: document.querySelectorAll('#files tbody tr').length }));
      });
    }
  });
})();
</script>
)JS";

}  // namespace

TEST(CommandsDesktop, LoginListAndUploadThroughTheBridge) {
    Desktop d([](devservice::Options& o) { o.pages_dir = KORVO_DEVSERVICE_PAGES; });
    fs::path tmp = d.home();
    auto upload = tmp / "nota de prueba.txt";
    std::ofstream(upload) << "subida desde el escritorio\n";

    std::string pages = KORVO_DEVSERVICE_PAGES;
    std::string script = driver;
    script.replace(script.find("@UPLOAD@"), 8, upload.string());
    d.service().server().set_pre_routing_handler([pages, script](const httplib::Request& req, httplib::Response& res) {
        static const std::map<std::string, std::string> files = {
            {"/login", "login.html"}, {"/inicio", "inicio.html"}, {"/archivos", "archivos.html"}};
        auto it = files.find(req.path);
        if (req.method != "GET" || it == files.end()) return httplib::Server::HandlerResponse::Unhandled;
        std::string html = test::read_file(pages + "/" + it->second);
        html.insert(html.rfind("</body>"), script);
        res.set_content(html, "text/html; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
    });
    d.start();

    auto reported = d.report("result", 90s);
    ASSERT_TRUE(reported) << "the pages reported nothing; the program said:\n" << d.log();
    const json& r = *reported;
    ASSERT_FALSE(r.contains("timeout")) << r.dump();
    EXPECT_GE(r["listed"].get<int>(), 1) << r.dump();  // the service's sample files
    EXPECT_EQ(r["uploaded"], "nota de prueba.txt") << r.dump();
    EXPECT_EQ(r["rows"].get<int>(), r["listed"].get<int>() + 1) << r.dump();

    // The login token was kept in the token store.
    auto auth = json::parse(test::read_file(tmp / "data" / "com.tavemi.korvo" / "korvo-auth.json"), nullptr, false);
    ASSERT_TRUE(auth.is_object());
    EXPECT_TRUE(auth["token"].is_string());
    EXPECT_EQ(auth["user"]["email"], "demo@korvo.test");
}
