// Two hosts over a link that loses, reorders and duplicates datagrams, with
// forgeries to either side, pauses and floods, drawn from seeds: after every
// step of every run the hosts keep what their budget promises (see
// testing/checked_link.h).

#include <functional>
#include <random>
#include <string>
#include <vector>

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

// Hosts that break what the checks hold them to (made with bounds past those
// the checks know) are told, each by the check of its promise; the same run
// between hosts that keep their bounds is not.
TEST(PakrelSimulation, TheChecksTellAHostThatBreaksItsBudget) {
    using NPakrel::NPrivate::THostBounds;
    std::string junk(4, '\0');
    junk.push_back(11);  // no type
    const sockaddr_in6 elsewhere = SourceAddress("10.9.8.7", 5000);
    const auto bounds = [](const std::function<void(THostBounds&)>& change) {
        THostBounds b;
        change(b);
        return b;
    };
    const struct {
        const char* Name;
        THostBounds Bounds;  // the checks' and the honest hosts'
        std::function<void(THostBounds& sender, THostBounds& receiver)> Fault;
        std::function<void(TCheckedLink&)> Run;
        const char* Breach;
    } cases[] = {
        {"a sender that waits past its no-progress limit", THostBounds{},
         [](THostBounds& sender, THostBounds&) { sender.MinStall = sender.MaxStall = 400; },
         [](TCheckedLink& link) {
             link.Send(true, 1000);
             for (int round = 0; round < 600; ++round) {
                 link.Round(0.1, {}, false, false, true, false);  // no Ack reaches it
             }
         },
         "a transfer of host 0 outlived its deadline"},
        {"a receiver that holds an incoming transfer past its limit", THostBounds{},
         [](THostBounds&, THostBounds& receiver) { receiver.ReceivingStall = 500; },
         [](TCheckedLink& link) {
             link.Send(true, 1 << 20);
             for (int round = 0; round < 10; ++round) {
                 link.Round(0.05);
             }
             for (int round = 0; round < 100; ++round) {
                 link.Round(1, {}, true);  // the sender has gone quiet
             }
         },
         "outlived its deadline"},
        {"a sender that spends past its budget", bounds([](THostBounds& b) {
             b.SendFactor = 1.5;
             b.SendAllowance = 16 << 10;
         }),
         [](THostBounds& sender, THostBounds&) { sender.SendFactor = 100; },
         [](TCheckedLink& link) {
             // Half of all datagrams lost: each byte goes about twice, past
             // the bounds, and a host that keeps to them gives up first.
             link.Send(true, 30000);
             for (int round = 0; round < 2000; ++round) {
                 link.Round(0.01, TLinkFaults{0.5, 0, 0});
             }
         },
         "past its budget"},
        {"a step that takes whatever waits", THostBounds{},
         [](THostBounds&, THostBounds& receiver) { receiver.ReceivesPerStep = 1 << 20; },
         [&](TCheckedLink& link) {
             link.Flood(true, junk, elsewhere, 5000);
             link.Round(0.01);
         },
         "a step took 5000 datagrams"},
        {"a receiver that forgets delivered messages while their sender resends",
         bounds([](THostBounds& b) { b.CompletedTotal = 1; }),
         // It keeps their keys for twice its own no-progress limit.
         [](THostBounds&, THostBounds& receiver) { receiver.MinStall = receiver.MaxStall = 1; },
         [&](TCheckedLink& link) {
             link.Send(true, 1000);
             for (int round = 0; round < 300; ++round) {
                 if (round == 30) {
                     // A message from another host, whose key needs the room.
                     const std::string other(100, 'o');
                     link.Forge(true,
                                DataBody(4242, 0, 0, other, TGUIDBytes{}, DatagramChecksum(other.data(), other.size())),
                                &elsewhere);
                 }
                 link.Round(0.1, {}, false, false, true, false);  // no Complete reaches the sender
             }
         },
         "delivered twice"},
    };
    for (const auto& c : cases) {
        for (const bool faulty : {false, true}) {
            THostBounds sender = c.Bounds, receiver = c.Bounds;
            if (faulty) {
                c.Fault(sender, receiver);
            }
            std::vector<std::string> breaches;
            TCheckedLink link([&](const std::string& breach) { breaches.push_back(breach); }, 1, c.Bounds, sender,
                              receiver);
            c.Run(link);
            link.Finish();
            std::string told;
            for (const std::string& breach : breaches) {
                told += breach + "; ";
            }
            if (faulty) {
                EXPECT_NE(told.find(c.Breach), std::string::npos) << c.Name << ": " << told;
            } else {
                EXPECT_EQ(told, "") << c.Name << ", kept to its bounds";
            }
        }
    }
}

// A message delivered again once its key may have gone, as the bounds allow,
// is no breach: its key made room for its source's next message past the
// bound per source, or two generations of keys changed since.
TEST(PakrelSimulation, TheChecksTakeASecondDeliveryThatTheBoundsAllow) {
    using NPakrel::NPrivate::THostBounds;
    struct TCase {
        const char* Name;
        THostBounds Bounds;
        std::function<void(TCheckedLink&)> Between;  // before the replay
    };
    THostBounds onePerSource;
    onePerSource.CompletedPerSource = 1;
    const TCase cases[] = {
        {"its source's next message took its key's room", onePerSource,
         [](TCheckedLink& link) {
             link.Send(true, 1000);
             for (int round = 0; round < 20; ++round) {
                 link.Round(0.01);
             }
         }},
        {"two generations of keys later", THostBounds{},
         [](TCheckedLink& link) {
             for (int round = 0; round < 280; ++round) {
                 link.Round(1);
             }
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> breaches;
        TCheckedLink link([&](const std::string& breach) { breaches.push_back(breach); }, 1, c.Bounds);
        std::vector<std::string> copies;
        int id = 0;
        link.Seen = [&](int from, const std::string& d) {
            if (from == 0 && d.size() > 8 && NPakrel::IsDataPacket(d[8]) && Get<int>(d, 4) == id) {
                copies.push_back(d.substr(4));
            }
        };
        id = link.Send(true, 3000);
        for (int round = 0; round < 20; ++round) {
            link.Round(0.01);
        }
        ASSERT_EQ(link.Deliveries(true, id), 1);
        c.Between(link);
        for (const std::string& copy : copies) {
            link.Forge(true, copy);
        }
        link.Round(0.01);
        EXPECT_EQ(link.Deliveries(true, id), 2) << "the replay was taken anew";
        link.Finish();
        std::string told;
        for (const std::string& breach : breaches) {
            told += breach + "; ";
        }
        EXPECT_EQ(told, "");
    }
}
