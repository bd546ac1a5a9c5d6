// The devservice's own pages in the real program: the roads a person takes
// through the demo.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "config/store_files.hpp"
#include "e2e/harness.hpp"
#include "support/files.hpp"
#include "shell/shell.hpp"

using namespace korvo;
using namespace korvo::e2e;

namespace {

// The devservice with its own pages; every request path is reported as
// "request".
struct Demo {
    Desktop d{[](devservice::Options& o) { o.pages_dir = devservice::built_pages_dir(); }};
    Demo() {
        d.service().server().set_logger(
            [this](const httplib::Request& req, const httplib::Response&) { d.add_report("request", req.path); });
    }
    std::filesystem::path data() const { return d.home() / "data" / "com.tavemi.korvo"; }
    json store(const std::string& name) const {
        std::ifstream in(data() / name);
        std::stringstream ss;
        ss << in.rdbuf();
        json j = json::parse(ss.str(), nullptr, false);
        return j.is_object() ? j : json::object();
    }
};

}  // namespace

TEST(Demo, TheBrowserLoginHandsTheTokenToTheClientWhichAsksForAFolder) {
    Demo demo;
    // The person chooses "Iniciar sesión en el navegador": the client hands
    // the service's login page to the browser.
    demo.d.drive_pages({{"/login", "login.html"}}, "<script>document.getElementById('browser').click();</script>");
    demo.d.start();
    ASSERT_TRUE(demo.d.wait_report("request", "/login")) << demo.d.log();
    ASSERT_EQ(demo.d.opened(1).size(), 1u) << demo.d.log();

    // The user's browser: the service's login page, then its answer.
    httplib::Client browser(demo.d.service().base_url());
    auto page = browser.Get("/browser-login");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<form method=\"post\" action=\"/browser-login\">"), std::string::npos);
    auto refused = browser.Post("/browser-login", "email=ana%40korvo.test&password=nope",
                                "application/x-www-form-urlencoded");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401);
    EXPECT_NE(refused->body.find("Credenciales incorrectas"), std::string::npos);

    auto answer = browser.Post("/browser-login", "email=ana%40korvo.test&password=demo",
                               "application/x-www-form-urlencoded");
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->status, 303);
    const std::string prefix = "http://127.0.0.1:29513/desktop-callback?token=";
    std::string location = answer->get_header_value("Location");
    ASSERT_EQ(location.rfind(prefix, 0), 0u) << location;
    std::string token = location.substr(prefix.size());

    // The browser follows the redirect as a top-level navigation from the
    // service's site.
    httplib::Client loopback("127.0.0.1", shell::loopback_port);
    httplib::Headers navigation{{"Sec-Fetch-Site", "same-site"},
                                {"Sec-Fetch-Mode", "navigate"},
                                {"Sec-Fetch-Dest", "document"},
                                {"Sec-Fetch-User", "?1"}};
    int status = 0;
    std::string body;
    ASSERT_TRUE(eventually([&] {
        auto reply = loopback.Get(location.substr(22), navigation);
        if (reply) status = reply->status, body = reply->body;
        return bool(reply);
    }));
    EXPECT_EQ(status, 200);
    EXPECT_EQ(body, "OK");

    EXPECT_TRUE(eventually([&] { return demo.store(config::auth_store_file).value("token", json()) == json(token); }))
        << demo.d.log();
    // No folder is chosen yet, so the client asks for one; closing the
    // dialog skips it.
    ASSERT_TRUE(eventually([] { return window_titled("Selecciona carpeta a sincronizar con Korvo"); }))
        << demo.d.log();
    ASSERT_TRUE(close_window_titled("Selecciona carpeta a sincronizar con Korvo"));
    EXPECT_TRUE(eventually([&] { return demo.store(config::sync_store_file).value("sync_folder", json()) == json("skipped"); }));
}

TEST(Demo, TheLoginPageGoesStraightToTheStartPageWhenATokenIsKept) {
    Demo demo;
    std::filesystem::create_directories(demo.data());
    std::ofstream(demo.data() / config::auth_store_file) << R"({"token": "dev-kept", "user": {"name": "ana"}})";
    demo.d.start();
    ASSERT_TRUE(demo.d.wait_report("request", "/login")) << demo.d.log();
    EXPECT_TRUE(demo.d.wait_report("request", "/inicio")) << demo.d.log();
}

namespace {

// Plays the person: logs in with the password, then types the folder to
// synchronise on the page the login leads to.
const char* choose_folder = R"JS(
<script>
window.addEventListener('load', () => {
  if (location.pathname === '/login') document.querySelector('#login button[type=submit]').click();
  if (location.pathname !== '/carpeta') return;
  document.getElementById('folder-path').value = '@FOLDER@';
  document.querySelector('#choose button[type=submit]').click();
  wait(() => document.body.dataset.result, () =>
    report('folder', { state: document.body.dataset.result, text: document.getElementById('result').textContent }));
});
</script>
)JS";

// Uploads a file that is there, then one that is not.
const char* two_uploads = R"JS(
<script>
log_in_and_open('/archivos', () => {
  const upload = (path) => {
    document.getElementById('local-path').value = path;
    document.querySelector('#upload button[type=submit]').click();
  };
  wait(() => document.body.dataset.listed !== undefined, () => {
    upload('@PRESENT@');
    wait(() => document.body.dataset.uploaded, () => {
      upload('@MISSING@');
      wait(() => document.body.dataset.uploadError, () =>
        report('upload', { status: document.getElementById('status').textContent,
                           uploaded: document.body.dataset.uploaded }));
    });
  });
});
</script>
)JS";

std::string with(std::string script, const std::string& name, const std::string& value) {
    return script.replace(script.find(name), name.size(), value);
}

}  // namespace

TEST(Demo, APasswordLoginEndsWithAFolderChosen) {
    Demo demo;
    auto folder = demo.d.home() / "Documentos";
    std::filesystem::create_directories(folder);
    demo.d.drive_pages({{"/login", "login.html"}, {"/carpeta", "carpeta.html"}},
                       with(choose_folder, "@FOLDER@", folder.string()));
    demo.d.start();

    auto got = demo.d.report("folder", 90s);
    ASSERT_TRUE(got) << demo.d.log();
    EXPECT_EQ((*got)["state"], "saved") << got->dump();
    EXPECT_NE((*got)["text"].get<std::string>().find("Carpeta guardada: «" + folder.string() + "»"), std::string::npos)
        << got->dump();
    EXPECT_EQ(demo.store(config::sync_store_file).value("sync_folder", json()), json(folder.string()));
    EXPECT_TRUE(demo.store(config::auth_store_file).value("token", json()).is_string());
    // The sync loop takes it up at its next pass.
    EXPECT_TRUE(eventually([&] { return demo.d.log().find("folder=true") != std::string::npos; }, 30s)) << demo.d.log();
}

TEST(Demo, AFailedUploadSaysSoInsteadOfTheLastSuccess) {
    Demo demo;
    demo.d.set_env("HOME", demo.d.home().string());  // the fs scope's home folder
    auto present = demo.d.home() / "presente.txt";
    std::ofstream(present) << "hola\n";
    auto missing = demo.d.home() / "no-existe.txt";
    demo.d.drive_pages({{"/login", "login.html"},
                        {"/carpeta", "carpeta.html"},
                        {"/inicio", "inicio.html"},
                        {"/archivos", "archivos.html"}},
                       with(with(two_uploads, "@PRESENT@", present.string()), "@MISSING@", missing.string()));
    demo.d.start();

    auto got = demo.d.report("upload", 90s);
    ASSERT_TRUE(got) << demo.d.log();
    std::string status = (*got)["status"];
    EXPECT_EQ(status.rfind("No se pudo subir «" + missing.string() + "»: ", 0), 0u) << status;
    EXPECT_EQ((*got)["uploaded"], "") << got->dump();
}

namespace {

// Downloads the service's welcome file into the folder the page offers.
const char* download_welcome = R"JS(
<script>
log_in_and_open('/archivos', () => {
  wait(() => document.body.dataset.listed !== undefined, () => {
    const offered = document.getElementById('save-dir').value;
    document.querySelector('tr[data-id="welcome"] button').click();
    wait(() => /^(Descargado|No se)/.test(document.getElementById('status').textContent), () =>
      report('download', { offered, status: document.getElementById('status').textContent }));
  });
});
</script>
)JS";

}  // namespace

// A home with no download folder, which its folder list does not name
// either: the page offers ~/Downloads and the download makes it.
TEST(Demo, ADownloadInAHomeWithoutADownloadFolderMakesIt) {
    Demo demo;
    auto home = demo.d.home() / "casa";
    std::filesystem::create_directories(home);
    demo.d.set_env("HOME", home.string());
    demo.d.set_env("XDG_DOWNLOAD_DIR", "");
    demo.d.drive_pages({{"/login", "login.html"},
                        {"/carpeta", "carpeta.html"},
                        {"/inicio", "inicio.html"},
                        {"/archivos", "archivos.html"}},
                       download_welcome);
    demo.d.start();

    auto got = demo.d.report("download", 90s);
    ASSERT_TRUE(got) << demo.d.log();
    auto file = home / "Downloads" / "Bienvenida.txt";
    EXPECT_EQ((*got)["offered"], (home / "Downloads").string()) << got->dump();
    EXPECT_EQ((*got)["status"], "Descargado en " + file.string()) << got->dump();
    EXPECT_EQ(test::read_file(file), "Hola desde el servicio de desarrollo de Korvo.\n");
}

// The browser login hands the client a token alone: the start page asks the
// service whose it is and names the user in its header.
TEST(Demo, TheStartPageNamesTheUserOfABrowserLogin) {
    std::string token;
    {
        // The demo's service signs with the same key file.
        devservice::DevService issuer(devservice::Options{"127.0.0.1", 0});
        issuer.start();
        httplib::Client browser(issuer.base_url());
        auto answer = browser.Post("/browser-login", "email=ana%40korvo.test&password=demo",
                                   "application/x-www-form-urlencoded");
        ASSERT_TRUE(answer && answer->status == 303);
        std::string location = answer->get_header_value("Location");
        token = location.substr(location.find("token=") + 6);
    }
    Demo demo;
    std::filesystem::create_directories(demo.data());
    std::ofstream(demo.data() / config::auth_store_file) << json{{"token", token}}.dump();
    demo.d.drive_pages({{"/inicio", "inicio.html"}}, R"JS(<script>
window.addEventListener('load', () =>
  wait(() => document.getElementById('user').textContent, () => report('user', document.getElementById('user').textContent)));
</script>)JS");
    demo.d.start();
    auto got = demo.d.report("user", 60s);
    ASSERT_TRUE(got) << demo.d.log();
    EXPECT_EQ(*got, "· ana");
}
