#include "sync/upload.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include "base/sys.hpp"
#include "sync/log.hpp"
#include "sync/text.hpp"

namespace korvo::sync {

namespace fs = std::filesystem;

// ---- the packed key set ------------------------------------------------------

namespace {
std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

// A place is the block's number times block_bytes plus the record's offset.
std::string_view UploadCache::Keys::at(std::uint32_t place) const {
    const std::string& b = blocks_[place / block_bytes];
    std::uint32_t len;
    std::memcpy(&len, b.data() + place % block_bytes, 4);
    return {b.data() + place % block_bytes + 4, len & 0x7fffffffu};
}

bool UploadCache::Keys::is_dead(std::uint32_t place) const {
    std::uint32_t len;
    std::memcpy(&len, blocks_[place / block_bytes].data() + place % block_bytes, 4);
    return (len & 0x80000000u) != 0;
}

void UploadCache::Keys::kill(std::uint32_t place) {
    char* p = blocks_[place / block_bytes].data() + place % block_bytes;
    std::uint32_t len;
    std::memcpy(&len, p, 4);
    len |= 0x80000000u;
    std::memcpy(p, &len, 4);
}

std::size_t UploadCache::Keys::find_slot(std::string_view key) const {
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash_of(key) & mask;; i = (i + 1) & mask) {
        const std::uint32_t s = slots_[i];
        if (s == empty) return slots_.size();
        if (s != removed && at(s - 2) == key) return i;
    }
}

bool UploadCache::Keys::contains(std::string_view key) const { return find_slot(key) != slots_.size(); }

void UploadCache::Keys::add_place(std::string_view key, std::uint32_t place) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = hash_of(key) & mask;
    while (slots_[i] != empty) i = (i + 1) & mask;
    slots_[i] = place + 2;
    ++used_slots_;
}

void UploadCache::Keys::insert(std::string_view key) {
    if (key.size() + 4 > block_bytes) return;  // longer than any path: never cached
    // Grow (or clear out removed slots) before three quarters are in use.
    if ((used_slots_ + 1) * 4 > slots_.size() * 3) {
        std::size_t want = 16;
        while (want * 3 < (live_ + 1) * 4 * 2) want *= 2;
        std::vector<std::uint32_t> old = std::move(slots_);
        slots_.assign(want, empty);
        used_slots_ = 0;
        for (std::uint32_t s : old)
            if (s != empty && s != removed) add_place(at(s - 2), s - 2);
    }
    if (blocks_.empty() || blocks_.back().size() + 4 + key.size() > block_bytes) {
        blocks_.emplace_back();
        blocks_.back().reserve(block_bytes);
    }
    std::string& b = blocks_.back();
    const auto place = static_cast<std::uint32_t>((blocks_.size() - 1) * block_bytes + b.size());
    const auto len = static_cast<std::uint32_t>(key.size());
    b.append(reinterpret_cast<const char*>(&len), 4);
    b.append(key);
    add_place(key, place);
    ++live_;
    live_bytes_ += key.size() + 4;
}

bool UploadCache::Keys::erase(std::string_view key) {
    std::size_t i = find_slot(key);
    if (i == slots_.size()) return false;
    const std::uint32_t place = slots_[i] - 2;
    dead_bytes_ += at(place).size() + 4;
    live_bytes_ -= at(place).size() + 4;
    kill(place);
    slots_[i] = removed;
    --live_;
    if (dead_bytes_ > block_bytes && dead_bytes_ > live_bytes_) rebuild();
    return true;
}

template <class F>
void UploadCache::Keys::each(F&& f) const {
    for (std::size_t b = 0; b < blocks_.size(); ++b)
        for (std::size_t off = 0; off < blocks_[b].size();) {
            const auto place = static_cast<std::uint32_t>(b * block_bytes + off);
            std::string_view k = at(place);
            if (!is_dead(place)) f(k, place);
            off += 4 + k.size();
        }
}

template <class F>
void UploadCache::Keys::erase_if(F&& pred) {
    std::vector<std::string> doomed;
    each([&](std::string_view k, std::uint32_t) {
        if (pred(k)) doomed.emplace_back(k);
    });
    for (const auto& k : doomed) erase(k);
}

// The live keys packed anew, their slots with them.
void UploadCache::Keys::rebuild() {
    std::vector<std::string> old_blocks = std::move(blocks_);
    Keys fresh;
    for (std::size_t b = 0; b < old_blocks.size(); ++b)
        for (std::size_t off = 0; off < old_blocks[b].size();) {
            std::uint32_t len;
            std::memcpy(&len, old_blocks[b].data() + off, 4);
            std::string_view k(old_blocks[b].data() + off + 4, len & 0x7fffffffu);
            if ((len & 0x80000000u) == 0) fresh.insert(k);
            off += 4 + k.size();
        }
    *this = std::move(fresh);
}

void UploadCache::remove(const std::string& key) {
    std::lock_guard lk(m_);
    keys_.erase(key);
}

namespace {
// The folder path and name part of a key: what comes before its length and
// modification time.
std::string_view folder_and_name(std::string_view key) {
    const auto mtime = key.rfind('|');
    if (mtime == std::string_view::npos || mtime == 0) return key;
    const auto length = key.rfind('|', mtime - 1);
    return key.substr(0, length == std::string_view::npos ? mtime : length);
}
}  // namespace

void UploadCache::remove_containing(const std::string& part) {
    std::lock_guard lk(m_);
    keys_.erase_if([&](std::string_view k) { return folder_and_name(k).find(part) != std::string_view::npos; });
}

bool UploadCache::contains(const std::string& key) const {
    std::lock_guard lk(m_);
    return keys_.contains(key);
}

std::vector<std::string> UploadCache::keys() const {
    std::lock_guard lk(m_);
    std::vector<std::string> out;
    out.reserve(keys_.size());
    keys_.each([&](std::string_view k, std::uint32_t) { out.emplace_back(k); });
    return out;
}

namespace {

// Finds any of many texts inside another in one left-to-right scan (the
// Aho-Corasick automaton: a trie of the texts with failure links). Written
// here because no library at hand offers a multi-text search.
class AnyOf {
public:
    explicit AnyOf(const std::vector<std::string>& texts) {
        nodes_.emplace_back();
        for (const auto& t : texts) {
            int at = 0;
            for (unsigned char c : t) {
                int next = child(at, c);
                if (next < 0) {
                    next = static_cast<int>(nodes_.size());
                    nodes_[static_cast<std::size_t>(at)].next.push_back({c, next});
                    nodes_.emplace_back();
                }
                at = next;
            }
            nodes_[static_cast<std::size_t>(at)].ends = true;
        }
        // Failure links, breadth first; a node ends a text when its failure does.
        std::vector<int> queue;
        for (auto [c, n] : nodes_[0].next) queue.push_back(n);
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const int n = queue[q];
            for (auto [c, m] : nodes_[static_cast<std::size_t>(n)].next) {
                int f = nodes_[static_cast<std::size_t>(n)].fail;
                while (f > 0 && child(f, c) < 0) f = nodes_[static_cast<std::size_t>(f)].fail;
                int to = child(f, c);
                nodes_[static_cast<std::size_t>(m)].fail = to >= 0 && to != m ? to : 0;
                nodes_[static_cast<std::size_t>(m)].ends |= nodes_[static_cast<std::size_t>(nodes_[static_cast<std::size_t>(m)].fail)].ends;
                queue.push_back(m);
            }
        }
        empty_ = nodes_[0].ends;
    }

    bool found_in(std::string_view text) const {
        if (empty_) return true;
        int at = 0;
        for (unsigned char c : text) {
            int next;
            while ((next = child(at, c)) < 0 && at > 0) at = nodes_[static_cast<std::size_t>(at)].fail;
            at = next < 0 ? 0 : next;
            if (nodes_[static_cast<std::size_t>(at)].ends) return true;
        }
        return false;
    }

private:
    struct Node {
        std::vector<std::pair<unsigned char, int>> next;
        int fail = 0;
        bool ends = false;
    };
    int child(int n, unsigned char c) const {
        for (auto [k, m] : nodes_[static_cast<std::size_t>(n)].next)
            if (k == c) return m;
        return -1;
    }
    std::vector<Node> nodes_;
    bool empty_ = false;
};

}  // namespace

void UploadCache::remove_containing_any(const std::vector<std::string>& parts) {
    if (parts.empty()) return;
    const AnyOf any(parts);
    std::lock_guard lk(m_);
    keys_.erase_if([&](std::string_view k) { return any.found_in(folder_and_name(k)); });
}

bool UploadCache::may_try(const std::string& file, std::uint64_t length, std::int64_t mtime_ns, TimePoint now) {
    std::lock_guard lk(m_);
    auto it = waits_.find(file);
    if (it == waits_.end()) return true;
    if (it->second.length != length || it->second.mtime_ns != mtime_ns) {
        waits_.erase(it);  // the file changed: it is tried at once
        return true;
    }
    return now >= it->second.until;
}

void UploadCache::failed(const std::string& file, std::uint64_t length, std::int64_t mtime_ns, TimePoint now) {
    std::lock_guard lk(m_);
    Wait& w = waits_[file];
    if (w.length != length || w.mtime_ns != mtime_ns) w = Wait{length, mtime_ns, 0, {}};
    ++w.failures;
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(first_retry_wait);
    for (int i = 1; i < w.failures && wait < longest_retry_wait; ++i) wait *= 2;
    w.until = now + std::min<std::chrono::steady_clock::duration>(wait, longest_retry_wait);
}

void UploadCache::succeeded(const std::string& file) {
    std::lock_guard lk(m_);
    waits_.erase(file);
}

net::ClientOptions service_call_options() {
    net::ClientOptions o;
    o.total_timeout = std::chrono::minutes(2);
    o.max_body_bytes = service_reply_bound;
    return o;
}

net::ClientOptions storage_put_options() {
    net::ClientOptions o;
    o.low_speed_bytes = 1024;
    o.low_speed_time = std::chrono::seconds(60);
    o.total_timeout = std::chrono::seconds(0);
    o.max_body_bytes = service_reply_bound;
    return o;
}

UploadCache& upload_cache() {
    // Made once, safely from many threads; never destroyed, so that uploads
    // still running while the process ends find it.
    static UploadCache* cache = new UploadCache;
    return *cache;
}

std::string upload_key(const std::string& folder_path, const std::string& file_name, std::uint64_t length,
                       std::int64_t mtime_ns) {
    return fmt::format("{}|{}|{}|{}", forward_slashes(folder_path), file_name, length, mtime_ns);
}

namespace {

using Outcome = UploadResult::Outcome;

UploadResult failed(std::string error) { return {Outcome::Failed, std::move(error)}; }

// A reply body as text for a log line: UTF-8 with a byte-order mark dropped;
// the empty text when the body broke off.
std::string reply_text(const net::HttpResult& r) {
    if (r.error()) return {};
    std::string_view b = r->body;
    if (b.rfind("\xEF\xBB\xBF", 0) == 0) b.remove_prefix(3);
    return lossy_utf8(b);
}

using FileStat = platform::FileStat;

// Length and modification time, links followed, in one attribute read; the
// error's text when they cannot be read or the path is no regular file.
std::optional<FileStat> file_facts(const fs::path& file, std::string& error) {
    auto facts = platform::file_facts(file);
    if (!facts) {
        error = "cannot read the attributes of " + path_text(file);
        return std::nullopt;
    }
    if (facts->kind != FileStat::Kind::File) {
        error = "no longer a regular file: " + path_text(file);
        return std::nullopt;
    }
    return facts;
}

void print_failure(const std::string& name, const std::string& why) {
    print_line(fmt::format("UPLOAD FAILED: {} - {}", name, why));
}

void print_not_a_file(const std::string& name) { print_line("SKIP (not a regular file): " + name); }

}  // namespace

UploadResult upload_synced_file(const std::string& token, const std::string& base_url, const std::string& folder_path,
                                const fs::path& file, fw::App& app, const UploadSettings& settings,
                                const platform::FileStat* known) {
    const std::string name = upload_file_name(file);
    std::optional<FileStat> facts;
    if (known) {
        facts = *known;
    } else {
        facts = platform::file_facts(file);
        if (!facts) {
            std::string why = "cannot read the attributes of " + path_text(file);
            print_failure(name, why);
            return failed(std::move(why));
        }
    }
    if (facts->kind != FileStat::Kind::File) {
        print_not_a_file(name);
        return {Outcome::NotAFile, {}};
    }
    return upload_found_file(token, base_url, folder_path, name, *facts, [&] { return file; }, app, settings);
}

UploadResult upload_found_file(const std::string& token, const std::string& base_url, const std::string& folder_path,
                               const std::string& name, const platform::FileStat& found,
                               const std::function<fs::path()>& make_path, fw::App& app, const UploadSettings& settings) {
    UploadCache& cache = settings.cache ? *settings.cache : upload_cache();
    fw::Clock& clock = app.runtime().clock();
    std::string error;
    const std::optional<FileStat> facts = found;

    const std::string folder = folder_path.find('\\') == std::string::npos ? folder_path : forward_slashes(folder_path);
    std::string key;
    key.reserve(folder.size() + name.size() + 42);
    key.append(folder).append("|").append(name);
    const std::string waits_key = key;
    key.append("|").append(std::to_string(facts->length)).append("|").append(std::to_string(facts->mtime_ns));
    auto result = [&](Outcome outcome, std::string why = {}) {
        UploadResult r{outcome, std::move(why)};
        r.length = facts->length;
        r.mtime_ns = facts->mtime_ns;
        return r;
    };
    if (!cache.may_try(waits_key, facts->length, facts->mtime_ns, clock.now())) return result(Outcome::Waiting);
    if (!cache.insert_or(key, [&] { print_line("SKIP (cached): " + name); })) return result(Outcome::Skipped);
    const fs::path file = make_path();

    // From here on the key stays only when the service confirms the upload:
    // every other ending forgets it, so a later pass tries again, after the
    // wait that the failure earns.
    struct Forget {
        UploadCache& cache;
        const std::string& key;
        const std::string& waits_key;
        const FileStat& failed_facts;
        fw::Clock& clock;
        bool done = false;
        void now() {
            if (done) return;
            done = true;
            cache.remove(key);
            cache.failed(waits_key, failed_facts.length, failed_facts.mtime_ns, clock.now());
        }
        void keep() { done = true; }
        void drop() {  // forgotten without a wait
            done = true;
            cache.remove(key);
        }
        ~Forget() { now(); }
    } forget{cache, key, waits_key, *facts, clock};

    // Every ending but a confirmation or a skip says why in one line.
    auto fail = [&](const std::string& why) {
        std::string quoted = quote_for_log(why, token);
        print_failure(name, quoted);
        return result(Outcome::Failed, std::move(quoted));
    };

    if (settings.before_open) settings.before_open(file);
    // A file that cannot be read costs no request; the PUT sends the file
    // opened here. Only a regular file is opened, and the open never waits
    // (a FIFO put in the file's place): anything else is skipped.
    const std::string mime = net::mime_from_path(file);
    net::FileBody bytes;
    try {
        bytes = net::open_file_body(file, facts->length, mime);
    } catch (const base::sys::OsError& e) {
        if (e.code == base::sys::error_not_regular || e.code == base::sys::error_is_directory) {
            forget.drop();
            print_not_a_file(name);
            return result(Outcome::NotAFile);
        }
        return fail("cannot open " + path_text(file) + ": " + e.what());
    } catch (const std::exception& e) {
        return fail("cannot open " + path_text(file) + ": " + e.what());
    }

    print_line("UPLOADING (direct to Wasabi): " + name);

    try {
        net::HttpClient client(settings.client);

        net::HttpRequest ask;
        ask.method = "POST";
        ask.url = base_url + "/files/upload/request";
        ask.bearer = token;
        ask.body = net::JsonBody{json{{"filename", name}, {"folderPath", folder}, {"mimeType", mime},
                                      {"size", facts->length}}};
        // Transport errors name the address: fail() keeps a presigned query out of the text.
        auto reply = client.send(ask);
        if (!reply.has_reply()) return fail(reply.error()->what());
        if (!reply->success()) {
            forget.now();
            print_line(fmt::format("UPLOAD REQUEST FAILED: {} - {} - {}", name, net::status_text(reply->status),
                                   quote_for_log(reply_text(reply), token)));
            return result(Outcome::Refused);
        }
        auto read = reply.json_body();
        if (!read) return fail(std::string("the service's reply cannot be read: ") + read.error->what());
        json answer = std::move(*read.value);
        if (!(answer.is_object() && answer.contains("ok") && answer["ok"].is_boolean() && answer["ok"].get<bool>())) {
            forget.now();
            print_line(fmt::format("UPLOAD REQUEST DENIED: {} - {}", name, quote_for_log(answer.dump(), token)));
            return result(Outcome::Refused);
        }
        std::string address;
        if (auto it = answer.find("uploadUrl"); it != answer.end() && it->is_string()) address = it->get<std::string>();
        json confirm_data = answer.contains("confirmData") ? answer["confirmData"] : json(nullptr);
        if (address.empty()) {
            forget.now();
            print_line("NO UPLOAD URL: " + name);
            return result(Outcome::Refused);
        }

        // The bytes are streamed from disk with the length read at the start;
        // a file that is gone, unreadable or of another length by now fails.
        auto now = file_facts(file, error);
        if (!now) return fail(error);
        if (now->length != facts->length) return fail("the file changed its length during the upload");

#ifdef _WIN32
        // Windows keeps a file deleted while it is open until its last handle
        // closes: a file deleted during the upload request would still go up
        // from the handle opened above, so there the PUT opens it again by name.
        bytes.opened.reset();
#endif
        net::HttpRequest put;
        put.method = "PUT";
        put.url = address;
        put.body = std::move(bytes);
        put.read_body = net::HttpRequest::ReadBody::Never;  // nothing reads it: it is neither kept nor waited for
        net::HttpClient storage(settings.storage);
        auto stored = storage.send(put);
        if (!stored.has_reply()) return fail(stored.error()->what());
        if (!stored->success()) {
            forget.now();
            print_line(fmt::format("WASABI UPLOAD FAILED: {} status={}", name, net::status_text(stored->status)));
            return result(Outcome::Refused);
        }
        // A file rewritten while it went up may have sent a mix of old and
        // new bytes: such an upload is not confirmed.
        // Its change time tells a rewrite whose modification time was put
        // back afterwards.
        auto after = file_facts(file, error);
        if (!after) return fail(error);
        if (after->length != facts->length || after->mtime_ns != facts->mtime_ns || after->ctime_ns != now->ctime_ns) {
            // Counted as a failure of the file as it was; the file as it is
            // now is a change, tried without a wait.
            return fail("the file changed during its upload");
        }

        net::HttpRequest confirm;
        confirm.method = "POST";
        confirm.url = base_url + "/files/upload/confirm";
        confirm.bearer = token;
        confirm.body = net::JsonBody{confirm_data};
        confirm.read_body = net::HttpRequest::ReadBody::Never;
        auto confirmed = client.send(confirm);
        if (!confirmed.has_reply()) return fail(confirmed.error()->what());
        if (!confirmed->success()) {
            forget.now();
            print_line(fmt::format("CONFIRM FAILED: {} status={}", name, net::status_text(confirmed->status)));
            return result(Outcome::Refused);
        }
        forget.keep();
        cache.succeeded(waits_key);
    } catch (const std::exception& e) {
        return fail(e.what());
    }

    try {
        app.emit("sync-file-uploaded", json(name));
        app.emit("korvo-refresh", json(nullptr));
    } catch (...) {
    }
    print_line("UPLOADED (Wasabi direct): " + name);
    return result(Outcome::Uploaded);
}

}  // namespace korvo::sync
