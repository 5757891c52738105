#pragma once

// The eventfd that interrupts the loop's wait: a poster adds a unit while the
// loop sleeps, the loop takes all units with one read.

namespace NAsio {
    // Non-blocking, counting from 0; throws TFileError "failed to create a eventfd".
    int MakePollInterrupter();
    void ClosePollInterrupter(int fd) noexcept;
    void Interrupt(int fd) noexcept;
    // Takes every unit there is.
    void ResetInterrupt(int fd) noexcept;
}  // namespace NAsio
