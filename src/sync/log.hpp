#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace korvo::fw {
class Timers;
}

namespace korvo::sync {

// The diagnostic lines of folder synchronisation: plain lines on standard
// output, no time stamp or level. A line that cannot be written is dropped.
// Control characters in a line (a file name may hold a line feed) are
// written escaped ("\n", "\r", "\t", "\x1B"), so no name can forge a line.
void print_line(const std::string& line);

// `line` with its control characters escaped as print_line writes it.
std::string escape_controls(std::string line);

// While one lives, the lines its thread writes are gathered and written to
// standard output in one piece: a second after the first of them on
// `timers`, whenever 64 KiB have gathered, and when it ends (a pass over
// many files writes its lines in a few writes instead of one flush each,
// and no line waits longer than a second however long the pass takes).
// Lines sent to a sink are not held back.
class LineBatch {
public:
    explicit LineBatch(std::shared_ptr<fw::Timers> timers);
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

private:
    std::shared_ptr<fw::Timers> timers_;
};

// The longest a line waits in a LineBatch.
inline constexpr std::chrono::milliseconds gathered_lines_wait{1000};

// Sends the lines to `sink` instead of standard output (none: back to
// standard output). For tests and benchmarks.
using LineSink = std::function<void(const std::string&)>;
void set_line_sink(LineSink sink);

// A reply text fit for a log line: the query of every http(s) address (a
// presigned address carries its signature there) and every occurrence of
// `token` are left out.
std::string redact_for_log(std::string text, const std::string& token);

// The most of a reply that a line quotes.
inline constexpr std::size_t quoted_reply_bound = 2048;
// A reply text for a line: redacted, and past quoted_reply_bound bytes cut
// (at a character's start) and followed by "… ({n} bytes)", n the whole
// text's length.
std::string quote_for_log(const std::string& text, const std::string& token);

}  // namespace korvo::sync
