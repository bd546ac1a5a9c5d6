/*
 * Serves the page's menu commands: building trees of MenuNode resources, changing their entries,
 * and showing them as window menu bars, tray menus or popups. MenuPlugin::invoke looks up the
 * handler and runs it through run_with_icons_decoded. That function decodes base64 icons on a page
 * task first and posts the command back to the event loop, where page_icon finds them through the
 * thread-local decoded_icons. Handlers build nodes with make_node and item_list, which register
 * each node in the resource table and in PageMenus and check the size bounds before a list is
 * attached. PageMenus holds nodes weakly, alongside the trays and window bars; refresh renders
 * them all again, and clicked maps a rendered id back to its node.
 */
#include "framework/plugins/menu_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <stdexcept>

#include "framework/app.hpp"
#include "framework/plugins/image.hpp"
#include "framework/plugins/window.hpp"

namespace korvo::fw {

namespace {

using Kind = MenuNode::Kind;

// Pairs each kind a page may name directly with its text, both in `kind` and in describe's
// answers. The predefined kinds are absent here and are reported as "Predefined".
struct KindName {
    Kind kind;
    const char* name;
};
constexpr KindName kind_names[] = {{Kind::Menu, "Menu"},   {Kind::Submenu, "Submenu"}, {Kind::Item, "MenuItem"},
                                   {Kind::Check, "Check"}, {Kind::Icon, "Icon"}};
// The predefined entries this platform has, and their texts.
struct Predefined {
    Kind kind;
    const char* name;
    const char* text;
};
// Only these four predefined items exist. make_node copies the text given here into the entry, and
// a Separator gets an empty text.
constexpr Predefined predefined[] = {{Kind::Separator, "Separator", ""},
                                     {Kind::Maximize, "Maximize", "Maximizar"},
                                     {Kind::Hide, "Hide", "Ocultar"},
                                     {Kind::CloseWindow, "CloseWindow", "Cerrar ventana"}};

// Lists the same four kinds as `predefined`; a new predefined kind has to be added in both places
// to be described correctly.
bool is_predefined(Kind k) { return k == Kind::Separator || k == Kind::Maximize || k == Kind::Hide || k == Kind::CloseWindow; }

// Falls back to "Predefined" because kind_names covers every kind but the predefined ones.
// describe then adds the item name.
std::string kind_name(Kind k) {
    for (const auto& n : kind_names)
        if (n.kind == k) return n.name;
    return "Predefined";
}

std::string predefined_name(Kind k) {
    for (const auto& p : predefined)
        if (p.kind == k) return p.name;
    return "";
}

// Builds the answer for one entry, such as {"rid":7,"id":"save","kind":"MenuItem"}, or
// {"rid":9,"id":"9","kind":"Predefined","item":"Hide"}. ordered_json keeps the keys in this order.
ordered_json describe(const MenuNode& n) {
    ordered_json out;
    out["rid"] = n.rid;
    out["id"] = n.id;
    out["kind"] = kind_name(n.kind);
    if (is_predefined(n.kind)) out["item"] = predefined_name(n.kind);
    return out;
}

// Reads a field of an argument object: the whole arguments, or an entry of
// an `items` list, whose errors name the list.
struct Fields {
    const InvokeCall& call;
    const json& obj;
    std::string where;  // the argument named in errors

    // A null member counts as absent, so `"text": null` behaves as if the key were not given.
    const json* find(const char* key) const {
        auto it = obj.find(key);
        return it == obj.end() || it->is_null() ? nullptr : &*it;
    }
    // On the whole arguments the error names the key itself. Inside `items` it names the list and
    // prefixes the key, as in argument items with "`text`: invalid type: …".
    [[noreturn]] void bad(const char* key, const std::string& reason) const {
        throw_invalid_arg(call, where.empty() ? key : where, where.empty() ? reason : fmt::format("`{}`: {}", key, reason));
    }
    std::optional<std::string> text(const char* key) const {
        const json* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_string()) bad(key, fmt::format("invalid type: {}, expected a string", json_unexpected(*v)));
        return v->get<std::string>();
    }
    std::optional<bool> flag(const char* key) const {
        const json* v = find(key);
        if (!v) return std::nullopt;
        if (!v->is_boolean()) bad(key, fmt::format("invalid type: {}, expected a boolean", json_unexpected(*v)));
        return v->get<bool>();
    }
};

// Stores the parsed accelerator's own text rather than the input. An unreadable one throws
// ArgError quoting what was given.
std::string accelerator_text(const InvokeCall& call, const std::string& text) {
    auto a = parse_accelerator(text);
    if (!a) throw ArgError(fmt::format("`{}` is not an accelerator (for example \"Ctrl+Shift+S\")", shown(text)));
    return a->text();
}

}  // namespace

namespace {

// Icons a call gives as PNG or ICO bytes, decoded by a task before the
// command runs on the event loop (a large one takes a good part of a second),
// by their base64 text.
struct DecodedIcon {
    // Shared, so every entry that gives the same base64 text receives the same decoded image.
    std::shared_ptr<const OwnedImage> image;
    std::exception_ptr error;  // what decoding it threw, thrown again where it is used
};
using DecodedIcons = std::map<std::string, DecodedIcon, std::less<>>;
// The icons of the command that runs now on this thread, if they were decoded first.
thread_local const DecodedIcons* decoded_icons = nullptr;

// The icons given as bytes: `icon` of the arguments and of each entry of `items`.
std::vector<const json*> icon_texts(const json& args) {
    // Only string icons are gathered, since other values such as null or a resource id need no
    // decoding. Entries of `items` that are not objects, such as rids, are skipped by take.
    std::vector<const json*> out;
    auto take = [&](const json& obj) {
        if (!obj.is_object()) return;
        if (auto it = obj.find("icon"); it != obj.end() && it->is_string()) out.push_back(&*it);
    };
    take(args);
    if (args.is_object())
        if (auto it = args.find("items"); it != args.end() && it->is_array())
            for (const auto& e : *it) take(e);
    return out;
}

}  // namespace

std::shared_ptr<const OwnedImage> page_icon(const InvokeCall& call, const json& value) {
    // A null icon gives no image, which clears an entry's icon.
    if (value.is_null()) return nullptr;
    // A string decoded ahead is taken from decoded_icons, and its stored error is thrown again
    // here. A failure therefore surfaces at the same field as a direct decode would.
    if (decoded_icons && value.is_string()) {
        if (auto it = decoded_icons->find(value.get_ref<const std::string&>()); it != decoded_icons->end()) {
            if (it->second.error) std::rethrow_exception(it->second.error);
            return it->second.image;
        }
    }
    // Anything not decoded ahead, such as a resource id or a call without byte icons, is decoded
    // here on the calling thread.
    return std::make_shared<const OwnedImage>(image_arg(call, value));
}

void run_with_icons_decoded(const InvokeCall& call, std::function<void(const InvokeCall&)> run) {
    // Without byte icons the command runs at once on the current thread, with no hop to a worker.
    if (icon_texts(call.args).empty()) return run(call);
    // The task copies call and run, because it outlives this function. Decoding happens on a page
    // task, off the event loop.
    call.app->runtime().spawn_page([call, run = std::move(run)] {
        auto icons = std::make_shared<DecodedIcons>();
        // A page that went while the call waited for a worker has no use for the icons.
        try {
            call.app->resources().check_document(call.window_label, call.page_id);
        } catch (const std::exception& e) {
            return call.reject(e.what());
        }
        for (const json* text : icon_texts(call.args)) {
            const std::string& key = text->get_ref<const std::string&>();
            // A text given several times is decoded once; the map is keyed by the base64 text
            // itself.
            if (icons->count(key)) continue;
            DecodedIcon& icon = (*icons)[key];
            try {
                icon.image = std::make_shared<const OwnedImage>(image_arg(call, *text));
            } catch (...) {
                icon.error = std::current_exception();
            }
        }
        App& app = *call.app;
        // The command itself runs on the event loop through post. The closure shares ownership of
        // the icons map, so the map lives until the command has run.
        app.post([call, run, icons]() mutable {
            // What the command makes is made only for the document that
            // asked, if it is still there; else the icons go at once.
            try {
                call.app->resources().check_document(call.window_label, call.page_id);
            } catch (const std::exception& e) {
                icons.reset();
                return call.reject(e.what());
            }
            // decoded_icons is set only around this one run on the event-loop thread. Commands
            // that run later on that thread see null again and decode their own icons.
            decoded_icons = icons.get();
            run_or_reject(call, run);
            decoded_icons = nullptr;
        });
    });
}

namespace {

std::shared_ptr<MenuNode> make_node(PageMenus& menus, const InvokeCall& call, const Fields& f);

// The entries an `items` list names for `into`: ids of the calling window's
// entries, or entries described in place (made as `new` makes them). Every
// menu holding `into` must stay within its bounds with them added.
std::vector<std::shared_ptr<MenuNode>> item_list(PageMenus& menus, const InvokeCall& call, MenuNode& into) {
    // A null `items` counts as present here, so it fails as an invalid type rather than as a
    // missing key.
    const json* v = call.args.is_object() && call.args.contains("items") ? &call.args["items"] : nullptr;
    if (!v) throw_invalid_arg(call, "items", fmt::format("command {} missing required key items", call.name));
    if (!v->is_array()) throw_invalid_arg(call, "items", fmt::format("invalid type: {}, expected a sequence", json_unexpected(*v)));
    std::vector<std::shared_ptr<MenuNode>> out;
    // A refused list adds nothing: the entries it made in place go again.
    struct Undo {
        ResourceTable& table;
        std::vector<std::uint64_t> made;
        bool done = false;
        ~Undo() {
            if (!done)
                for (auto rid : made) table.forget(rid);
        }
    } undo{call.app->resources(), {}};
    for (const auto& e : *v) {
        std::shared_ptr<MenuNode> n;
        // A number names an existing entry, looked up by rid among the calling window's resources.
        if (e.is_number_unsigned()) {
            n = call.app->resources().get_as<MenuNode>(e.get<std::uint64_t>(), call.window_label);
        } else if (e.is_object()) {
            n = make_node(menus, call, Fields{call, e, "items"});
            undo.made.push_back(n->rid);
        } else {
            throw_invalid_arg(call, "items",
                              fmt::format("invalid type: {}, expected a resource id or an item", json_unexpected(e)));
        }
        if (n->kind == Kind::Menu) throw std::runtime_error("a menu cannot be an entry of another menu; use a submenu");
        // A submenu may not hold itself, directly or further down.
        std::vector<const MenuNode*> todo = {n.get()};
        while (!todo.empty()) {
            const MenuNode* c = todo.back();
            todo.pop_back();
            if (c == &into) throw std::runtime_error("a submenu cannot hold itself");
            for (const auto& k : c->children) todo.push_back(k.get());
        }
        out.push_back(std::move(n));
    }
    // Where they go in the menu does not change how much it shows.
    std::size_t had = into.children.size();
    // The entries are attached only for a moment, so that check_bounds counts them through every
    // menu reaching `into`. They are then taken off again, and the caller inserts them at its own
    // position.
    into.children.insert(into.children.end(), out.begin(), out.end());
    try {
        menus.check_bounds();
    } catch (...) {
        // On refusal, the children are cut back to their earlier count before the error goes on,
        // so `into` is left as it was.
        into.children.resize(had);
        throw;
    }
    into.children.resize(had);
    undo.done = true;
    // The in-place entries are recorded on `into`, so closing it releases them, as MenuNode::close
    // does.
    into.made_for_it(undo.made);
    return out;
}

std::shared_ptr<MenuNode> make_node(PageMenus& menus, const InvokeCall& call, const Fields& f) {
    auto n = std::make_shared<MenuNode>();
    auto kind = f.text("kind");
    // f.bad never returns, so *kind is always set below.
    if (!kind) f.bad("kind", fmt::format("command {} missing required key kind", call.name));
    bool found = false;
    // The loop does not stop at a match; the names are distinct, so at most one matches.
    for (const auto& k : kind_names)
        if (*kind == k.name) n->kind = k.kind, found = true;
    // For "Predefined", none of kind_names matches. The entry's kind and text come from `item`
    // instead.
    if (*kind == "Predefined") {
        auto item = f.text("item");
        if (!item) f.bad("item", "a predefined entry names its `item`");
        for (const auto& p : predefined)
            if (*item == p.name) n->kind = p.kind, n->text = p.text, found = true;
        if (!found)
            throw ArgError(fmt::format("the predefined item `{}` is not available here (there are Separator, "
                                       "Maximize, Hide and CloseWindow)",
                                       shown(*item)));
    }
    if (!found)
        throw ArgError(fmt::format("unknown menu kind `{}` (there are Menu, Submenu, MenuItem, Check, Icon and Predefined)", shown(*kind)));
    if (*kind != "Predefined" && f.find("item")) f.bad("item", "only a predefined entry names an item");
    // Menus and separators carry no label. Predefined items other than Separator are labelled but
    // bring their own text, so only the other labelled kinds require `text`.
    bool labelled = n->kind != Kind::Menu && n->kind != Kind::Separator;
    if (auto t = f.text("text")) {
        if (!labelled) f.bad("text", "this kind of entry has no text");
        n->text = *t;
    } else if (labelled && !is_predefined(n->kind)) {
        f.bad("text", fmt::format("command {} missing required key text", call.name));
    }
    if (auto e = f.flag("enabled")) {
        if (!labelled) f.bad("enabled", "this kind of entry cannot be disabled");
        n->enabled = *e;
    }
    if (auto c = f.flag("checked")) {
        if (n->kind != Kind::Check) f.bad("checked", "only a check item has a check mark");
        n->checked = *c;
    }
    if (auto a = f.text("accelerator")) {
        // A submenu is labelled but still takes no accelerator.
        if (!labelled || n->kind == Kind::Submenu) f.bad("accelerator", "this kind of entry takes no accelerator");
        n->accelerator = accelerator_text(call, *a);
    }
    if (const json* icon = f.find("icon")) {
        if (n->kind != Kind::Icon) f.bad("icon", "only an icon item has an icon");
        n->icon = page_icon(call, *icon);
    }
    // The id defaults to the rid's decimal text; for example, rid 12 gives the id "12".
    auto id = f.text("id");
    n->owner = call.window_label;
    n->menus = menus.weak_from_this();
    // The node is registered before its items are read, so it already has its rid when it acts as
    // `into`. If reading the items fails, it is forgotten again.
    n->rid = call.app->resources().add(n, call.window_label, call.page_id);
    n->id = id.value_or(std::to_string(n->rid));
    menus.add_node(n);
    if (f.find("items")) {
        try {
            if (!n->container()) f.bad("items", "only a menu or a submenu holds items");
            // Only a top-level `new` reads items. An entry described inside `items` may not nest
            // further, which keeps in-place building to one level.
            if (!f.where.empty()) f.bad("items", "an entry described in place holds no items; make it with `new` first");
            n->children = item_list(menus, call, *n);
        } catch (...) {
            call.app->resources().forget(n->rid);
            throw;
        }
    }
    return n;
}

std::shared_ptr<MenuNode> node_arg(const InvokeCall& call, const char* key = "rid") {
    return call.app->resources().get_as<MenuNode>(arg_unsigned(call, key), call.window_label);
}

std::shared_ptr<MenuNode> container_arg(const InvokeCall& call) {
    auto n = node_arg(call);
    // Guards every command that reads or changes children, so a plain item is refused before any
    // position or item is looked at.
    if (!n->container()) throw std::runtime_error(fmt::format("the {} {} holds no items", kind_name(n->kind), n->rid));
    return n;
}

bool has_text(const MenuNode& n) { return n.kind != Kind::Menu && n.kind != Kind::Separator; }

// With `inclusive`, the position may equal the length (insert at the end) but not exceed it.
// Without it, any value passes, and the caller decides, as remove_at does.
std::size_t position_arg(const InvokeCall& call, const MenuNode& menu, bool inclusive) {
    auto p = arg_unsigned(call, "position");
    if (inclusive && p > menu.children.size())
        throw std::runtime_error(
            fmt::format("position {} is past the end of the menu ({} entries)", p, menu.children.size()));
    return std::size_t(p);
}

// Searches depth-first in order, returning the first entry whose id matches. With children [A (a
// submenu holding id "x"), B (id "x")], A's child is found first.
const MenuNode* find_id(const MenuNode& menu, const std::string& id) {
    for (const auto& c : menu.children) {
        if (c->id == id) return c.get();
        if (const auto* d = find_id(*c, id)) return d;
    }
    return nullptr;
}

// A property of an entry: the getter answers it; the setter takes it from the
// arguments and shows the change everywhere.
template <class T, class Read>
void get_or_set(PageMenus& menus, const InvokeCall& call, bool get, T& field, Read read) {
    // A get answers the current value and changes nothing. A set stores read()'s value, renders
    // every tray and bar again, then answers null. If read throws, the field is left unchanged.
    if (get) return call.resolve(json(field));
    field = read();
    menus.refresh();
    call.resolve(json());
}

}  // namespace

// ---- PageMenus ----

void PageMenus::add_node(const std::shared_ptr<MenuNode>& node) {
    std::lock_guard lk(m_);
    // Entries whose nodes are gone are dropped on every add, so the map does not grow with dead
    // weak pointers.
    for (auto it = nodes_.begin(); it != nodes_.end();) it = it->second.expired() ? nodes_.erase(it) : std::next(it);
    nodes_[node->rid] = node;
}

std::shared_ptr<MenuNode> PageMenus::node(std::uint64_t rid) const {
    std::lock_guard lk(m_);
    auto it = nodes_.find(rid);
    return it == nodes_.end() ? nullptr : it->second.lock();
}

void PageMenus::render_into(const MenuNode& node, std::vector<MenuItemSpec>& out) const {
    for (const auto& c : node.children) {
        MenuItemSpec s;
        // The rendered id is the rid as text; clicked parses it back to find the node.
        s.id = std::to_string(c->rid);
        s.text = c->text;
        s.enabled = c->enabled;
        s.separator = c->kind == Kind::Separator;
        s.checkable = c->kind == Kind::Check;
        s.checked = c->checked;
        s.accelerator = c->accelerator;
        s.icon = c->icon;
        if (c->kind == Kind::Submenu) {
            s.submenu = true;
            render_into(*c, s.children);
        }
        out.push_back(std::move(s));
    }
}

void PageMenus::check_bounds() const {
    // Strong references are copied out under the lock, so the counting below runs without it and
    // the nodes cannot go while they are counted.
    std::vector<std::shared_ptr<MenuNode>> live;
    {
        std::lock_guard lk(m_);
        for (const auto& [rid, weak] : nodes_)
            if (auto n = weak.lock()) live.push_back(std::move(n));
    }
    // Entries shown and levels below each container, counted once per node
    // (the entries saturate just past the bound).
    struct Extent {
        std::uint64_t entries = 0;
        std::size_t depth = 0;
    };
    std::map<const MenuNode*, Extent> seen;
    // Results are remembered per node, so a submenu held by several menus is walked once but still
    // counts in each parent. Each child adds 1 plus its own entries. A menu with one submenu of
    // three items gives 1+3=4 entries and depth 2. The sum is clamped at max_shown_entries+1, so
    // sharing cannot overflow it.
    std::function<Extent(const MenuNode&)> extent = [&](const MenuNode& n) {
        if (auto it = seen.find(&n); it != seen.end()) return it->second;
        Extent e;
        for (const auto& c : n.children) {
            Extent k = extent(*c);
            e.entries = std::min(max_shown_entries + 1, e.entries + 1 + k.entries);
            e.depth = std::max(e.depth, k.depth + 1);
        }
        return seen[&n] = e;
    };
    // Every live node is checked, not only top-level menus, so an oversized tree anywhere is
    // refused.
    for (const auto& n : live) {
        Extent e = extent(*n);
        if (e.entries > max_shown_entries || e.depth > max_depth)
            throw std::runtime_error(fmt::format("a menu may show at most {} entries in all, nested at most {} deep",
                                                 max_shown_entries, max_depth));
    }
}

std::vector<MenuItemSpec> PageMenus::render(const MenuNode& menu) const {
    std::vector<MenuItemSpec> out;
    render_into(menu, out);
    return out;
}

void PageMenus::clicked(const std::string& entry, const std::string& context) {
    std::uint64_t rid = 0;
    try {
        // An id that is not a number cannot have come from render, so it is ignored.
        rid = std::stoull(entry);
    } catch (const std::exception&) {
        return;
    }
    auto n = node(rid);
    // Entries that are gone or disabled do nothing and send no event.
    if (!n || !n->enabled) return;
    auto window = app_.get_window(context);
    // The predefined actions work on the window the menu was shown for, and they return without an
    // event.
    switch (n->kind) {
        case Kind::Maximize:
            if (window) window->toggle_maximize();
            return;
        case Kind::Hide:
            if (window) window->hide();
            return;
        case Kind::CloseWindow:
            if (window) window->close();
            return;
        case Kind::Check: {
            // The check mark flips before the event is built, so the payload carries the new
            // state.
            n->checked = !n->checked;
            // Not from inside the click: the menu that was clicked is rebuilt.
            std::weak_ptr<PageMenus> weak = weak_from_this();
            app_.post([weak] {
                if (auto self = weak.lock()) self->refresh();
            });
            break;
        }
        default: break;
    }
    json payload = {{"id", n->id}, {"rid", n->rid}};
    if (n->kind == Kind::Check) payload["checked"] = n->checked;
    // The event goes to the window that made the entry, which may differ from the window it was
    // clicked in.
    app_.emit_to(n->owner, "menu-event", payload);
}

void PageMenus::refresh() {
    // The trays and bars are copied under the lock, then rendered and handed to the window system
    // without it.
    std::vector<std::shared_ptr<PageTray>> trays;
    std::map<std::string, std::shared_ptr<MenuNode>> bars;
    {
        std::lock_guard lk(m_);
        for (const auto& [rid, t] : trays_) trays.push_back(t);
        bars = window_menus_;
    }
    for (const auto& t : trays)
        if (t->menu) t->tray->set_menu(render(*t->menu));
    for (const auto& [label, menu] : bars) {
        auto w = app_.get_window(label);
        if (!w) continue;
        std::weak_ptr<PageMenus> weak = weak_from_this();
        // Each bar's click handler holds PageMenus only weakly, together with the window's label.
        // Clicks that arrive after PageMenus is gone are dropped.
        w->set_menu(render(*menu), [weak, label = label](const std::string& id) {
            if (auto self = weak.lock()) self->clicked(id, label);
        });
    }
}

void PageMenus::add_tray(const std::shared_ptr<PageTray>& tray) {
    std::lock_guard lk(m_);
    trays_[tray->rid] = tray;
}

void PageMenus::remove_tray(std::uint64_t rid) {
    std::lock_guard lk(m_);
    trays_.erase(rid);
}

std::shared_ptr<PageTray> PageMenus::tray_by_id(const std::string& owner, const std::string& id) const {
    std::lock_guard lk(m_);
    for (const auto& [rid, t] : trays_)
        if (t->owner == owner && t->id == id) return t;
    return nullptr;
}

void PageMenus::set_window_menu(const std::string& label, std::shared_ptr<MenuNode> menu) {
    {
        std::lock_guard lk(m_);
        if (menu) window_menus_[label] = menu;
        else window_menus_.erase(label);
    }
    // A null menu clears the bar on the window directly. A menu that is set causes a full refresh
    // of every tray and bar, not only this one.
    if (!menu) {
        if (auto w = app_.get_window(label)) w->set_menu({}, {});
        return;
    }
    refresh();
}

void MenuNode::made_for_it(const std::vector<std::uint64_t>& rids) {
    std::lock_guard lk(made_m_);
    made_.insert(made_.end(), rids.begin(), rids.end());
}

void MenuNode::close() {
    std::vector<std::uint64_t> made;
    {
        std::lock_guard lk(made_m_);
        // The list is swapped out under the lock, so a second close releases nothing, and the
        // releases run without made_m_ held.
        made.swap(made_);
    }
    if (auto m = menus.lock())
        for (auto rid : made) m->app().resources().release(rid);
}

void PageTray::close() {
    if (auto m = menus.lock()) {
        // Removal from trays_ comes first, so no later refresh renders into an icon that is being
        // released.
        m->remove_tray(rid);
        // The icon leaves the bus on the main thread, which owns it.
        m->app().post([t = std::move(tray)]() mutable { t.reset(); });
    }
}

// ---- menu commands ----

void MenuPlugin::init(App& app) { menus_ = std::make_shared<PageMenus>(app); }

namespace {

void answer_new(const InvokeCall& call, const MenuNode& n) {
    ordered_json out;
    out["rid"] = n.rid;
    out["id"] = n.id;
    call.resolve(out);
}

enum class MenuWhere { Append, Prepend, Insert };

void add_items(PageMenus& menus, const InvokeCall& call, MenuWhere where) {
    auto menu = container_arg(call);
    // Append inserts at the end, Prepend at 0, and Insert at `position`, which may equal the
    // length.
    std::size_t at = where == MenuWhere::Append    ? menu->children.size()
                     : where == MenuWhere::Prepend ? 0
                                               : position_arg(call, *menu, true);
    // item_list checks types, cycles and bounds before anything is inserted, so a refused call
    // leaves the menu unchanged.
    auto items = item_list(menus, call, *menu);
    menu->children.insert(menu->children.begin() + std::ptrdiff_t(at), items.begin(), items.end());
    menus.refresh();
    call.resolve(json());
}

// Gets or sets the text. Menus and separators are refused because has_text is false for them.
void text_of(PageMenus& menus, const InvokeCall& call, bool get) {
    auto n = node_arg(call);
    if (!has_text(*n)) throw std::runtime_error(fmt::format("the {} {} has no text", kind_name(n->kind), n->rid));
    get_or_set(menus, call, get, n->text, [&] { return arg_text(call, "text"); });
}

void enabled_of(PageMenus& menus, const InvokeCall& call, bool get) {
    auto n = node_arg(call);
    if (!has_text(*n)) throw std::runtime_error(fmt::format("the {} {} cannot be disabled", kind_name(n->kind), n->rid));
    get_or_set(menus, call, get, n->enabled, [&] { return arg_bool(call, "enabled"); });
}

void checked_of(PageMenus& menus, const InvokeCall& call, bool get) {
    auto n = node_arg(call);
    if (n->kind != Kind::Check) throw std::runtime_error("only a check item has a check mark");
    get_or_set(menus, call, get, n->checked, [&] { return arg_bool(call, "checked"); });
}

// Commands of another platform's menus are known here but throw NotSupported, so they are not
// reported as unknown commands.
void menu_not_supported(PageMenus&, const InvokeCall& call) { throw NotSupported(call); }

const CommandHandlers<PageMenus> menu_commands = {
    {"new",
     [](PageMenus& menus, const InvokeCall& call) {
         if (!call.args.is_object()) throw_invalid_arg(call, "kind", "the arguments are not an object");
         answer_new(call, *make_node(menus, call, Fields{call, call.args, ""}));
     }},
    {"create_default",
     [](PageMenus& menus, const InvokeCall& call) {
         // Builds the default menu by calling make_node on a copy of the call with fixed
         // arguments. The result is a Menu holding a submenu "Ventana" with Maximize, Hide, a
         // separator and CloseWindow.
         InvokeCall inner = call;
         inner.args = {{"kind", "Menu"}};
         auto menu = make_node(menus, inner, Fields{inner, inner.args, ""});
         inner.args = {{"kind", "Submenu"}, {"text", "Ventana"}};
         auto window = make_node(menus, inner, Fields{inner, inner.args, ""});
         // The submenu and its four entries are recorded on the menu, so closing the menu releases
         // all five. Only the menu's own rid and id are answered.
         std::vector<std::uint64_t> made = {window->rid};
         for (const char* item : {"Maximize", "Hide", "Separator", "CloseWindow"}) {
             inner.args = {{"kind", "Predefined"}, {"item", item}};
             window->children.push_back(make_node(menus, inner, Fields{inner, inner.args, ""}));
             made.push_back(window->children.back()->rid);
         }
         menu->children.push_back(window);
         menu->made_for_it(made);
         answer_new(call, *menu);
     }},
    {"append", [](PageMenus& menus, const InvokeCall& call) { add_items(menus, call, MenuWhere::Append); }},
    {"prepend", [](PageMenus& menus, const InvokeCall& call) { add_items(menus, call, MenuWhere::Prepend); }},
    {"insert", [](PageMenus& menus, const InvokeCall& call) { add_items(menus, call, MenuWhere::Insert); }},
    {"remove",
     [](PageMenus& menus, const InvokeCall& call) {
         auto menu = container_arg(call);
         auto item = node_arg(call, "item");
         // Nodes are compared by pointer, and only the first occurrence among the menu's direct
         // children is removed.
         auto it = std::find(menu->children.begin(), menu->children.end(), item);
         if (it == menu->children.end())
             throw std::runtime_error(fmt::format("the entry {} is not in the menu {}", item->rid, menu->rid));
         menu->children.erase(it);
         menus.refresh();
         call.resolve(json());
     }},
    {"remove_at",
     [](PageMenus& menus, const InvokeCall& call) {
         auto menu = container_arg(call);
         auto at = position_arg(call, *menu, false);
         // A position past the end answers null and changes nothing.
         if (at >= menu->children.size()) return call.resolve(json());
         auto removed = menu->children[at];
         menu->children.erase(menu->children.begin() + std::ptrdiff_t(at));
         menus.refresh();
         // Answers with the removed entry described, so the page learns which entry was at that
         // position.
         call.resolve(describe(*removed));
     }},
    {"items",
     [](PageMenus&, const InvokeCall& call) {
         auto menu = container_arg(call);
         ordered_json out = ordered_json::array();
         for (const auto& c : menu->children) out.push_back(describe(*c));
         call.resolve(out);
     }},
    {"get",
     [](PageMenus&, const InvokeCall& call) {
         auto menu = container_arg(call);
         // The search goes into submenus too; an id found nowhere answers null.
         const MenuNode* n = find_id(*menu, arg_text(call, "id"));
         if (n) call.resolve(describe(*n));
         else call.resolve(json());
     }},
    {"popup",
     [](PageMenus& menus, const InvokeCall& call) {
         auto menu = container_arg(call);
         std::optional<Point> at;
         if (json v = arg_value(call, "at"); !v.is_null()) {
             // `at` must be an object with numeric x and y; pixels then converts each logical
             // value. A null or missing `at` leaves the position to the window.
             if (!v.is_object() || !v.contains("x") || !v.contains("y") || !v["x"].is_number() || !v["y"].is_number())
                 throw_invalid_arg(call, "at", "expected {x, y} in logical pixels");
             at = Point{pixels(call, "at", v["x"]), pixels(call, "at", v["y"])};
         }
         auto w = target_window(call);
         std::weak_ptr<PageMenus> weak = menus.weak_from_this();
         std::string label = w->label();
         // popup_menu returns false when this window cannot show a menu. Clicks come back to
         // clicked through a weak handle, as for window bars.
         if (!w->popup_menu(menus.render(*menu), at, [weak, label](const std::string& id) {
                 if (auto self = weak.lock()) self->clicked(id, label);
             }))
             throw std::runtime_error("this window cannot show a menu");
         call.resolve(json());
     }},
    {"set_as_window_menu",
     [](PageMenus& menus, const InvokeCall& call) {
         std::shared_ptr<MenuNode> menu;
         // A null or missing rid clears the window's menu bar.
         if (!arg_value(call, "rid").is_null()) {
             menu = node_arg(call);
             if (menu->kind != Kind::Menu) throw std::runtime_error("only a menu (kind Menu) can be a window's menu bar");
         }
         auto w = target_window(call);
         menus.set_window_menu(w->label(), menu);
         call.resolve(json());
     }},
    {"text", [](PageMenus& menus, const InvokeCall& call) { text_of(menus, call, true); }},
    {"set_text", [](PageMenus& menus, const InvokeCall& call) { text_of(menus, call, false); }},
    {"is_enabled", [](PageMenus& menus, const InvokeCall& call) { enabled_of(menus, call, true); }},
    {"set_enabled", [](PageMenus& menus, const InvokeCall& call) { enabled_of(menus, call, false); }},
    {"is_checked", [](PageMenus& menus, const InvokeCall& call) { checked_of(menus, call, true); }},
    {"set_checked", [](PageMenus& menus, const InvokeCall& call) { checked_of(menus, call, false); }},
    {"set_accelerator",
     [](PageMenus& menus, const InvokeCall& call) {
         auto n = node_arg(call);
         if (!has_text(*n) || n->kind == Kind::Submenu)
             throw std::runtime_error(fmt::format("the {} {} takes no accelerator", kind_name(n->kind), n->rid));
         auto a = arg_optional_text(call, "accelerator");
         // A missing accelerator clears it by storing an empty text.
         n->accelerator = a ? accelerator_text(call, *a) : "";
         menus.refresh();
         call.resolve(json());
     }},
    {"set_icon",
     [](PageMenus& menus, const InvokeCall& call) {
         auto n = node_arg(call);
         if (n->kind != Kind::Icon) throw std::runtime_error("only an icon item has an icon");
         // A null icon clears the entry's icon.
         n->icon = page_icon(call, arg_value(call, "icon"));
         menus.refresh();
         call.resolve(json());
     }},
    {"set_as_app_menu", menu_not_supported},
    {"set_as_help_menu_for_nsapp", menu_not_supported},
    {"set_as_windows_menu_for_nsapp", menu_not_supported},
};

}  // namespace

bool MenuPlugin::invoke(const std::string& command, InvokeCall& call) {
    auto handler = menu_commands.find(command);
    // False tells the caller that this plugin has no such command.
    if (!handler) return false;
    // Every known command goes through run_with_icons_decoded. The handler holds menus_ by shared
    // pointer, so PageMenus outlives a run that was posted.
    run_with_icons_decoded(call, [menus = menus_, handler](const InvokeCall& c) { handler(*menus, c); });
    return true;
}

}  // namespace korvo::fw
