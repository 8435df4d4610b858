// Reports of internal inconsistencies. Every WARN and BUG site leaves a
// 12-byte record in the section "__bug_table" that names the site's
// instruction, source file, line and flags; `report_bug` finds the record
// and prints the report. A warning prints its report and execution goes on;
// a BUG stops the current task.
//
// On the board each site is an unconditional trap instruction; the
// program-check handler finds the record by the trap's address and calls
// `report_bug`. The host test platform has no such trap: its sites call the
// report path directly (the record is emitted all the same, so the texts,
// the "once" state and the table are the real ones).
#pragma once

#include <orvek/compiler.h>
#include <orvek/printk.h>
#include <orvek/types.h>

namespace orvek {

struct pt_regs;
struct module;
struct Elf32_Ehdr;
struct Elf32_Shdr;

// One record per WARN/BUG site. Both displacements are relative to their own
// field, so the table needs no run-time relocation and records may move.
struct bug_table_entry {
    s32 bug_addr_disp;  // trap instruction = &bug_addr_disp + value
    s32 file_disp;      // source path = &file_disp + value
    u16 line;
    u16 flags;          // low byte: bug_flag_*; high byte: taint of a warning
};
static_assert(sizeof(bug_table_entry) == 12);

constexpr u16 bug_flag_warning = 0x01;
constexpr u16 bug_flag_once = 0x02;
constexpr u16 bug_flag_done = 0x04;
constexpr u16 bug_flag_no_cut_here = 0x08;
constexpr u16 bug_flag_taint(unsigned taint) { return u16(taint << 8); }

constexpr unsigned TAINT_WARN = 9;

enum bug_trap_type { BUG_TRAP_TYPE_NONE = 0, BUG_TRAP_TYPE_WARN = 1, BUG_TRAP_TYPE_BUG = 2 };

inline unsigned long bug_addr(const bug_table_entry* bug)
{
    return reinterpret_cast<unsigned long>(&bug->bug_addr_disp) + static_cast<unsigned long>(bug->bug_addr_disp);
}
inline const char* bug_file(const bug_table_entry* bug)
{
    return reinterpret_cast<const char*>(reinterpret_cast<unsigned long>(&bug->file_disp) +
                                         static_cast<unsigned long>(bug->file_disp));
}

// Bounds of the kernel's table, made by the linker (plain names on every
// target).
extern "C" {
[[gnu::weak]] extern bug_table_entry __start___bug_table[];
[[gnu::weak]] extern bug_table_entry __stop___bug_table[];
}

ORVEK_C_BEGIN

// Returns BUG_TRAP_TYPE_NONE for an address outside the kernel text or
// without a record, BUG_TRAP_TYPE_WARN after reporting a warning (the caller
// resumes after the trap) and BUG_TRAP_TYPE_BUG after the "kernel BUG" line
// (the caller oopses).
int report_bug(unsigned long addr, pt_regs* regs);
bug_table_entry* find_bug(unsigned long addr);
// Re-arms every "once" warning, the loaded modules' too.
void generic_bug_clear_once();
// Finds the module's "__bug_table" section and puts the module at the head
// of the searched list (also without one); cleanup takes it off again.
void module_bug_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* mod);
void module_bug_cleanup(module* mod);
int is_valid_bugaddr(unsigned long addr);

// Prints the "cut here" banner and a warning's own message; the record of the
// same site follows and completes the report.
void __warn_printk(const char* fmt, ...) __printf(1, 2) __cold;
// The body of a warning report: identity line, the frame or a stack dump,
// the end-of-trace line and the taint.
void __warn(const char* file, int line, void* caller, unsigned taint, pt_regs* regs, const char* fmt,
            va_list* args) __cold;
[[noreturn]] void panic(const char* fmt, ...) __printf(1, 2) __cold;
ORVEK_C_END

}  // namespace orvek

// The record of one site. %0 receives the site's address, which the record
// names; the file name is stored beside it.
// The target's <orvek/arch/bug.h> defines ORVEK_BUG_SITE_ADDR (the
// instructions that load the site's address into %0, label 1 being the site)
// and the site itself: __WARN_FLAGS(flags) and BUG().
#include <orvek/arch/bug.h>

// "?" puts the record in the section group of the code around it, so the
// record of an inline function's discarded copy goes with that copy.
#define ORVEK_BUG_SITE(flags)                                                         \
    ({                                                                                \
        unsigned long __bug_site;                                                     \
        __asm__ __volatile__(ORVEK_BUG_SITE_ADDR                                      \
                             "\t.pushsection __bug_table, \"aw?\"\n"                  \
                             "\t.balign 4\n"                                          \
                             "2:\t.long 1b - 2b\n"                                    \
                             "\t.long 3f - 2b - 4\n"                                  \
                             "\t.short %c1\n"                                         \
                             "\t.short %c2\n"                                         \
                             "\t.popsection\n"                                        \
                             "\t.pushsection .rodata.bug_file, \"a?\"\n"              \
                             "3:\t.asciz \"" __FILE__ "\"\n"                          \
                             "\t.popsection\n"                                        \
                             : "=r"(__bug_site)                                       \
                             : "i"(__LINE__), "i"(flags));                            \
        __bug_site;                                                                   \
    })

#define ORVEK_WARN_SITE_FLAGS(flags) \
    (::orvek::bug_flag_warning | ::orvek::bug_flag_taint(::orvek::TAINT_WARN) | (flags))


#define WARN_ON(cond)                            \
    ({                                           \
        bool __warn_cond = !!(cond);             \
        if (unlikely(__warn_cond))               \
            __WARN_FLAGS(0);                     \
        unlikely(__warn_cond);                   \
    })
#define WARN_ON_ONCE(cond)                               \
    ({                                                   \
        bool __warn_cond = !!(cond);                     \
        if (unlikely(__warn_cond))                       \
            __WARN_FLAGS(::orvek::bug_flag_once);        \
        unlikely(__warn_cond);                           \
    })
#define WARN(cond, fmt, ...)                                     \
    ({                                                           \
        bool __warn_cond = !!(cond);                             \
        if (unlikely(__warn_cond)) {                             \
            ::orvek::__warn_printk(fmt, ##__VA_ARGS__);          \
            __WARN_FLAGS(::orvek::bug_flag_no_cut_here);         \
        }                                                        \
        unlikely(__warn_cond);                                   \
    })
// The message's own state keeps it to one report.
#define WARN_ONCE(cond, fmt, ...)                                \
    ({                                                           \
        ORVEK_DATA_ONCE static bool __warned;                    \
        bool __warn_cond = !!(cond);                             \
        if (unlikely(__warn_cond) && !__warned) {                \
            __warned = true;                                     \
            WARN(1, fmt, ##__VA_ARGS__);                         \
        }                                                        \
        unlikely(__warn_cond);                                   \
    })

#define BUG_ON(cond)        \
    do {                    \
        if (unlikely(cond)) \
            BUG();          \
    } while (0)
