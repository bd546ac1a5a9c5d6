#pragma once
// A mutex that remembers when a holder failed while holding it (an
// exception left the holder's scope): it is then "poisoned" for good.
// Taking a poisoned lock still grants it; the taker decides what to do.
#include <atomic>
#include <exception>
#include <mutex>

namespace korvo::sync {

class PoisonMutex {
public:
    bool poisoned() const { return poisoned_.load(); }
    void poison() { poisoned_ = true; }
    std::mutex& raw() { return m_; }

private:
    std::mutex m_;
    std::atomic<bool> poisoned_{false};
};

// Holds a PoisonMutex for its scope; leaving the scope by an exception
// poisons it.
class PoisonGuard {
public:
    explicit PoisonGuard(PoisonMutex& m) : m_(m), lock_(m.raw()), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonGuard() {
        if (std::uncaught_exceptions() > exceptions_) m_.poison();
    }
    PoisonGuard(const PoisonGuard&) = delete;
    PoisonGuard& operator=(const PoisonGuard&) = delete;
    // Whether the lock was poisoned when (or since) it was taken.
    bool poisoned() const { return m_.poisoned(); }

private:
    PoisonMutex& m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
};

// The command error of a poisoned lock.
inline constexpr const char* poisoned_lock_text = "poisoned lock: another task failed inside";

}  // namespace korvo::sync
