#include "internal/searchers/probe_blocks.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

using namespace NSearchers;

namespace {
    // Every candidate the loop offers, accepting none of them.
    bool Collect(const void* context, size_t pos) {
        static_cast<std::vector<size_t>*>(const_cast<void*>(context))->push_back(pos);
        return false;
    }

    std::vector<size_t> Candidates(decltype(&FindProbeBlocksSse2) loop, const std::string& text,
                                   const TProbeBytes& probes, size_t* stoppedAt) {
        std::vector<size_t> found;
        size_t pos = probes.AfterNonAlnum ? 3 : 0;
        EXPECT_EQ(loop(text.data(), text.size(), &pos, probes, &Collect, &found), static_cast<size_t>(-1));
        *stoppedAt = pos;
        return found;
    }
}  // namespace

TEST(ProbeBlocksTest, VectorLoopsOfferTheSameCandidates) {
    const bool avx2 = __builtin_cpu_supports("avx2");
    const TProbeBytes probes[] = {
        {{'3', 0, 0}, 1, {':', '%', 0}, 2, 1},
        {{'x', 'X', 0}, 2, {'-', 0, 0}, 1, 5},
        {{'a', 'b', 'c'}, 3, {0, 0, 0}, 0, 0},
        {{'3', 'a', 0}, 2, {':', 'b', 0}, 2, 1, true},
        {{'X', 0, 0}, 1, {0, 0, 0}, 0, 0, true},
    };
    std::string text;
    unsigned state = 1;
    for (int i = 0; i < 3000; ++i) {
        state = state * 1103515245u + 12345u;
        text.push_back("3:%xX-abc 9Z"[(state >> 16) % 12]);
    }
    for (const TProbeBytes& probe : probes) {
        size_t sse2Stop = 0;
        const std::vector<size_t> sse2 = Candidates(&FindProbeBlocksSse2, text, probe, &sse2Stop);
        // Every candidate has the probed bytes, and every position with them
        // before the stop is a candidate.
        std::vector<size_t> expected;
        for (size_t pos = probe.AfterNonAlnum ? 3 : 0; pos < sse2Stop; ++pos) {
            const std::string first(probe.First, probe.FirstCount);
            const std::string second(probe.Second, probe.SecondCount);
            const bool afterNonAlnum =
                !probe.AfterNonAlnum || !std::isalnum(static_cast<unsigned char>(text[pos - 1])) || text[pos - 3] == '%';
            if (first.find(text[pos]) != std::string::npos &&
                (!probe.SecondCount || second.find(text[pos + probe.SecondOffset]) != std::string::npos) &&
                afterNonAlnum) {
                expected.push_back(pos);
            }
        }
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(sse2, expected);
        EXPECT_GE(sse2Stop + 16 + probe.SecondOffset, text.size());
        if (avx2) {
            size_t avx2Stop = 0;
            std::vector<size_t> wide = Candidates(&FindProbeBlocksAvx2, text, probe, &avx2Stop);
            wide.resize(std::min(wide.size(), sse2.size()));
            EXPECT_EQ(std::vector<size_t>(sse2.begin(), sse2.begin() + static_cast<long>(wide.size())), wide);
            EXPECT_LE(avx2Stop, sse2Stop);
        }
    }
}
