#pragma once

// TRWLock: a read-write lock over a POSIX read-write lock with default attributes.
//
//   TRWLock lock;
//   { TReadGuard guard(lock); ... }    // many readers at once
//   { TWriteGuard guard(lock); ... }   // one writer, no readers
//
// Creating one throws when the system cannot provide it; afterwards a failing
// operation (such as a thread asking for a lock it already holds for writing)
// ends the process with a fatal report.

#include <memory>

class TRWLock {
public:
    // Throws kexception with the system error text when the lock cannot be made,
    // std::bad_alloc when memory runs out.
    TRWLock();
    // The lock must not be held by anyone.
    ~TRWLock();

    TRWLock(const TRWLock&) = delete;
    TRWLock& operator=(const TRWLock&) = delete;
    TRWLock(TRWLock&&) = delete;
    TRWLock& operator=(TRWLock&&) = delete;

    // Blocks until the calling thread shares the lock with other readers.
    void AcquireRead() noexcept;
    // Ends one read acquisition of the calling thread.
    void ReleaseRead() noexcept;
    // Blocks until the calling thread holds the lock alone. Not recursive.
    void AcquireWrite() noexcept;
    // Ends the calling thread's write acquisition.
    void ReleaseWrite() noexcept;

    class TImpl;

private:
    std::unique_ptr<TImpl> Impl_;
};

// Holds a TRWLock for reading for the guard's lifetime.
class TReadGuard {
public:
    explicit TReadGuard(TRWLock& lock) noexcept : Lock_(lock) { Lock_.AcquireRead(); }
    ~TReadGuard() { Lock_.ReleaseRead(); }
    TReadGuard(const TReadGuard&) = delete;
    TReadGuard& operator=(const TReadGuard&) = delete;

private:
    TRWLock& Lock_;
};

// Holds a TRWLock for writing for the guard's lifetime.
class TWriteGuard {
public:
    explicit TWriteGuard(TRWLock& lock) noexcept : Lock_(lock) { Lock_.AcquireWrite(); }
    ~TWriteGuard() { Lock_.ReleaseWrite(); }
    TWriteGuard(const TWriteGuard&) = delete;
    TWriteGuard& operator=(const TWriteGuard&) = delete;

private:
    TRWLock& Lock_;
};
