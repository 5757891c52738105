#pragma once

// The eventfd that interrupts the loop's wait: posters add one unit while the
// loop sleeps, the loop takes one unit per readiness.

namespace NAsio {
    // Non-blocking, counting from 0, one unit per read; throws TFileError
    // "failed to create a eventfd".
    int MakePollInterrupter();
    void ClosePollInterrupter(int fd) noexcept;
    void Interrupt(int fd) noexcept;
    // Takes one unit when there is one.
    void ResetInterrupt(int fd) noexcept;
}  // namespace NAsio
