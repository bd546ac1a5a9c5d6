// The page-call bridge and the command registry, through the real bridge of a
// headless application.
#include <gtest/gtest.h>

#include <httplib.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#include "config/store_files.hpp"
#include "framework/plugins/store.hpp"
#include "support/app_fixture.hpp"
#include "support/manual_clock.hpp"

using namespace korvo;

// Each test gets a fresh running application; running is declared before main so that main's
// initializer can already take the main window from it.
class Bridge : public ::testing::Test {
protected:
    test::RunningApp running;
    std::shared_ptr<fw::headless::HeadlessWindow> main = running.main_window();
};

TEST_F(Bridge, AnswersAndRejections) {
    // Each row gives a command name, its arguments, whether the call should succeed, and the
    // expected value: the answer on success or the refusal text on failure.
    struct Case {
        std::string cmd;
        json args;
        bool ok;
        json value;
    } cases[] = {
        {"get_version", json::object(), true, "1.0.0"},
        {"get_version", {{"ignored", 1}}, true, "1.0.0"},
        {"get_version", json::array({1, 2}), true, "1.0.0"},
        {"Get_version", json::object(), false, "Command Get_version not found"},
        {"nope", json::object(), false, "Command nope not found"},
        {"", json::object(), false, "Command  not found"},
        {"get_version_", json::object(), false, "Command get_version_ not found"},
        // No page may call the updater.
        {"plugin:updater|check", json::object(), false, "Command plugin:updater|check not allowed by ACL"},
    };
    // get_version answers "1.0.0" whatever its arguments, even an array; names match exactly and
    // by case, so "Get_version" and "get_version_" are not found, and the empty name gives
    // "Command  not found" with two spaces. The updater command is refused by the ACL rather than
    // reported as not found.
    for (const auto& c : cases) {
        auto a = main->call(c.cmd, c.args);
        // Streaming the command name into the failure output tells which row failed.
        EXPECT_EQ(a.ok, c.ok) << c.cmd;
        EXPECT_EQ(a.value, c.value) << c.cmd;
    }
}

TEST_F(Bridge, CallsWithoutTheKeyOrFromASubFrameGetNoAnswer) {
    // Each call gives up after 300 ms, and "no answer" means nothing came back, so the bridge sent
    // neither a result nor a refusal for a wrong key or for the sub-frame call.
    auto wrong = main->call("get_version", json::object(), std::string("not-the-key"), true, std::chrono::milliseconds(300));
    EXPECT_EQ(wrong.value, "no answer");
    auto frame = main->call("get_version", json::object(), std::nullopt, false, std::chrono::milliseconds(300));
    EXPECT_EQ(frame.value, "no answer");
}

// Whatever a page posts, the program goes on and the next call is answered;
// a message that carries the key and an id is answered once, with the reason
// when it is refused, whatever its call holds.
TEST_F(Bridge, MalformedMessagesNeverEndTheProgram) {
    // 600 opening then 600 closing brackets form valid JSON whose nesting exceeds the 512-level
    // limit named in the expected refusal.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    struct Case {
        std::string call;
        std::string refusal;
    } cases[] = {
        {R"({"cmd":"get_version","bytes":"yes"})", "the page message for get_version is malformed"},
        {R"({"cmd":"save_token","bytes":1})", "the page message for save_token is malformed"},
        {R"({"cmd":"save_token","bytes":{}})", "the page message for save_token is malformed"},
        {R"({"cmd":7})", "the page message names no command"},
        {R"({})", "the page message names no command"},
        {R"({"cmd":[],"args":"x"})", "the page message names no command"},
        {R"([1,"get_version"])", "the page message names no command"},
        {R"("get_version")", "the page message names no command"},
        {"", "the page message is not JSON"},
        {"{", "the page message is not JSON"},
        {R"({"cmd":"get_version","args":)", "the page message is not JSON"},
        {std::string("\xff\xfe{}"), "the page message is not JSON"},
        {R"({"cmd":"save_token","args":{"token":"\ud800"}})",
         "the page message holds a lone surrogate (half of a UTF-16 pair) in a text"},
        {R"({"cmd":"save_token","args":{"token":"a\udc00b"}})",
         "the page message holds a lone surrogate (half of a UTF-16 pair) in a text"},
        {R"({"cmd":"save_token","args":{"token":)" + deep + "}}",
         "the arguments of the page message nest deeper than 512 levels"},
        {R"({"cmd":"save_token","args":null})", "invalid args `token` for command `save_token`: command save_token missing required key token"},
    };
    // call_text sends the raw text as the body of an answerable call, so each row reaches the
    // parser unchanged and must be refused with its exact reason; the last row parses, but
    // save_token's own argument check then reports the missing token.
    for (const auto& c : cases) {
        auto a = main->call_text(c.call);
        EXPECT_FALSE(a.ok) << c.call;
        EXPECT_EQ(a.value, c.refusal) << c.call;
    }
    // Without the key or a whole-number id nothing can be answered.
    const std::string key = main->page_key();
    // The wire form is key, newline, id, newline, body; each entry breaks a part: a wrong key, an
    // id that is negative, fractional, empty or too large, a missing body, or key and id put
    // inside a JSON object instead of on their own lines.
    const std::string unanswerable[] = {
        "not-the-key\n1\n{\"cmd\":\"get_version\"}",
        key + "\n-1\n{\"cmd\":\"get_version\"}",
        key + "\n1.5\n{\"cmd\":\"get_version\"}",
        key + "\n\n{\"cmd\":\"get_version\"}",
        key + "\n99999999999999999999999\n{\"cmd\":\"get_version\"}",
        key + "\n7",
        key,
        R"({"key":")" + key + R"(","id":10,"cmd":"get_version"})",
        "null",
        "",
        "\n\n",
    };
    // post_message waits for no answer; sync lets the backend handle every posted message before
    // the next call checks that the bridge still answers.
    for (const auto& m : unanswerable) main->post_message(m);
    running.backend->sync();
    auto a = main->call("get_version", json::object());
    EXPECT_TRUE(a.ok);
    EXPECT_EQ(a.value, "1.0.0");
    // No save_token message above may have stored a token, whether it was refused or left
    // unanswered.
    EXPECT_FALSE(fw::open_store(*running.app, config::auth_store_file)->get("token"));
}

// A message past the largest one is answered at once, and its call does not run.
TEST_F(Bridge, AMessagePastTheLargestIsRefusedWithAnAnswer) {
    // The token alone is max_message_bytes long, so the JSON around it pushes the whole message
    // past the limit.
    std::string token(fw::max_message_bytes, 'k');
    auto a = main->call_text(R"({"cmd":"save_token","args":{"token":")" + token + "\"}}");
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string()) << a.value.dump().substr(0, 200);
    std::string text = a.value.get<std::string>();
    // rfind at position 0 checks only the prefix; the byte count between prefix and tail depends
    // on the message, so only the text around it is matched against the 16777216 limit.
    EXPECT_EQ(text.rfind("the page message has ", 0), 0u) << text;
    EXPECT_NE(text.find(" bytes, more than the 16777216 a message may have"), std::string::npos) << text;
    EXPECT_FALSE(fw::open_store(*running.app, config::auth_store_file)->get("token"));
    // After the refusal the bridge still answers.
    EXPECT_EQ(main->call("get_version", json::object()).value, "1.0.0");
}

// A runtime that cannot start threads, as when the system has none to give.
class NoThreads : public fw::Runtime {
public:
    // Both spawning paths throw the error a system gives when it cannot make a thread, so every
    // attempt to start a task fails.
    void spawn(std::function<void()>) override {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    void spawn_page(std::function<void()>) override {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
};

// get_token must come back with a "could not be started" reason; get_version still answers
// "1.0.0", so it runs without spawning.
TEST(BridgeWithoutThreads, ACommandThatCannotStartAnswersWithAnError) {
    test::RunningApp running(test::RunningApp::Options{.runtime = std::make_shared<NoThreads>()});
    auto main = running.main_window();
    auto a = main->call("get_token", json::object());
    EXPECT_FALSE(a.ok);
    ASSERT_TRUE(a.value.is_string()) << a.value.dump();
    EXPECT_EQ(a.value.get<std::string>().rfind("the command could not be started: ", 0), 0u) << a.value.dump();
    // The bridge goes on answering.
    EXPECT_EQ(main->call("get_version", json::object()).value, "1.0.0");
}

TEST_F(Bridge, OwnCommandsOnlyFromTheServicePages) {
    struct Case {
        std::string page;
        bool admitted;
    } cases[] = {
        {"http://127.0.0.1:29600/inicio", true},
        {"http://127.0.0.1:29600/", true},
        {"http://127.0.0.1:29600/deep/path?q=1", true},
        {"http://127.0.0.1:29601/inicio", false},  // other port
        {"https://127.0.0.1:29600/inicio", false},  // other scheme
        {"http://localhost:29600/inicio", false},   // other host
        {"http://127.0.0.1.evil.test:29600/", false},
        {"about:blank", false},
    };
    for (const auto& c : cases) {
        main->navigate(c.page);
        // sync lets the navigation take effect before the call is made from the new page.
        running.backend->sync();
        auto a = main->call("get_version", json::object());
        if (c.admitted) {
            EXPECT_TRUE(a.ok) << c.page;
        } else {
            EXPECT_FALSE(a.ok) << c.page;
            EXPECT_EQ(a.value, "Command get_version not allowed by ACL") << c.page;
        }
    }
}

TEST_F(Bridge, EventsReachOnlyTheDocumentsThatListenFromPagesThatMayListen) {
    const std::string base = "http://127.0.0.1:29600";
    running.app->create_window({"korvo_correo", base + "/correo", "Korvo - Correo"});
    running.app->create_window({"korvo_mensajes", base + "/mensajes", "Korvo - Mensajes"});
    running.backend->sync();
    auto correo = running.backend->window("korvo_correo");
    auto mensajes = running.backend->window("korvo_mensajes");
    // Registers a listener for one event under a handler number chosen by the page; unlisten later
    // passes that number as eventId.
    auto listen = [](auto& w, const std::string& event, int handler) {
        return w->call("plugin:event|listen", {{"event", event}, {"handler", handler}});
    };
    ASSERT_TRUE(listen(main, "sync-trigger", 1).ok);
    ASSERT_TRUE(listen(correo, "sync-trigger", 2).ok);
    ASSERT_TRUE(listen(correo, "store://change", 3).ok);
    // mensajes listens for nothing.

    running.app->emit("sync-trigger", json(nullptr));
    running.app->emit("store://change", json({{"token", "T"}}));
    running.backend->sync();
    // Delivery follows each window's listeners: main listened only to sync-trigger and gets one
    // event, correo gets both in the order emitted with payloads unchanged, the null one included,
    // and mensajes gets none.
    EXPECT_EQ(main->events().size(), 1u);
    ASSERT_EQ(correo->events().size(), 2u);
    EXPECT_EQ(correo->events()[0].event, "sync-trigger");
    EXPECT_TRUE(correo->events()[0].payload.is_null());
    EXPECT_EQ(correo->events()[1].payload, json({{"token", "T"}}));
    EXPECT_TRUE(mensajes->events().empty());

    // A window that goes elsewhere takes no listener along: neither to a page of
    // another site nor to a new page of the service.
    correo->navigate("http://127.0.0.1:29700/foreign");
    // Navigation drops a window's listeners even when it stays on the service, so neither correo's
    // two listeners nor main's one fire for the emits below.
    main->navigate(base + "/inicio");
    running.backend->sync();
    running.app->emit("store://change", json({{"token", "T2"}}));
    // emit_to names correo, but it no longer listens, so its count stays at two.
    running.app->emit_to("korvo_correo", "sync-trigger", json(nullptr));
    running.backend->sync();
    EXPECT_EQ(correo->events().size(), 2u);
    EXPECT_EQ(main->events().size(), 1u);
    // The foreign page may not even listen.
    EXPECT_EQ(listen(correo, "store://change", 4).value, "Command plugin:event|listen not allowed by ACL");

    // Unlistening ends delivery; emit_to reaches the one window that listens.
    ASSERT_TRUE(listen(main, "sync-trigger", 5).ok);
    // main listens again as handler 5 and mensajes as 6; unlistening 5 keeps main at one event,
    // while mensajes receives the broadcast and then the targeted event with payload 2.
    ASSERT_TRUE(listen(mensajes, "sync-trigger", 6).ok);
    ASSERT_TRUE(main->call("plugin:event|unlisten", {{"event", "sync-trigger"}, {"eventId", 5}}).ok);
    running.app->emit("sync-trigger", json(1));
    running.app->emit_to("korvo_mensajes", "sync-trigger", json(2));
    running.backend->sync();
    EXPECT_EQ(main->events().size(), 1u);
    ASSERT_EQ(mensajes->events().size(), 2u);
    EXPECT_EQ(mensajes->events()[1].payload, json(2));
    // An event name with a space is rejected by a throw from emit itself.
    EXPECT_THROW(running.app->emit("bad name", json(1)), std::invalid_argument);
}

TEST_F(Bridge, ThePageWorldScriptHoldsNoKey) {
    const std::string key = main->page_key();
    // The page key is 48 characters long; it must appear in the bridge script built from the given
    // post and next expressions, but never in page_script.
    ASSERT_EQ(key.size(), 48u);
    EXPECT_EQ(running.app->page_script().find(key), std::string::npos);
    EXPECT_NE(running.app->bridge_script("post(m)", "next(m)").find(key), std::string::npos);
}

TEST_F(Bridge, WindowsShowOnlyTheServicesOrigin) {
    struct Case {
        std::string url;
        bool loads;
    } cases[] = {
        {"http://127.0.0.1:29600/inicio", true},
        {"http://127.0.0.1:29600/", true},
        {"about:blank", true},
        {"http://127.0.0.1:29700/inicio", false},
        {"https://127.0.0.1:29600/inicio", false},
        {"http://localhost:29600/inicio", false},
        {"https://example.com/", false},
        {"file:///etc/passwd", false},
        {"data:text/html,hola", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    // Only the service origin and about:blank may load; about:blank loads but, as the ACL test
    // shows, cannot call the app's commands, while other origins, the file, data and javascript
    // schemes and the empty address are refused.
    for (const auto& c : cases) EXPECT_EQ(running.app->may_load(c.url), c.loads) << c.url;
}

// The page shown while the service is down names the address without its
// query. A placeholder's name in the address stays as it is: the module name
// "__KORVO_ADDRESS_JSON__" of a module window does not bring the whole
// address, token and all, into the page's text.
TEST_F(Bridge, TheUnreachablePageShowsTheAddressAsItIs) {
    // Each name is used as the last path segment, followed by a query that holds a token.
    for (const std::string name : {"__KORVO_ADDRESS_JSON__", "__KORVO_ADDRESS_TEXT__", "correo"}) {
        const std::string url = "http://127.0.0.1:29600/" + name + "?standalone=true&token=secreto";
        std::string page = running.app->unreachable_page(url);
        auto from = page.find("<p class=\"address\">");
        ASSERT_NE(from, std::string::npos) << name;
        // 19 is the length of the opening tag just found, so from now points at the address text.
        from += 19;
        // The shown address stops before the question mark, and names that look like placeholders
        // stay literal.
        EXPECT_EQ(page.substr(from, page.find("</p>", from) - from), "http://127.0.0.1:29600/" + name);
        // The full address, query included, appears once as a JSON string in the script; find and
        // rfind of "secreto" agreeing means that is its only occurrence.
        EXPECT_NE(page.find("const address = " + json(url).dump() + ";"), std::string::npos) << page;
        EXPECT_EQ(page.find("secreto"), page.rfind("secreto")) << "the token is in the page twice:\n" << page;
    }
}

// request_close must hide the window, with hide as the last operation, never destroy it, and
// get_window must still return the same object.
TEST_F(Bridge, ClosingAWindowOnlyHidesIt) {
    main->show();
    running.backend->sync();
    main->request_close();
    running.backend->sync();
    EXPECT_FALSE(main->is_visible());
    auto ops = main->ops();
    EXPECT_EQ(ops.back(), "hide");
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "destroyed"), 0);
    EXPECT_EQ(running.app->get_window("main"), main);
}

namespace {

// A service that holds every request until the test lets it go.
class HeldService {
public:
    HeldService() {
        // Every POST to any path counts its arrival under the lock and wakes waiters, then blocks
        // until release and answers 503.
        server_.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            {
                std::lock_guard lk(m_);
                ++arrived_;
                cv_.notify_all();
            }
            released_.wait();
            res.status = 503;
        });
        server_.set_keep_alive_max_count(1);
        // Binding to a free loopback port before listening makes url() valid as soon as the
        // constructor returns.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~HeldService() {
        // Releasing first lets any held handler finish, so stopping the server and joining its
        // thread do not wait on a request that is still held.
        release();
        server_.stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Waits up to 20 seconds for at least n requests to have arrived, and returns false if they
    // have not.
    bool wait_arrived(int n) {
        std::unique_lock lk(m_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return arrived_ >= n; });
    }
    void release() {
        // call_once lets both the test and the destructor call release; a second set_value on the
        // same promise would throw.
        std::call_once(once_, [this] { release_.set_value(); });
    }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    std::once_flag once_;
    std::promise<void> release_;
    // Declared after release_ so the promise exists when this initializer takes its future; it is
    // shared so that every handler thread can wait on it.
    std::shared_future<void> released_ = release_.get_future().share();
};

}  // namespace

// Commands run on the runtime's pool, here of one worker: a command that
// waits for the service does not keep the others from their answers.
TEST(BridgeOnThePool, ShortCommandsAreAnsweredWhileALongOneHoldsTheOnlyWorker) {
    using namespace std::chrono_literals;
    HeldService held;
    auto clock = std::make_shared<test::ManualClock>();
    fw::PoolSettings pool;
    pool.workers = 1;
    // One worker, with long_after of 50 ms measured on the manual clock, while the runtime itself
    // keeps a real clock.
    pool.long_after = 50ms;
    pool.clock = clock;
    test::RunningApp running(test::RunningApp::Options{
        .service_base_url = held.url(), .runtime = std::make_shared<fw::Runtime>(std::make_shared<fw::Clock>(), pool)});
    auto main = running.main_window();
    main->navigate(held.url() + "/inicio");
    running.backend->sync();

    auto login = main->call_async("login", {{"email", "a@korvo.test"}, {"password", "secreto"}});
    // login's POST has reached the held service, so it occupies the only worker before the quick
    // calls are queued.
    ASSERT_TRUE(held.wait_arrived(1));
    std::vector<std::future<fw::headless::PageAnswer>> quick;
    for (int i = 0; i < 3; ++i) quick.push_back(main->call_async("get_sync_status", json::object()));
    // A command whose arguments are refused throws inside its task: the page
    // gets the error as the answer.
    quick.push_back(main->call_async("login", {{"email", 7}}));
    // Once the pool has slept on the manual clock, advancing it by long_after lets the queued
    // calls get their answers while login still holds the only worker.
    ASSERT_TRUE(clock->wait_for_sleeps(1));
    clock->advance(50ms);
    for (std::size_t i = 0; i < quick.size(); ++i) {
        ASSERT_EQ(quick[i].wait_for(20s), std::future_status::ready) << i;
        auto a = quick[i].get();
        if (i < 3) {
            EXPECT_TRUE(a.ok) << a.value.dump();
            EXPECT_TRUE(a.value.is_object()) << a.value.dump();
        } else {
            EXPECT_FALSE(a.ok);
            EXPECT_EQ(a.value.get<std::string>().rfind("invalid args `email` for command `login`", 0), 0u) << a.value.dump();
        }
    }
    // login stays pending until the service is released, and then reports the 503 in the error
    // field of its value.
    EXPECT_EQ(login.wait_for(0s), std::future_status::timeout);
    held.release();
    ASSERT_EQ(login.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(login.get().value["error"], "Status: 503 Service Unavailable");
}
