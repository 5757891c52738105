#pragma once

// TMutex: a recursive mutex over a POSIX mutex.
//
//   TMutex lock;
//   TMutexGuard guard(lock);   // the owner may take it again and release it as often
//
// Creating one throws when the system cannot provide it; afterwards every
// operation is expected to succeed, and a failure (such as a release by a
// thread that does not hold the mutex) ends the process with a fatal report.

#include <memory>

class TMutex {
public:
    // Throws kexception with the system error text when the mutex cannot be made,
    // std::bad_alloc when memory runs out.
    TMutex();
    // The mutex must not be held by anyone.
    ~TMutex();

    TMutex(const TMutex&) = delete;
    TMutex& operator=(const TMutex&) = delete;
    TMutex(TMutex&&) = delete;
    TMutex& operator=(TMutex&&) = delete;

    // Blocks until the calling thread holds the mutex; the holder may acquire it again.
    void Acquire() noexcept;
    // Releases one acquisition. Only the holding thread may call it.
    void Release() noexcept;

    // The underlying pthread_mutex_t, for condition variables.
    void* Handle() const noexcept;

    class TImpl;

private:
    std::unique_ptr<TImpl> Impl_;
};

// Holds a TMutex for the guard's lifetime.
class TMutexGuard {
public:
    explicit TMutexGuard(TMutex& mutex) noexcept : Mutex_(mutex) { Mutex_.Acquire(); }
    ~TMutexGuard() { Mutex_.Release(); }
    TMutexGuard(const TMutexGuard&) = delete;
    TMutexGuard& operator=(const TMutexGuard&) = delete;

private:
    TMutex& Mutex_;
};
