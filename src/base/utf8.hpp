#pragma once
// Byte strings taken as UTF-8.
#include <string>
#include <string_view>

namespace korvo::base {

// The text of a byte string taken as UTF-8; every invalid sequence becomes
// U+FFFD (one per maximal invalid subpart, as the Unicode standard counsels).
std::string lossy_utf8(std::string_view bytes);

// A byte string (a file name) as UTF-8 text that keeps apart what differs:
// valid UTF-8 copied as it is, and each byte that is not part of valid UTF-8 (and each
// byte of a U+FFFD the name itself holds) written as U+FFFD and two
// upper-case hexadecimal digits, so that two names that differ stay apart:
// "bad\xff.txt" is "bad\uFFFDFF.txt", "bad\xfe.txt" "bad\uFFFDFE.txt".
std::string escaped_name(std::string_view bytes);

}  // namespace korvo::base
