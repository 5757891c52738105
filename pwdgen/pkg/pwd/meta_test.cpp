#include "pwdgen/pkg/pwd/meta.h"

#include <gtest/gtest.h>

using namespace NPwdGen::NPwd;

namespace {
    struct TParseCase {
        const char* Name;
        TString Bytes;
        bool Parses;
        ui32 Ts;
        const char* NotifyId;
    };
}  // namespace

TEST(MetaTest, ParsesTheWireForm) {
    // ts: tag 0x0D and 4 bytes little-endian; notify_id: tag 0x12, a length, the bytes.
    const TString ts("\x0D\x01\x02\x03\x04", 5);
    const TString notify(
        "\x12\x03"
        "abc",
        5);
    const TParseCase cases[] = {
        {"both fields", ts + notify, true, 0x04030201, "abc"},
        {"absent fields", "", true, 0, ""},
        {"a field of another number is ignored", ts + TString("\x18\x07", 2) + notify, true, 0x04030201, "abc"},
        {"truncated fixed32", TString("\x0D\x01\x02", 3), false, 0, ""},
        {"length past the end",
         TString("\x12\x09"
                 "abc",
                 5),
         false, 0, ""},
        {"field number 0", TString("\x00\x01", 2), false, 0, ""},
    };
    for (const TParseCase& c : cases) {
        TMeta meta;
        ASSERT_EQ(ParseMeta(c.Bytes, meta), c.Parses) << c.Name;
        if (c.Parses) {
            EXPECT_EQ(meta.Ts, c.Ts) << c.Name;
            EXPECT_EQ(meta.NotifyId, c.NotifyId) << c.Name;
        }
    }
}

// The schema lives in a pool of the module's own: protobuf's shared generated
// pool never sees it, so a second copy of the module cannot clash with it.
TEST(MetaTest, SchemaStaysOutOfTheSharedPool) {
    ASSERT_NE(MetaDescriptor(), nullptr);
    EXPECT_EQ(MetaDescriptor()->full_name(), "NPwdGen.NPwd.Meta");
    EXPECT_EQ(MetaDescriptor()->file()->name(), "pwdgen/pkg/pwd/meta.proto");
    EXPECT_EQ(google::protobuf::DescriptorPool::generated_pool()->FindFileByName("pwdgen/pkg/pwd/meta.proto"), nullptr);
    EXPECT_NE(MetaDescriptor()->file()->pool(), google::protobuf::DescriptorPool::generated_pool());
}
