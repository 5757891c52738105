#pragma once

// The registrations of the nine codec families. Only the registration unit
// (register.cpp) calls them, once each, at load and in this order.

namespace NBlockCodecs {
    void RegisterBrotliCodecs();
    void RegisterBZipCodecs();
    void RegisterFastLZCodecs();
    void RegisterZStd06Codecs();
    void RegisterLz4Codecs();
    void RegisterLzmaCodecs();
    void RegisterSnappyCodec();
    void RegisterZLibCodecs();
    void RegisterZStd08Codecs();
}  // namespace NBlockCodecs
