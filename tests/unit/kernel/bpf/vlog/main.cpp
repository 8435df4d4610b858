// The log tests' start-up and their user memory: the log's buffer is test
// memory reached directly, and from vlog_fault_from on every byte faults.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <orvek/uaccess.h>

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

// The copies of a length known only at run time: their kernel buffers are
// checked as in the kernel, then they go to the same test memory.
extern "C" unsigned long __wrap__ZN5orvek22_copy_to_user_hardenedEPvPKvm(void* to, const void* from, unsigned long n)
{
    orvek::__check_object_size(from, n, true);
    return __wrap__ZN5orvek13_copy_to_userEPvPKvm(to, from, n);
}

extern "C" unsigned long __wrap__ZN5orvek24_copy_from_user_hardenedEPvPKvm(void* to, const void* from, unsigned long n)
{
    orvek::__check_object_size(to, n, false);
    return __wrap__ZN5orvek15_copy_from_userEPvPKvm(to, from, n);
}

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
