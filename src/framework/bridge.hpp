#pragma once
// The page-call bridge, the trust boundary between the pages and native code.
//
// A call arrives as the message text the bridge world's script
// (scripts/bridge_world.js) posts: "{key}\n{id}\n{call}", where {call} is the
// page API's JSON text {cmd, args} or {cmd, bytes: true}. The key and the id
// come apart from the call, so that a call whose text cannot be read is still
// answered by its id. It is taken only from the top frame and only with the
// per-start key; then the access-control gate decides by the page's
// address at the time of the call, and an admitted call goes to its plug-in
// ("plugin:{namespace}|{command}") or to the application's own handler. Every
// call that carries an id is answered exactly once. Answers and events go back
// to the backends as BridgeDelivery values; delivery_batch is the one place
// that writes them for the bridge world, which asks for them itself (so that
// no answer or event reaches a page as if the person had acted).
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/context.hpp"
#include "framework/invoke.hpp"
#include "framework/window.hpp"

namespace korvo::fw {

class App;

// The application's own commands (names without "plugin:"): returns false for
// a command it does not know; otherwise the call is (or will be) answered.
using InvokeHandler = std::function<bool(InvokeCall&)>;

// The answers and events a backend hands to the bridge world at once, in
// their order, as the JSON text the bridge world's request for the next
// batch is answered with: an array of [id, ok, value] for an answer and
// [event, payload] for an event.
std::string delivery_batch(const std::vector<BridgeDelivery>& deliveries);

// A page message taken apart: the call's id and its text. `has_id` is false
// when the id is not a whole number (such a call cannot be answered).
struct PageMessage {
    bool has_id = false;
    std::uint64_t id = 0;
    std::string_view call;  // within the message text
};
// Takes a message text apart; none when it does not carry the key `key`.
std::optional<PageMessage> split_page_message(std::string_view text, const std::string& key);
// The call's JSON value, or the reason it is refused: not JSON, a text
// holding a lone surrogate, or nesting deeper than max_json_depth.
std::variant<json, std::string> read_call(std::string_view text);

// Whether `text` is the per-start key `key` (in a time that tells nothing of
// a wrong guess).
bool is_bridge_key(std::string_view text, const std::string& key);

// The refusal of the access-control gate for a call of `name` from window
// `label` showing `page_url` now; none when the call is admitted. The
// application's own commands are free from its local pages (unless the
// tables name them); "plugin:" commands and calls from any other page go by
// the tables.
std::optional<std::string> gate_refusal(const AppContext& context, const std::string& name, const std::string& label,
                                        const std::string& page_url);

// The most calls one window's pages may have under way (made and not yet
// answered) at once; one more is answered with an error at once.
inline constexpr int max_calls_under_way = 16384;
// The most bytes one page message may have; a longer one is answered with
// an error at once.
inline constexpr std::size_t max_message_bytes = std::size_t(16) << 20;
// The most bytes one window's calls may have under way: the messages of its
// calls not yet answered and the answers not yet handed to its page. A call
// past it is answered with an error at once; so is a call whose answer does
// not fit while other answers wait to be handed over (one alone always goes).
inline constexpr std::size_t max_bytes_under_way = std::size_t(64) << 20;

// What one window has under way (any thread).
class WindowLoad {
public:
    // Counts a call in; the count before it.
    int add_call() { return calls_.fetch_add(1); }
    void remove_call() { calls_.fetch_sub(1); }
    // Takes `n` bytes of a call's message when they fit.
    bool take_message(std::size_t n);
    // Takes `n` bytes of an answer when they fit, or when no other answer
    // waits to be handed over; `force` takes them anyway.
    bool take_answer(std::size_t n, bool force = false);
    void give_message(std::size_t n);
    void give_answer(std::size_t n);
    std::size_t bytes() const;

private:
    std::atomic<int> calls_{0};
    mutable std::mutex m_;
    std::size_t messages_ = 0, answers_ = 0;
};

class Bridge {
public:
    // Makes the per-start key.
    explicit Bridge(InvokeHandler invoke_handler);

    // The per-start key every page call must carry.
    const std::string& key() const { return key_; }

    // A message the page API posted from `window`, whose page was at
    // `page_url` when it posted. Whatever a page posts, nothing of it may end
    // the program: a message that cannot be handled is dropped, and a failure
    // while handling a call is its answer.
    void receive(App& app, Window& window, const std::string& message, const std::string& page_url, bool top_frame);

    // Hands an admitted call on: to a plug-in for "plugin:" names, else to the
    // invoke handler; an unknown name is rejected "Command {} not found".
    void route(App& app, InvokeCall& call) const;

    // The page API for the pages beginning with `own_pages`: the context's
    // page scripts, else the built-in one. It holds no secret.
    static std::string page_script(const AppContext& context, const std::string& own_pages);
    // The bridge world's script for those pages, with the key, the
    // backend's way to post a message text `m` to native code and its way to
    // ask with `m` for the next batch of deliveries (a promise of its text).
    std::string bridge_script(const std::string& own_pages, const std::string& post_expression,
                              const std::string& next_expression) const;

private:
    void handle(App& app, Window& window, const std::string& message, const std::string& page_url, bool top_frame);

    // What a window has under way.
    std::shared_ptr<WindowLoad> under_way(const std::string& label);

    std::string key_;
    InvokeHandler invoke_handler_;
    std::mutex under_way_m_;
    std::map<std::string, std::shared_ptr<WindowLoad>> under_way_;  // by window label
};

}  // namespace korvo::fw
