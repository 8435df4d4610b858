// "log_buf_len" on the command line of a real boot: start-up moves the log to
// a buffer from the boot-time allocator, and a size it cannot serve leaves
// the static buffer in use with an error message and no warning (the boots
// set panic_on_warn, so a warning would end them).
#include <cstdlib>

#include <gtest/gtest.h>

#include <orvek/host/platform.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/start.h>

namespace {

// Boots the tree to the end of the early core services and exits with 0 when
// the log's text size is then `want` and nothing warned.
[[noreturn]] void boot_and_check(const char* tree, unsigned want)
{
    orvek::host_boot(tree, orvek::BOOT_STAGE_EARLY_CORE);
    std::_Exit(orvek::log_buf_len == want && orvek::warn_count_read() == 0 ? 0 : 1);
}

TEST(LogBufLenBootDeathTest, ASizeTheBootAllocatorCannotServeKeepsTheStaticBuffer)
{
    EXPECT_EXIT(boot_and_check(ORVEK_TEST_DTB_DIR "/log_buf_huge.dtb", 131072), ::testing::ExitedWithCode(0),
                "printk: log_buf over 2G is not supported\\..*"
                "printk: log_buf_len: 2147483648 text bytes not available");
}

TEST(LogBufLenBootDeathTest, ALargerBufferFromTheBootAllocatorTakesOver)
{
    EXPECT_EXIT(boot_and_check(ORVEK_TEST_DTB_DIR "/log_buf_1m.dtb", 1u << 20), ::testing::ExitedWithCode(0),
                "Kernel command line: .*log_buf_len=1M.*printk: log_buf_len: 1048576 bytes.*"
                "printk: early log buf free: ");
}

}  // namespace
