// The IPv6 source selection and label tests' executable: the board boots through its
// initcalls and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"
#include "net/ipv6/own_idev.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The tests make their devices' IPv6 state themselves.
    ::testing::AddGlobalTestEnvironment(new ipv6test::addrconf_events_off_env);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
