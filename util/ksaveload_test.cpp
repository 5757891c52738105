/*
 * Tests LoadTString and LoadPod on raw byte inputs: both length forms, strings longer than one 64
 * KiB step, data ending at each stage with the exact TLoadEOF text, and a huge claimed length that
 * fails on the missing bytes. Bytes turns integer values into chars.
 */
#include "util/ksaveload.h"

#include <gtest/gtest.h>

#include <string>

#include "util/stream/mem.h"
#include "util/stream/testing/scripted_input.h"

namespace {
    std::string Bytes(std::initializer_list<int> bytes) {
        std::string result;
        for (int byte : bytes) {
            result.push_back(static_cast<char>(byte));
        }
        return result;
    }
}  // namespace

TEST(LoadTStringTest, ReadsBothLengthForms) {
    struct TCase {
        std::string Data;
        std::string Expected;
    };
    // The expected values assume a little-endian host, so {0, 0, 2, 0} means 131072, two full 64
    // KiB steps.
    const TCase cases[] = {
        {Bytes({3, 0, 0, 0}) + "abc" + "rest", "abc"},
        {Bytes({0, 0, 0, 0}) + "rest", ""},
        {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 0, 0, 0}) + "xy" + "rest", "xy"},
        {Bytes({0x00, 0x00, 0x02, 0x00}) + std::string(131072, 'z') + "rest", std::string(131072, 'z')},
    };
    for (const TCase& c : cases) {
        TScriptedInput in(c.Data, 1000);
        TString out = "old";
        // The copy holds a second reference, so LoadTString must detach out rather than write into
        // the block shared with it.
        const TString shared = out;
        LoadTString(&in, out);
        EXPECT_EQ(std::string(out.data(), out.size()), c.Expected);
        EXPECT_EQ(shared, "old");
        // Only the header and the stated number of bytes are consumed.
        EXPECT_EQ(in.Left(), 4u);  // "rest" is left for the next load
    }
}

TEST(LoadTStringTest, ShortDataThrowsTLoadEOF) {
    struct TCase {
        std::string Data;
        const char* Text;
    };
    // A cut 4-byte header, a cut 8-byte long-form length, and bytes ending inside the string; in
    // the last, 65536 bytes arrive in the first step and 4464 in the second.
    const TCase cases[] = {
        {Bytes({3, 0}), "can not load pod type(4, 2 bytes)"},
        {"", "can not load pod type(4, 0 bytes)"},
        {Bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3}), "can not load pod type(8, 3 bytes)"},
        {Bytes({10, 0, 0, 0}) + "1234567", "can not load pod array(10, 7 bytes)"},
        {Bytes({0x00, 0x00, 0x02, 0x00}) + std::string(70000, 'q'), "can not load pod array(131072, 70000 bytes)"},
    };
    for (const TCase& c : cases) {
        TScriptedInput in(c.Data, 3);
        TString out;
        try {
            LoadTString(&in, out);
            ADD_FAILURE() << "no exception for " << c.Text;
        } catch (const TLoadEOF& err) {
            EXPECT_EQ(std::string(err.what()), std::string("util/ksaveload:17: ") + c.Text);
        }
    }
}

TEST(LoadTStringTest, AHugeLengthFailsWithoutAHugeAllocation) {
    // Claims about 16 EiB; the data has 100 bytes. Reserving for the claim
    // would throw std::bad_alloc, not TLoadEOF.
    const std::string data =
        Bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + std::string(100, 'h');
    TMemoryInput in(data.data(), data.size());
    TString out;
    try {
        LoadTString(&in, out);
        FAIL() << "no exception";
    } catch (const TLoadEOF& err) {
        EXPECT_EQ(std::string(err.what()), "util/ksaveload:17: can not load pod array(18446744073709551600, 100 bytes)");
    }
    // Only the 100 bytes that came are kept, and the string grew by a single step.
    EXPECT_EQ(out.size(), 100u);
    EXPECT_LE(out.capacity(), 2u * 64 * 1024);
}

TEST(LoadPodTest, ReadsRawBytes) {
    const std::string data = Bytes({0x78, 0x56, 0x34, 0x12, 0xAA});
    TMemoryInput in(data.data(), data.size());
    ui32 value = 0;
    LoadPod(&in, value);
    EXPECT_EQ(value, 0x12345678u);
    try {
        // Only one byte is left, so this load reports 1 obtained.
        LoadPod(&in, value);
        FAIL() << "no exception";
    } catch (const TLoadEOF& err) {
        EXPECT_STREQ(err.what(), "util/ksaveload:17: can not load pod type(4, 1 bytes)");
    }
}
