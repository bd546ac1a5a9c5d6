/*
 * Checks and routes the calls pages post. receive wraps handle so that no exception escapes.
 * handle refuses sub-frame calls and messages without the per-start key, then builds an InvokeCall
 * whose responder answers only the document that asked. It next applies the per-window limits on
 * calls and bytes, parses the JSON body, asks gate_refusal about the access tables, and then route
 * hands the call to a plug-in or to the application's handler. A WindowLoad per label is shared by
 * the call path and its responder: bytes taken when a call arrives are given back when it is
 * answered. delivery_batch packs answers and events into one JSON array text.
 */
#include "framework/bridge.hpp"

#include <fmt/format.h>

#include <charconv>
#include <iterator>
#include <sodium.h>

#include "base/text.hpp"
#include "framework/app.hpp"
#include "framework/log.hpp"

extern const char page_api_js[];
extern const char bridge_world_js[];

namespace korvo::fw {

namespace {

// 24 random bytes become a 48-character hex key. The buffer holds 49 for the terminator. Without a
// random source no key can be made, so the failure is fatal.
std::string fresh_key() {
    if (sodium_init() < 0) fatal("the random number source cannot be initialised");
    unsigned char raw[24];
    randombytes_buf(raw, sizeof raw);
    char hex[sizeof raw * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
    return hex;
}

// Compares in a time that does not tell how much of a guess was right.
bool same_secret(std::string_view a, std::string_view b) {
    // Unequal lengths fail at once; for equal lengths sodium_memcmp takes the same time wherever
    // the first difference lies.
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// Answers become [id,ok,json] and events [name,json]. The json texts are copied in unchanged and
// must already be valid JSON. An answer 7 ok with "hi" and an event tick with 1 give
// [[7,true,"hi"],["tick",1]]. The 32 bytes per item are room for the id, flag, name and
// separators.
std::string delivery_batch(const std::vector<BridgeDelivery>& deliveries) {
    std::size_t size = 2;
    for (const auto& d : deliveries)
        size += std::visit([](const auto& x) { return x.json.size() + 32; }, d);
    std::string out;
    out.reserve(size);
    out += '[';
    auto to = std::back_inserter(out);
    for (const auto& d : deliveries) {
        // Anything past the opening bracket means an item came before this one, so a comma is
        // needed.
        if (out.size() > 1) out += ',';
        if (const auto* a = std::get_if<BridgeAnswer>(&d))
            fmt::format_to(to, "[{},{},{}]", a->id, a->ok ? "true" : "false", a->json);
        else if (const auto* e = std::get_if<BridgeEvent>(&d))
            fmt::format_to(to, "[{},{}]", json(e->event).dump(), e->json);
    }
    out += ']';
    return out;
}

bool is_bridge_key(std::string_view text, const std::string& key) { return same_secret(text, key); }

// A non-plugin call from a local page is admitted while no tables exist, or while they have not
// looked up application commands. Plugin calls and other pages go to the tables. An unparsable
// address, or no tables at all, is refused.
std::optional<std::string> gate_refusal(const AppContext& context, const std::string& name, const std::string& label,
                                        const std::string& page_url) {
    auto page = net::try_parse_url(page_url);
    bool local = page && context.is_local_page(*page);
    bool plugin_call = name.rfind("plugin:", 0) == 0;
    const auto& authority = context.access_authority;
    if (!plugin_call && local && !(authority && authority->app_commands_looked_up())) return std::nullopt;
    // Without a page address or tables nothing is admitted.
    if (!page || !authority) return AccessAuthority::refusal(name);
    return authority->check_plugin_command(name, label, *page, local);
}

// The key is made once per Bridge and stays the same for the whole start.
Bridge::Bridge(InvokeHandler invoke_handler) : key_(fresh_key()), invoke_handler_(std::move(invoke_handler)) {}

void Bridge::receive(App& app, Window& window, const std::string& message, const std::string& page_url,
                     bool top_frame) {
    // Every field is read by its type; whatever else goes wrong ends here.
    try {
        handle(app, window, message, page_url, top_frame);
    } catch (const std::exception& e) {
        log().warn("a page message in window {} was dropped: {}", window.label(), e.what());
    } catch (...) {
        log().warn("a page message in window {} was dropped", window.label());
    }
}

// The message is key, newline, id, newline, call text. "K\n42\n{...}" gives id 42. An empty or
// partly numeric id such as "4x", or one out of range, leaves has_id false. A wrong key or a
// missing newline gives none.
std::optional<PageMessage> split_page_message(std::string_view text, const std::string& key) {
    auto key_end = text.find('\n');
    if (key_end == std::string_view::npos || !same_secret(text.substr(0, key_end), key)) return std::nullopt;
    auto id_end = text.find('\n', key_end + 1);
    if (id_end == std::string_view::npos) return std::nullopt;
    std::string_view digits = text.substr(key_end + 1, id_end - key_end - 1);
    PageMessage m;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), m.id);
    m.has_id = !digits.empty() && ec == std::errc() && end == digits.data() + digits.size();
    m.call = text.substr(id_end + 1);
    return m;
}

std::variant<json, std::string> read_call(std::string_view text) {
    // As parse_json, with the reason a text is refused.
    bool too_deep = false;
    // Refuses an object or array that opens at max_json_depth or deeper. Once too_deep is set,
    // every later event is refused as well.
    auto bounded = [&](int depth, json::parse_event_t event, json&) {
        if (too_deep) return false;
        if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
            depth >= max_json_depth) {
            too_deep = true;
            return false;
        }
        return true;
    };
    try {
        json v = json::parse(text.begin(), text.end(), bounded, true);
        // A refusing callback can discard values without an error, so too_deep is checked even
        // when parsing succeeds.
        if (!too_deep) return v;
    } catch (const json::parse_error& e) {
        if (!too_deep) {
            // The reason is found by searching the parser's message text.
            if (std::string_view(e.what()).find("surrogate") != std::string_view::npos)
                return std::string("the page message holds a lone surrogate (half of a UTF-16 pair) in a text");
            return std::string("the page message is not JSON");
        }
    }
    return fmt::format("the arguments of the page message nest deeper than {} levels", max_json_depth);
}

void Bridge::handle(App& app, Window& window, const std::string& message, const std::string& page_url,
                    bool top_frame) {
    if (!top_frame) {
        log().warn("a page call from a sub-frame of window {} was refused", window.label());
        return;
    }
    auto m = split_page_message(message, key_);
    if (!m) {
        log().warn("a page call without the right key was refused in window {}", window.label());
        return;
    }
    // Without a whole-number id the call cannot be answered.
    if (!m->has_id) return;

    auto id = m->id;
    std::weak_ptr<Window> target = app.get_window(window.label());
    InvokeCall call;
    call.window_label = window.label();
    call.page_url = page_url;
    call.page_id = window.page_id();
    call.app = app.handle();
    // The load is taken before any check, so every rejection below goes through the responder and
    // gives back the call and bytes counted.
    auto load = under_way(call.window_label);
    // before is the count without this call: with max_calls_under_way already under way, this one
    // is refused.
    int before = load->add_call();
    std::size_t size = message.size();
    bool fits = size <= max_message_bytes && load->take_message(size);
    // held is what the responder must give back: 0 when the message bytes were never taken.
    std::size_t held = fits ? size : 0;
    // The answer goes to the document that asked, never to one that came after it.
    call.responder = std::make_shared<Responder>([target, id, page = call.page_id, load, held](bool ok, std::string text) {
        load->remove_call();
        load->give_message(held);
        auto w = target.lock();
        if (!w) return;
        // An answer that does not fit is replaced by a JSON error text. The force take keeps the
        // counters matching the give_answer made when it is gone.
        if (!load->take_answer(text.size())) {
            text = json(fmt::format("the answer has {} bytes, more than fit beside the answers on their way to this "
                                    "window; try again once they have been taken",
                                    text.size()))
                       .dump();
            ok = false;
            load->take_answer(text.size(), true);
        }
        std::size_t n = text.size();
        // The bytes go back once the answer is gone: handed to the page or dropped.
        std::shared_ptr<const void> bytes(nullptr, [load, n](const void*) { load->give_answer(n); });
        w->deliver(BridgeAnswer{id, ok, std::move(text), std::move(bytes)}, page);
    });
    if (before >= max_calls_under_way) {
        call.reject(
            fmt::format("this window has {} calls under way, the most it may have; try again once some have been answered", before));
        return;
    }
    if (size > max_message_bytes) {
        call.reject(fmt::format("the page message has {} bytes, more than the {} a message may have", size,
                                max_message_bytes));
        return;
    }
    if (!fits) {
        call.reject(fmt::format("this window has {} bytes of calls and answers under way, and this call's {} would "
                                "pass the {} it may have; try again once some have been answered",
                                load->bytes(), size, max_bytes_under_way));
        return;
    }

    auto read = read_call(m->call);
    if (auto* refused = std::get_if<std::string>(&read)) {
        log().debug("a page call in window {} was refused: {}", call.window_label, *refused);
        call.reject(*refused);
        return;
    }
    json& body = std::get<json>(read);
    // The body must be an object with a string cmd; "bytes", when present, must be a boolean.
    auto cmd = body.is_object() ? body.find("cmd") : body.end();
    if (cmd == body.end() || !cmd->is_string()) {
        call.reject("the page message names no command");
        return;
    }
    call.name = cmd->get<std::string>();
    auto bytes = body.find("bytes");
    if (bytes != body.end() && !bytes->is_boolean()) {
        call.reject("the page message for " + call.name + " is malformed");
        return;
    }
    call.bytes_payload = bytes != body.end() && bytes->get<bool>();
    if (!call.bytes_payload) {
        auto args = body.find("args");
        // A bytes call has its args left unread; a missing args becomes an empty object.
        call.args = args == body.end() ? json::object() : std::move(*args);
    }

    if (auto refused = gate_refusal(app.context(), call.name, call.window_label, page_url)) {
        log().debug("page call {} refused in window {}", call.name, call.window_label);
        call.reject(*refused);
        return;
    }
    route(app, call);
}

// Loads are created on first use per label and shared, so responders keep theirs alive.
std::shared_ptr<WindowLoad> Bridge::under_way(const std::string& label) {
    std::lock_guard lk(under_way_m_);
    auto& load = under_way_[label];
    if (!load) load = std::make_shared<WindowLoad>();
    return load;
}

// Messages and answers share one limit: 60 message bytes plus 30 answer bytes, with a limit of
// 100, refuse a 20-byte message.
bool WindowLoad::take_message(std::size_t n) {
    std::lock_guard lk(m_);
    if (messages_ + answers_ + n > max_bytes_under_way) return false;
    messages_ += n;
    return true;
}

bool WindowLoad::take_answer(std::size_t n, bool force) {
    std::lock_guard lk(m_);
    // An answer is admitted when no answer bytes are held, even past the limit, so a single large
    // answer can still get through.
    if (!force && answers_ > 0 && messages_ + answers_ + n > max_bytes_under_way) return false;
    answers_ += n;
    return true;
}

// Callers must give back exactly what they took; the counters are plain subtractions.
void WindowLoad::give_message(std::size_t n) {
    std::lock_guard lk(m_);
    messages_ -= n;
}

void WindowLoad::give_answer(std::size_t n) {
    std::lock_guard lk(m_);
    answers_ -= n;
}

std::size_t WindowLoad::bytes() const {
    std::lock_guard lk(m_);
    return messages_ + answers_;
}

void Bridge::route(App& app, InvokeCall& call) const {
    try {
        // "plugin:fs|read" calls plug-in fs with command read; 7 skips the "plugin:" prefix.
        if (call.name.rfind("plugin:", 0) == 0) {
            auto bar = call.name.find('|');
            if (bar != std::string::npos) {
                Plugin* p = app.plugin(call.name.substr(7, bar - 7));
                if (p && p->invoke(call.name.substr(bar + 1), call)) return;
            }
        } else if (invoke_handler_ && invoke_handler_(call)) {
            return;
        }
        // Reached for a name without a bar, an unknown plug-in, or a handler that declined the
        // call.
        call.reject(fmt::format("Command {} not found", call.name));
    } catch (const std::exception& e) {
        call.reject(e.what());
    } catch (...) {
        call.reject("the command failed");
    }
}

std::string Bridge::page_script(const AppContext& context, const std::string& own_pages) {
    std::string s;
    // The built-in page API is used only when the context gives no scripts of its own; each given
    // script is followed by a newline.
    if (context.page_api_scripts.empty()) s = page_api_js;
    for (auto part : context.page_api_scripts) s.append(part).append("\n");
    return base::fill_template(s, {{"__KORVO_PAGES__", json(own_pages).dump()}});
}

std::string Bridge::bridge_script(const std::string& own_pages, const std::string& post_expression,
                                  const std::string& next_expression) const {
    // The pages address is inserted as a JSON string; the key and the two expressions are inserted
    // as they are.
    return base::fill_template(bridge_world_js, {{"__KORVO_PAGES__", json(own_pages).dump()},
                                                 {"__KORVO_KEY__", key_},
                                                 {"__KORVO_POST__", post_expression},
                                                 {"__KORVO_NEXT__", next_expression}});
}

// The application's side of the bridge (WindowHost).

void App::on_page_message(Window& window, const std::string& message, const std::string& page_url, bool top_frame) {
    bridge_.receive(*this, window, message, page_url, top_frame);
}

std::string App::own_pages() {
    const auto& fl = ctx_.configuration.build.frontend_location;
    // Empty when no frontend location is configured.
    return fl ? fl->text : std::string();
}

std::string App::page_script() { return Bridge::page_script(ctx_, own_pages()); }

std::string App::bridge_script(const std::string& post_expression, const std::string& next_expression) {
    return bridge_.bridge_script(own_pages(), post_expression, next_expression);
}

}  // namespace korvo::fw
