/*
 * Writes a file in full or not at all. The constructor creates a uniquely named temporary beside
 * the target, write appends to it, and commit flushes, closes and renames it over the target
 * before flushing the folder. A writer that ends without a completed replace removes its
 * temporary, and remove_stale_temporaries sweeps away the ones left by interrupted writers.
 */
#include "base/file_writer.hpp"


namespace korvo::base {


namespace {

// The temporary file of `target` before its random characters.
std::string temporary_prefix(const std::filesystem::path& target) { return "." + sys::utf8_text(target.filename()) + ".part-"; }

}  // namespace

AtomicFileWriter::AtomicFileWriter(std::filesystem::path target, int wanted) : target_(std::move(target)) {
    std::filesystem::path dir = target_.parent_path();
    // A new file gets the mode any new file would get; a replaced one keeps its own.
    int mode = wanted >= 0 ? wanted : sys::file_mode(target_).value_or(sys::new_file_mode());
    try {
        file_ = sys::File::create_unique(dir, temporary_prefix(target_), temp_);
        file_.set_mode(mode);
    } catch (const sys::OsError&) {
        // A throwing constructor runs no destructor, so a temporary made before a failed set_mode
        // is removed here.
        discard();
        throw;
    }
}

AtomicFileWriter::~AtomicFileWriter() {
    if (!done_) discard();
}

void AtomicFileWriter::discard() {
    file_ = sys::File();
    if (!temp_.empty()) {
        std::error_code ec;
        std::filesystem::remove(temp_, ec);
    }
}

void AtomicFileWriter::write(const char* data, std::size_t size) { file_.write_all(data, size); }

void AtomicFileWriter::commit() {
    file_.sync();
    file_.close();
    sys::replace_file(temp_, target_);
    // done_ is set only after the replace, so a failed sync, close or rename still lets the
    // destructor remove the temporary.
    done_ = true;
    std::filesystem::path dir = target_.parent_path();
    sys::sync_dir(dir.empty() ? "." : dir);
}

void remove_stale_temporaries(const std::filesystem::path& target) {
    std::filesystem::path dir = target.parent_path();
    if (dir.empty()) dir = ".";
    std::string prefix = temporary_prefix(target);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = sys::utf8_text(it->path().filename());
        // Only names of the prefix plus exactly six random characters match: for "store.json" the
        // prefix is ".store.json.part-", 23 characters in all.
        if (name.size() != prefix.size() + sys::unique_suffix_length || name.compare(0, prefix.size(), prefix) != 0) continue;
        std::error_code ignored;
        if (it->is_regular_file(ignored)) std::filesystem::remove(it->path(), ignored);
    }
}

}  // namespace korvo::base
