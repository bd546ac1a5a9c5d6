#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/json.hpp"

namespace korvo::fw {

class App;

// Answers one page call exactly once; later answers are ignored. A call that
// is dropped without an answer is rejected, so no page waits forever.
class Responder {
public:
    using Sink = std::function<void(bool ok, std::string json_text)>;
    explicit Responder(Sink sink) : sink_(std::move(sink)) {}
    ~Responder();
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;

    bool resolve_json(std::string json_text);
    bool reject(const std::string& error);
    bool answered() const { return used_.load(); }

private:
    std::atomic<bool> used_{false};
    Sink sink_;
};

// One call of a page, as the bridge hands it on.
struct InvokeCall {
    std::string name;
    json args = json::object();
    bool bytes_payload = false;  // the page sent raw bytes instead of an arguments object
    std::string window_label;
    std::string page_url;
    std::uint64_t page_id = 0;  // the calling document (Window::page_id)
    std::shared_ptr<App> app;
    std::shared_ptr<Responder> responder;

    void resolve(const json& value) const { responder->resolve_json(json_text(value)); }
    void resolve(const ordered_json& value) const {
        responder->resolve_json(value.dump(-1, ' ', false, json::error_handler_t::replace));
    }
    void reject(const std::string& error) const { responder->reject(error); }
};

// Runs `run(call)`; whatever it throws rejects the call, with the error's
// text where it has one. For the places that run a command's handler on
// their own thread or task, where nothing may escape.
template <class Call, class Run>
void run_or_reject(Call& call, Run&& run) {
    try {
        run(call);
    } catch (const std::exception& e) {
        call.reject(e.what());
    } catch (...) {
        call.reject("the command failed");
    }
}

// A page's text as an error text quotes it: whole, with each control
// character written as \u00XX. An error's text travels as a C string
// (what()), which a NUL would end: "the store `a" for the name "a\0b".
std::string shown(std::string_view text);

// A rejected argument; what() is the framework's invalid-arguments text.
struct ArgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Throws the framework's invalid-arguments error for `key`:
// "invalid args `{key}` for command `{name}`: {reason}".
[[noreturn]] void throw_invalid_arg(const InvokeCall& call, const std::string& key, const std::string& reason);

// A required text argument: a JSON string (the empty one included).
std::string arg_text(const InvokeCall& call, const std::string& key);
// An optional text argument: missing or null give none.
std::optional<std::string> arg_optional_text(const InvokeCall& call, const std::string& key);
// A required unsigned whole-number argument.
std::uint64_t arg_unsigned(const InvokeCall& call, const std::string& key);
// Any JSON value; missing gives null.
json arg_value(const InvokeCall& call, const std::string& key);
// An optional boolean argument: missing or null give none.
std::optional<bool> arg_optional_bool(const InvokeCall& call, const std::string& key);
// A required boolean argument.
bool arg_bool(const InvokeCall& call, const std::string& key);
// A required number argument (whole or not).
double arg_number(const InvokeCall& call, const std::string& key);
// A whole number from a page within [min, max]: a JSON number (a fraction is
// cut off toward zero). A value that is not a number, not finite, or outside
// the range throws the invalid-arguments error for `key`. Every number from a
// page that becomes an integer goes through here.
std::int64_t whole_in_range(const InvokeCall& call, const std::string& key, const json& value, std::int64_t min,
                            std::int64_t max);
// A coordinate or size in pixels: a whole number that an int holds.
int pixels(const InvokeCall& call, const std::string& key, const json& value);
// A required argument in pixels.
int arg_pixels(const InvokeCall& call, const std::string& key);
// A required list of texts.
std::vector<std::string> arg_text_list(const InvokeCall& call, const std::string& key);

// The answer of a command this platform does not have:
// "`plugin:window|activity_name` is not supported on this platform".
struct NotSupported : std::runtime_error {
    explicit NotSupported(const InvokeCall& call);
};

}  // namespace korvo::fw
