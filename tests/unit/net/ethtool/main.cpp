// The ethtool tests' executable: the board boots through its initcalls (the
// device core, generic netlink and the ethtool family included), a 100 Hz
// tick runs, and every test runs as PID 1.
#include <cstdarg>
#include <cstdio>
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

extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char name[96];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(name, sizeof(name), fmt, ap);
    va_end(ap);
    nltest::module_requests().push_back(name);
    return -2;
}

namespace orvek {
struct net_device;
}

namespace ethtest {
std::vector<int>& ntf_calls()
{
    static std::vector<int> v;
    return v;
}
}  // namespace ethtest

extern "C" void __real__ZN5orvek14ethtool_notifyEPNS_10net_deviceEjPKv(orvek::net_device* dev, unsigned cmd,
                                                                       const void* data);
extern "C" void __wrap__ZN5orvek14ethtool_notifyEPNS_10net_deviceEjPKv(orvek::net_device* dev, unsigned cmd,
                                                                       const void* data)
{
    ethtest::ntf_calls().push_back(int(cmd));
    __real__ZN5orvek14ethtool_notifyEPNS_10net_deviceEjPKv(dev, cmd, data);
}

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_HOST_DTB);
}
