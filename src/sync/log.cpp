#include "sync/log.hpp"

#include <cctype>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include "base/text.hpp"
#include "framework/runtime.hpp"

namespace korvo::sync {

namespace {
std::mutex sink_m;
LineSink& sink() {
    static LineSink s;
    return s;
}
// What ends an address in running text: white space, quotes, angle
// brackets; '#' ends its query.
bool ends_address(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        case '"': case '\'': case '<': case '>': case '#':
            return true;
        default:
            return false;
    }
}

// The length of "http://" or "https://" (any case) at `at`; 0 when neither starts there.
std::size_t address_head(const std::string& text, std::size_t at) {
    for (std::string_view scheme : {"https://", "http://"}) {
        if (text.size() - at < scheme.size()) continue;
        bool same = true;
        for (std::size_t k = 0; k < scheme.size() && same; ++k)
            same = base::ascii_lower(text[at + k]) == scheme[k];
        if (same) return scheme.size();
    }
    return 0;
}

// The lines gathered by this thread's LineBatch, shared with the timer that
// writes them out; under sink_m.
struct Gathered {
    std::string text;
    bool timed = false;                   // a timer is on its way for the lines here
    std::optional<fw::Timers::Id> timer;  // its id, once known
};
thread_local std::shared_ptr<Gathered> gathered;
thread_local fw::Timers* gathered_timers = nullptr;
thread_local int batches = 0;
constexpr std::size_t gathered_bound = 64 * 1024;

void write_out(const std::string& out) {
    // A failed write (closed or full standard output) must not end the caller.
    (void)std::fwrite(out.data(), 1, out.size(), stdout);
    (void)std::fflush(stdout);
}

// Writes out what has gathered. Call with sink_m held.
void write_gathered(Gathered& g) {
    if (!g.text.empty()) write_out(g.text);
    g.text.clear();
}

// Lines were just gathered into an empty batch: they leave within a second.
void time_gathered(const std::shared_ptr<Gathered>& g, fw::Timers& timers) {
    std::weak_ptr<Gathered> weak = g;
    std::optional<fw::Timers::Id> id;
    try {
        id = timers.after(gathered_lines_wait, [weak] {
            auto held = weak.lock();
            if (!held) return;
            std::lock_guard lk(sink_m);
            held->timed = false;
            held->timer.reset();
            write_gathered(*held);
        });
    } catch (...) {
    }
    std::lock_guard lk(sink_m);
    if (!id) {
        g->timed = false;
        write_gathered(*g);  // no timer: nothing is held
    } else if (g->timed) {
        g->timer = id;
    }
}

}  // namespace

LineBatch::LineBatch(std::shared_ptr<fw::Timers> timers) : timers_(std::move(timers)) {
    if (batches++ == 0) {
        gathered = std::make_shared<Gathered>();
        gathered_timers = timers_.get();
    }
}

LineBatch::~LineBatch() {
    if (--batches != 0) return;
    std::shared_ptr<Gathered> out = std::exchange(gathered, nullptr);
    fw::Timers* timers = std::exchange(gathered_timers, nullptr);
    std::optional<fw::Timers::Id> timer;
    {
        std::lock_guard lk(sink_m);
        write_gathered(*out);
        timer = std::exchange(out->timer, std::nullopt);
    }
    if (timer && timers) timers->cancel(*timer);
}

std::string escape_controls(std::string line) {
    auto control = [&](std::size_t i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) return 1;
        // U+0080 to U+009F, which some terminals also act on.
        if (c == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(line[i + 1]) <= 0x9F)
            return 2;
        return 0;
    };
    std::size_t i = 0;
    while (i < line.size() && control(i) == 0) ++i;
    if (i == line.size()) return line;
    static constexpr const char* hex = "0123456789ABCDEF";
    std::string out(line, 0, i);
    while (i < line.size()) {
        const int n = control(i);
        if (n == 0) {
            out.push_back(line[i++]);
            continue;
        }
        const auto c = static_cast<unsigned char>(n == 1 ? line[i] : line[i + 1]);
        switch (c) {
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += n == 1 ? "\\x" : "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
        }
        i += static_cast<std::size_t>(n);
    }
    return out;
}

std::string quote_for_log(const std::string& text, const std::string& token) {
    std::string quoted = redact_for_log(text, token);
    if (quoted.size() <= quoted_reply_bound) return quoted;
    std::size_t cut = quoted_reply_bound;
    while (cut > 0 && (static_cast<unsigned char>(quoted[cut]) & 0xC0) == 0x80) --cut;
    quoted.resize(cut);
    return quoted + "\xE2\x80\xA6 (" + std::to_string(text.size()) + " bytes)";
}

void print_line(const std::string& raw) {
    const std::string line = escape_controls(raw);
    std::unique_lock lk(sink_m);
    if (auto& s = sink()) {
        s(line);
        return;
    }
    if (gathered) {
        const bool first = !gathered->timed;
        gathered->text.append(line).push_back('\n');
        if (gathered->text.size() >= gathered_bound) {
            write_gathered(*gathered);  // a timer set meanwhile finds nothing, or what came since
            return;
        }
        if (!first) return;
        if (!gathered_timers) {
            write_gathered(*gathered);
            return;
        }
        gathered->timed = true;
        // The timer is set with sink_m let go: its work takes it.
        lk.unlock();
        time_gathered(gathered, *gathered_timers);
        return;
    }
    write_out(line + "\n");
}

void set_line_sink(LineSink s) {
    std::lock_guard lk(sink_m);
    sink() = std::move(s);
}

std::string redact_for_log(std::string text, const std::string& token) {
    if (!token.empty()) {
        // One pass from left to right: the search goes on after the token
        // just replaced in the original text, never inside a "[token]"
        // written before, so a token that is part of it ("ok", "e") ends.
        std::string replaced;
        std::size_t from = 0;
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, from)) {
            replaced.append(text, from, at - from);
            replaced += "[token]";
            from = at + token.size();
        }
        if (from != 0) {
            replaced.append(text, from, std::string::npos);
            text = std::move(replaced);
        }
    }
    // A plain scan, so that an address of any length costs no stack: every
    // "http://" or "https://" address keeps its path and loses its query.
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t head = address_head(text, i);
        if (head == 0) {
            out.push_back(text[i++]);
            continue;
        }
        std::size_t end = i + head;
        while (end < text.size() && !ends_address(text[end]) && text[end] != '?') ++end;
        out.append(text, i, end - i);
        i = end;
        if (i < text.size() && text[i] == '?') {
            out += "?[query]";
            ++i;
            while (i < text.size() && !ends_address(text[i])) ++i;
        }
    }
    return out;
}

}  // namespace korvo::sync
