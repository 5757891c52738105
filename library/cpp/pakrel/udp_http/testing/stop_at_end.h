#pragma once

// Stops a requester without draining when a test ends, however it ends: one
// left holding an unanswered request would wait for its answer for ever, and
// one with requests in flight for their answers or failures.
//
//   auto server = CreateUdpHttp(0, silent, -1);
//   TStopAtEnd stopServer(server);  // declared after it: runs before its destruction

#include "library/cpp/pakrel/udp_http/records.h"

namespace NUdpHttpTesting {
    class TStopAtEnd {
    public:
        explicit TStopAtEnd(TIntrusivePtr<NKivPakrel::IRequester>& requester) : Requester_(requester) {}
        TStopAtEnd(const TStopAtEnd&) = delete;
        TStopAtEnd& operator=(const TStopAtEnd&) = delete;
        ~TStopAtEnd() {
            if (Requester_) {
                Requester_->StopNoWait();
            }
        }

    private:
        TIntrusivePtr<NKivPakrel::IRequester>& Requester_;
    };
}  // namespace NUdpHttpTesting
