#pragma once

// The abstract CRC engine over crcutil, for the part of crcutil's interface
// layer that Debian does not ship: one interface, and one template that puts
// a crcutil implementation behind it.
//
//   crcutil_interface::UINT64 crc = 0;
//   engine->Compute(data, len, &crc, nullptr);   // crc = CRC of the bytes
//
// This header names no crcutil type, so it can be included anywhere; the
// template is instantiated only next to the crcutil header it needs.

#include <cstddef>

namespace crcutil_interface {
    using UINT64 = unsigned long long;

    // A CRC engine for one generating polynomial. Immutable once made, so one
    // engine may be shared by all threads.
    class CRC {
    public:
        CRC() = default;
        CRC(const CRC&) = delete;
        CRC& operator=(const CRC&) = delete;

        // Extends the CRC in *lo over len bytes of data: on entry *lo holds
        // the CRC so far (0 to start), on return the CRC including the bytes.
        // *hi, when hi is not null, gets the bits above 64, which are 0 here.
        virtual void Compute(const void* data, size_t len, UINT64* lo, UINT64* hi = nullptr) const = 0;

        // Destroys the engine; it must have been made with new.
        virtual void Delete() = 0;

    protected:
        virtual ~CRC() = default;
    };

    // The interface over a crcutil implementation type (crcutil::GenericCrc,
    // crcutil::Crc32cSSE4) of at most 64 bits.
    template <typename TCrcImplementation>
    class Implementation final: public CRC {
    public:
        using Crc = typename TCrcImplementation::Crc;

        // Builds the tables for the polynomial of the given degree; canonical
        // means the running value is XORed with all ones on entry and exit.
        Implementation(Crc polynomial, size_t degree, bool canonical) : Crc_(polynomial, degree, canonical) {}

        void Compute(const void* data, size_t len, UINT64* lo, UINT64* hi) const override {
            *lo = Crc_.CrcDefault(data, len, static_cast<Crc>(*lo));
            if (hi) {
                *hi = 0;
            }
        }

        void Delete() override { delete this; }

    private:
        ~Implementation() override = default;

        TCrcImplementation Crc_;
    };
}  // namespace crcutil_interface
