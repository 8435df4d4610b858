// Allocation faults for the attach tests: while armed, the allocator calls
// are counted, the one numbered fail_at fails, and every block handed out is
// remembered until it is freed, so that a test can see what was left.
#pragma once

namespace ubitest {

// Only calls made from the code between lo and hi count (UBI's own).
struct alloc_fault {
    bool armed = false;
    const void* lo = nullptr;
    const void* hi = nullptr;
    long count = 0;
    long fail_at = -1;
    bool failed = false;
    static constexpr int MAX_LIVE = 8192;
    const void* live[MAX_LIVE];
    const void* caller[MAX_LIVE];
    int nlive = 0;
    bool overflow = false;
};
inline alloc_fault faults;

inline void alloc_fault_arm(long fail_at)
{
    faults.count = 0;
    faults.fail_at = fail_at;
    faults.failed = false;
    faults.nlive = 0;
    faults.overflow = false;
    faults.armed = true;
}

}  // namespace ubitest
