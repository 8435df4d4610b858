// TCP against lwIP on the impaired wire: the board boots through its
// initcalls (the network core, IPv4 with TCP and the eTSEC driver register
// there) from a tree with the Ethernet controller fixture nodes, and every
// test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_TCP_WIRE_BOARD, true);
}
