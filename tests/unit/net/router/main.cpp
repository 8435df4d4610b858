// The host network milestone: the board boots through its initcalls (the
// network core, IPv4 and the eTSEC driver register there) from a tree with
// the Ethernet controller fixture nodes, which nothing populates on its own,
// and every test runs as PID 1. The controllers, the switch's ports and the
// bridge follow address configuration's device events, as on the board:
// they get their IPv6 state, link-local addresses and groups when they come
// up, without which no neighbour discovery leaves them.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wq_boot::follow_addrconf_events() = true;
    return wq_boot::run_all_tests_after_initcalls(ORVEK_ROUTER_BOARD, true);
}
