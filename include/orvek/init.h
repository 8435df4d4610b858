// Init functions and the tables they are run from.
//
// Each initcall is a pointer placed in the table of its level. The linker keeps
// every table in its own section, bounded by start and stop symbols, and in link
// order within a level.
//
// The order initcalls run in: level by level (early, then 0 to 7, the rootfs
// table closing level 5; console initcalls when the console starts), and
// within a level in the order of
// their source files' paths from the top of the tree (arch/ first, then
// block/, crypto/, drivers/, fs/, ...), then in the order they appear in
// their file. Both targets link the kernel's objects in path order, so a host
// test runs the board's initcalls (less board-only code) in the board's
// order; tools/check-tree compares the two tables. An initcall that needs
// the work of one from a later path of its level belongs to a later level.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

using initcall_t = int (*)();

// The levels, in the order they run.
enum initcall_level : int {
    INITCALL_PURE = 0,
    INITCALL_CORE = 1,
    INITCALL_POSTCORE = 2,
    INITCALL_ARCH = 3,
    INITCALL_SUBSYS = 4,
    INITCALL_FS = 5,
    INITCALL_DEVICE = 6,
    INITCALL_LATE = 7,
    INITCALL_LEVELS = 8,
};

}  // namespace orvek

#define ORVEK_INITCALL(fn, table)                                                                \
    [[gnu::used, gnu::section(table)]] static ::orvek::initcall_t                                \
        ORVEK_CONCAT(__initcall_, ORVEK_CONCAT(fn, __LINE__)) = fn

#define early_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall_early")
#define pure_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall0")
#define core_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall1")
#define postcore_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall2")
#define arch_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall3")
#define subsys_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall4")
#define fs_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall5")
// After every fs_initcall, before the initramfs unpacking.
#define fs_initcall_sync(fn) ORVEK_INITCALL(fn, "orvek_initcall5s")
// Last of the fs level, after every fs_initcall: the initramfs unpacking.
#define rootfs_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall_rootfs")
#define device_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall6")
#define late_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall7")
#define console_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall_console")

namespace orvek {

// A setup option of the boot command line: a name (ending in "=" when the
// option takes a value), its handler and whether it runs in the early pass.
// The records lie in one table bounded by __start_orvek_setup and
// __stop_orvek_setup, in link order.
struct obs_kernel_param {
    const char* str;
    int (*setup_func)(char* value);
    int early;
};

}  // namespace orvek

#define ORVEK_SETUP_PARAM(name, fn, is_early)                                                    \
    [[gnu::used, gnu::section("orvek_setup"), gnu::aligned(4)]] static const                     \
        ::orvek::obs_kernel_param ORVEK_CONCAT(__setup_, ORVEK_CONCAT(fn, __LINE__)) = {        \
            name, fn, is_early}

// A setup option handled in the main pass (the handler returns non-zero when
// it took the word) and one handled in the early pass (it returns 0 when the
// value was good).
#define __setup(name, fn) ORVEK_SETUP_PARAM(name, fn, 0)
#define early_param(name, fn) ORVEK_SETUP_PARAM(name, fn, 1)
