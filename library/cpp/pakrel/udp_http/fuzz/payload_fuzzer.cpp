// Any bytes as a received UDP-HTTP payload, cut into blocks where the input
// says, read as a request and as a response and handed to a requester that
// has a request of the same GUID in flight: no crash, no read past the
// payload, no allocation beyond its size.
//
// Input: u8 cut (the payload splits into blocks of cut + 1 bytes), then the payload.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "library/cpp/pakrel/udp_http/payload.h"
#include "library/cpp/pakrel/udp_http/testing/fake_host.h"
#include "library/cpp/pakrel/v6/local_address.h"

using namespace NKivPakrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) {
        return 0;
    }
    const size_t cut = size_t(data[0]) + 1;
    const TString bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    auto packet = MakeHolder<NPakrel::TDataPacket>();
    for (size_t at = 0; at < bytes.size(); at += cut) {
        packet->AppendCopy(bytes.data() + at, std::min(cut, bytes.size() - at));
    }

    NPakrel::TBlockChainReader reader(packet->GetChain());
    const ui8 type = ReadPayloadType(reader);
    TString url;
    TVector<char> body;
    ReadRequest(type, reader, *packet, &url, &body);
    if (url.size() + body.size() > bytes.size()) {
        abort();
    }
    const TGUID id = TGUID{{1, 2, 3, 4}};
    auto result = MakeRequestResult(packet.get(), id, {}, TUdpRequestResult::Answered);
    if (result->Data.size() > bytes.size()) {
        abort();
    }

    static const bool filled = NPakrel::FillLocalAddressTable();
    (void)filled;
    auto collector = MakeIntrusive<NUdpHttpTesting::TRecordingCollector>();
    auto host = MakeIntrusive<NUdpHttpTesting::TFakeHost>();
    auto requester = MakeIntrusive<TUdpHttp>(0, collector, -1, [] { return 0.0; });
    requester->AttachHost(host);
    requester->SendRequest({}, "/", "x", id);
    requester->Step();
    host->Receive({}, bytes, id);
    requester->Step();
    requester->StopNoWait();
    return 0;
}
