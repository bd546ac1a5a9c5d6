// The OS calls of sys.hpp on Linux (POSIX).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>
#include <vector>
#include <utility>

#include "base/sys.hpp"

namespace korvo::base::sys {

namespace fs = std::filesystem;

// Sizes and offsets are 64-bit throughout, so files over 2 GiB are read
// whole; the system's own file offset type must keep up.
static_assert(sizeof(off_t) >= sizeof(std::int64_t) && sizeof(std::declval<struct stat>().st_size) >= sizeof(std::int64_t),
              "file sizes and offsets must be 64 bits wide");

const int error_not_found = ENOENT;
const int error_is_directory = EISDIR;
const int error_not_regular = EINVAL;

std::string error_text(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

OsError::OsError(int code) : std::runtime_error(error_text(code)), code(code) {}
OsError::OsError(int code, const std::string& text) : std::runtime_error(text), code(code) {}

namespace {
[[noreturn]] void fail(int e = errno) { throw OsError(e); }
int fd(std::intptr_t h) { return static_cast<int>(h); }
}  // namespace

File::~File() {
    if (is_open()) ::close(fd(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open()) ::close(fd(handle_));
        handle_ = other.handle_;
        other.handle_ = invalid;
    }
    return *this;
}

File File::open_read(const fs::path& path) {
    // Opened without waiting, so that a FIFO or a device with no other end
    // cannot hold the caller; what was opened is then checked, not the path,
    // which may have changed meanwhile.
    int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (f < 0) fail();
    File file(f);
    struct stat st {};
    if (::fstat(f, &st) != 0) fail();
    if (S_ISDIR(st.st_mode)) fail(error_is_directory);
    if (!S_ISREG(st.st_mode)) throw OsError(error_not_regular, not_regular_text);
    // Reads of a regular file never wait, whether or not O_NONBLOCK is set:
    // the flag stays.
    return file;
}

File File::create_unique(const fs::path& dir, const std::string& stem, fs::path& path) {
    std::string name = ((dir.empty() ? fs::path(".") : dir) / (stem + "XXXXXX")).string();
    int f = ::mkostemp(name.data(), O_CLOEXEC);
    if (f < 0) fail();
    path = name;
    return File(f);
}

std::uint64_t File::size() const {
    struct stat st {};
    if (::fstat(fd(handle_), &st) != 0) fail();
    return static_cast<std::uint64_t>(st.st_size);
}

std::size_t File::read_at(std::uint64_t offset, char* buf, std::size_t n) const {
    while (true) {
        ssize_t r = ::pread(fd(handle_), buf, n, static_cast<off_t>(offset));
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) fail();
    }
}

void File::write_all(const char* data, std::size_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd(handle_), data, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            fail();
        }
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void File::set_mode(int mode) {
    if (::fchmod(fd(handle_), static_cast<mode_t>(mode)) != 0) fail();
}

void File::sync() {
    if (::fsync(fd(handle_)) != 0) fail();
}

void File::close() {
    int rc = ::close(fd(handle_));
    handle_ = invalid;
    if (rc != 0) fail();
}

void replace_file(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail();
}

void sync_dir(const fs::path& dir) {
    int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d >= 0) {
        ::fsync(d);
        ::close(d);
    }
}

std::optional<int> file_mode(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return static_cast<int>(st.st_mode & 07777);
}

int new_file_mode() {
    // The creation mask, read without changing it.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("Umask:", 0) == 0) return 0666 & ~static_cast<int>(std::stoul(line.substr(6), nullptr, 8));
    return 0644;
}

void set_path_mode(const fs::path& path, int mode) {
    if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) fail();
}

std::tm utc_time(std::time_t t) {
    std::tm tm{};
    gmtime_r(&t, &tm);
    return tm;
}

fs::path make_temp_dir(const std::string& prefix) {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) base = "/tmp";
    std::string t = (base / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(t.data())) fail();
    return t;
}

void set_exclusive_listener(std::intptr_t socket) {
    int yes = 1;
    ::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

void set_no_delay(std::intptr_t socket) {
    int yes = 1;
    ::setsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

std::intptr_t open_private_socket(int family, int type, int protocol) {
    return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

SocketWait wait_socket(std::intptr_t socket, bool for_writing, int timeout_ms) {
    pollfd p{static_cast<int>(socket), static_cast<short>(for_writing ? POLLOUT : POLLIN), 0};
    int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return SocketWait::ready;
    if (rc == 0) return SocketWait::timed_out;
    return errno == EINTR ? SocketWait::interrupted : SocketWait::failed;
}

std::ptrdiff_t socket_receive(std::intptr_t socket, char* buf, std::size_t n) {
    for (;;) {
        ssize_t r = ::recv(static_cast<int>(socket), buf, n, 0);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

std::ptrdiff_t socket_send(std::intptr_t socket, const char* data, std::size_t n) {
    for (;;) {
        ssize_t r = ::send(static_cast<int>(socket), data, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        return r;
    }
}

std::intptr_t open_exclusive_listener(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return -1;
    std::intptr_t s = open_private_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    set_exclusive_listener(s);
    if (::bind(static_cast<int>(s), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(static_cast<int>(s), SOMAXCONN) != 0) {
        ::close(static_cast<int>(s));
        return -1;
    }
    return s;
}

bool socket_address(std::intptr_t socket, bool peer, std::string& ip, int& port) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    char text[INET_ADDRSTRLEN] = {};
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    int rc = peer ? ::getpeername(static_cast<int>(socket), sa, &len) : ::getsockname(static_cast<int>(socket), sa, &len);
    if (rc != 0 || a.sin_family != AF_INET || !::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return false;
    ip = text;
    port = ntohs(a.sin_port);
    return true;
}

void shutdown_and_close(std::intptr_t socket) {
    ::shutdown(static_cast<int>(socket), SHUT_RDWR);
    ::close(static_cast<int>(socket));
}

Accepted accept_connection(std::intptr_t listener, std::intptr_t& connection) {
    int s = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (s >= 0) {
        connection = s;
        return Accepted::connection;
    }
    switch (errno) {
        case EBADF:
        case ENOTSOCK:
        case EINVAL:
        case EOPNOTSUPP:
            return Accepted::gone;
        default:
            return Accepted::failed;
    }
}

namespace {

// The kernel's record of the TCP socket whose own end is `self_ip`:`self_port`
// and whose far end is `far_ip`:`far_port` (IPv4 addresses; a dual-stack IPv6
// socket that reached the far end as ::ffff:a.b.c.d is found as well), by the
// socket diagnostics' exact lookup of that four-tuple. None when the kernel
// knows no such socket or cannot be asked.
std::optional<inet_diag_msg> tcp_socket_record(const in_addr& self_ip, int self_port, const in_addr& far_ip,
                                               int far_port) {
    int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (nl < 0) return std::nullopt;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } ask{};
    ask.head.nlmsg_len = sizeof ask;
    ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.head.nlmsg_flags = NLM_F_REQUEST;  // one socket, not a dump
    ask.req.sdiag_family = AF_INET;
    ask.req.sdiag_protocol = IPPROTO_TCP;
    ask.req.idiag_states = ~0u;
    ask.req.id.idiag_sport = htons(static_cast<std::uint16_t>(self_port));
    ask.req.id.idiag_dport = htons(static_cast<std::uint16_t>(far_port));
    std::memcpy(ask.req.id.idiag_src, &self_ip, 4);
    std::memcpy(ask.req.id.idiag_dst, &far_ip, 4);
    ask.req.id.idiag_cookie[0] = ask.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<inet_diag_msg> found;
    alignas(nlmsghdr) char buf[8192];
    if (::sendto(nl, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof ask)) {
        ssize_t n;
        do n = ::recv(nl, buf, sizeof buf, 0);
        while (n < 0 && errno == EINTR);
        auto* head = reinterpret_cast<nlmsghdr*>(buf);
        if (n > 0 && NLMSG_OK(head, static_cast<std::size_t>(n)) && head->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
            head->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
            found.emplace();
            std::memcpy(&*found, NLMSG_DATA(head), sizeof(inet_diag_msg));
        }
    }
    ::close(nl);
    return found;
}

// Whether an address of the kernel's record (four 32-bit words) is `ip`, as
// an IPv4 socket or as an IPv6 one names it.
bool record_address_is(std::uint8_t family, const std::uint32_t (&words)[4], const in_addr& ip) {
    if (family == AF_INET) return std::memcmp(&words[0], &ip, 4) == 0;
    if (family != AF_INET6) return false;
    unsigned char mapped[16] = {};
    mapped[10] = mapped[11] = 0xff;
    std::memcpy(mapped + 12, &ip, 4);
    return std::memcmp(words, mapped, 16) == 0;
}

}  // namespace

PeerUser tcp_peer_user(const std::string& local_ip, int local_port, const std::string& peer_ip, int peer_port) {
    in_addr ours{}, theirs{};
    if (::inet_pton(AF_INET, local_ip.c_str(), &ours) != 1 || ::inet_pton(AF_INET, peer_ip.c_str(), &theirs) != 1)
        return PeerUser::unknown;
    // The peer's socket: its own end is our peer, its far end us.
    auto record = tcp_socket_record(theirs, peer_port, ours, local_port);
    if (!record) return PeerUser::unknown;
    // The socket of a connection names the user who made it. One that no
    // program holds (no inode) counts only while it waits in a listener's
    // queue (established, or closed by its far end), where it is the
    // listener's maker's; one that its program has closed names no one, and
    // the kernel's remnant of it (FIN_WAIT2, TIME_WAIT) names uid 0. A
    // listener on the peer's port is not the peer.
    const auto& r = *record;
    const bool queued = r.idiag_state == TCP_ESTABLISHED || r.idiag_state == TCP_CLOSE_WAIT;
    if (r.idiag_state == TCP_LISTEN || r.idiag_state == TCP_TIME_WAIT || r.idiag_state == TCP_CLOSE ||
        (r.idiag_inode == 0 && !queued))
        return PeerUser::unknown;
    if (ntohs(r.id.idiag_sport) != peer_port || ntohs(r.id.idiag_dport) != local_port ||
        !record_address_is(r.idiag_family, r.id.idiag_src, theirs) ||
        !record_address_is(r.idiag_family, r.id.idiag_dst, ours))
        return PeerUser::unknown;
    return r.idiag_uid == ::geteuid() ? PeerUser::same : PeerUser::other;
}

void raise_descriptor_limit() {
    rlimit l{};
    if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= l.rlim_max) return;
    l.rlim_cur = l.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &l);
}

namespace {

// This process's children (the web views' helper processes among them),
// from /proc.
std::vector<pid_t> child_processes() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        pid_t pid = std::atoi(it->path().filename().c_str());
        if (pid <= 0) continue;
        std::ifstream in(it->path() / "stat");
        std::string line;
        std::getline(in, line);
        // "pid (name) state ppid ...": the name may hold anything but ends at the last ')'.
        auto close = line.rfind(')');
        if (close == std::string::npos || close + 4 > line.size()) continue;
        if (std::atoi(line.c_str() + close + 4) == self) out.push_back(pid);
    }
    return out;
}

// Ends this process's children and reaps them before the image is replaced:
// the new image knows nothing of them, so each would stay a zombie once it
// ended. They are asked to end, and after a few seconds made to.
void end_children() {
    for (pid_t child : child_processes()) ::kill(child, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        pid_t r = ::waitpid(-1, nullptr, WNOHANG);
        if (r > 0 || (r < 0 && errno == EINTR)) continue;
        if (r < 0) return;  // none left
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t child : child_processes()) ::kill(child, SIGKILL);
    for (;;) {
        pid_t r = ::waitpid(-1, nullptr, 0);
        if (r < 0 && errno != EINTR) return;
    }
}

}  // namespace

void restart_program(const fs::path& program) {
    // The children go first, while the rest of the process still runs with
    // its descriptors: closed earlier, the display connection among them,
    // the toolkit would end the process while it waits for them.
    end_children();
    // Every inherited descriptor (the loopback port among them) is closed so
    // the new image starts as a first instance.
    ::close_range(3, ~0U, 0);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    ::execv(path.c_str(), argv);
}

void exit_now(int code) { ::_exit(code); }

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        ssize_t w = ::write(2, text.data(), text.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(w));
    }
}

bool run_on_big_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t th;
    auto start = [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
    };
    int rc = pthread_create(&th, &attr, start, const_cast<std::function<void()>*>(&body));
    pthread_attr_destroy(&attr);
    if (rc != 0) return false;
    pthread_join(th, nullptr);
    return true;
}

}  // namespace korvo::base::sys
