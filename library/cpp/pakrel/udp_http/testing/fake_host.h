#pragma once

// A UDP host for requester tests: it records what is sent and hands out the
// payloads and send results a test puts into it. Steps do nothing.

#include "library/cpp/pakrel/udp_http/udp_http.h"
#include "library/cpp/pakrel/v6/testing/hosts.h"
#include <deque>
#include "util/generic/exception.h"
#include "util/generic/string.h"

#include <string>
#include <utility>

namespace NUdpHttpTesting {
    class TFakeHost: public NPakrel::IUdpHost {
    public:
        struct TSent {
            NPakrel::TUdpAddress To;
            TString Bytes;
            ui32 Checksum = 0;
            TGUID MessageId;  // empty when none was given
            int Priority = 0;
            int TransferId = 0;
        };

        TVector<TSent> Sent;
        std::deque<THolder<NPakrel::TUdpRequest>> Incoming;
        std::deque<NPakrel::TSendResult> Results;
        int NextTransferId = 100;
        // When set, Send throws TSystemError with it, as a host does whose
        // kernel gives no random bytes for transfer ids.
        int SendError = 0;

        // A payload arriving from `from` as a message with id `messageId`.
        void Receive(const NPakrel::TUdpAddress& from, const TString& payload, const TGUID& messageId = {}) {
            auto request = MakeHolder<NPakrel::TUdpRequest>();
            request->Address = from;
            request->Guid = messageId;
            request->Data = NPakrelTesting::PacketOf(payload);
            Incoming.push_back(std::move(request));
        }
        void Finish(int transferId, bool success) { Results.push_back(NPakrel::TSendResult{transferId, success}); }

        THolder<NPakrel::TUdpRequest> NextRequest() override {
            if (Incoming.empty()) {
                return nullptr;
            }
            THolder<NPakrel::TUdpRequest> r = std::move(Incoming.front());
            Incoming.pop_front();
            return r;
        }
        int Send(const NPakrel::TUdpAddress& to, THolder<NPakrel::TDataPacket> data, ui32 checksum, TGUID* messageId,
                 int priority) override {
            if (SendError) {
                throw TSystemError(SendError) << "no random bytes from the kernel";
            }
            TSent s;
            s.To = to;
            s.Bytes = NPakrelTesting::Bytes(*data);
            s.Checksum = checksum;
            if (messageId) {
                s.MessageId = *messageId;
            }
            s.Priority = priority;
            s.TransferId = NextTransferId++;
            Sent.push_back(s);
            return s.TransferId;
        }
        bool GetSendResult(NPakrel::TSendResult* result) override {
            if (Results.empty()) {
                return false;
            }
            *result = Results.front();
            Results.pop_front();
            return true;
        }
        void Step() override {}
        void StepInfiniBand() override {}
        void Wait(float) override {}
        void WakeUp() override {}
        void GetPendingStats(NPakrel::TPendingStats*) override {}
        TString GetDebugText() override { return {}; }
        int SendAbortDatagram(const NPakrel::TUdpAddress&) override { return 1; }
        TIntrusivePtr<NPakrel::IPeerQueueStats> GetPeerQueueStats(const NPakrel::TUdpAddress&) override {
            return nullptr;
        }
    };

    // Every report of a requester as a line of text, in order.
    class TRecordingCollector: public NKivPakrel::IEventsCollector {
    public:
        TVector<TString> Events;
        TVector<THolder<NKivPakrel::TIncomingUdpRequest>> Incoming;

        void OnIncomingRequest(NKivPakrel::TIncomingUdpRequest* request) override {
            Events.push_back("incoming " + GuidToString(request->ReqId) + " " + request->Url + " " +
                             TString(request->Data.data(), request->Data.size()));
            Incoming.emplace_back(request);
        }
        void AddResponse(NKivPakrel::TUdpRequestResult* result) override {
            THolder<NKivPakrel::TUdpRequestResult> owned(result);
            Events.push_back("result " + GuidToString(result->ReqId) + " " + TString(std::to_string(result->Ok).c_str()) + " " +
                             (result->Ok == 1 ? result->Data : result->Error));
        }
        void OnRequestCanceled(const TGUID& id) override { Events.push_back("canceled " + GuidToString(id)); }
        void AddRequestAck(const TGUID& id) override { Events.push_back("ack " + GuidToString(id)); }

        // The events so far, then forgets them.
        TVector<TString> Take() { return std::exchange(Events, {}); }
    };
}  // namespace NUdpHttpTesting
