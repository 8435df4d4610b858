// The workqueue tests' executable: the board boots through its initcalls,
// a 100 Hz tick is started, and every test runs as PID 1.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <orvek/arch/time.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/interrupt.h>
#include <orvek/start.h>

#include "wq_support.h"

extern "C" {
// With the linker's wrap option, calls to the mangled name land in the __wrap_ function, and the
// __real_ name reaches the kernel's own one. The mangled text encodes the parameter types, so a
// changed signature needs new names here.
orvek::task_struct* __real__ZN5orvek22kthread_create_on_nodeEPFiPvES0_iPKcz(int (*fn)(void*), void* data, int node,
                                                                          const char* fmt, ...);
void __real__ZN5orvek19pool_mayday_timeoutEPNS_5timerE(orvek::timer* t);

orvek::task_struct* __wrap__ZN5orvek22kthread_create_on_nodeEPFiPvES0_iPKcz(int (*fn)(void*), void* data, int node,
                                                                          const char* fmt, ...)
{
    char name[64];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(name, sizeof name, fmt, ap);
    va_end(ap);
    // The test needs the formatted name, since fmt may hold only part of the prefix: "kworker/0:1"
    // fails here, "kworker/R-x" goes through.
    if (wq_test::fail_worker_creation && !std::strncmp(name, "kworker/", 8) && std::strncmp(name, "kworker/R-", 10))
        return orvek::ERR_PTR<orvek::task_struct>(-ENOMEM);
    // Passing the name through "%s" keeps a percent sign in it from being read as a conversion.
    return __real__ZN5orvek22kthread_create_on_nodeEPFiPvES0_iPKcz(fn, data, node, "%s", name);
}

void __wrap__ZN5orvek19pool_mayday_timeoutEPNS_5timerE(orvek::timer* t)
{
    // Logged before the real handler runs, while expires still holds the value the timer fired
    // for.
    if (wq_test::mayday_log)
        wq_test::mayday_log->push_back({orvek::jiffies, t->expires});
    __real__ZN5orvek19pool_mayday_timeoutEPNS_5timerE(t);
}
}

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
