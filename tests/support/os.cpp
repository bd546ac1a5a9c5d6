/*
 * Gives the test helpers the operating system calls they need, in one version for Linux and one
 * for Windows under wine. Child processes get only the standard streams they are handed: on
 * Windows through an explicit list of inherited handles, on Linux through fork and exec or
 * posix_spawn. On Windows, programs of the build machine run inside a host shell that passes
 * results back through files: an exit code file for run_program, and a log, a pid file and a
 * locked lease file for HostProcess. Loopback sockets, free ports, tree removal and deeply nested
 * folders complete the set, with most failures answered by return values rather than exceptions.
 */
#include "support/os.hpp"

#include <httplib.h>  // brings the socket headers of either OS

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include "base/win_text.hpp"
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared here so that posix_spawnp in run_program can pass this process's environment on to the
// child.
extern char** environ;
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/sys.hpp"
#include "support/eventually.hpp"

namespace korvo::test {

namespace fs = std::filesystem;

namespace {

// Collects a folder's entries before deleting any, so the iterator never walks a folder that is
// changing under it, then removes them depth first; every error is ignored, so an entry that
// vanishes or resists is skipped.
void remove_below(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const auto& p : entries) {
        std::error_code e;
        // symlink_status, not status, so a link to a folder is removed as a link and the walk
        // never follows it out of the tree.
        if (fs::symlink_status(p, e).type() == fs::file_type::directory) remove_below(p);
        fs::remove(p, e);
    }
}

}  // namespace

void remove_tree(const fs::path& dir) {
    // A few rounds, for what a writer still at work puts back meanwhile.
    for (int round = 0; round < 5; ++round) {
        std::error_code ec;
        // Stops once the folder is gone; symlink_status lets a dangling link still count as
        // present so that it is removed too.
        if (!fs::exists(fs::symlink_status(dir, ec))) return;
        remove_below(dir);
        // Fails quietly while something that came back still sits inside; the next round tries
        // again, five rounds at most.
        fs::remove(dir, ec);
    }
}

#ifdef _WIN32

void set_env(const std::string& name, const std::string& value) {
    _wputenv_s(base::wide(name).c_str(), base::wide(value).c_str());
}

// Under _wputenv_s an empty value removes the variable.
void unset_env(const std::string& name) { _wputenv_s(base::wide(name).c_str(), L""); }

void set_data_home(const fs::path& dir) { set_env("APPDATA", dir.string()); }

bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    // Only wine's ntdll exports wine_get_version, so finding that export tells wine apart from
    // Windows.
    return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

std::string host_tool(const std::string& name) {
    // Checks the usual Unix binary folders in order and answers the first path that exists, so
    // "node" becomes "/usr/bin/node" when it is there.
    for (const char* d : {"/usr/bin/", "/usr/local/bin/", "/bin/"}) {
        std::string p = std::string(d) + name;
        if (GetFileAttributesW(base::wide(p).c_str()) != INVALID_FILE_ATTRIBUTES) return p;
    }
    // Not found: the bare name, which run_program then treats as a Windows program because it does
    // not begin with a slash.
    return name;
}

namespace {
// Starts a program with the given standard streams (the null device where
// none is given) and no other handle of this process: a child that also got
// the test's sockets and pipes could keep them open (a pipe reader would then
// wait for ever).
HANDLE start(const std::vector<std::string>& argv, HANDLE out, HANDLE err = nullptr) {
    std::vector<std::wstring> w;
    for (const auto& a : argv) w.push_back(base::wide(a));
    std::wstring cmd = base::command_line(w);
    // Inheritable, since a child can only receive handles marked inheritable, even through the
    // explicit handle list below.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE nul_in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    // A null output device is opened only when the caller gives no output handle.
    HANDLE nul_out = out ? nullptr : CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
    // This process's own standard error, as an inheritable copy.
    HANDLE own_err = nullptr;
    if (!err) {
        HANDLE e = GetStdHandle(STD_ERROR_HANDLE);
        if (e && e != INVALID_HANDLE_VALUE)
            DuplicateHandle(GetCurrentProcess(), e, GetCurrentProcess(), &own_err, 0, TRUE, DUPLICATE_SAME_ACCESS);
    }
    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = nul_in;
    si.StartupInfo.hStdOutput = out ? out : nul_out;
    si.StartupInfo.hStdError = err ? err : own_err;
    // Output and error are often the same pipe end, so duplicates are dropped, and null or invalid
    // handles are skipped; only the handles in this list cross into the child, not every
    // inheritable handle of the process.
    std::vector<HANDLE> inherit;
    for (HANDLE h : {si.StartupInfo.hStdInput, si.StartupInfo.hStdOutput, si.StartupInfo.hStdError})
        if (h && h != INVALID_HANDLE_VALUE && std::find(inherit.begin(), inherit.end(), h) == inherit.end())
            inherit.push_back(h);
    SIZE_T size = 0;
    // This first call only reports the buffer size the list needs; it fails by design and its
    // result is ignored.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<char> attrs(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrs.data());
    BOOL ok = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
              UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                        inherit.size() * sizeof(HANDLE), nullptr, nullptr);
    PROCESS_INFORMATION pi{};
    // Kept so that the message thrown below carries the code of whichever step failed, the
    // attribute setup or CreateProcessW.
    DWORD e = GetLastError();
    if (ok) {
        si.lpAttributeList = list;
        // bInheritHandles must be TRUE for the handle list to take effect; CREATE_NO_WINDOW stops
        // a console program from opening a window.
        ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT,
                            nullptr, nullptr, &si.StartupInfo, &pi);
        e = GetLastError();
        DeleteProcThreadAttributeList(list);
    }
    // The child holds its own copies by now, so the null devices and the copy of standard error
    // are closed whether or not the start worked.
    CloseHandle(nul_in);
    if (nul_out) CloseHandle(nul_out);
    if (own_err) CloseHandle(own_err);
    if (!ok) throw std::runtime_error("cannot start " + argv.at(0) + " (os error " + std::to_string(e) + ")");
    // For a host program wine gives no process handle, and a thread handle
    // that is not this process's to close (it may name a socket by then).
    if (pi.hProcess) CloseHandle(pi.hThread);
    // May be null for a host program under wine, which start_host_shell allows for.
    return pi.hProcess;
}
}  // namespace

namespace {

// The host's name for a Windows path, as wine maps it.
std::string unix_path(const std::string& path) {
    using ToUnix = char*(__cdecl*)(const wchar_t*);
    // Looked up once; on real Windows the export is missing and every path passes unchanged.
    static const auto to_unix =
        reinterpret_cast<ToUnix>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name"));
    if (!to_unix) return path;
    char* u = to_unix(base::wide(path).c_str());
    if (!u) return path;
    std::string out = u;
    // The answer was allocated on the process heap, so it is freed there after being copied.
    HeapFree(GetProcessHeap(), 0, u);
    return out;
}

bool is_windows_path(const std::string& s) {
    // A drive letter, a colon and a slash of either kind, as in "C:\tmp" or "z:/x"; at least three
    // characters are needed.
    return s.size() > 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':' && (s[2] == '\\' || s[2] == '/');
}

int wait_for_exit(HANDLE p) {
    WaitForSingleObject(p, INFINITE);
    // Starts at 1 so that a failed GetExitCodeProcess reads as failure rather than as 0.
    DWORD code = 1;
    GetExitCodeProcess(p, &code);
    CloseHandle(p);
    return int(code);
}

}  // namespace

// Drive paths go through wine's mapping; any other path is taken as a host path already and only
// gets forward slashes, so \tmp\x becomes /tmp/x.
std::string host_path(const fs::path& path) {
    std::string p = path.string();
    if (is_windows_path(p)) return unix_path(p);
    std::replace(p.begin(), p.end(), '\\', '/');  // a host path already
    return p;
}

void start_host_shell(const std::string& script, const std::vector<std::string>& args) {
    // The "sh" after the script becomes $0, so the caller's arguments start at $1.
    std::vector<std::string> sh{"/bin/sh", "-c", script, "sh"};
    for (const auto& arg : args) sh.push_back(is_windows_path(arg) ? unix_path(arg) : arg);
    // Not waited for: the process handle, when wine gives one, is closed at once.
    if (HANDLE shell = start(sh, nullptr)) CloseHandle(shell);
}

namespace {
// A missing file reads as empty, which ended() and stop() depend on while the shell has not yet
// written it.
std::string read_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The host shell's last line in the log once the program has ended.
constexpr const char* ended_mark = "korvo: host program ended";
}  // namespace

// The program's output goes to a log, its process id to a file. Its end is
// tied to a lease: a file this process holds locked. Wine takes the lock as
// a POSIX lock of its server, which the host sees in /proc/locks and which
// goes when this process ends, however it ends; a watcher in the host shell
// then stops the program.
HostProcess::HostProcess(const std::vector<std::string>& argv, const fs::path& dir)
    : log_(dir / "log"), pid_file_(dir / "pid") {
    // Created afresh and locked at once; the handle stays open in lease_ until stop(), and the
    // lock held through it is what keeps the host program running.
    const fs::path lease = dir / "lease";
    HANDLE h = CreateFileW(lease.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot make " + lease.string());
    OVERLAPPED o{};
    // One byte at offset 0 is locked without waiting; the watcher looks only for the file's inode
    // in /proc/locks, not for the range.
    if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o)) {
        CloseHandle(h);
        throw std::runtime_error("cannot lock " + lease.string());
    }
    lease_ = reinterpret_cast<std::intptr_t>(h);
    // The script receives log, pid file, lease and end mark as $1 to $4, then the program and its
    // arguments; start_host_shell maps the Windows paths among them to host paths.
    std::vector<std::string> args{log_.string(), pid_file_.string(), lease.string(), ended_mark};
    args.insert(args.end(), argv.begin(), argv.end());
    // The pid goes to a .part file that is then renamed, so a reader never sees half an id; the
    // watcher loops while the lease's inode appears in /proc/locks and kills the program once it
    // is gone; when the program ends, the watcher is killed and the end mark is appended to the
    // log.
    start_host_shell(
        "log=$1; pid=$2; lease=$3; mark=$4; shift 4; exec 2>/dev/null\n"
        "\"$@\" </dev/null >\"$log\" 2>&1 &\n"
        "child=$!\n"
        "echo $child >\"$pid.part\"; mv \"$pid.part\" \"$pid\"\n"
        "inode=$(stat -c %i \"$lease\")\n"
        "(while grep -q \":$inode \" /proc/locks; do sleep 1; done; kill $child) </dev/null >/dev/null 2>&1 &\n"
        "watcher=$!\n"
        "wait $child\n"
        "kill $watcher\n"
        "echo \"$mark\" >>\"$log\"\n",
        args);
}

std::string HostProcess::output() const { return read_text(log_); }

// The mark is written only after the shell's wait returns, so a program that prints nothing still
// counts as ended.
bool HostProcess::ended() const { return output().find(ended_mark) != std::string::npos; }

void HostProcess::stop() {
    // lease_ of -1 means already stopped, so a second stop() or the destructor after stop() does
    // nothing.
    if (lease_ == -1) return;
    // The shell writes the id right after the start; wait for it if need be.
    std::string pid;
    // One 30-second deadline covers both waits below; the second only gets what the first left
    // over.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    test::eventually(
        [&] {
            if (ended()) return true;
            std::istringstream(read_text(pid_file_)) >> pid;
            return !pid.empty();
        },
        std::chrono::seconds(30));
    // Only an all-digit id reaches kill, so a half-read or odd file is never passed on; when the
    // program ended first, pid may be empty and no kill is sent.
    if (!pid.empty() && pid.find_first_not_of("0123456789") == std::string::npos) run_program({"kill", pid});
    test::eventually([&] { return ended(); },
                     std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    // Closing the handle releases the lock even when the program did not end in time, so the
    // watcher can still stop it.
    CloseHandle(reinterpret_cast<HANDLE>(lease_));
    lease_ = -1;
}

HostProcess::~HostProcess() { stop(); }

int run_program(const std::vector<std::string>& argv) {
    std::vector<std::string> a = argv;
    // The name is mapped first, so a tool found in the Unix binary folders takes the host path
    // below.
    a[0] = host_tool(a[0]);
    // A name that does not start with a slash is a Windows program, started directly and waited
    // for.
    if (a[0].empty() || a[0][0] != '/') return wait_for_exit(start(a, nullptr));
    // A host program: wine starts it but has no exit code for it, and it
    // reads host paths. The host shell runs it and writes its code to a file.
    fs::path dir = base::sys::make_temp_dir("korvo-run-");
    fs::path status = dir / "code";
    // The status path goes first, as $1, which the script shifts off before running the rest.
    a.insert(a.begin(), status.string());
    // The code is written to a .part file and renamed, so the reader never parses a partial
    // number.
    start_host_shell("s=$1; shift; \"$@\" </dev/null >/dev/null; echo $? >\"$s.part\"; mv \"$s.part\" \"$s\"", a);
    // Read once it can be: a file renamed into place may be seen a moment
    // before it can be opened.
    int code = -1;
    // Tried for up to two minutes; code stays -1 when nothing readable arrived.
    const bool ended = test::eventually(
        [&] {
            std::ifstream in(status);
            return static_cast<bool>(in >> code);
        },
        std::chrono::seconds(120));
    // The folder is removed in either case, before a timeout is reported.
    remove_tree(dir);
    if (!ended) throw std::runtime_error(a[0] + " did not end");
    return code;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool with_stderr) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE rd, wr;
    if (!CreatePipe(&rd, &wr, &sa, 0)) throw std::runtime_error("cannot make a pipe");
    // The read end is made non-inheritable, so no child started by this process, now or later,
    // holds it open.
    SetHandleInformation(rd, HANDLE_FLAG_INHERIT, 0);
    try {
        // Standard output, and with with_stderr also standard error, share the write end; without
        // it the child writes its errors to this process's own standard error.
        process_ = reinterpret_cast<std::intptr_t>(start(argv, wr, with_stderr ? wr : nullptr));
    } catch (...) {
        CloseHandle(rd);
        CloseHandle(wr);
        throw;
    }
    // The child has its own copy; closing this one lets ReadFile see the end once the child exits.
    CloseHandle(wr);
    out_ = reinterpret_cast<std::intptr_t>(rd);
}

std::size_t ChildProcess::read(char* buf, std::size_t n) {
    DWORD got = 0;
    // After the child's exit ReadFile fails on the broken pipe, which is answered as 0, the end.
    if (out_ == -1 || !ReadFile(reinterpret_cast<HANDLE>(out_), buf, DWORD(n), &got, nullptr)) return 0;
    return got;
}

// Hands the read end to a detached thread that discards everything up to the end and then closes
// it; out_ becomes -1, so read() answers 0 and the destructor does not close it a second time.
void ChildProcess::drain() {
    HANDLE h = reinterpret_cast<HANDLE>(out_);
    out_ = -1;
    std::thread([h] {
        char b[4096];
        DWORD got = 0;
        while (ReadFile(h, b, sizeof b, &got, nullptr) && got > 0) {
        }
        CloseHandle(h);
    }).detach();
}

int ChildProcess::wait() {
    // process_ of -1 means that wait() or terminate() has already taken the handle.
    if (process_ == -1) throw std::logic_error("the child process was already waited for");
    HANDLE p = reinterpret_cast<HANDLE>(process_);
    process_ = -1;
    return wait_for_exit(p);
}

void ChildProcess::terminate() {
    if (process_ == -1) return;
    HANDLE p = reinterpret_cast<HANDLE>(process_);
    // Exit code 1, then waited for so that the process is gone before its handle is closed.
    TerminateProcess(p, 1);
    WaitForSingleObject(p, INFINITE);
    CloseHandle(p);
    process_ = -1;
}

ChildProcess::~ChildProcess() {
    terminate();
    if (out_ != -1) CloseHandle(reinterpret_cast<HANDLE>(out_));
}

#else

// The third argument, 1, overwrites any existing value.
void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

void set_data_home(const fs::path& dir) { set_env("XDG_DATA_HOME", dir.string()); }

bool under_wine() { return false; }

std::string host_tool(const std::string& name) { return name; }

int run_program(const std::vector<std::string>& argv) {
    // Copied because the exec argument array needs pointers to mutable chars, with a null entry at
    // the end.
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input and output go to /dev/null; standard error stays this process's own.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // posix_spawnp searches PATH for the name and reports failure through its result, not errno.
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0));
    int st = 0;
    waitpid(pid, &st, 0);
    // The exit code when the program exited normally, -1 when a signal ended it.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, bool with_stderr) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> copy = argv;
    std::vector<char*> args;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    // Taken before fork so the child can tell whether its parent died before PR_SET_PDEATHSIG took
    // effect.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
        // The child goes with the test process, however that one ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent ended between fork and prctl, the death signal would never come, so the
        // child quits at once.
        if (::getppid() != parent) _exit(1);
        ::dup2(out[1], 1);
        if (with_stderr) ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        ::execvp(args[0], args.data());
        // Reached only when execvp fails; 127 is the shell's code for a command not found, and
        // _exit skips the atexit handlers and stdio buffers copied from the parent.
        _exit(127);
    }
    ::close(out[1]);
    // The write end is already closed in the parent, so that the pipe can report its end; when
    // fork failed, only the read end is left to close.
    if (pid < 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + argv.at(0));
    }
    process_ = pid;
    out_ = out[0];
}

std::size_t ChildProcess::read(char* buf, std::size_t n) {
    if (out_ == -1) return 0;
    while (true) {
        // Retried when a signal interrupts it; any other error reads as the end.
        ssize_t r = ::read(static_cast<int>(out_), buf, n);
        if (r >= 0) return static_cast<std::size_t>(r);
        if (errno != EINTR) return 0;
    }
}

void ChildProcess::drain() {
    int fd = static_cast<int>(out_);
    out_ = -1;
    std::thread([fd] {
        char b[4096];
        // Reads until end of file or error, then closes the descriptor it was handed.
        while (::read(fd, b, sizeof b) > 0) {
        }
        ::close(fd);
    }).detach();
}

int ChildProcess::wait() {
    if (process_ == -1) throw std::logic_error("the child process was already waited for");
    pid_t pid = static_cast<pid_t>(process_);
    process_ = -1;
    int st = 0;
    // Retried on EINTR; any other failure answers -1, as for a signal.
    while (::waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Sends SIGTERM and reaps the child so no zombie is left; does nothing once wait() or terminate()
// has run.
void ChildProcess::terminate() {
    if (process_ == -1) return;
    ::kill(static_cast<pid_t>(process_), SIGTERM);
    ::waitpid(static_cast<pid_t>(process_), nullptr, 0);
    process_ = -1;
}

ChildProcess::~ChildProcess() {
    terminate();
    if (out_ != -1) ::close(static_cast<int>(out_));
}

#endif

#ifdef _WIN32
// On Windows the texts are built by base::sys::error_text from its error codes; on Linux they are
// fixed strings carrying errno numbers 2 and 21.
std::string missing_file_text() { return base::sys::error_text(base::sys::error_not_found); }
std::string folder_as_file_text() { return base::sys::error_text(base::sys::error_is_directory); }
#else
std::string missing_file_text() { return "No such file or directory (os error 2)"; }
std::string folder_as_file_text() { return "Is a directory (os error 21)"; }
#endif

// ---- loopback connection (Berkeley sockets on both) ------------------------

#ifdef _WIN32
namespace {
using sock_t = SOCKET;
// Windows send raises no SIGPIPE, so it needs no flag.
constexpr int send_flags = 0;
void close_socket(std::intptr_t s) { ::closesocket(static_cast<SOCKET>(s)); }
}  // namespace
#else
namespace {
using sock_t = int;
constexpr int send_flags = MSG_NOSIGNAL;  // a closed peer is an error, not SIGPIPE
void close_socket(std::intptr_t s) { ::close(static_cast<int>(s)); }
}  // namespace
#endif

namespace {
void start_sockets() {
#ifdef _WIN32
    // WSAStartup runs once per process, on first use of any socket helper.
    static const bool started = [] {
        WSADATA d;
        return WSAStartup(MAKEWORD(2, 2), &d) == 0;
    }();
    (void)started;
#endif
}
}  // namespace

// Binds port 0 on loopback so the system picks a free port, reads it back and closes the socket
// again.
int free_port() {
    start_sockets();
    sock_t s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close_socket(static_cast<std::intptr_t>(s));
    // sin_port is in network byte order, hence ntohs.
    return ntohs(a.sin_port);
}

LoopbackConnection::LoopbackConnection(int port) {
    start_sockets();
    sock_t s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure socket_ stays -1, which connected() reports.
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close_socket(static_cast<std::intptr_t>(s));
        return;
    }
    socket_ = static_cast<std::intptr_t>(s);
}

LoopbackConnection::~LoopbackConnection() {
    if (socket_ != -1) close_socket(socket_);
}

void LoopbackConnection::send_all(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        auto n = ::send(static_cast<sock_t>(socket_), data.data() + done, static_cast<int>(data.size() - done), send_flags);
        // A result of 0 or an error ends the send without a report, and the rest stays unsent.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

std::ptrdiff_t LoopbackConnection::receive(char* buf, std::size_t n, int timeout_ms) {
#ifdef _WIN32
    WSAPOLLFD p{static_cast<SOCKET>(socket_), POLLRDNORM, 0};
    int ready = ::WSAPoll(&p, 1, timeout_ms);
#else
    pollfd p{static_cast<int>(socket_), POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
#endif
    // A timeout answers -1, apart from 0, which means the end or a failed poll.
    if (ready == 0) return -1;
    if (ready < 0) return 0;
    auto r = ::recv(static_cast<sock_t>(socket_), buf, static_cast<int>(n), 0);
    // recv's 0 (the peer closed) and its errors both answer 0.
    return r > 0 ? static_cast<std::ptrdiff_t>(r) : 0;
}

#ifndef _WIN32
// Mode 0600: only the owner may read and write.
int make_fifo(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0 ? 0 : errno; }

namespace {
// The open folders from `root` down, one per level made.
std::vector<int> open_levels(const std::filesystem::path& root, const std::string& dir_name, int levels, bool make) {
    // O_CLOEXEC keeps these folder descriptors out of any program started meanwhile.
    std::vector<int> fds{::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    // Each level is made when asked and opened relative to the one before, so no call takes a path
    // longer than one name; the loop stops at the first level that cannot be opened.
    for (int i = 0; i < levels && fds.back() >= 0; ++i) {
        if (make) (void)::mkdirat(fds.back(), dir_name.c_str(), 0700);
        int next = ::openat(fds.back(), dir_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) break;
        fds.push_back(next);
    }
    return fds;
}
}  // namespace

bool make_deep_tree(const std::filesystem::path& root, const std::string& dir_name, int levels,
                    const std::string& file_name, const std::string& bytes) {
    auto fds = open_levels(root, dir_name, levels, true);
    // Complete means levels + 1 descriptors, the root and one per level, so 4 for levels 3.
    bool ok = fds.back() >= 0 && static_cast<int>(fds.size()) == levels + 1;
    if (ok) {
        int f = ::openat(fds.back(), file_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        // A short write counts as a failure.
        ok = f >= 0 && ::write(f, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
        if (f >= 0) ::close(f);
    }
    // Every descriptor is closed whatever the outcome.
    for (int fd : fds)
        if (fd >= 0) ::close(fd);
    return ok;
}

void remove_deep_tree(const std::filesystem::path& root, const std::string& dir_name, int levels,
                      const std::string& file_name) {
    auto fds = open_levels(root, dir_name, levels, false);
    // Starts at the deepest level reached, removing the file first.
    if (fds.back() >= 0) (void)::unlinkat(fds.back(), file_name.c_str(), 0);
    // From the deepest level up, each folder is closed and then removed through its parent's
    // descriptor; unlinkat fails quietly on a folder that still holds something.
    for (std::size_t i = fds.size(); i-- > 1;) {
        ::close(fds[i]);
        (void)::unlinkat(fds[i - 1], dir_name.c_str(), AT_REMOVEDIR);
    }
    // The root itself is only closed, never removed.
    if (fds[0] >= 0) ::close(fds[0]);
}
#endif

}  // namespace korvo::test
