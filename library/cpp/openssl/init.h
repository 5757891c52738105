#pragma once

// OpenSslInit: initialises libcrypto once for the process, without OpenSSL's
// own exit hook; its clean-up runs from the at-exit registry with priority 0,
// after every teardown of a higher priority.
//
//   OpenSslInit();   // before the first TLS object

struct TOpenSslInit {
    TOpenSslInit();
};

// The singleton; the first call initialises OpenSSL.
TOpenSslInit* OpenSslInit();

// In a host process that owns OpenSSL itself (Node), the clean-up at exit is
// the host's: after this call the registry's clean-up does nothing.
void LeaveOpenSslCleanupToHost() noexcept;
