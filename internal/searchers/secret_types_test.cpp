#include "internal/searchers/secret_types.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

static_assert(static_cast<ui32>(ESecretType::TrulySecrets) == 7399);
static_assert(static_cast<ui32>(ESecretType::All) == 16111);
static_assert(static_cast<ui32>(ESecretType::AllWKelm) == 16127);

namespace {
    struct TNamed {
        ui32 Value;
        const char* Name;
    };

    const TNamed AllNames[] = {
        {0, "Unknown"},           {1, "BrOAuth"},
        {2, "BrSession"},         {4, "QVRTicket"},
        {8, "S3Presign"},         {16, "KelmSign"},
        {32, "NimbraApiKey"},     {64, "NimbraCookie"},
        {128, "NimbraToken"},     {256, "NimbraStaticCred"},
        {512, "JwtToken"},        {1024, "Gitlab"},
        {2048, "BrRoboPassword"}, {4096, "BrHomoPassword"},
        {8192, "UrlPassword"},    {7399, "TrulySecrets"},
        {16111, "All"},           {16127, "AllWKelm"},
    };
}  // namespace

TEST(SecretTypesTest, EveryValueHasItsName) {
    EXPECT_EQ(SecretTypeNames().size(), std::size(AllNames));
    for (const TNamed& named : AllNames) {
        const TString* name = FindSecretTypeName(named.Value);
        ASSERT_NE(name, nullptr) << named.Value;
        EXPECT_EQ(*name, named.Name) << named.Value;
    }
}

TEST(SecretTypesTest, EverySingleBitUpTo8192IsNamed) {
    for (ui32 bit = 1; bit <= 8192; bit <<= 1) {
        EXPECT_NE(FindSecretTypeName(bit), nullptr) << bit;
    }
}

TEST(SecretTypesTest, OtherValuesHaveNoName) {
    for (const ui32 value : {3u, 7398u, 16383u, 16384u, 32768u, 0x80000000u, 0xFFFFFFFFu}) {
        EXPECT_EQ(FindSecretTypeName(value), nullptr) << value;
    }
}

TEST(SecretTypesTest, ConcurrentFirstUseSeesOneTable) {
    std::atomic<bool> go{false};
    std::vector<const std::map<ui32, TString>*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            seen[i] = &SecretTypeNames();
        });
    }
    go.store(true);
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (const auto* table : seen) {
        EXPECT_EQ(table, &SecretTypeNames());
        EXPECT_EQ(table->size(), std::size(AllNames));
    }
}
