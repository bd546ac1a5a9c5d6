#pragma once
// The few OS calls the layers above need beyond the C++ library: files read
// at positions, files replaced in one step, file modes, temporary folders,
// loopback listeners and connections, restart and immediate exit. One
// implementation per OS (sys_posix.cpp, sys_windows.cpp) beside what both
// share (sys.cpp); nothing here includes an OS header, so every layer may
// use it. Sizes and offsets are 64 bits on every OS.
#include <cstddef>
#include <ctime>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace korvo::base::sys {

// A path from UTF-8 text (what pages, stored files and the service speak), the
// same on every system; on Windows the narrow constructor would read the text
// in the local code page instead.
inline std::filesystem::path utf8_path(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A path's UTF-8 text, the way back. It never throws: on Windows, where names
// are UTF-16 and may hold a surrogate without its other half (which has no
// UTF-8 form), that becomes U+FFFD; elsewhere the name's bytes are given as
// they are.
std::string utf8_text(const std::filesystem::path& path);

// The UTF-8 text of UTF-16 code units; every surrogate that is not half of a
// pair becomes U+FFFD.
std::string utf8_from_utf16(std::u16string_view units);

// A failed system call: the OS's own code (errno; on Windows the Win32
// error code) and "{system message} (os error {code})".
struct OsError : std::runtime_error {
    explicit OsError(int code);
    // A refusal of this program's own, under the code it is told apart by.
    OsError(int code, const std::string& text);
    int code;
};
std::string error_text(int code);

// The codes callers tell apart, as this OS names them.
extern const int error_not_found;
extern const int error_is_directory;
extern const int error_not_regular;
// The text of error_not_regular from File::open_read.
inline constexpr const char* not_regular_text = "the path names no regular file";

constexpr std::size_t unique_suffix_length = 6;

// An open file. Move-only; closed on destruction.
class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens an existing regular file for reading; a folder throws
    // error_is_directory, any other kind (a FIFO, a device, a socket)
    // error_not_regular with not_regular_text, at once: the open never
    // waits for another end.
    static File open_read(const std::filesystem::path& path);
    // Creates a new, empty file named "{stem}{random}" in `dir` for writing,
    // readable by the owner only, and sets `path` to its name. The random
    // part is unique_suffix_length characters long.
    static File create_unique(const std::filesystem::path& dir, const std::string& stem, std::filesystem::path& path);

    bool is_open() const { return handle_ != invalid; }
    std::uint64_t size() const;
    // Reads up to `n` bytes at `offset`: the count read, 0 at the end.
    // Interrupted reads are retried. Where the file position is left after
    // it differs by OS (Windows moves it past the bytes read): reads name
    // their offset.
    std::size_t read_at(std::uint64_t offset, char* buf, std::size_t n) const;
    void write_all(const char* data, std::size_t n);
    // Sets the POSIX permission bits (no effect on Windows).
    void set_mode(int mode);
    // Flushes the data to the disk.
    void sync();
    // Closes the file; a failure to close is reported.
    void close();

private:
    static constexpr std::intptr_t invalid = -1;
    explicit File(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = invalid;
};

// Puts `from` in the place of `to` in one step, replacing an existing `to`
// (on Windows MoveFileExW with REPLACE_EXISTING | WRITE_THROUGH).
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Flushes a folder's entries (a rename in it) to the disk where the OS can.
void sync_dir(const std::filesystem::path& dir);
// The permission bits of an existing regular file; none when it is not one
// (Windows keeps no such bits: none).
std::optional<int> file_mode(const std::filesystem::path& path);
// The bits a new file gets: 0666 less the process's creation mask.
int new_file_mode();
// Sets a path's permission bits (no effect on Windows, where a user's
// folders are the user's own).
void set_path_mode(const std::filesystem::path& path, int mode);

// A new folder of this process's own under the system's temporary folder,
// named "{prefix}{random}".
std::filesystem::path make_temp_dir(const std::string& prefix);

// The calendar time of `t` in UTC.
std::tm utc_time(std::time_t t);

// `t` in UTC through strftime's `format` (digits and fixed text only: names of
// days and months would follow the process's locale).
std::string utc_time_text(std::time_t t, const char* format);

// Options for a listening socket on loopback: a second listener on the same
// port must fail (SO_REUSEADDR only on POSIX, never SO_REUSEPORT;
// SO_EXCLUSIVEADDRUSE on Windows). `socket` is the native socket.
void set_exclusive_listener(std::intptr_t socket);
// Sends small writes at once (TCP_NODELAY).
void set_no_delay(std::intptr_t socket);
// A new socket that programs this process starts do not inherit; -1 when
// it cannot be made. `family`, `type` and `protocol` as for socket().
std::intptr_t open_private_socket(int family, int type, int protocol);

// A connected socket's waits and transfers, for servers that drive their
// own connections. `socket` is the native socket throughout.
enum class SocketWait { ready, timed_out, interrupted, failed };
SocketWait wait_socket(std::intptr_t socket, bool for_writing, int timeout_ms);
// Reads what is there (retrying interruptions): the count, 0 at the end, -1 on an error.
std::ptrdiff_t socket_receive(std::intptr_t socket, char* buf, std::size_t n);
// Sends what it can (retrying interruptions, never raising SIGPIPE): the count, -1 on an error.
std::ptrdiff_t socket_send(std::intptr_t socket, const char* data, std::size_t n);
// A socket listening on `ip`:`port` (an IPv4 address; port 0: one the system
// chooses) with the options of set_exclusive_listener and a queue as long as
// the system allows, not inherited by programs this process starts; -1 when
// it cannot be made or bound.
std::intptr_t open_exclusive_listener(const std::string& ip, int port);
// The IPv4 address and port of either end; false when it has none.
bool socket_address(std::intptr_t socket, bool peer, std::string& ip, int& port);
// Ends both directions of a connection and closes the socket.
void shutdown_and_close(std::intptr_t socket);
// Takes the next connection of a listening socket; the new socket is not
// inherited by programs this process starts. `gone` tells a failure that
// costs only that connection (it was reset before it was taken, no
// descriptors are left for now) from a listener that is closed or broken.
enum class Accepted { connection, failed, gone };
Accepted accept_connection(std::intptr_t listener, std::intptr_t& connection);

// Whose program holds the far end of a TCP connection within this machine.
// `local_ip`:`local_port` is this process's end, `peer_ip`:`peer_port` the
// other (IPv4 addresses as text; a peer whose socket is IPv6 and reaches the
// address as ::ffff:a.b.c.d counts as well). Linux asks the kernel's socket
// diagnostics for the peer's socket by the connection's four-tuple and takes
// the user who made that socket (whoever holds it now); Windows the owning
// process of the TCP table's row and the user of its token. Unknown when the
// system does not tell, and on Linux when the peer's program has closed its
// socket already.
enum class PeerUser { same, other, unknown };
PeerUser tcp_peer_user(const std::string& local_ip, int local_port, const std::string& peer_ip, int peer_port);
// The same for a connection from 127.0.0.1:`local_port` to 127.0.0.1:`peer_port`.
PeerUser loopback_peer_user(int local_port, int peer_port);
// The same for a connected socket, by both of its ends.
PeerUser connection_peer_user(std::intptr_t socket);

// Raises the soft limit on open descriptors to the hard one (a program that
// holds many sockets and files at once needs more than the usual 1,024). No
// effect where the system has no such limit.
void raise_descriptor_limit();

// Starts `program` again in place of this process: POSIX replaces the
// process image with inherited descriptors closed; Windows starts a new
// process (no handles inherited) and ends this one with 0. Returns only
// when it could not.
void restart_program(const std::filesystem::path& program);
// Ends the process at once with `code` (no exit handlers, no flushing).
[[noreturn]] void exit_now(int code);
// Writes to the standard error stream unbuffered.
void write_stderr(std::string_view text);

// Runs `body` on a new thread with a stack of `stack_bytes` and waits for it.
// Returns false when no such thread could be made.
bool run_on_big_stack(std::size_t stack_bytes, const std::function<void()>& body);

}  // namespace korvo::base::sys
