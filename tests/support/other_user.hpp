#pragma once
// Another local user's program, for tests of what the endpoint does with
// connections that are not its owner's. Linux only; needs root to take that
// user.
#ifndef _WIN32
#include <sys/types.h>

namespace korvo::test {

// A child that has become the unprivileged user "nobody" (uid 65534) and
// connects to 127.0.0.1:`port` and closes again at once, over and over, from
// `threads` threads, until stop() or destruction.
class OtherUsersConnectFlood {
public:
    OtherUsersConnectFlood(int port, int threads);
    ~OtherUsersConnectFlood();
    OtherUsersConnectFlood(const OtherUsersConnectFlood&) = delete;
    OtherUsersConnectFlood& operator=(const OtherUsersConnectFlood&) = delete;

    // Whether the child took that user and its threads run.
    bool running() const { return running_; }
    // Ends it and answers how many of its connects went through (-1 when it
    // never ran or did not report).
    long stop();

private:
    pid_t pid_ = -1;
    int report_ = -1;
    int stop_ = -1;
    bool running_ = false;
    long connects_ = -1;
};

}  // namespace korvo::test
#endif
