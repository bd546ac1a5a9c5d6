#pragma once
#include "base/sys.hpp"
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/json.hpp"
#include "net/multipart.hpp"
#include "net/status_text.hpp"

namespace korvo::net {

// A failure of an exchange. what() is its display text, e.g.
// "error sending request for url (https://host/path)".
struct HttpError : std::runtime_error {
    enum class Kind { Builder, Request, Redirect, Body, Decode };
    HttpError(Kind kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
    Kind kind;
};

// The text of a Decode error: a reply body that broke off, was longer than
// allowed, or is not what was asked for.
inline constexpr const char* decode_error_text = "error decoding response body";

// A failure to open or read a local file. what() is "{system message} (os error {code})".
using IoError = base::sys::OsError;

// What a request carries.
struct NoBody {};
struct JsonBody {
    json value;  // written compact with sorted keys, "application/json"
};
struct BytesBody {
    std::string bytes;
    std::optional<std::string> content_type;
};
// The bytes of a file streamed from disk; the length is fixed when the body is
// made, and a file whose length changes during the upload fails it.
struct FileBody {
    std::filesystem::path path;
    std::uint64_t length = 0;
    std::optional<std::string> content_type;
    // The file already opened (open_file_body): the body is read from it,
    // and `path` is not opened again.
    std::shared_ptr<const base::sys::File> opened;
};
// A FileBody for `path` with its present length. Throws IoError.
FileBody file_body(const std::filesystem::path& path, std::optional<std::string> content_type = std::nullopt);
// A FileBody of `length` bytes from the file at `path`, opened now: what is
// sent is this file, whatever the path names later, and it fails when the
// file's length is not `length` by then. Throws IoError.
FileBody open_file_body(const std::filesystem::path& path, std::uint64_t length,
                        std::optional<std::string> content_type = std::nullopt);
using RequestBody = std::variant<NoBody, JsonBody, BytesBody, FileBody, MultipartForm>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> bearer;  // "Authorization: Bearer {}"
    RequestBody body = NoBody{};
    // Which reply bodies are read: a body that is not read is not waited
    // for (the exchange ends with the reply head) and the result's error
    // says it was left. A short body (see unread_body_drop_bytes) is taken
    // and dropped before the client's connection serves its next request;
    // any other unread body closes the connection.
    enum class ReadBody { Always, OnSuccess, Never };
    ReadBody read_body = ReadBody::Always;
};

// An unread reply body whose declared length is at most this many bytes and
// that has arrived whole within ClientOptions::unread_body_wait of the
// head's end is dropped and its connection kept (the next request on the
// connection takes it first); any other unread body (longer, in chunks, or
// slower) closes its connection.
inline constexpr std::uint64_t unread_body_drop_bytes = 64 * 1024;

struct HttpResponse {
    int status = 0;
    std::string url;  // after redirects
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    bool success() const { return status >= 200 && status <= 299; }
    std::optional<std::string> header(const std::string& name) const;  // case-insensitive
};

// A reply body read as JSON, or the error in its place.
struct JsonResult {
    std::optional<json> value;
    std::optional<HttpError> error;  // set when there is no value

    explicit operator bool() const { return value.has_value(); }
    const json& operator*() const { return *value; }
};

// What an exchange ended with: the reply, or the error that ended it, or
// both when the reply's head (status, headers, address) arrived and its body
// then failed or was left unread (a Body or Decode error). Without a reply
// the error is one of the request: Builder, Request, Redirect, or Body when
// the request body could not be read.
class HttpResult {
public:
    HttpResult(HttpError error) : error_(std::move(error)) {}
    explicit HttpResult(HttpResponse reply, std::optional<HttpError> body_error = std::nullopt)
        : reply_(std::move(reply)), has_reply_(true), error_(std::move(body_error)) {}

    // True when the reply arrived whole.
    explicit operator bool() const { return !error_; }
    // Whether a reply (at least its head) arrived. Without one, the reply
    // below is empty, with status 0.
    bool has_reply() const { return has_reply_; }
    const HttpResponse& operator*() const { return reply_; }
    const HttpResponse* operator->() const { return &reply_; }
    const std::optional<HttpError>& error() const { return error_; }

    // The body as JSON. Without a reply, the exchange's error; with one
    // whose body failed or is not JSON, a Decode error.
    JsonResult json_body() const;

private:
    HttpResponse reply_;
    bool has_reply_ = false;
    std::optional<HttpError> error_;
};

// The bound on a reply body read into memory unless a client says otherwise.
inline constexpr std::size_t default_max_body_bytes = 32u << 20;

struct ClientOptions {
    std::chrono::seconds connect_timeout{30};
    // Give up when fewer than low_speed_bytes per second arrive for low_speed_time.
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{60};
    // 0: no overall limit (uploads can be long).
    std::chrono::seconds total_timeout{0};
    // The most bytes of a reply body kept in memory (send()); a longer body
    // is a body error ("error decoding response body"). 0: no bound.
    // Streamed bodies (send_to, send_streaming) are not bounded here.
    std::size_t max_body_bytes = default_max_body_bytes;
    // How long after its head a short unread body may take to arrive whole
    // (see unread_body_drop_bytes). The exchange does not wait for it: the
    // next request on its connection takes what is left first, waiting at
    // most until this moment, so that a body a busy peer writes apart from
    // its head keeps the connection, and one that does not come soon costs
    // a new connection rather than a long wait.
    std::chrono::milliseconds unread_body_wait{200};
    int max_redirects = 10;
    // False: a redirect is answered as it came, for the caller to follow.
    bool follow_redirects = true;
    // True: only the redirects that keep the method and the body are followed
    // (301, 302, 307, 308; a POST still turns into a GET on 301 and 302); any
    // other 3xx ends the exchange with its status, its body unread.
    bool follow_only_same_method = false;
    // True: a request goes out once. libcurl sends a request again on a new
    // connection when the kept connection it was sent on closes before any
    // reply arrived; with this the exchange ends there instead, with a
    // Request error. Connections are still kept and reused.
    bool send_once = false;
};

// The options of requests whose replies are small (a login, a listing, a
// deletion, an upload request): the connect time-out and an overall limit of
// two minutes, so a peer that trickles cannot hold the caller for ever.
inline ClientOptions small_reply_options() {
    ClientOptions o;
    o.total_timeout = std::chrono::minutes(2);
    return o;
}

// An HTTP client on one libcurl easy handle: system CA store, redirects
// followed, "Accept: */*" unless the request names another, and no
// User-Agent unless the request gives one. A bearer token goes only to the
// host and port it was given for: a redirect elsewhere drops it. One client
// serves one thread at a time. Clients made one after another reuse the
// connections kept alive by those before them.
//
// Error texts: "builder error" (an address or header that cannot be sent),
// "error sending request for url ({url})" (no reply head arrived),
// "error following redirect for url ({url})" (more redirects than allowed),
// "request or response body error for url ({url})" (the request body could
// not be read while sending) and "error decoding response body" (the reply
// body broke off or is not what was asked for). No request throws: each
// answers with its HttpResult.
class HttpClient {
public:
    explicit HttpClient(ClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends a request and reads the whole reply.
    HttpResult send(const HttpRequest& request);
    // Sends a request and streams the reply body to `sink` (return false to
    // stop, which is a Body error); the reply's body stays empty.
    HttpResult send_to(const HttpRequest& request, const std::function<bool(const char*, std::size_t)>& sink);

    // A streamed exchange: `on_head` gets the final reply head (status, headers
    // and address; no body) as soon as it has arrived, before the body; `sink`
    // gets the body (return false to stop); `keep_going` is asked now and
    // then, and false ends the exchange with a Request error.
    //
    // `on_connect` is asked on each new connection, before the request is
    // sent on it, with the port of this end and of the peer; false ends the
    // exchange with a Request error and nothing sent. `on_status` gets the
    // status of each status line as soon as that line has arrived, before
    // the headers after it; false ends the exchange there, and the reply is
    // answered with that status, no headers and a Body error.
    struct StreamHooks {
        std::function<void(const HttpResponse& head)> on_head;
        std::function<bool(const char*, std::size_t)> sink;
        std::function<bool()> keep_going;
        std::function<bool(int local_port, int peer_port)> on_connect;
        std::function<bool(int status)> on_status;
    };
    HttpResult send_streaming(const HttpRequest& request, const StreamHooks& hooks);

private:
    struct Impl;
    Impl* impl_;
};

// The media type for a file name's extension; "application/octet-stream" when unknown.
std::string mime_from_path(const std::filesystem::path& path);

// The address as it is sent: surrounding blanks and control characters cut,
// tabs and line breaks dropped, blanks, quotes, angle brackets, control and
// non-ASCII bytes percent-encoded, the way browsers read an address.
std::string normalize_url(std::string_view url);

}  // namespace korvo::net
