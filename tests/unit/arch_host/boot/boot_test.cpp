// Bring-up through start_kernel up to a stage, with the board's device tree.
#include <string>

#include <gtest/gtest.h>

#include <orvek/io.h>
#include <orvek/arch/io.h>
#include <orvek/arch/page.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>
#include <orvek/sched.h>
#include <orvek/start.h>
#include <orvek/sysctl.h>

#include "do_mounts.h"
#include "support/own_process.h"

// This executable runs with a smaller RAM than the default 128 MB (the
// program's own image, sanitizers included, takes about 55 MB of it).
ORVEK_HOST_RAM_SIZE(96ul << 20)

namespace {

TEST(BringUpDeathTest, MissingOrBadDeviceTreeStopsTheBoot)
{
    // The boot must not have begun: each death runs in a fresh copy of the
    // program, not in a copy of one that may have booted.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(orvek::host_boot("/nonexistent/board.dtb", orvek::BOOT_STAGE_ARCH),
                 "cannot open the device tree blob /nonexistent/board.dtb");
    // This source file is no blob either.
    EXPECT_DEATH(orvek::host_boot(ORVEK_SOURCE_DIR "/tests/unit/arch_host/boot/boot_test.cpp", orvek::BOOT_STAGE_ARCH), "is not a device tree blob");
}

// The boot of this process is the behaviour under test.
TEST(BringUp, StopsAtTheRequestedStageAndResumes)
{
    if (test_support::ran_in_own_process())
        return;
    ASSERT_EQ(orvek::host_boot_stage(), 0);
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_ARCH);
    EXPECT_EQ(orvek::host_boot_stage(), orvek::BOOT_STAGE_ARCH);
    EXPECT_FALSE(orvek::host_machine_restarted());
    EXPECT_STREQ(orvek::current->comm, "test");
    EXPECT_FALSE(orvek::irqs_disabled());

    // setup_arch took the command line from the device tree.
    EXPECT_STREQ(orvek::boot_command_line, "console=ttyS0,115200 loglevel=7");

    // The blob lies in RAM, reserved, below 96 MB.
    const orvek::host_memory_map* map = orvek::host_get_memory_map();
    EXPECT_EQ(map->memory[0].size, 96u << 20);
    orvek::phys_addr_t dtb = orvek::__pa(orvek::host_dtb());
    EXPECT_LT(dtb, 96u << 20);
    bool reserved = false;
    for (unsigned i = 0; i < map->nr_reserved; ++i)
        reserved |= map->reserved[i].base == dtb && map->reserved[i].size > 0;
    EXPECT_TRUE(reserved);

    // The board's UART is on the bus and captures output.
    auto* uart = static_cast<orvek::u8*>(orvek::ioremap(orvek::HOST_UART0_BASE, 8));
    for (char c : std::string("boot\n"))
        orvek::out_8(uart, orvek::u8(c));
    EXPECT_STREQ(orvek::host_uart16550_output(orvek::host_board_uart(0)), "boot\n");
    orvek::iounmap(uart);

    // The test's task makes system calls like any other.
    static orvek::syscall_fn_t table[orvek::NR_syscalls];
    table[20] = [](orvek::pt_regs*) -> long { return 99; };
    orvek::host_syscall_table = table;
    EXPECT_EQ(orvek::host_syscall(20), 99);
    orvek::host_syscall_table = nullptr;

    // The main pass took the command line: the early option is done and the
    // console layer took "console=", so nothing is left for the first program.
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_OPTIONS);
    EXPECT_EQ(orvek::host_boot_stage(), orvek::BOOT_STAGE_OPTIONS);
    EXPECT_STREQ(orvek::kept_command_line, "console=ttyS0,115200 loglevel=7");
    EXPECT_EQ(orvek::init_env_vector[2], nullptr);
    EXPECT_EQ(orvek::init_arg_vector[1], nullptr);

    // The simulated board has no block device and the built-in initramfs no
    // /init: the root is a tmpfs, as "rootfstype=tmpfs" would name it.
    orvek::root_fs_types = "tmpfs";
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_COMPLETE);
    EXPECT_EQ(orvek::host_boot_stage(), orvek::BOOT_STAGE_COMPLETE);
    EXPECT_STREQ(orvek::current->comm, "test");
    // The initcalls registered the name layer's hardening switches, all off.
    for (const char* name : {"protected_symlinks", "protected_hardlinks", "protected_fifos", "protected_regular"}) {
        orvek::ctl_table* t = orvek::find_sysctl_entry("fs", name);
        ASSERT_NE(t, nullptr) << name;
        EXPECT_EQ(*static_cast<int*>(t->data), 0) << name;
    }
    // Asking again for a stage already reached returns at once.
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_ARCH);
    EXPECT_EQ(orvek::host_boot_stage(), orvek::BOOT_STAGE_COMPLETE);
}

}  // namespace
