// Runs every test as PID 1 on the board booted to its workqueues, with the
// tick on, so that removals, drains and notification work run in virtual
// time.
#include <gtest/gtest.h>

#include "fs/walkfs.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
