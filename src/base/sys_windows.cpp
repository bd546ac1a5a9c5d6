// The OS calls of sys.hpp on Windows (Win32).
#include <winsock2.h>
#include <ws2tcpip.h>
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// after windows.h
#include <iphlpapi.h>

#include <cstdlib>
#include <cstring>
#include <random>

#include "base/sys.hpp"
#include "base/win_text.hpp"

namespace korvo::base::sys {

namespace fs = std::filesystem;

// The three codes are Win32 error numbers, so an OsError thrown here carries one of them in its
// code, and callers compare against these constants instead of raw values.
const int error_not_found = ERROR_FILE_NOT_FOUND;
const int error_is_directory = 336;  // ERROR_DIRECTORY_NOT_SUPPORTED
const int error_not_regular = ERROR_INVALID_PARAMETER;

// The message is the system's own text for the code. FormatMessageW allocates the buffer, which is
// freed with LocalFree. Trailing newlines, carriage returns, spaces and periods are then trimmed,
// so a text ending in ".\r\n" for code 2 reads "...text (os error 2)".
std::string error_text(int code) {
    wchar_t* buf = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, DWORD(code), 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    // When FormatMessageW finds no text (n is 0), a fixed fallback is used, so the result never
    // starts with the bare suffix.
    std::wstring text = n && buf ? std::wstring(buf, n) : L"Unknown error";
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' || text.back() == L'.'))
        text.pop_back();
    return narrow(text) + " (os error " + std::to_string(code) + ")";
}

OsError::OsError(int code) : std::runtime_error(error_text(code)), code(code) {}
OsError::OsError(int code, const std::string& text) : std::runtime_error(text), code(code) {}

namespace {

// The default argument reads GetLastError at the call, so fail() has to come straight after the
// failing call, before anything else can reset the thread's last error.
[[noreturn]] void fail(DWORD e = GetLastError()) { throw OsError(int(e)); }
HANDLE h(std::intptr_t v) { return reinterpret_cast<HANDLE>(v); }

// Builds unique_suffix_length characters for create_unique and make_temp_dir. Each thread seeds
// its own generator once, from a random device value mixed with the tick count and the process id,
// so threads never share one generator.
std::wstring random_suffix() {
    static thread_local std::mt19937_64 gen{(std::random_device{}() * 0x9E3779B97F4A7C15ull) ^ GetTickCount64() ^
                                            (std::uint64_t(GetCurrentProcessId()) << 32)};
    static constexpr wchar_t digits[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    std::wstring s;
    // digits holds 36 letters and digits plus its terminating null; gen() % 36 runs from 0 to 35,
    // so the null is never picked.
    for (std::size_t i = 0; i < unique_suffix_length; ++i) s += digits[gen() % 36];
    return s;
}

}  // namespace

// A moved-from File holds invalid, so each handle is closed by exactly one owner.
File::~File() {
    if (is_open()) CloseHandle(h(handle_));
}

File::File(File&& other) noexcept : handle_(other.handle_) { other.handle_ = invalid; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        if (is_open()) CloseHandle(h(handle_));
        handle_ = other.handle_;
        other.handle_ = invalid;
    }
    return *this;
}

// The share flags let other programs keep reading, writing, renaming or deleting the file while
// this handle is open.
File File::open_read(const fs::path& path) {
    // Backup semantics open folders too, so that they are told apart.
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (f == INVALID_HANDLE_VALUE) {
        // A missing folder on the way, or an empty name, is a missing file too.
        DWORD e = GetLastError();
        // Folding both errors into ERROR_FILE_NOT_FOUND lets callers test error_not_found alone
        // for every form of a missing file.
        fail(e == ERROR_PATH_NOT_FOUND || e == ERROR_INVALID_NAME ? DWORD(ERROR_FILE_NOT_FOUND) : e);
    }
    File file(reinterpret_cast<std::intptr_t>(f));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(f, &info)) fail();
    // The folder test comes before the type test, so a folder gets error_is_directory and not the
    // not-regular error.
    if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) fail(DWORD(error_is_directory));
    // FILE_TYPE_DISK rules out pipes and character devices such as consoles; they fail with
    // not_regular_text.
    if (GetFileType(f) != FILE_TYPE_DISK) throw OsError(error_not_regular, not_regular_text);
    return file;
}

// CREATE_NEW fails when the name exists, so up to 64 random names are tried. A clash tries again
// and any other error throws at once. path is set only on success.
File File::create_unique(const fs::path& dir, const std::string& stem, fs::path& path) {
    fs::path base = dir.empty() ? fs::path(".") : dir;
    for (int attempt = 0; attempt < 64; ++attempt) {
        fs::path name = base / (wide(stem) + random_suffix());
        HANDLE f = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            path = name;
            return File(reinterpret_cast<std::intptr_t>(f));
        }
        DWORD e = GetLastError();
        if (e == ERROR_PATH_NOT_FOUND) fail(ERROR_FILE_NOT_FOUND);  // as for a file in a missing folder
        if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) fail(e);
    }
    // Reached only after 64 clashes in a row.
    fail(ERROR_FILE_EXISTS);
}

std::uint64_t File::size() const {
    LARGE_INTEGER n{};
    if (!GetFileSizeEx(h(handle_), &n)) fail();
    return static_cast<std::uint64_t>(n.QuadPart);
}

// The 64-bit offset is split into two 32-bit halves. For example, offset 0x100000010 gives
// OffsetHigh 1 and Offset 0x10. One call reads at most 1u << 30 bytes, because ReadFile takes a
// DWORD count. It may return fewer than n, and returns 0 at or past the end, where a positioned
// ReadFile reports ERROR_HANDLE_EOF.
std::size_t File::read_at(std::uint64_t offset, char* buf, std::size_t n) const {
    OVERLAPPED at{};
    at.Offset = DWORD(offset & 0xffffffffu);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    DWORD want = DWORD(std::min<std::size_t>(n, 1u << 30));
    if (!ReadFile(h(handle_), buf, want, &got, &at)) {
        DWORD e = GetLastError();
        if (e == ERROR_HANDLE_EOF) return 0;
        fail(e);
    }
    return got;
}

// Writes in chunks of at most 1 GiB until all n bytes are written. It writes at the handle's
// current position, while read_at names its own offset.
void File::write_all(const char* data, std::size_t n) {
    while (n > 0) {
        DWORD put = 0;
        if (!WriteFile(h(handle_), data, DWORD(std::min<std::size_t>(n, 1u << 30)), &put, nullptr)) fail();
        data += put;
        n -= put;
    }
}

// Permission bits are not applied on this platform. sync_dir, file_mode, new_file_mode and
// set_path_mode below are likewise fixed or empty.
void File::set_mode(int) {}

void File::sync() {
    if (!FlushFileBuffers(h(handle_))) fail();
}

// handle_ is cleared before any throw, so the destructor never closes the handle a second time.
void File::close() {
    BOOL ok = CloseHandle(h(handle_));
    handle_ = invalid;
    if (!ok) fail();
}

// MOVEFILE_REPLACE_EXISTING overwrites an existing target. MOVEFILE_WRITE_THROUGH returns only
// after the move has been flushed to disk.
void replace_file(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) fail();
}

void sync_dir(const fs::path&) {}

// Never reports a mode, so callers have no mode here to carry over.
std::optional<int> file_mode(const fs::path&) { return std::nullopt; }

int new_file_mode() { return 0666; }

void set_path_mode(const fs::path&, int) {}

std::tm utc_time(std::time_t t) {
    std::tm tm{};
    gmtime_s(&tm, &t);
    return tm;
}

// GetTempPathW returns the needed size when the buffer is too small, so a result over MAX_PATH
// counts as failure. Names are then tried up to 64 times, as in create_unique.
fs::path make_temp_dir(const std::string& prefix) {
    wchar_t base[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, base);
    if (n == 0 || n > MAX_PATH) fail();
    for (int attempt = 0; attempt < 64; ++attempt) {
        fs::path dir = fs::path(base) / (wide(prefix) + random_suffix());
        if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        if (GetLastError() != ERROR_ALREADY_EXISTS) fail();
    }
    fail(ERROR_ALREADY_EXISTS);
}

// SO_EXCLUSIVEADDRUSE keeps any other socket from binding the same address and port while this one
// holds it.
void set_exclusive_listener(std::intptr_t socket) {
    BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                 sizeof yes);
}

void set_no_delay(std::intptr_t socket) {
    BOOL yes = TRUE;
    ::setsockopt(static_cast<SOCKET>(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

std::intptr_t open_private_socket(int family, int type, int protocol) {
    // WSA_FLAG_NO_HANDLE_INHERIT keeps child processes from inheriting the socket.
    SOCKET s = ::WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return s == INVALID_SOCKET ? -1 : static_cast<std::intptr_t>(s);
}

SocketWait wait_socket(std::intptr_t socket, bool for_writing, int timeout_ms) {
    WSAPOLLFD p{static_cast<SOCKET>(socket), static_cast<SHORT>(for_writing ? POLLWRNORM : POLLRDNORM), 0};
    int rc = ::WSAPoll(&p, 1, timeout_ms);
    if (rc > 0) return SocketWait::ready;
    if (rc == 0) return SocketWait::timed_out;
    // Only WSAEINTR maps to interrupted; every other error is failed.
    return WSAGetLastError() == WSAEINTR ? SocketWait::interrupted : SocketWait::failed;
}

std::ptrdiff_t socket_receive(std::intptr_t socket, char* buf, std::size_t n) {
    // recv takes an int count, so at most 1 GiB is asked for in one call, and callers must loop
    // for the rest. SOCKET_ERROR becomes -1 and is not retried; the cause stays in
    // WSAGetLastError.
    int r = ::recv(static_cast<SOCKET>(socket), buf, int(std::min<std::size_t>(n, 1u << 30)), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

std::ptrdiff_t socket_send(std::intptr_t socket, const char* data, std::size_t n) {
    int r = ::send(static_cast<SOCKET>(socket), data, int(std::min<std::size_t>(n, 1u << 30)), 0);
    return r == SOCKET_ERROR ? -1 : r;
}

// Returns -1 for IPv4 text that fails to parse, or for a failed socket, bind or listen. On a
// failed bind or listen the socket is closed first. The exclusive option is set before bind, where
// it takes effect.
std::intptr_t open_exclusive_listener(const std::string& ip, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<u_short>(port));
    if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return -1;
    std::intptr_t s = open_private_socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return -1;
    set_exclusive_listener(s);
    auto sock = static_cast<SOCKET>(s);
    if (::bind(sock, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 || ::listen(sock, SOMAXCONN) != 0) {
        ::closesocket(sock);
        return -1;
    }
    return s;
}

// Reports IPv4 addresses only. It returns false for another family or on failure, and then leaves
// ip and port untouched.
bool socket_address(std::intptr_t socket, bool peer, std::string& ip, int& port) {
    sockaddr_in a{};
    int len = sizeof a;
    char text[INET_ADDRSTRLEN] = {};
    auto* sa = reinterpret_cast<sockaddr*>(&a);
    int rc = peer ? ::getpeername(static_cast<SOCKET>(socket), sa, &len)
                  : ::getsockname(static_cast<SOCKET>(socket), sa, &len);
    if (rc != 0 || a.sin_family != AF_INET || !::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text)) return false;
    ip = text;
    port = ntohs(a.sin_port);
    return true;
}

void shutdown_and_close(std::intptr_t socket) {
    ::shutdown(static_cast<SOCKET>(socket), SD_BOTH);
    ::closesocket(static_cast<SOCKET>(socket));
}

// The accepted socket's inherit flag is cleared, as open_private_socket does for its own sockets.
// Errors that mean the listener can no longer be used map to gone; any other maps to failed.
Accepted accept_connection(std::intptr_t listener, std::intptr_t& connection) {
    SOCKET s = ::accept(static_cast<SOCKET>(listener), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
        SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        connection = static_cast<std::intptr_t>(s);
        return Accepted::connection;
    }
    switch (WSAGetLastError()) {
        case WSAENOTSOCK:
        case WSAEINVAL:
        case WSAEOPNOTSUPP:
        case WSANOTINITIALISED:
            return Accepted::gone;
        default:
            return Accepted::failed;
    }
}

namespace {

// The user of a process's token, compared with this process's user.
PeerUser user_of_process(DWORD pid) {
    // Our own process is the same user without opening any token.
    if (pid == GetCurrentProcessId()) return PeerUser::same;
    // Makes the usual two calls, one to learn the size and one to fill the buffer. It returns the
    // SID's bytes as a string, so two users compare with ==. An empty string means failure.
    auto token_user = [](HANDLE process) -> std::string {
        HANDLE token = nullptr;
        if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        std::string buf(size, '\0');
        bool ok = size > 0 && GetTokenInformation(token, TokenUser, buf.data(), size, &size);
        CloseHandle(token);
        if (!ok) return {};
        PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
        return std::string(static_cast<const char*>(sid), GetLengthSid(sid));
    };
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        // Another user's process is closed to this one.
        return GetLastError() == ERROR_ACCESS_DENIED ? PeerUser::other : PeerUser::unknown;
    }
    std::string theirs = token_user(process);
    CloseHandle(process);
    std::string ours = token_user(GetCurrentProcess());
    // If either SID could not be read, the answer is unknown, not a guess.
    if (theirs.empty() || ours.empty()) return PeerUser::unknown;
    return theirs == ours ? PeerUser::same : PeerUser::other;
}

}  // namespace

namespace {

// One of the system's TCP connection tables with each row's owning process;
// empty when it cannot be read.
std::string tcp_table(ULONG family) {
    // GetExtendedTcpTable reports the size it needs. The buffer grows to that size plus 4096,
    // leaving room for rows added between calls. There are four attempts, and an empty string
    // means failure.
    std::string table;
    for (int attempt = 0; attempt < 4; ++attempt) {
        ULONG size = static_cast<ULONG>(table.size());
        DWORD rc = GetExtendedTcpTable(table.empty() ? nullptr : table.data(), &size, FALSE, family,
                                       TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == NO_ERROR) return table;
        if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
        table.assign(size + 4096, '\0');
    }
    return {};
}

// Ports sit in network byte order in a DWORD's low 16 bits. Port 8080 (0x1F90) is stored as
// 0x901F, and row_port gives back 8080.
u_short row_port(DWORD port) { return ntohs(static_cast<u_short>(port)); }

}  // namespace

// Searches the IPv4 table first, then the IPv6 table using mapped addresses. The first row whose
// local end is the peer and whose remote end is us decides, through its owning process.
PeerUser tcp_peer_user(const std::string& local_ip, int local_port, const std::string& peer_ip, int peer_port) {
    in_addr ours{}, theirs{};
    if (inet_pton(AF_INET, local_ip.c_str(), &ours) != 1 || inet_pton(AF_INET, peer_ip.c_str(), &theirs) != 1)
        return PeerUser::unknown;
    // The peer's socket: its local end is our peer, its remote end us.
    std::string v4 = tcp_table(AF_INET);
    if (v4.size() >= sizeof(MIB_TCPTABLE_OWNER_PID)) {
        const auto* rows = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = rows->table[i];
            if (row.dwLocalAddr == theirs.s_addr && row.dwRemoteAddr == ours.s_addr &&
                row_port(row.dwLocalPort) == peer_port && row_port(row.dwRemotePort) == local_port)
                return user_of_process(row.dwOwningPid);
        }
    }
    // A peer with an IPv6 socket names the addresses as ::ffff:a.b.c.d.
    auto mapped = [](const in_addr& a) {
        std::string m(10, '\0');
        m += "\xff\xff";
        m.append(reinterpret_cast<const char*>(&a), 4);
        return m;
    };
    const std::string their6 = mapped(theirs), our6 = mapped(ours);
    std::string v6 = tcp_table(AF_INET6);
    if (v6.size() >= sizeof(MIB_TCP6TABLE_OWNER_PID)) {
        const auto* rows = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6.data());
        for (DWORD i = 0; i < rows->dwNumEntries; ++i) {
            const MIB_TCP6ROW_OWNER_PID& row = rows->table[i];
            if (std::memcmp(row.ucLocalAddr, their6.data(), 16) == 0 &&
                std::memcmp(row.ucRemoteAddr, our6.data(), 16) == 0 && row_port(row.dwLocalPort) == peer_port &&
                row_port(row.dwRemotePort) == local_port)
                return user_of_process(row.dwOwningPid);
        }
    }
    return PeerUser::unknown;
}

// Sockets are not counted against a descriptor limit here.
void raise_descriptor_limit() {}

// The new copy is started with inheritance off, so it holds none of this process's handles. This
// process then exits at once. If CreateProcessW fails, the function returns and the current
// process carries on.
void restart_program(const fs::path& program) {
    std::wstring cmd = command_line({program.wstring()});
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    exit_now(0);
}

// _exit skips atexit handlers and static destructors.
void exit_now(int code) { ::_exit(code); }

// Stops without error when there is no stderr handle, when WriteFile fails, or when it writes
// nothing.
void write_stderr(std::string_view text) {
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    while (!text.empty() && err && err != INVALID_HANDLE_VALUE) {
        DWORD put = 0;
        if (!WriteFile(err, text.data(), DWORD(std::min<std::size_t>(text.size(), 1u << 30)), &put, nullptr) || !put)
            return;
        text.remove_prefix(put);
    }
}

// STACK_SIZE_PARAM_IS_A_RESERVATION makes stack_bytes the reserved size rather than the first
// commit. The caller waits for the thread to end, so body stays alive throughout. The result is
// false only when the thread cannot be created.
bool run_on_big_stack(std::size_t stack_bytes, const std::function<void()>& body) {
    auto start = [](void* p) -> DWORD {
        (*static_cast<const std::function<void()>*>(p))();
        return 0;
    };
    HANDLE th = CreateThread(nullptr, stack_bytes, start, const_cast<std::function<void()>*>(&body),
                             STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!th) return false;
    WaitForSingleObject(th, INFINITE);
    CloseHandle(th);
    return true;
}

}  // namespace korvo::base::sys
