/*
 * Runs a connect flood on the loopback port from a forked child that has dropped root for uid and
 * gid 65534. Two pipes link the parent and the child. The child writes 'r' on report once its
 * threads run, and writes its connect count there at the end. The parent writes on stop, or closes
 * it, to end the child. stop() can be called more than once, and the destructor calls it.
 */
#ifndef _WIN32
#include "support/other_user.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

namespace korvo::test {

namespace {

[[noreturn]] void flood(int port, int threads, int report, int stop) {
    // Groups are cleared first and gid is set before uid, because once uid is 65534 the process
    // can no longer change either. Exiting with status 3 closes the report end, so the parent
    // reads EOF and running_ stays false.
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    std::atomic<bool> ending{false};
    std::atomic<long> connects{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i)
        workers.emplace_back([&] {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<unsigned short>(port));
            while (!ending) {
                int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (s < 0) continue;
                // Only connects that succeed are counted; a failed socket() is retried without
                // counting.
                if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++connects;
                ::close(s);
            }
        });
    char ready = 'r';
    (void)!::write(report, &ready, 1);
    char b;
    // Blocks until the parent writes a byte (read returns 1) or closes the pipe (returns 0); a
    // negative return, such as an interrupted read, retries.
    while (::read(stop, &b, 1) < 0) {
    }
    ending = true;
    for (auto& w : workers) w.join();
    // Read after every worker has joined, so the count is final.
    long n = connects;
    (void)!::write(report, &n, sizeof n);
    ::_exit(0);
}

}  // namespace

OtherUsersConnectFlood::OtherUsersConnectFlood(int port, int threads) {
    int report[2], stop[2];
    if (::pipe(report) != 0) return;
    if (::pipe(stop) != 0) {
        ::close(report[0]);
        ::close(report[1]);
        return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::close(report[0]);
        ::close(stop[1]);
        flood(port, threads, report[1], stop[0]);
    }
    ::close(report[1]);
    ::close(stop[0]);
    report_ = report[0];
    stop_ = stop[1];
    char ready = 0;
    // True only when fork succeeded and the child sent 'r'; a child that exited early gives a read
    // of 0 here.
    running_ = pid_ > 0 && ::read(report_, &ready, 1) == 1 && ready == 'r';
}

long OtherUsersConnectFlood::stop() {
    if (stop_ >= 0) {
        (void)!::write(stop_, "x", 1);
        ::close(stop_);
        stop_ = -1;
        // A connect that waits on a full queue may take some seconds to end.
        pollfd p{report_, POLLIN, 0};
        long n = -1;
        // connects_ stays -1 when nothing arrives within 30 s or the read is short.
        if (running_ && ::poll(&p, 1, 30000) == 1 && ::read(report_, &n, sizeof n) == static_cast<ssize_t>(sizeof n))
            connects_ = n;
    }
    // Runs even after a clean exit, so waitpid always reaps the child.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    if (report_ >= 0) {
        ::close(report_);
        report_ = -1;
    }
    // Later calls find every descriptor at -1 and return the stored count.
    return connects_;
}

OtherUsersConnectFlood::~OtherUsersConnectFlood() { stop(); }

}  // namespace korvo::test
#endif
