// Switching the STP mode: the user-space program is asked first and takes
// over when it exits 0 (no BPDUs from the kernel then); kernel STP when it
// fails or is missing; "stop" when turned off again.
#include <string>
#include <vector>

#include "bridge_support.h"

#include <orvek/umh.h>

namespace {

// One string per helper call: the path, the arguments and the wait mode. The tests share it, so
// each clears it before switching STP on.
std::vector<std::string> helper_calls;
// What the wrapped helper returns. It outlives a test, so each one puts back -ENOENT, the missing
// program, at its end.
int helper_result = -ENOENT;

}  // namespace

// The user-mode helper, as the bridge calls it under RTNL.
extern "C" int __wrap__ZN5orvek19call_usermodehelperEPKcPPcS3_i(const char* path, char** argv, char**, int wait)
{
    std::string call = path;
    // Starts at argv[1] because the path is already recorded; a null pointer ends the list.
    for (char** a = argv + 1; *a; a++)
        call += std::string(" ") + *a;
    call += wait == orvek::UMH_WAIT_PROC ? " (wait)" : " (no wait)";
    helper_calls.push_back(call);
    return helper_result;
}

namespace brtest {
namespace {

TEST(bridge_stp_mode, a_program_that_takes_over_leaves_the_ports_to_it)
{
    helper_calls.clear();
    helper_result = 0;
    bridge b;
    port_nic p(1);
    {
        rtnl lock;
        EXPECT_EQ(br_stp_set_enabled(b.br, 1, nullptr), 0);
    }
    EXPECT_EQ(b.br->stp_enabled, BR_USER_STP);
    ASSERT_EQ(helper_calls.size(), 1u);
    EXPECT_EQ(helper_calls[0], std::string("/sbin/bridge-stp ") + b.dev->name + " start (wait)");
    ASSERT_EQ(b.add(p), 0);
    EXPECT_EQ(b.port(p)->state, BR_STATE_BLOCKING) << "the program owns the port states";
    // Throws away frames captured so far, so the check below covers only the ten seconds that
    // follow.
    p.take();
    sleep_ticks(10 * HZ);
    EXPECT_TRUE(p.take().empty()) << "no BPDU from the kernel";
    {
        rtnl lock;
        EXPECT_EQ(br_stp_set_enabled(b.br, 0, nullptr), 0);
    }
    EXPECT_EQ(b.br->stp_enabled, BR_NO_STP);
    // ASSERT rather than EXPECT: a missing stop call ends the test here instead of indexing past
    // the end.
    ASSERT_EQ(helper_calls.size(), 2u);
    EXPECT_EQ(helper_calls[1], std::string("/sbin/bridge-stp ") + b.dev->name + " stop (wait)");
    helper_result = -ENOENT;
}

TEST(bridge_stp_mode, without_the_program_the_kernel_runs_stp_and_sends_bpdus)
{
    // The missing program, then a wait status of 256, which means it ran and exited with code 1.
    for (int result : {-ENOENT, 1 << 8}) {
        helper_calls.clear();
        helper_result = result;
        bridge b;
        port_nic p(1);
        {
            rtnl lock;
            EXPECT_EQ(br_stp_set_enabled(b.br, 1, nullptr), 0);
            EXPECT_EQ(br_stp_set_enabled(b.br, 1, nullptr), 0) << "already on: nothing asked";
        }
        EXPECT_EQ(helper_calls.size(), 1u);
        EXPECT_EQ(b.br->stp_enabled, BR_KERNEL_STP);
        ASSERT_EQ(b.add(p), 0);
        p.take();
        sleep_ticks(5 * HZ);
        int bpdus = 0;
        // Byte 14 follows the 14-byte Ethernet header and holds the LLC DSAP, 0x42 for STP. The
        // size test comes first to keep these reads in range.
        for (auto& f : p.take())
            if (f.size() >= 17 && f[0] == 0x01 && f[1] == 0x80 && f[2] == 0xc2 && f[14] == 0x42)
                bpdus++;
        // With a hello every 2 s, a 5 s window holds two or three, depending on where the first
        // falls.
        EXPECT_GE(bpdus, 2) << "one per hello time";
        EXPECT_LE(bpdus, 3);
        {
            rtnl lock;
            EXPECT_EQ(br_stp_set_enabled(b.br, 0, nullptr), 0);
        }
        EXPECT_EQ(helper_calls.size(), 1u) << "kernel STP stops without the program";
    }
    helper_result = -ENOENT;
}

}  // namespace
}  // namespace brtest
