// The test file system of walkfs_core.h with the pieces the unit tests add:
// assertions, the simulated tick and running every test as PID 1.
#pragma once

#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/interrupt.h>
#include <orvek/jiffies.h>
#include <orvek/start.h>
#include <orvek/timer.h>

#include "lib/workqueue_boot.h"

#include "fs/walkfs_core.h"

namespace walkfs {

inline void attach(orvek::vfsmount* parent, orvek::dentry* d, orvek::vfsmount* child)
{
    ASSERT_TRUE(attach_mount(parent, d, child));
}

// Boots to the workqueues and runs every test as PID 1 with the tick on.
inline int run_all_tests()
{
    wq_boot::boot_to_workqueues();
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        rc = RUN_ALL_TESTS();
    });
    return rc;
}

}  // namespace walkfs
