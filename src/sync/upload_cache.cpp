/*
 * Keeps the process's set of upload keys and the retry waits of files whose upload failed, both
 * under one mutex. Keys are packed as length-prefixed records in 1 MiB text blocks, and an
 * open-addressing slot table with linear probing holds each record's place. Removing a key marks
 * its record dead and its slot removed; once dead bytes outweigh live ones the live keys are
 * packed anew. Bulk removal matches only the folder-and-name part of each key, and for many parts
 * uses a one-pass multi-text search.
 */
#include "sync/upload_cache.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

namespace korvo::sync {

// ---- the packed key set ------------------------------------------------------

namespace {
std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }
}  // namespace

// A place is the block's number times block_bytes plus the record's offset.
std::string_view UploadCache::Keys::at(std::uint32_t place) const {
    // The place's quotient picks the block and its remainder the record. The dead bit is masked
    // off so a removed record still gives its length, which walks over the blocks need to step
    // past it.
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

// Only the top bit changes: the length stays readable, so each() and rebuild() can still skip the
// record.
void UploadCache::Keys::kill(std::uint32_t place) {
    char* p = blocks_[place / block_bytes].data() + place % block_bytes;
    std::uint32_t len;
    std::memcpy(&len, p, 4);
    len |= 0x80000000u;
    std::memcpy(p, &len, 4);
}

std::size_t UploadCache::Keys::find_slot(std::string_view key) const {
    // With no table yet, 0 equals slots_.size(), so the key reads as absent.
    if (slots_.empty()) return 0;
    const std::size_t mask = slots_.size() - 1;
    // insert() keeps at least a quarter of the slots empty, so this probe always reaches an empty
    // slot.
    for (std::size_t i = hash_of(key) & mask;; i = (i + 1) & mask) {
        const std::uint32_t s = slots_[i];
        if (s == empty) return slots_.size();
        // A removed slot does not end the probe, since keys placed after it on the same chain must
        // still be found.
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
    // Such a key is silently not stored, so contains() stays false for it.
    if (key.size() + 4 > block_bytes) return;  // longer than any path: never cached
    // Grow (or clear out removed slots) before three quarters are in use.
    if ((used_slots_ + 1) * 4 > slots_.size() * 3) {
        // The smallest power of two from 16 up whose three eighths hold one more than the live
        // keys. With 11 live keys, 16*3=48 is under 96, so the table becomes 32.
        std::size_t want = 16;
        while (want * 3 < (live_ + 1) * 4 * 2) want *= 2;
        std::vector<std::uint32_t> old = std::move(slots_);
        slots_.assign(want, empty);
        used_slots_ = 0;
        // Rehashing drops every removed slot, so used_slots_ counts only live keys again.
        for (std::uint32_t s : old)
            if (s != empty && s != removed) add_place(at(s - 2), s - 2);
    }
    // Each block is reserved at full size and a record never crosses a block, so appends never
    // reallocate and earlier places stay valid.
    if (blocks_.empty() || blocks_.back().size() + 4 + key.size() > block_bytes) {
        blocks_.emplace_back();
        blocks_.back().reserve(block_bytes);
    }
    std::string& b = blocks_.back();
    // For example, offset 100 in the third block gives place 2*1048576+100.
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
    // Marked removed, not empty, and used_slots_ is left as is, so this slot still counts towards
    // the next growth.
    slots_[i] = removed;
    --live_;
    // Repacks only when more than one block's worth is dead and dead bytes exceed live ones, which
    // bounds wasted memory to about the live size.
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
    // Copies are collected first because erase() may call rebuild(), which frees the blocks being
    // walked.
    std::vector<std::string> doomed;
    each([&](std::string_view k, std::uint32_t) {
        if (pred(k)) doomed.emplace_back(k);
    });
    for (const auto& k : doomed) erase(k);
}

// The live keys packed anew, their slots with them.
void UploadCache::Keys::rebuild() {
    // Inserting into a fresh set gives every live key a new place and drops all dead records and
    // removed slots.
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

void UploadCache::remove_containing(const std::string& part) {
    std::lock_guard lk(m_);
    // An empty part is found in every text, so it removes every key.
    keys_.erase_if([&](std::string_view k) { return upload_key_file(k).find(part) != std::string_view::npos; });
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
    // Builds a trie in which each node's children sit in a short list searched linearly by
    // child().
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
        // The root's children keep the root as their failure, so the walk starts one level down.
        for (auto [c, n] : nodes_[0].next) queue.push_back(n);
        for (std::size_t q = 0; q < queue.size(); ++q) {
            const int n = queue[q];
            for (auto [c, m] : nodes_[static_cast<std::size_t>(n)].next) {
                int f = nodes_[static_cast<std::size_t>(n)].fail;
                while (f > 0 && child(f, c) < 0) f = nodes_[static_cast<std::size_t>(f)].fail;
                int to = child(f, c);
                nodes_[static_cast<std::size_t>(m)].fail = to >= 0 && to != m ? to : 0;
                // Inheriting `ends` lets a text that is a suffix of another be found without
                // walking failures at match time.
                nodes_[static_cast<std::size_t>(m)].ends |= nodes_[static_cast<std::size_t>(nodes_[static_cast<std::size_t>(m)].fail)].ends;
                queue.push_back(m);
            }
        }
        // An empty text among the parts makes every key match, as remove_containing("") does.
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
    // No parts removes nothing, unlike a single empty part.
    if (parts.empty()) return;
    // The automaton is built before taking the lock, so its cost does not block other cache users.
    const AnyOf any(parts);
    std::lock_guard lk(m_);
    keys_.erase_if([&](std::string_view k) { return any.found_in(upload_key_file(k)); });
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
    // A new length or modification time starts the count over. A fresh entry gets the same reset
    // unless the file's length and time are both zero, and its count starts at zero either way.
    if (w.length != length || w.mtime_ns != mtime_ns) w = Wait{length, mtime_ns, 0, {}};
    ++w.failures;
    auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(first_retry_wait);
    // The wait doubles per further failure, e.g. three failures give 5, 10, 20 seconds. Doubling
    // stops once the cap is reached, so long failure runs cannot overflow.
    for (int i = 1; i < w.failures && wait < longest_retry_wait; ++i) wait *= 2;
    w.until = now + std::min<std::chrono::steady_clock::duration>(wait, longest_retry_wait);
}

void UploadCache::succeeded(const std::string& file) {
    std::lock_guard lk(m_);
    waits_.erase(file);
}

UploadCache& upload_cache() {
    // Made once, safely from many threads; never destroyed, so that uploads
    // still running while the process ends find it.
    static UploadCache* cache = new UploadCache;
    return *cache;
}

std::string upload_key(const std::string& folder_path, const std::string& file_name, std::uint64_t length,
                       std::int64_t mtime_ns) {
    std::string key;
    key.reserve(folder_path.size() + file_name.size() + 42);
    key.append(folder_path);
    // Only the folder's backslashes become "/": the replace runs before the name is appended.
    std::replace(key.begin(), key.end(), '\\', '/');
    key.append("|").append(file_name);
    key.append("|").append(std::to_string(length)).append("|").append(std::to_string(mtime_ns));
    return key;
}

std::string_view upload_key_file(std::string_view key) {
    // Counting from the right lets a folder or name that holds "|" still split correctly.
    // "PC|a.txt|120|5" gives "PC|a.txt", and a key with one "|" is cut there.
    const auto mtime = key.rfind('|');
    if (mtime == std::string_view::npos || mtime == 0) return key;
    const auto length = key.rfind('|', mtime - 1);
    return key.substr(0, length == std::string_view::npos ? mtime : length);
}

}  // namespace korvo::sync
