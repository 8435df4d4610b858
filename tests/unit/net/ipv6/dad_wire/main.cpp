// Duplicate address detection against lwIP on the impaired wire: the board
// boots through its initcalls from a tree with the Ethernet controller
// fixture nodes, and every test runs as PID 1. The controller follows
// address configuration's device events, as on the board: it gets its IPv6
// state, link-local address and groups when it comes up.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wq_boot::follow_addrconf_events() = true;
    return wq_boot::run_all_tests_after_initcalls(ORVEK_DAD_WIRE_BOARD, true);
}
