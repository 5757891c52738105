// Two hosts over a link that loses, reorders and duplicates datagrams, with
// forgeries to either side, pauses and floods, drawn from seeds: after every
// step of every run the hosts keep what their budget promises (see
// testing/checked_link.h).

#include <random>

#include <gtest/gtest.h>

#include "library/cpp/pakrel/v6/testing/checked_link.h"

using namespace NPakrelTesting;

namespace {
    // A forged datagram about transfer `id`, of any kind a peer sends.
    std::string Forgery(std::mt19937& random, int id, bool toReceiver) {
        const i32 index = static_cast<i32>(random() % 40) - 2;
        const ui32 attempt = random() % 4 == 0 ? random() % 3 : 0;
        if (toReceiver) {
            const char types[] = {DataJumbo, DataStandard, ShmDataStandard};
            const char type = types[random() % 3];
            const size_t full = type == DataJumbo ? 8800 : 1350;
            return FillerDataBody(static_cast<ui32>(id), type, attempt, index, random() % 2 ? full : random() % full);
        }
        switch (random() % 4) {
            case 0:
                return AckBody(static_cast<ui32>(id), attempt, index, static_cast<ui32>(random()));
            case 1:
                return CompleteBody(static_cast<ui32>(id), "xxxxxxxxxxxxxxxx", index);
            case 2:
                return RestartBody(static_cast<ui32>(id), static_cast<ui32>(random() % 5));
            default: {
                std::string body = RestartBody(static_cast<ui32>(id), attempt);
                body[4] = ShmFailed;
                return body;
            }
        }
    }
}  // namespace

namespace {
    // What the sending host's peer does besides, by seed.
    enum class EHostile {
        None,
        BlindAcks,  // takes nothing in, and acks every packet every 20 ms
        Restarts,   // takes nothing in, and every 0.1 s sends a Restart of a
                    // new attempt and acks every packet under it
        SlowAcks,   // answers nothing, but acks one new packet every 15 s
    };
}  // namespace

TEST(PakrelSimulation, EveryStepOfEveryRunKeepsWhatTheBudgetPromises) {
    for (ui32 seed = 1; seed <= 60; ++seed) {
        std::mt19937 random(seed);
        TCheckedLink link([seed](const std::string& breach) { ADD_FAILURE() << "seed " << seed << ": " << breach; },
                          seed);
        const EHostile hostile = static_cast<EHostile>(seed % 4);
        // Slow acks of a large message outlast its deadline well before its
        // budget is spent.
        const size_t size = hostile == EHostile::SlowAcks ? 4 << 20 : 1 + random() % 300000;
        const int ids[2] = {link.Send(true, size), link.Send(false, 1 + random() % 100000)};
        std::uniform_real_distribution<double> chance(0, 1);
        const TLinkFaults faults{chance(random) * 0.3, chance(random) * 0.1, chance(random) * 0.05};
        const double step = hostile == EHostile::SlowAcks ? 0.5 : 0.01;
        int pausedRounds[2] = {0, 0};
        ui32 attempt = 0;
        i32 slowNext = 0;
        for (int round = 0; round < 400; ++round) {
            if (hostile != EHostile::SlowAcks && chance(random) < 0.05) {
                // Forgeries about either transfer, to either side.
                const bool toReceiver = random() % 2;
                for (int n = 1 + random() % 4; n > 0; --n) {
                    link.Forge(toReceiver, Forgery(random, ids[random() % 2], toReceiver));
                }
            }
            // Blind Acks name every index below 267: all of a message of up to
            // 300 000 bytes.
            if (hostile == EHostile::BlindAcks && round % 2 == 0) {
                link.Forge(false, BlindAck(ids[0], attempt, 267));
            } else if (hostile == EHostile::Restarts && round % 10 == 0) {
                link.Forge(false, RestartBody(static_cast<ui32>(ids[0]), ++attempt));
                link.Forge(false, BlindAck(ids[0], attempt, 267));
            } else if (hostile == EHostile::SlowAcks && round % 30 == 0) {
                link.Forge(false, AckBody(static_cast<ui32>(ids[0]), 0, slowNext++));
            }
            if (chance(random) < 0.005) {
                pausedRounds[random() % 2] = 1 + random() % 50;
            }
            if (chance(random) < 0.005) {
                std::string junk(4, '\0');
                junk.push_back(11);  // no type
                link.Flood(random() % 2, junk, SourceAddress("10.9.8.7", 5000), 5000);
            }
            const double dt = pausedRounds[0] || pausedRounds[1] ? 1.0 : step;
            const bool takesIn = hostile != EHostile::BlindAcks && hostile != EHostile::Restarts;
            link.Round(dt, faults, pausedRounds[0] > 0, pausedRounds[1] > 0, takesIn, hostile != EHostile::SlowAcks);
            pausedRounds[0] = std::max(0, pausedRounds[0] - 1);
            pausedRounds[1] = std::max(0, pausedRounds[1] - 1);
            if (HasFailure()) {
                return;
            }
        }
        link.Finish();
        if (HasFailure()) {
            return;
        }
    }
}
