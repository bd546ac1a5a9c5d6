#pragma once
// The page-call bridge, the trust boundary between the pages and native code.
//
// A call arrives as the message text the bridge world's script
// (scripts/bridge_world.js) posts: a JSON object {key, id, cmd, args} or
// {key, id, cmd, bytes: true}. It is taken only from the top frame and only
// with the per-start key; then the access-control gate decides by the page's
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

    // The count of a window's calls under way.
    std::shared_ptr<std::atomic<int>> under_way(const std::string& label);

    std::string key_;
    InvokeHandler invoke_handler_;
    std::mutex under_way_m_;
    std::map<std::string, std::shared_ptr<std::atomic<int>>> under_way_;  // by window label
};

}  // namespace korvo::fw
