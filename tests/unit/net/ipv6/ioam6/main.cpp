// The IOAM tests' executable: the board boots through its
// initcalls (IPv6 with its "IOAM6" family included) and every test runs as
// PID 1.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

namespace nltest {
std::vector<std::string>& module_requests()
{
    static std::vector<std::string> v;
    return v;
}
}  // namespace nltest

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
