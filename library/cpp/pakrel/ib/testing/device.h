#pragma once

// One device of the verbs stand-in opened directly (not through the
// process-wide decision), and a test fixture that finds no verbs object left
// alive at its end.
//
//   TDevice device;   // device.Ctx, device.Port (port 1)

#include <gtest/gtest.h>

#include "contrib/libs/ibdrv/impl.h"
#include "library/cpp/pakrel/ib/ib_low.h"
#include "library/cpp/pakrel/ib/testing/stand_in.h"

namespace NPakrel::NTesting {
    struct TDevice {
        TDevice() {
            int count = 0;
            List = (NIbDrv::ibv_get_device_list)(&count);
            Ctx = MakeIntrusive<TIBContext>(List[0]);
            Port = MakeIntrusive<TIBPort>(Ctx, 1);
        }
        ~TDevice() {
            Port = nullptr;
            Ctx = nullptr;
            (NIbDrv::ibv_free_device_list)(List);
        }

        ibv_device** List;
        TIntrusivePtr<TIBContext> Ctx;
        TIntrusivePtr<TIBPort> Port;
    };

    class TStandInTest: public ::testing::Test {
    protected:
        void SetUp() override {
            StandIn().Reset(1);
        }
        void TearDown() override {
            EXPECT_EQ(StandIn().LiveObjects(), 0);
        }
    };
}  // namespace NPakrel::NTesting
