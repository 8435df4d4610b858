// The network program types' tests: the board boots through its initcalls
// and every test runs as PID 1, holding every capability unless a test
// chooses fewer (walk_env.h).
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"
#include "walk_env.h"

namespace walk_test {

std::set<int> caps_held;
bool all_caps = true;

}  // namespace walk_test

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int cap)
{
    return walk_test::all_caps || walk_test::caps_held.count(cap);
}

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
