/*
 * Runs every engine through the same checks, and skips the instruction engine on processors
 * without SSE4.2. The checks cover known check values, extending a running CRC across pieces,
 * clearing the high half, and agreement with every other supported engine on long, misaligned
 * input. A last test checks that the singleton stays the same and uses the engine type that the
 * processor warrants.
 */
#include "crc32c/crc32c.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "crc32c/implementations.h"
#include "util/system/types.h"

namespace {
    using crcutil_interface::CRC;
    using crcutil_interface::UINT64;

    // Engines have a protected destructor and must be freed through Delete, so unique_ptr needs
    // this deleter.
    struct TDeleteEngine {
        void operator()(CRC* engine) const { engine->Delete(); }
    };
    using TEnginePtr = std::unique_ptr<CRC, TDeleteEngine>;

    struct TImplementationCase {
        const char* Name;
        CRC* (*Make)();
        bool Supported;
    };

    std::vector<TImplementationCase> Implementations() {
        return {
            {"Sse4", &NewCrc32cSse4, HasSse42()},
            {"Table", &NewCrc32cTable, true},
        };
    }

    // start is the CRC of earlier bytes, which lets a caller continue a computation.
    UINT64 Crc(const CRC& engine, const std::string& bytes, UINT64 start = 0) {
        UINT64 crc = start;
        engine.Compute(bytes.data(), bytes.size(), &crc, nullptr);
        return crc;
    }

    std::string SampleBytes(size_t len) {
        std::string bytes(len, '\0');
        // A fixed seed and a multiply-add step make the bytes the same on every run, so failures
        // can be reproduced.
        ui32 state = 777;
        for (size_t i = 0; i < len; ++i) {
            state = state * 1103515245 + 12345;
            bytes[i] = static_cast<char>(state >> 16);
        }
        return bytes;
    }

    class TCrc32cImplementation: public testing::TestWithParam<TImplementationCase> {
    protected:
        void SetUp() override {
            // Skipping before Make means the SSE4 engine is never created where its instruction
            // may not run.
            if (!GetParam().Supported) {
                GTEST_SKIP() << "this processor lacks SSE4.2";
            }
            Engine.reset(GetParam().Make());
        }

        TEnginePtr Engine;
    };
}  // namespace

TEST_P(TCrc32cImplementation, GivesPublishedCheckValues) {
    std::string ascending;
    for (int i = 0; i < 32; ++i) {
        ascending += static_cast<char>(i);
    }
    // The empty string gives 0 because the canonical form XORs all ones on entry and on exit, and
    // the two cancel when no bytes are processed.
    const std::vector<std::pair<std::string, UINT64>> cases = {
        {"123456789", 0xE3069283}, {"", 0}, {std::string(32, '\0'), 0x8A9136AA}, {std::string(32, '\xff'), 0x62A8AB43},
        {ascending, 0x46DD794E},
    };
    for (const auto& [bytes, crc] : cases) {
        EXPECT_EQ(Crc(*Engine, bytes), crc) << bytes;
    }
}

TEST_P(TCrc32cImplementation, ExtendsRunningValueAcrossPieces) {
    const std::string bytes = SampleBytes(5000);
    const UINT64 whole = Crc(*Engine, bytes);
    // Cuts at 0 and 5000 leave the first or the second piece empty. The other cuts fall on either
    // side of word and block edges.
    for (size_t cut : {0, 1, 7, 8, 511, 512, 1025, 4999, 5000}) {
        const UINT64 first = Crc(*Engine, bytes.substr(0, cut));
        // Passing the first piece's CRC as start must give the CRC of the whole, because the exit
        // XOR of one call and the entry XOR of the next undo each other.
        EXPECT_EQ(Crc(*Engine, bytes.substr(cut), first), whole) << "cut at " << cut;
    }
}

TEST_P(TCrc32cImplementation, ClearsHighHalfWhenAsked) {
    UINT64 lo = 0;
    UINT64 hi = 12345;
    // hi starts nonzero so that the test sees Compute overwrite it.
    Engine->Compute("123456789", 9, &lo, &hi);
    EXPECT_EQ(lo, 0xE3069283u);
    EXPECT_EQ(hi, 0u);
}

TEST_P(TCrc32cImplementation, AgreesWithEveryImplementationOnLongAndUnalignedInput) {
    // Lengths around crcutil's block sizes, at every alignment of a word.
    const std::string bytes = SampleBytes(70000);
    for (const TImplementationCase& other : Implementations()) {
        if (!other.Supported) {
            continue;
        }
        const TEnginePtr otherEngine(other.Make());
        // The largest part, 65537 bytes at offset 7, ends at 65544, within the 70000 sample bytes,
        // so every part keeps its full length.
        for (size_t len : {15, 16, 63, 64, 511, 512, 1023, 1024, 4095, 4096, 32767, 32768, 65537}) {
            for (size_t offset = 0; offset < 8; ++offset) {
                const std::string part = bytes.substr(offset, len);
                ASSERT_EQ(Crc(*Engine, part), Crc(*otherEngine, part)) << other.Name << " " << len << "+" << offset;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Implementations, TCrc32cImplementation, testing::ValuesIn(Implementations()),
                         [](const testing::TestParamInfo<TImplementationCase>& info) {
                             // Names each instance by its engine, Sse4 or Table, rather than by an
                             // index.
                             return std::string(info.param.Name);
                         });

TEST(Crc32cInstance, IsOneEngineOfTheImplementationTheProcessorSupports) {
    TCrc32cHolder* holder = Crc32cInstance();
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(Crc32cInstance(), holder);
    const CRC* engine = holder->Engine();
    ASSERT_NE(engine, nullptr);
    const TEnginePtr expected(HasSse42() ? NewCrc32cSse4() : NewCrc32cTable());
    const CRC& engineRef = *engine;
    const CRC& expectedRef = *expected;
    // typeid on a reference to the polymorphic base gives the dynamic type, so this compares the
    // concrete engine classes rather than CRC itself.
    EXPECT_EQ(typeid(engineRef), typeid(expectedRef));
    EXPECT_EQ(Crc(*engine, "123456789"), 0xE3069283u);
}
