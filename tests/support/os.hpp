#pragma once
// What the test helpers need of the OS beyond the C++ library, on Linux and
// on Windows (under wine): environment variables, child processes, a raw
// loopback connection.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvo::test {

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);
// Points the platform's per-user data folder at `dir` (XDG_DATA_HOME on
// Linux, APPDATA on Windows).
void set_data_home(const std::filesystem::path& dir);

// True when this Windows program runs under wine rather than on Windows:
// for the few tests that check something wine does not do as Windows does.
// Always false on Linux.
bool under_wine();

// Takes a folder away with all it holds, as std::filesystem::remove_all
// does, but goes on past an entry that vanishes meanwhile (a late writer
// renaming its file into place): libstdc++'s remove_all for Windows tries
// such an entry again for ever. Errors are left unsaid.
void remove_tree(const std::filesystem::path& dir);

// The system's error texts for a missing file and for a folder read as a file.
std::string missing_file_text();
std::string folder_as_file_text();

// Runs a program found by name on PATH (on Windows a host program given by
// its full path is started as well), standard input and output on the null
// device, and returns its exit code; -1 when it ended by a signal. Throws
// when it cannot be started.
int run_program(const std::vector<std::string>& argv);
// The full path of a tool of the build machine ("minisign", "node"): as it
// is on Linux; on Windows its host path, which wine starts as a host program.
std::string host_tool(const std::string& name);

#ifndef _WIN32
// Makes a FIFO (a named pipe) at `path`; 0, or the errno of the failure.
int make_fifo(const std::filesystem::path& path);
// Makes `levels` folders named `dir_name`, each inside the last, below
// `root`, and the file `file_name` holding `bytes` in the deepest, relative
// to each folder so that the whole path may be longer than the system takes
// in one call; remove_deep_tree takes them away again. True when all is made.
bool make_deep_tree(const std::filesystem::path& root, const std::string& dir_name, int levels,
                    const std::string& file_name, const std::string& bytes);
void remove_deep_tree(const std::filesystem::path& root, const std::string& dir_name, int levels,
                      const std::string& file_name);
#endif

#ifdef _WIN32
// The build machine's name for a local path, as wine maps it.
std::string host_path(const std::filesystem::path& path);
// Starts `script` in the build machine's shell (sh -c script sh args...)
// without waiting for it; arguments that are Windows paths are given as
// host paths. Its standard input and output are the null device.
void start_host_shell(const std::string& script, const std::vector<std::string>& args);

// A long-running program of the build machine (`argv` in host terms),
// started through the host shell: wine hands a host program no pipe output
// back, so its standard output and error go to "log" in `dir`. Stopped, and
// waited for, on stop() or destruction; should this test program end
// without that, it is stopped all the same.
class HostProcess {
public:
    HostProcess(const std::vector<std::string>& argv, const std::filesystem::path& dir);
    ~HostProcess();
    HostProcess(const HostProcess&) = delete;
    HostProcess& operator=(const HostProcess&) = delete;
    // What it has written so far.
    std::string output() const;
    // Whether it has ended.
    bool ended() const;
    void stop();

private:
    std::filesystem::path log_, pid_file_;
    std::intptr_t lease_ = -1;
};
#endif

// A started child process whose standard output (and with `with_stderr` its
// standard error too) is read through a pipe. Ended (killed) and reaped on
// destruction unless waited for.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv, bool with_stderr = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // Reads from its standard output; 0 at the end.
    std::size_t read(char* buf, std::size_t n);
    // Keeps reading its output on a thread of its own, so it never blocks on a full pipe.
    void drain();
    // Waits for its end and answers its exit code; -1 when it ended by a
    // signal. Read (or drain) its output first, or a full pipe stops it.
    int wait();
    void terminate();

private:
    std::intptr_t process_ = -1;
    std::intptr_t out_ = -1;
};

// One TCP connection to 127.0.0.1:`port`.
class LoopbackConnection {
public:
    explicit LoopbackConnection(int port);
    ~LoopbackConnection();
    LoopbackConnection(const LoopbackConnection&) = delete;
    LoopbackConnection& operator=(const LoopbackConnection&) = delete;
    bool connected() const { return socket_ != -1; }
    // Sends all of `data`; a failure (the peer has gone) ends it quietly.
    void send_all(const std::string& data);
    // Waits up to `timeout_ms` for bytes; returns the count read, 0 at the
    // end (or on an error), -1 when nothing came in time.
    std::ptrdiff_t receive(char* buf, std::size_t n, int timeout_ms);

private:
    std::intptr_t socket_ = -1;
};

}  // namespace korvo::test
