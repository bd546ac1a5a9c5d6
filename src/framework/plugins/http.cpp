/*
 * Lets pages make HTTP requests within the "http" scope. fetch builds an Exchange from the page's
 * client config, checks the first address and stores it under a request id. fetch_send then starts
 * the transfer on a detached thread, waits for the reply head and swaps the request id for a body
 * id, and fetch_read_body drains the buffered body in chunks until done. The transfer thread and
 * the page's reads meet on one mutex and condition variable: the thread pauses while body_buffer
 * bytes wait, and cancel wakes both sides and makes them stop. Redirects are followed by the
 * thread itself, each target checked against the scope.
 */
#include "framework/plugins/http.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

#include "framework/app.hpp"
#include "base/base64.hpp"
#include "net/http.hpp"

namespace korvo::fw {

namespace {

std::string refused(const std::string& url) { return "url not allowed on the configured scope: " + url; }

bool matches_any(const std::vector<ScopeValue>& values, const net::Url& url) {
    // Entries that are not objects with a text `url`, and patterns that fail to parse, are skipped
    // instead of failing the check.
    for (const auto& v : values) {
        if (!v.is_object() || !v.contains("url") || !v["url"].is_string()) continue;
        try {
            if (UrlPattern(v["url"].get<std::string>()).matches(url)) return true;
        } catch (const PatternError&) {
        }
    }
    return false;
}

bool scope_allows(const AccessAuthority* authority, const std::string& url) {
    // Matching is done on the normalized, parsed address; one that fails to parse is refused.
    auto parsed = net::try_parse_url(net::normalize_url(url));
    if (!parsed) return false;
    const ScopeLists* scope = authority ? authority->global_scope("http") : nullptr;
    if (!scope) return false;
    // A deny match wins over any allow match, and with no authority or no http scope nothing is
    // allowed.
    return !matches_any(scope->deny, *parsed) && matches_any(scope->allow, *parsed);
}

// One exchange of a page: what fetch set up, then the transfer that
// fetch_send starts. The body is handed over in chunks through a bounded
// buffer, so a large reply never sits whole in memory.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    net::HttpRequest request;
    net::ClientOptions options;
    // Redirect hops allowed before the exchange fails; 0 turns following off, so a 3xx reply is
    // handed to the page as it is.
    int max_redirects = 10;
    // Kept with the exchange so the transfer thread can check each redirect target on its own.
    std::shared_ptr<const AccessAuthority> authority;

    // Starts the transfer and waits for the reply head. Throws with the reason.
    net::HttpResponse send() {
        {
            // A second send on the same exchange is refused, and so is a send after cancel.
            std::lock_guard lk(m_);
            if (started_) throw std::runtime_error("the request was already sent");
            if (cancelled_) throw std::runtime_error("the request was cancelled");
            started_ = true;
        }
        auto self = shared_from_this();
        // The thread holds a shared_ptr to the exchange, so the exchange outlives the resources
        // that named it for as long as the transfer runs.
        std::thread([self] { self->run(); }).detach();
        std::unique_lock lk(m_);
        // Returns once the head arrives, the transfer fails or the exchange is cancelled; head_ is
        // tested first, so a head that came before an error still answers.
        cv_.wait(lk, [&] { return head_ || error_ || cancelled_; });
        if (head_) return *head_;
        if (error_) throw std::runtime_error(*error_);
        throw std::runtime_error("the request was cancelled");
    }

    // Up to `max` bytes of the body; empty and done at its end.
    std::pair<std::string, bool> read(std::size_t max) {
        std::unique_lock lk(m_);
        cv_.wait(lk, [&] { return !chunks_.empty() || finished_ || cancelled_; });
        if (cancelled_) throw std::runtime_error("the request was cancelled");
        std::string out;
        // Takes whole chunks and, from the last one, only the part that fits: with max 5 and
        // chunks "abc" and "defg", out is "abcde" and "fg" stays at the front.
        while (!chunks_.empty() && out.size() < max) {
            std::string& c = chunks_.front();
            std::size_t take = std::min(max - out.size(), c.size());
            out.append(c, 0, take);
            if (take == c.size()) chunks_.pop_front();
            else c.erase(0, take);
            buffered_ -= take;
        }
        // Wakes the transfer thread, which may be waiting in the sink for buffered_ to drop below
        // body_buffer.
        cv_.notify_all();
        // An error is raised only once the buffered data has been handed out, so bytes received
        // before a failure still reach the page.
        if (out.empty() && error_) throw std::runtime_error(*error_);
        return {out, chunks_.empty() && finished_};
    }

    void cancel() {
        std::lock_guard lk(m_);
        cancelled_ = true;
        // Dropping the chunks and waking every waiter makes a blocked send or read throw and the
        // sink return false, which ends the transfer.
        chunks_.clear();
        buffered_ = 0;
        cv_.notify_all();
    }

private:
    bool keep_going() {
        std::lock_guard lk(m_);
        return !cancelled_;
    }

    void run() {
        try {
            net::HttpClient client(options);
            net::HttpRequest req = request;
            for (int hop = 0;; ++hop) {
                bool follow = false;
                std::string next;
                // Set inside a callback of the client, which must not throw.
                std::optional<std::string> stop;
                net::HttpClient::StreamHooks hooks;
                // The client goes on only while this holds: a refused redirect or a cancel stops
                // the transfer.
                hooks.keep_going = [&] { return !stop && keep_going(); };
                hooks.on_head = [&](const net::HttpResponse& head) {
                    auto location = head.header("location");
                    bool redirect = head.status == 301 || head.status == 302 || head.status == 303 ||
                                    head.status == 307 || head.status == 308;
                    // Redirect statuses with a Location header are handled here while
                    // max_redirects is above 0; the target is resolved against the reply's URL, or
                    // against the request's when the reply gives none.
                    if (redirect && location && max_redirects > 0) {
                        auto base = net::try_parse_url(head.url.empty() ? req.url : head.url);
                        auto target = base ? net::resolve_url(*base, *location) : std::nullopt;
                        // hop counts the redirects already followed: with max_redirects 10, the
                        // 11th redirect reply (hop 10) fails instead of being followed.
                        if (hop >= max_redirects)
                            stop = "error following redirect for url (" + req.url + ")";
                        else if (!target || (target->scheme != "http" && target->scheme != "https"))
                            stop = "a redirect leads to an address that cannot be requested";
                        else if (!scope_allows(authority.get(), target->text))
                            stop = refused(target->text);
                        // follow is set even on a refusal; the sink then stops on `stop`, and the
                        // reason is thrown once send_streaming returns.
                        follow = true;
                        if (!stop) next = target->text;
                        return;
                    }
                    // Only a final reply's head reaches send; a redirect's head never does.
                    std::lock_guard lk(m_);
                    head_ = head;
                    cv_.notify_all();
                };
                hooks.sink = [&](const char* data, std::size_t n) {
                    if (stop) return false;
                    if (follow) return true;  // a redirect's own body is dropped
                    std::unique_lock lk(m_);
                    // Waits while body_buffer bytes (4 MiB) or more are held; one chunk can take
                    // the total past it, since the check comes before the chunk is added.
                    cv_.wait(lk, [&] { return buffered_ < HttpPlugin::body_buffer || cancelled_; });
                    if (cancelled_) return false;
                    chunks_.emplace_back(data, n);
                    buffered_ += n;
                    cv_.notify_all();
                    return true;
                };
                auto r = client.send_streaming(req, hooks);
                // A refused redirect is thrown before the result is looked at, so its reason, and
                // not the client's, reaches the page.
                if (stop) throw std::runtime_error(*stop);
                if (!r.has_reply()) throw *r.error();
                if (follow) {
                    // 303 (and 301/302 after a POST) go on as a GET without a body.
                    if (r->status == 303 || ((r->status == 301 || r->status == 302) && req.method == "POST")) {
                        // HEAD stays HEAD; 307 and 308 keep both the method and the body.
                        if (req.method != "HEAD") req.method = "GET";
                        req.body = net::NoBody{};
                    }
                    req.url = next;
                    continue;
                }
                std::lock_guard lk(m_);
                // When on_head never ran, the head comes from the result itself, with its body
                // cleared, since the page reads the body only through the chunks.
                if (!head_) {
                    head_ = *r;
                    head_->body.clear();
                }
                // A reply that ended with an error keeps it in error_, which read raises after the
                // buffered chunks are drained.
                if (r.error()) error_ = r.error()->what();
                finished_ = true;
                cv_.notify_all();
                return;
            }
        } catch (const std::exception& e) {
            // Any exception, a refused redirect included, ends the exchange with error_, which
            // wakes send or the next read with that message.
            std::lock_guard lk(m_);
            error_ = e.what();
            finished_ = true;
            cv_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool started_ = false, cancelled_ = false, finished_ = false;
    std::optional<net::HttpResponse> head_;
    std::optional<std::string> error_;
    std::deque<std::string> chunks_;
    std::size_t buffered_ = 0;
};

// A request made by fetch, and the body of a reply: the same exchange
// under two ids, so a page can drop the one and keep the other.
struct RequestResource final : Resource {
    std::shared_ptr<Exchange> exchange;
};
struct BodyResource final : Resource {
    std::shared_ptr<Exchange> exchange;
    // Closing or destroying a body cancels its exchange, which stops the transfer at its next
    // check; RequestResource has no such hook.
    void close() override { exchange->cancel(); }
    ~BodyResource() override { exchange->cancel(); }
};

std::shared_ptr<Exchange> exchange_of(const InvokeCall& call, const json& config, const App& app) {
    if (!config.is_object()) throw ArgError("invalid args `clientConfig` for command `plugin:http|fetch`: expected an object");
    auto ex = std::make_shared<Exchange>();
    ex->authority = app.context().access_authority;
    // A missing or null key takes `fallback`; with no fallback, as for url, the key is required.
    auto text = [&](const char* key, const char* fallback) -> std::string {
        auto it = config.find(key);
        if (it == config.end() || it->is_null()) {
            if (fallback) return fallback;
            throw ArgError(std::string("the request needs `") + key + "`");
        }
        if (!it->is_string()) throw ArgError(std::string("`") + key + "` must be a text");
        return it->get<std::string>();
    };
    ex->request.url = text("url", nullptr);
    ex->request.method = text("method", "GET");
    // Upper-cased, so "post" is sent as POST and meets the POST test in the redirect rules.
    std::transform(ex->request.method.begin(), ex->request.method.end(), ex->request.method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (auto it = config.find("headers"); it != config.end() && !it->is_null()) {
        auto add = [&](const json& k, const json& v) {
            if (!k.is_string() || !v.is_string()) throw ArgError("headers must be pairs of texts");
            ex->request.headers.emplace_back(k.get<std::string>(), v.get<std::string>());
        };
        // Headers come as an object or as an array of [name, value] pairs; the array form can
        // repeat a name, which an object cannot.
        if (it->is_object()) {
            for (auto& [k, v] : it->items()) add(json(k), v);
        } else if (it->is_array()) {
            for (const auto& pair : *it) {
                if (!pair.is_array() || pair.size() != 2) throw ArgError("headers must be pairs of texts");
                add(pair[0], pair[1]);
            }
        } else {
            throw ArgError("headers must be pairs of texts");
        }
    }
    if (auto it = config.find("data"); it != config.end() && !it->is_null()) {
        if (!it->is_string()) throw ArgError("`data` must be base64 text");
        auto bytes = base::base64_decode(it->get<std::string>());
        if (!bytes) throw ArgError("`data` is not base64");
        ex->request.body = net::BytesBody{*bytes, std::nullopt};
    }
    if (auto it = config.find("connectTimeout"); it != config.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) throw ArgError("`connectTimeout` must be a number of milliseconds");
        auto ms = whole_in_range(call, "connectTimeout", *it, 0, HttpPlugin::max_connect_timeout_ms);
        // Rounded up to whole seconds, at least one: 1500 ms gives 2 s and 0 gives 1 s.
        ex->options.connect_timeout = std::chrono::seconds(std::max<std::int64_t>(1, (ms + 999) / 1000));
    }
    if (auto it = config.find("maxRedirections"); it != config.end() && !it->is_null()) {
        if (!it->is_number_unsigned()) throw ArgError("`maxRedirections` must be a whole number");
        // Capped at 100 hops; 0 leaves redirects unfollowed.
        ex->max_redirects = static_cast<int>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 100));
    }
    // Redirects are followed here, one checked address at a time; a page reads
    // its body at its own pace, so the low-speed limit is off.
    ex->options.follow_redirects = false;
    ex->options.low_speed_bytes = 0;
    return ex;
}

}  // namespace

bool http_scope_allows(const App& app, const std::string& url) {
    return scope_allows(app.context().access_authority.get(), url);
}

namespace {

// A request waits for its server and a body for its bytes: every command runs as a task.
const CommandHandlers<App> http_commands = {
    {"fetch", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         auto ex = exchange_of(call, arg_value(call, "clientConfig"), app);
         // The first address is checked here, before any resource exists; the transfer thread
         // checks only the redirect targets.
         if (!http_scope_allows(app, ex->request.url)) throw std::runtime_error(refused(ex->request.url));
         auto r = std::make_shared<RequestResource>();
         r->exchange = ex;
         call.resolve(json(app.resources().add(r, call.window_label, call.page_id)));
     }},
    {"fetch_send", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         auto& resources = app.resources();
         auto rid = arg_unsigned(call, "rid");
         auto ex = resources.get_as<RequestResource>(rid, call.window_label)->exchange;
         // Blocks this task until the head is in; when send throws, the request id stays open.
         auto head = ex->send();
         // The request id is closed only now, and the same exchange lives on under the body id
         // added below.
         resources.close(rid, call.window_label);
         auto body = std::make_shared<BodyResource>();
         body->exchange = ex;
         ordered_json out;
         out["status"] = head.status;
         out["statusText"] = net::status_text(head.status).substr(4);
         out["url"] = head.url;
         out["headers"] = ordered_json::array();
         // Headers go out as [name, value] pairs in the reply's order, so repeated names survive.
         for (const auto& [k, v] : head.headers) out["headers"].push_back({k, v});
         out["rid"] = resources.add(body, call.window_label, call.page_id);
         call.resolve(out);
     }},
    {"fetch_read_body", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         auto& resources = app.resources();
         auto rid = arg_unsigned(call, "rid");
         std::size_t max = 1u << 20;
         // Default 1 MiB; a given maxBytes is clamped to between 1 byte and 16 MiB instead of
         // being refused, so 0 reads 1 byte.
         if (!arg_value(call, "maxBytes").is_null()) max = std::clamp<std::uint64_t>(arg_unsigned(call, "maxBytes"), 1, 16u << 20);
         auto body = resources.get_as<BodyResource>(rid, call.window_label);
         auto [data, done] = body->exchange->read(max);
         // The body id is closed once the page has the last chunk, so a finished body needs no
         // cancel.
         if (done) resources.close(rid, call.window_label);
         ordered_json out;
         out["data"] = base::base64_encode(data);
         out["done"] = done;
         call.resolve(out);
     }},
    {"fetch_cancel", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         auto& resources = app.resources();
         auto rid = arg_unsigned(call, "rid");
         auto r = resources.get_as<RequestResource>(rid, call.window_label);
         // Closing first removes the id; cancel then wakes a send still waiting on this exchange,
         // which throws that the request was cancelled.
         resources.close(rid, call.window_label);
         r->exchange->cancel();
         call.resolve(json());
     }},
    {"fetch_cancel_body", RunsOn::task,
     [](App& app, const InvokeCall& call) {
         auto& resources = app.resources();
         auto rid = arg_unsigned(call, "rid");
         resources.get_as<BodyResource>(rid, call.window_label);
         // Closing the body runs BodyResource::close, which cancels the transfer.
         resources.close(rid, call.window_label);
         call.resolve(json());
     }},
};

}  // namespace

bool HttpPlugin::invoke(const std::string& command, InvokeCall& call) {
    return http_commands.run(command, *call.app, call);
}

}  // namespace korvo::fw
