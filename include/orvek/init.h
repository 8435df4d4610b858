// Init functions and the tables they are run from.
//
// Each initcall is a pointer placed in the table of its level. The linker keeps
// every table in its own section, bounded by start and stop symbols, and in link
// order within a level.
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
#define device_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall6")
#define late_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall7")
#define console_initcall(fn) ORVEK_INITCALL(fn, "orvek_initcall_console")
