// The RTC tests' executable: the board with its clock nodes boots through
// its initcalls (the class "rtc" comes up there), the live tree is made, a
// 100 Hz tick is started, and every test runs as PID 1.
#include <gtest/gtest.h>

#include "lib/workqueue_boot.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return wq_boot::run_all_tests_after_initcalls(ORVEK_RTC_FIXTURES "/rtc_board.dtb", true);
}
