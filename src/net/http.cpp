#include "net/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>
#include <cstdio>

#include "net/request_body.hpp"
#include "net/url.hpp"
#include "base/text.hpp"

namespace korvo::net {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

HttpError builder_error() { return HttpError(HttpError::Kind::Builder, "builder error"); }
// The reply's body was not read (as asked, or stopped by a callback).
HttpError unread_body() { return HttpError(HttpError::Kind::Body, "request or response body error"); }

bool header_name_ok(const std::string& name) {
    if (name.empty()) return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c >= 0x7f || c == ':') return false;
    return true;
}

bool header_value_ok(const std::string& value) {
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    return true;
}

// Connections outlive the client that made them (they are kept for the next
// one), so their sockets must not leak into programs started meanwhile (a
// browser opened for an address would hold them open).
curl_socket_t open_socket(void*, curlsocktype, curl_sockaddr* address) {
    std::intptr_t s = base::sys::open_private_socket(address->family, address->socktype, address->protocol);
    return s == -1 ? CURL_SOCKET_BAD : static_cast<curl_socket_t>(s);
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one transfer collects.
struct Transfer {
    const std::function<bool(const char*, std::size_t)>* sink = nullptr;
    const HttpClient::StreamHooks* hooks = nullptr;
    CURL* curl = nullptr;
    bool follows = true;
    bool same_method_only = false;  // a redirect that changes the method is not followed
    bool send_once = false;         // a request is not sent again (ClientOptions::send_once)
    bool sent = false;              // a request went out ...
    bool replied = false;           // ... and a reply head has begun since
    bool head_given = false;
    HttpResponse* response = nullptr;
    BodySource* body = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;
    int block_status = 0;         // status of the header block being read
    bool headers_complete = false;  // the last block's blank line arrived
    bool sink_stopped = false;
    bool status_stopped = false;  // on_status ended the exchange
    HttpRequest::ReadBody read_body = HttpRequest::ReadBody::Always;
    bool head_request = false;   // a HEAD: the reply has no body
    bool body_skipped = false;   // not read, as asked
    // A short unread body is taken and dropped, up to a moment after the
    // head, so that the connection can serve the next request: the exchange
    // ends with the head, and the handle's next request first takes what is
    // left of it (see finish_unread_body). Past that moment the connection
    // is closed.
    bool dropping = false;
    std::chrono::steady_clock::time_point drop_until;
    std::chrono::milliseconds drop_wait{0};
    std::size_t max_body = 0;    // 0: no bound on a body kept in memory
};

// The declared length of the reply body in `headers`, when there is one and
// the body is not sent in chunks.
std::optional<std::uint64_t> declared_length(const std::vector<std::pair<std::string, std::string>>& headers) {
    std::optional<std::uint64_t> length;
    for (const auto& [name, value] : headers) {
        if (base::ascii_iequals(name, "transfer-encoding")) return std::nullopt;
        if (!base::ascii_iequals(name, "content-length") || length) continue;
        if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
        length = std::stoull(value);
    }
    return length;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.substr(0, 5) == "HTTP/") {
        t->headers.clear();
        t->headers.reserve(12);
        t->headers_complete = false;
        auto sp = line.find(' ');
        t->block_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
        t->replied = true;
        const int code = t->block_status;
        const bool other_redirect = code >= 300 && code <= 399 && code != 301 && code != 302 && code != 307 && code != 308;
        if ((t->follows && t->same_method_only && other_redirect) ||
            (t->hooks && t->hooks->on_status && !t->hooks->on_status(t->block_status))) {
            t->status_stopped = true;
            return 0;
        }
    } else if (line.empty()) {
        if (t->block_status >= 200) t->headers_complete = true;
        bool followed = t->follows && is_redirect(t->block_status) &&
                        std::any_of(t->headers.begin(), t->headers.end(), [](const auto& h) { return base::ascii_iequals(h.first, "location"); });
        if (t->headers_complete && !followed && t->hooks && t->hooks->on_head && !t->head_given) {
            t->head_given = true;
            HttpResponse head;
            head.status = t->block_status;
            head.headers = t->headers;
            char* eff = nullptr;
            curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &eff);
            head.url = eff ? eff : "";
            t->hooks->on_head(head);
        }
        // A body that is not to be read is not waited for: the exchange ends
        // with the final head, unless the body is short and may already be
        // here (see Transfer::dropping).
        if (t->headers_complete && !followed) {
            const bool success = t->block_status >= 200 && t->block_status <= 299;
            if (t->read_body == HttpRequest::ReadBody::Never ||
                (t->read_body == HttpRequest::ReadBody::OnSuccess && !success)) {
                t->body_skipped = true;
                if (t->head_request || t->block_status == 204 || t->block_status == 304) return size * n;  // no body
                auto length = declared_length(t->headers);
                if (!length || *length > unread_body_drop_bytes) return 0;
                t->dropping = true;
                t->drop_until = std::chrono::steady_clock::now() + t->drop_wait;
            }
        }
    } else {
        auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
            t->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
    }
    return size * n;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t len = size * n;
    if (t->body_skipped) return t->dropping ? len : 0;
    if (t->sink) {
        if (!(*t->sink)(data, len)) {
            t->sink_stopped = true;
            return 0;
        }
    } else {
        if (t->max_body != 0 && len > t->max_body - t->response->body.size()) {
            return 0;
        }
        t->response->body.append(data, len);
    }
    return len;
}

size_t on_read(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (!t->body) return CURL_READFUNC_ABORT;
    std::size_t got = t->body->read(buf, size * n);
    return got == BodySource::read_failed ? CURL_READFUNC_ABORT : got;
}

int on_seek(void* user, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(user);
    if (offset == 0 && origin == SEEK_SET && t->body && t->body->rewind()) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
}

// Header lines; `failed` once a line could not be added.
struct SList {
    curl_slist* list = nullptr;
    bool failed = false;
    ~SList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* n = curl_slist_append(list, line.c_str());
        if (n) list = n;
        else failed = true;
    }
};

}  // namespace

// ---- the client ------------------------------------------------------------

namespace {

// An exchange whose reply body is still coming, unread, on the handle's
// connection: what its transfer uses until it ends.
struct Unfinished {
    std::unique_ptr<Transfer> transfer;
    std::unique_ptr<SList> headers;
};

// Easy handles of clients that are done, kept with their open connections,
// looked-up addresses and TLS sessions: the next client takes one, so that
// requests made one after another (a sync pass's thousands of small uploads)
// go on kept-alive connections instead of a new one, and a new TLS
// handshake, per client. A handle serves one client at a time; libcurl
// closes a kept connection the peer has dropped or that has idled too long.
// A handle is an easy handle with the multi handle that runs its transfers
// and keeps its connections.
struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    std::shared_ptr<Unfinished> unfinished;
    bool configured = false;  // what every request has is set (configure_handle)
};

// Takes the rest of an unread body the handle's last exchange left, until
// it has arrived or its moment has passed; then the handle is free for the
// next request. A body not all here by then is given up, and its
// connection closed.
void finish_unread_body(Handle& h) {
    if (!h.unfinished) return;
    const Transfer& t = *h.unfinished->transfer;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(h.multi, &running) != CURLM_OK) break;
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h.multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == h.easy) done = true;
        if (done || running == 0) break;
        auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(t.drop_until - std::chrono::steady_clock::now());
        if (left_ms.count() <= 0) break;
        if (curl_multi_poll(h.multi, nullptr, 0, static_cast<int>(std::min<long long>(left_ms.count(), 1000)), nullptr) !=
            CURLM_OK)
            break;
    }
    // Taken off before its end, a transfer's connection is closed.
    curl_multi_remove_handle(h.multi, h.easy);
    h.unfinished.reset();
}

class IdleHandles {
public:
    Handle take() {
        {
            std::lock_guard lk(m_);
            if (!idle_.empty()) {
                Handle h = idle_.back();
                idle_.pop_back();
                return h;
            }
        }
        Handle h{curl_multi_init(), curl_easy_init()};
        if (!h.multi || !h.easy) {
            discard(h);
            return {};
        }
        curl_multi_setopt(h.multi, CURLMOPT_MAXCONNECTS, 5L);
        return h;
    }
    void give_back(Handle h) {
        {
            std::lock_guard lk(m_);
            if (idle_.size() < max_idle) {
                idle_.push_back(h);
                return;
            }
        }
        discard(h);
    }

private:
    static void discard(Handle h) {
        if (h.multi && h.unfinished) curl_multi_remove_handle(h.multi, h.easy);
        if (h.multi) curl_multi_cleanup(h.multi);
        if (h.easy) curl_easy_cleanup(h.easy);
    }
    // Enough for the clients that run side by side (the sync pass, a watched
    // folder's uploads, the pages' requests); each keeps a few connections.
    static constexpr std::size_t max_idle = 4;
    std::mutex m_;
    std::vector<Handle> idle_;
};

IdleHandles& idle_handles() {
    // Never destroyed: clients may still be finishing while the process ends.
    static IdleHandles* handles = new IdleHandles;
    return *handles;
}

}  // namespace

struct HttpClient::Impl {
    ClientOptions options;
    Handle handle;
};

HttpClient::HttpClient(ClientOptions options) : impl_(new Impl{std::move(options), {}}) {
    global_init();
    impl_->handle = idle_handles().take();
}

HttpClient::~HttpClient() {
    if (impl_->handle.easy) idle_handles().give_back(impl_->handle);
    delete impl_;
}

HttpResult HttpClient::send(const HttpRequest& request) { return send_to(request, {}); }

HttpResult HttpClient::send_to(const HttpRequest& request, const std::function<bool(const char*, std::size_t)>& sink) {
    StreamHooks hooks;
    hooks.sink = sink;
    return send_streaming(request, hooks);
}

namespace {
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->dropping && std::chrono::steady_clock::now() >= t->drop_until) return 1;
    if (!t->hooks) return 0;  // a body left unread, now being taken
    return !t->hooks->keep_going || t->hooks->keep_going() ? 0 : 1;
}

// Runs the transfer to its end, like curl_easy_perform; or, once the reply's
// head has ended and its short body is only to be dropped, with the request
// sent whole (`request_bytes`), up to then: `left_running` says so, and the
// transfer stays on the multi handle for finish_unread_body.
CURLcode perform(CURLM* multi, CURL* c, const Transfer& t, curl_off_t request_bytes, bool& left_running) {
    left_running = false;
    if (curl_multi_add_handle(multi, c) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode rc = CURLE_RECV_ERROR;
    for (;;) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) break;
        bool done = false;
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left))
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
                rc = msg->data.result;
                done = true;
            }
        if (done || running == 0) break;
        if (t.dropping) {
            curl_off_t sent = -1;
            curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
            if (sent == request_bytes) {
                left_running = true;
                return CURLE_OK;
            }
        }
        int wait_ms = 1000;
        if (t.dropping) {
            auto left_ms = std::chrono::ceil<std::chrono::milliseconds>(t.drop_until - std::chrono::steady_clock::now());
            wait_ms = static_cast<int>(std::clamp<long long>(left_ms.count(), 0, 1000));
        }
        if (curl_multi_poll(multi, nullptr, 0, wait_ms, nullptr) != CURLM_OK) break;
    }
    curl_multi_remove_handle(multi, c);
    return rc;
}

// An address as it is sent, read the way a browser reads it; empty when it
// is not an http(s) address with a host. The last few addresses read on a
// thread are remembered: a sync pass sends the same service addresses
// thousands of times, between storage addresses that each come once. A new
// address takes the place of the one used longest ago, so those used again
// and again stay.
std::string read_address(const std::string& url) {
    struct Recent {
        std::string url, text;
        std::uint64_t used = 0;
    };
    thread_local std::array<Recent, 4> recent;
    thread_local std::uint64_t uses = 0;
    ++uses;
    Recent* oldest = &recent[0];
    for (auto& r : recent) {
        if (!r.url.empty() && r.url == url) {
            r.used = uses;
            return r.text;
        }
        if (r.used < oldest->used) oldest = &r;
    }
    const std::string normal = normalize_url(url);
    auto parsed = read_plain_url(normal);
    if (!parsed) parsed = try_parse_url(normal);
    std::string text;
    if (parsed && (parsed->scheme == "http" || parsed->scheme == "https") && !parsed->host.empty()) text = parsed->text;
    *oldest = Recent{url, text, uses};
    return text;
}

// The hosts no proxy is used for: the environment's, and always this
// machine. The environment is read once.
const std::string& no_proxy_hosts() {
    static const std::string hosts = [] {
        std::string local = "127.0.0.1,localhost,::1";
        for (const char* var : {"no_proxy", "NO_PROXY"})
            if (const char* v = std::getenv(var); v && *v) return std::string(v) + "," + local;
        return local;
    }();
    return hosts;
}

// The largest body of a POST held in memory before which libcurl never asks
// the peer to continue ("Expect: 100-continue").
constexpr std::uint64_t expect_free_body = 1024;

// The longest PUT body that goes with the request's head, read whole first.
constexpr std::uint64_t whole_put_body = 16 * 1024;

// libcurl's read and send buffers for a transfer that streams much.
constexpr long large_buffer = 256L * 1024L;

// libcurl's own size of the buffer a request body is sent from.
constexpr long default_upload_buffer = 64L * 1024L;

// Asked before each request is sent: the first, each redirect's, and a
// resend of a request that got no reply (on a new connection, when the kept
// one it went out on had closed).
int on_connected(void* user, char*, char*, int peer_port, int local_port) {
    auto* t = static_cast<Transfer*>(user);
    if (t->send_once) {
        if (t->sent && !t->replied) return CURL_PREREQFUNC_ABORT;
        t->sent = true;
        t->replied = false;
    }
    if (t->hooks && t->hooks->on_connect && !t->hooks->on_connect(local_port, peer_port)) return CURL_PREREQFUNC_ABORT;
    return CURL_PREREQFUNC_OK;
}

// What every request of a handle has, set once, when the handle is first
// used; send_streaming sets the rest for each request.
void configure_handle(CURL* c) {
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Asked now and then: whether to go on (keep_going, and the end of a
    // short unread body's moment).
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_PREREQFUNCTION, on_connected);
    curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    // The system's proxy, as the environment names it, but never for this machine.
    curl_easy_setopt(c, CURLOPT_NOPROXY, no_proxy_hosts().c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, on_seek);
}
}  // namespace

HttpResult HttpClient::send_streaming(const HttpRequest& request, const StreamHooks& hooks) {
    const auto& sink = hooks.sink;
    CURL* c = impl_->handle.easy;
    if (!c) return builder_error();
    finish_unread_body(impl_->handle);
    const ClientOptions& o = impl_->options;

    // The address, read the way a browser reads it.
    const std::string url_text = read_address(request.url);
    if (url_text.empty()) return builder_error();
    std::string send_url = url_text.substr(0, url_text.find('#'));

    // Headers.
    auto header_list = std::make_unique<SList>();
    SList& headers = *header_list;
    bool has_content_type = false;
    for (const auto& [k, v] : request.headers) {
        if (!header_name_ok(k) || !header_value_ok(v)) return builder_error();
        if (base::ascii_iequals(k, "content-type")) has_content_type = true;
        headers.add(k + ": " + v);
    }
    if (request.bearer) {
        if (!header_value_ok(*request.bearer)) return builder_error();
        headers.add("Authorization: Bearer " + *request.bearer);
    }

    // The body.
    BodySource body;
    std::string json_body_text;
    const std::string* text_body = nullptr;  // a body held in memory whole
    std::optional<std::string> content_type;
    bool has_body = true;
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, NoBody>) {
                has_body = false;
            } else if constexpr (std::is_same_v<B, JsonBody>) {
                json_body_text = json_text(b.value);
                text_body = &json_body_text;
                content_type = "application/json";
            } else if constexpr (std::is_same_v<B, BytesBody>) {
                text_body = &b.bytes;
                content_type = b.content_type;
            } else if constexpr (std::is_same_v<B, FileBody>) {
                if (b.opened)
                    body.add_file(b.opened, b.length);
                else
                    body.add_file(b.path, b.length);
                content_type = b.content_type;
            } else if constexpr (std::is_same_v<B, MultipartForm>) {
                body.add_form(b);
                content_type = multipart_content_type(b);
            }
        },
        request.body);
    if (content_type && !has_content_type) {
        if (!header_value_ok(*content_type)) return builder_error();
        headers.add("Content-Type: " + *content_type);
    }
    // libcurl itself says "Accept: */*" when the request names no other.
    if (headers.failed) return builder_error();

    auto send_error = [&](HttpError::Kind kind, const char* what) {
        return HttpError(kind, std::string(what) + " for url (" + url_text + ")");
    };
    std::string method = request.method;
    for (auto& ch : method) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (method.empty() || !header_name_ok(method)) return builder_error();

    if (has_body && !body.prepare()) return send_error(HttpError::Kind::Body, "request or response body error");
    // A small PUT body goes with the request's head, in one send, as a POST
    // body held in memory does; a file in it is read whole here, and one
    // that has changed fails as it would while it was sent. Only where no
    // redirect that changes the method is followed: the others keep the PUT
    // and its body, as a streamed one does.
    std::string put_bytes;
    const std::uint64_t put_length = text_body ? text_body->size() : body.total();
    const bool put_whole = method == "PUT" && has_body && put_length > 0 && put_length <= whole_put_body &&
                           (!o.follow_redirects || o.follow_only_same_method);
    if (put_whole && !text_body) {
        put_bytes.resize(static_cast<std::size_t>(put_length) + 1);  // a byte to spare: a file that grew fails
        const std::size_t got = body.read(put_bytes.data(), put_bytes.size());
        if (got != put_length) return send_error(HttpError::Kind::Body, "request or response body error");
        put_bytes.resize(got);
        text_body = &put_bytes;
    }
    if (put_whole && !content_type && !has_content_type) headers.add("Content-Type:");  // not libcurl's form type
    // No "Expect: 100-continue" and its wait before a body. libcurl asks it
    // before any body it reads through a callback, but before a body of a
    // POST held in memory only past a kibibyte (a megabyte in newer
    // versions), so such a smaller one needs no line to say so.
    const bool sent_whole = text_body && (method == "POST" || put_whole);
    if (has_body && !(sent_whole && text_body->size() <= expect_free_body)) headers.add("Expect:");
    if (headers.failed) return builder_error();

    HttpResponse response;
    auto transfer = std::make_unique<Transfer>();
    Transfer& t = *transfer;
    t.response = &response;
    t.body = &body;
    if (sink) t.sink = &sink;
    t.hooks = &hooks;
    t.curl = c;
    t.follows = o.follow_redirects;
    t.same_method_only = o.follow_only_same_method;
    t.send_once = o.send_once;
    t.read_body = request.read_body;
    t.max_body = o.max_body_bytes;
    t.drop_wait = o.unread_body_wait;

    if (!impl_->handle.configured) {
        configure_handle(c);
        impl_->handle.configured = true;
    }
    // The rest is set for every request, each option to this request's
    // value or back to libcurl's own, so nothing of the handle's last
    // request stays.
    curl_easy_setopt(c, CURLOPT_URL, send_url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(o.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(o.total_timeout.count()));
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_SEEKDATA, &t);
    // libcurl makes its buffers afresh for every transfer. Large ones pay
    // off for a large file or a download; for the many small requests of a
    // folder sync they cost a heap growth and trim (and its page faults)
    // each, so a transfer gets them only when it moves that much.
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, sink ? large_buffer : static_cast<long>(CURL_MAX_WRITE_SIZE));
    // The method and its body, from a plain GET.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(c, CURLOPT_POSTREDIR, 0L);
    if (method == "HEAD") {
        // The reply's head is the whole reply.
        t.head_request = true;
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method == "GET" && !has_body) {
    } else if (!has_body && method != "POST" && method != "PUT" && method != "PATCH") {
        // DELETE, OPTIONS and the like: no body, so no body headers either.
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (sent_whole) {
        // A body in memory goes out with the request's head, in one send.
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text_body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, text_body->data());
        if (put_whole) {
            // Sent as a PUT, which a 301 or 302 keeps with its body.
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
        }
    } else {
        if (text_body) body.add_text(*text_body);
        if (method == "PUT") {
            curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.total()));
        } else {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.total()));
            // POST keeps the browser's rule: 301, 302 and 303 continue as GET.
            if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
    }
    const bool streams_much = body.total() >= static_cast<std::uint64_t>(large_buffer);
    curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, streams_much ? large_buffer : default_upload_buffer);

    curl_off_t request_bytes = 0;
    if (has_body) request_bytes = static_cast<curl_off_t>(sent_whole ? text_body->size() : body.total());
    bool left_running = false;
    CURLcode rc = perform(impl_->handle.multi, c, t, request_bytes, left_running);

    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    char* eff = nullptr;
    curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &eff);
    response.status = static_cast<int>(status);
    response.url = eff ? eff : send_url;
    response.headers = std::move(t.headers);  // the transfer reads them no more

    if (left_running) {
        // The rest of the body is taken before the handle's next request.
        t.hooks = nullptr;
        t.sink = nullptr;
        t.response = nullptr;
        t.body = nullptr;  // sent whole
        auto unfinished = std::make_shared<Unfinished>();
        unfinished->transfer = std::move(transfer);
        unfinished->headers = std::move(header_list);
        impl_->handle.unfinished = std::move(unfinished);
        return HttpResult(std::move(response), unread_body());
    }
    if (rc == CURLE_OK) {
        // A body dropped unread is still a body that was not read.
        if (t.body_skipped && !t.head_request && response.status != 204 && response.status != 304)
            return HttpResult(std::move(response), unread_body());
        return HttpResult(std::move(response));
    }
    if (t.status_stopped) {
        response.status = t.block_status;
        response.headers.clear();
        return HttpResult(std::move(response), unread_body());
    }
    if (rc == CURLE_TOO_MANY_REDIRECTS) return send_error(HttpError::Kind::Redirect, "error following redirect");
    if (rc == CURLE_ABORTED_BY_CALLBACK && body.failed())
        return send_error(HttpError::Kind::Body, "request or response body error");
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL) return builder_error();
    // After a complete reply head (and not one that was being followed) the
    // failure belongs to the body.
    bool followed = o.follow_redirects && is_redirect(t.block_status) && response.header("location").has_value();
    if (t.headers_complete && !followed && !body.failed()) {
        response.status = t.block_status;
        if (t.body_skipped || t.sink_stopped) return HttpResult(std::move(response), unread_body());
        return HttpResult(std::move(response), HttpError(HttpError::Kind::Decode, decode_error_text));
    }
    if (body.failed()) return send_error(HttpError::Kind::Body, "request or response body error");
    return send_error(HttpError::Kind::Request, "error sending request");
}

}  // namespace korvo::net
