// The log tests' start-up and their user memory: the log's buffer is test
// memory reached directly, and from vlog_fault_from on every byte faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "vlog_user.h"

std::uintptr_t vlog_fault_from = UINTPTR_MAX;

namespace {

// The bytes of [addr, addr + n) before the faulting address.
unsigned long reachable(std::uintptr_t addr, unsigned long n)
{
    if (addr >= vlog_fault_from)
        return 0;
    return vlog_fault_from - addr < n ? vlog_fault_from - addr : n;
}

}  // namespace

extern "C" unsigned long __wrap__ZN5orvek13_copy_to_userEPvPKvm(void* to, const void* from, unsigned long n)
{
    unsigned long ok = reachable(std::uintptr_t(to), n);
    std::memcpy(to, from, ok);
    return n - ok;
}

extern "C" unsigned long __wrap__ZN5orvek15_copy_from_userEPvPKvm(void* to, const void* from, unsigned long n)
{
    unsigned long ok = reachable(std::uintptr_t(from), n);
    std::memcpy(to, from, ok);
    std::memset(static_cast<char*>(to) + ok, 0, n - ok);
    return n - ok;
}

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
