// The kernel forwarding between two lwIP hosts on impaired wires: the board
// boots through its initcalls from a tree with the Ethernet controller
// fixture nodes, and every test runs as PID 1. The controllers follow
// address configuration's device events, as on the board: they get their
// IPv6 state, link-local addresses and groups when they come up.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wq_boot::follow_addrconf_events() = true;
    return wq_boot::run_all_tests_after_initcalls(ORVEK_ROUTER_WIRE_BOARD, true);
}
