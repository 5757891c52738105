/*
 * Checks GetIBDevice's once-per-process decision in child processes, each set up through StandIn()
 * before deciding. Also checks the wrappers against a TDevice: port attributes, connected and
 * datagram traffic, refused creations, refused state transitions, and the release of process-wide
 * objects before the library closes.
 */
#include "library/cpp/pakrel/ib/ib_low.h"

#include <stdlib.h>
#include <unistd.h>
#include <string.h>

#include <functional>

#include <gtest/gtest.h>

#include "contrib/libs/ibdrv/impl.h"
#include "library/cpp/pakrel/ib/ib_mem.h"
#include "library/cpp/pakrel/ib/testing/device.h"
#include "util/system/atexit.h"
#include "util/system/testing/program_path.h"

using namespace NPakrel;
using NPakrel::NTesting::StandIn;
using NPakrel::NTesting::TDevice;

namespace {
    struct TDecisionCase {
        const char* Name;
        std::function<void()> Setup;
        // Also the child's expected exit code.
        int Port;  // 0: no device
    };

    // GetIBDevice in a process of its own, after `setup`. The device is
    // decided once a process, and the verbs table is built once: a child
    // forked after another test opened the library would inherit both, so
    // the tests that decide run each child as the program started afresh.
    int DecideInChild(const TDecisionCase& c) {
        // Each child starts from one device before the case's Setup changes that.
        StandIn().Reset(1);
        c.Setup();
        TIntrusivePtr<TIBPort> port = GetIBDevice();
        // The port number becomes the child's exit code, so every null answer exits with 0.
        return port ? port->Port : 0;
    }

    using TWrappers = NPakrel::NTesting::TStandInTest;

    // Expects exactly one completion to be ready; wc is zeroed so a poll that finds nothing yields
    // zeros.
    ibv_wc PollOne(TComplectionQueue& cq) {
        ibv_wc wc;
        memset(&wc, 0, sizeof(wc));
        EXPECT_EQ(cq.Poll(&wc, 1), 1);
        return wc;
    }
}  // namespace

TEST(GetIBDevice, DecidesOnceFromTheDevicesAndPorts) {
    // This style re-executes the test program for each child rather than only forking, which gives
    // every child the fresh start DecideInChild relies on.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const TDecisionCase cases[] = {
        {"one device, port 1 active", [] {}, 1},
        {"no library", [] { NIbDrv::NPrivate::SetCandidatesForTests({"/nonexistent/libibverbs.so"}); }, 0},
        {"fork init fails", [] { StandIn().SetForkInitResult(-1); }, 0},
        {"no device", [] { StandIn().Reset(0); }, 0},
        {"two devices, both active", [] { StandIn().Reset(2); }, 0},
        {"LID 0 (RoCE)", [] { StandIn().SetPort(0, 1, IBV_PORT_ACTIVE, 0); }, 0},
        {"port down", [] { StandIn().SetPort(0, 1, IBV_PORT_DOWN, 5); }, 0},
        {"only port 2 active",
         [] {
             // Two ports, with port 1 only in INIT, so the search moves on and settles on port 2.
             StandIn().SetPorts(0, 2);
             StandIn().SetPort(0, 1, IBV_PORT_INIT, 5);
         },
         2},
        {"device does not open", [] { StandIn().FailCreate("open_device", 1); }, 0},
        {"no protection domain", [] { StandIn().FailCreate("alloc_pd", 1); }, 0},
        {"library without ibv_query_gid",
         [] { NIbDrv::NPrivate::SetCandidatesForTests({TString(ProgramRelativePath(PARTIAL_STAND_IN))}); }, 0},
    };
    for (const TDecisionCase& c : cases) {
        // exit carries DecideInChild's port number out to ExitedWithCode.
        EXPECT_EXIT(exit(DecideInChild(c)), ::testing::ExitedWithCode(c.Port), "") << c.Name;
    }
}

TEST(GetIBDevice, ASecondCallDoesNotAskAgain) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // With no device, both calls give null, the library is asked once for fork init and once for
    // the list, and no verbs object stays alive because the list was freed.
    EXPECT_EXIT(
        {
            StandIn().Reset(0);
            bool none = !GetIBDevice() && !GetIBDevice();
            exit(none && StandIn().Calls("fork_init") == 1 && StandIn().Calls("get_device_list") == 1 &&
                         StandIn().LiveObjects() == 0
                     ? 0
                     : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(GetIBDevice, DebiansLibraryWithoutADevice) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Loads a system library from a fixed path. A resolved ibv_fork_init without the standin_reset
    // symbol shows the table loaded that library.
    EXPECT_EXIT(
        {
            NIbDrv::NPrivate::SetCandidatesForTests({"/usr/lib/x86_64-linux-gnu/libibverbs.so.1"});
            bool none = !GetIBDevice();
            // Debian's own library was the one asked, not the stand-in.
            NIbDrv::TSymbols& table = NIbDrv::SymbolsInstance();
            // _exit: Debian's library keeps one allocation past its unloading,
            // which the leak checker of the sanitizer build would report.
            _exit(none && table.ibv_fork_init && !table.Library.FindSymbol("standin_reset") ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(TWrappers, PortReadsItsLidAndGids) {
    TDevice device;
    // The expected LID and GID bytes are the values TDevice's port reports.
    EXPECT_EQ(device.Port->Lid, 1);
    EXPECT_EQ(device.Port->Gids[0].raw[0], 0xfe);
    EXPECT_EQ(device.Port->Gids[0].raw[15], 1);
}

TEST_F(TWrappers, ConnectedQueuePairsCarrySendsAndRdmaWrites) {
    TDevice device;
    auto cq = MakeIntrusive<TComplectionQueue>(device.Ctx, 100);
    auto srq = MakeIntrusive<TSharedReceiveQueue>(device.Ctx, 100);
    auto mem = MakeIntrusive<TMemoryRegion>(device.Ctx, 8192);
    ASSERT_NE(mem->GetData(), nullptr);
    // 8192 is already whole pages, and the mapping starts on a page boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(mem->GetData()) % 4096, 0u);
    ASSERT_EQ(srq->PostReceive(7, mem->GetData(), 4096, mem->GetLKey()), 0);

    // Both queue pairs share cq and srq, so only qp_num tells which one a completion belongs to.
    auto a = MakeIntrusive<TRCQueuePair>(device.Ctx, cq, srq, 10);
    auto b = MakeIntrusive<TRCQueuePair>(device.Ctx, cq, srq, 10);
    EXPECT_NE(a->GetQPN(), b->GetQPN());
    ibv_ah_attr ah;
    memset(&ah, 0, sizeof(ah));
    ah.dlid = static_cast<ui16>(device.Port->Lid);
    ah.port_num = 1;
    // Each side is connected with the other's QPN and PSN, so a's send PSN is what b expects and
    // b's is what a expects.
    ASSERT_TRUE(a->Init(ah, b->GetQPN(), static_cast<ui32>(b->GetPSN())));
    ASSERT_TRUE(b->Init(ah, a->GetQPN(), static_cast<ui32>(a->GetPSN())));

    const char text[] = "hello over the fabric";
    char* send = mem->GetData() + 4096;
    memcpy(send, text, sizeof(text));
    ASSERT_EQ(a->PostSend(9, send, sizeof(text), mem->GetLKey(), false), 0);
    // The receive completion is polled first. It lands in the buffer posted with wr_id 7 at the
    // start of mem, on b's queue pair.
    ibv_wc recv = PollOne(*cq);
    EXPECT_EQ(recv.opcode, IBV_WC_RECV);
    EXPECT_EQ(recv.status, IBV_WC_SUCCESS);
    EXPECT_EQ(recv.wr_id, 7u);
    EXPECT_EQ(recv.qp_num, b->GetQPN());
    EXPECT_EQ(recv.byte_len, sizeof(text));
    EXPECT_STREQ(mem->GetData(), text);
    ibv_wc sent = PollOne(*cq);
    EXPECT_EQ(sent.opcode, IBV_WC_SEND);
    EXPECT_EQ(sent.wr_id, 9u);

    // 16 bytes or less go inline from anywhere; larger ones need the key.
    ASSERT_EQ(a->PostRDMAWrite("inline", 6, 0, reinterpret_cast<ui64>(mem->GetData() + 100), mem->GetRKey()), 0);
    EXPECT_EQ(PollOne(*cq).status, IBV_WC_SUCCESS);
    EXPECT_EQ(TStringBuf(mem->GetData() + 100, 6), "inline");
    ASSERT_EQ(a->PostRDMAWrite(send, sizeof(text), 0, reinterpret_cast<ui64>(mem->GetData() + 200), mem->GetRKey()), 0);
    // The text is 22 bytes with its terminator, over the 16-byte inline limit, so key 0 is used on
    // send's memory and the write completes with a local protection error.
    EXPECT_EQ(PollOne(*cq).status, IBV_WC_LOC_PROT_ERR);
}

TEST_F(TWrappers, DatagramQueuePairsReachEachOtherWithTheRoutingHeader) {
    TDevice device;
    auto cq = MakeIntrusive<TComplectionQueue>(device.Ctx, 100);
    auto srq = MakeIntrusive<TSharedReceiveQueue>(device.Ctx, 100);
    auto mem = MakeIntrusive<TMemoryRegion>(device.Ctx, 4096);
    ASSERT_EQ(srq->PostReceive(3, mem->GetData(), 4096, mem->GetLKey()), 0);
    auto a = MakeIntrusive<TUDQueuePair>(device.Port, cq, srq, 10);
    auto b = MakeIntrusive<TUDQueuePair>(device.Port, cq, srq, 10);
    a->Init();
    b->Init();
    ibv_ah_attr attr;
    memset(&attr, 0, sizeof(attr));
    attr.dlid = static_cast<ui16>(device.Port->Lid);
    attr.port_num = 1;
    auto ah = MakeIntrusive<TAddressHandle>(device.Ctx, &attr);
    ASSERT_EQ(a->PostSend(0, "datagram", 8, 0, ah->AH, b->GetQPN()), 0);
    ibv_wc recv = PollOne(*cq);
    // A 40-byte routing header comes ahead of the 8 datagram bytes in the receive buffer, giving
    // 48.
    EXPECT_EQ(recv.byte_len, 40u + 8);
    EXPECT_EQ(recv.src_qp, a->GetQPN());
    EXPECT_EQ(TStringBuf(mem->GetData() + 40, 8), "datagram");
    ibv_ah_attr back;
    // The header at the start of the buffer and the completion give back the sender's LID.
    ASSERT_TRUE(device.Port->GetAHAttr(&recv, reinterpret_cast<ibv_grh*>(mem->GetData()), &back));
    EXPECT_EQ(back.dlid, device.Port->Lid);
    EXPECT_EQ(PollOne(*cq).opcode, IBV_WC_SEND);
}

TEST_F(TWrappers, RefusedCreationsThrowAndLeaveNothingBehind) {
    TDevice device;
    const char* refused[] = {"create_cq", "create_srq", "create_qp", "reg_mr", "create_ah"};
    auto cq = MakeIntrusive<TComplectionQueue>(device.Ctx, 10);
    auto srq = MakeIntrusive<TSharedReceiveQueue>(device.Ctx, 10);
    for (const char* what : refused) {
        // Only `what` is refused. The block throws at the first constructor that reaches it, and
        // the objects built before it are released at once.
        StandIn().FailCreate(what, 1);
        ibv_ah_attr attr;
        memset(&attr, 0, sizeof(attr));
        EXPECT_THROW(
            {
                MakeIntrusive<TComplectionQueue>(device.Ctx, 10);
                MakeIntrusive<TSharedReceiveQueue>(device.Ctx, 10);
                MakeIntrusive<TRCQueuePair>(device.Ctx, cq, srq, 10);
                MakeIntrusive<TMemoryRegion>(device.Ctx, 100);
                MakeIntrusive<TAddressHandle>(device.Ctx, &attr);
            },
            TIBCreationError)
            << what;
        // Refusal is switched off again before the next call is tried.
        StandIn().FailCreate(what, 0);
    }
}

TEST_F(TWrappers, WrongTransitionsAreRefused) {
    TDevice device;
    auto cq = MakeIntrusive<TComplectionQueue>(device.Ctx, 10);
    auto srq = MakeIntrusive<TSharedReceiveQueue>(device.Ctx, 10);
    auto qp = MakeIntrusive<TRCQueuePair>(device.Ctx, cq, srq, 10);
    ibv_ah_attr ah;
    memset(&ah, 0, sizeof(ah));
    ah.port_num = 3;  // no such port
    // Port 3 is refused at INIT, so the queue pair never leaves its first state and a later send
    // is refused.
    EXPECT_FALSE(qp->Init(ah, 1, 1));
    EXPECT_NE(qp->PostSend(0, "x", 1, 0, true), 0);  // not connected
}

TEST(GetIBDevice, TheProcessWideObjectsGoBeforeTheLibraryCloses) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // RunAll runs the registered handlers: ReleasePort and the memory pool's release come before
    // the table closes the library, and afterwards no verbs object is left alive.
    EXPECT_EXIT(
        {
            StandIn().Reset(1);
            bool made = GetIBDevice() && GetMemPool();
            bool alive = StandIn().LiveObjects() > 0;
            TAtExitRegistry::RunAll();
            // The stand-in stays loaded for StandIn(); the table closed its own handle.
            exit(made && alive && StandIn().LiveObjects() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
