// Boots to the workqueues and runs every test as PID 1 with the tick on.
#include <gtest/gtest.h>

#include "fs/walkfs.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
