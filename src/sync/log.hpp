#pragma once
#include <functional>
#include <string>

namespace korvo::sync {

// The diagnostic lines of folder synchronisation: plain lines on standard
// output, no time stamp or level. A line that cannot be written is dropped.
void print_line(const std::string& line);

// While one lives, the lines its thread writes are gathered and written to
// standard output in one piece: when it ends, and whenever 64 KiB have
// gathered (a pass over many files writes its lines in a few writes instead
// of one flush each). Lines sent to a sink are not held back.
class LineBatch {
public:
    LineBatch();
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

};

// Sends the lines to `sink` instead of standard output (none: back to
// standard output). For tests and benchmarks.
using LineSink = std::function<void(const std::string&)>;
void set_line_sink(LineSink sink);

// A reply text fit for a log line: the query of every http(s) address (a
// presigned address carries its signature there) and every occurrence of
// `token` are left out.
std::string redact_for_log(std::string text, const std::string& token);

}  // namespace korvo::sync
