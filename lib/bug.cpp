// Finding and reporting WARN and BUG sites by their records.
#include <orvek/bug.h>
#include <orvek/printk.h>

namespace orvek {

// TODO(interim): belongs to the trap code, which will own the kernel-text
// test; until then the board's kernel text starts at its virtual base and the
// host's at the start of the test program.
#if defined(ORVEK_PPC)
int is_valid_bugaddr(unsigned long addr) { return addr >= 0xc0000000ul; }
#else
extern "C" char __executable_start[];
int is_valid_bugaddr(unsigned long addr) { return addr >= reinterpret_cast<unsigned long>(__executable_start); }
#endif

bug_table_entry* find_bug(unsigned long addr)
{
    for (bug_table_entry* bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        if (bug_addr(bug) == addr)
            return bug;
    // TODO(interim): the loaded modules' tables are searched here once
    // modules can be loaded.
    return nullptr;
}

void generic_bug_clear_once()
{
    for (bug_table_entry* bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        bug->flags &= u16(~bug_flag_done);
}

int report_bug(unsigned long addr, pt_regs* regs)
{
    if (!is_valid_bugaddr(addr))
        return BUG_TRAP_TYPE_NONE;
    bug_table_entry* bug = find_bug(addr);
    if (!bug)
        return BUG_TRAP_TYPE_NONE;

    const char* file = bug->file_disp ? bug_file(bug) : nullptr;
    unsigned line = bug->line;
    u16 flags = READ_ONCE(bug->flags);

    if (flags & bug_flag_warning) {
        if (flags & bug_flag_once) {
            if (flags & bug_flag_done)
                return BUG_TRAP_TYPE_WARN;
            WRITE_ONCE(bug->flags, u16(flags | bug_flag_done));
        }
        if (!(flags & bug_flag_no_cut_here))
            printk("------------[ cut here ]------------\n");
        __warn(file, int(line), reinterpret_cast<void*>(addr), unsigned(flags >> 8), regs, nullptr, nullptr);
        return BUG_TRAP_TYPE_WARN;
    }

    if (!(flags & bug_flag_no_cut_here))
        printk("------------[ cut here ]------------\n");
    if (file)
        pr_crit("kernel BUG at %s:%u!\n", file, line);
    else
        pr_crit("Kernel BUG at %pB [verbose debug info unavailable]\n", reinterpret_cast<void*>(addr));
    return BUG_TRAP_TYPE_BUG;
}

}  // namespace orvek
