// Finding and reporting WARN and BUG sites by their records.
#include <orvek/bug.h>
#include <orvek/elf.h>
#include <orvek/kernel.h>
#include <orvek/module.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Loaded modules, the most recently loaded first. Readers walk it without a
// lock: insertion at the head and the unlink below keep each walk valid.
list_head module_bug_list = LIST_HEAD_INIT(module_bug_list);

module* module_of(list_head* link) { return container_of(link, module, bug_list); }

template <typename F>
void for_each_module(F f)
{
    for (list_head* l = READ_ONCE(module_bug_list.next); l != &module_bug_list; l = READ_ONCE(l->next))
        f(module_of(l));
}

}  // namespace

bug_table_entry* find_bug(unsigned long addr)
{
    for (bug_table_entry* bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        if (bug_addr(bug) == addr)
            return bug;
    bug_table_entry* found = nullptr;
    for_each_module([&](module* mod) {
        for (unsigned i = 0; i < mod->num_bugs && !found; ++i)
            if (bug_addr(&mod->bug_table[i]) == addr)
                found = &mod->bug_table[i];
    });
    return found;
}

void generic_bug_clear_once()
{
    for (bug_table_entry* bug = __start___bug_table; bug < __stop___bug_table; ++bug)
        bug->flags &= u16(~bug_flag_done);
    for_each_module([](module* mod) {
        for (unsigned i = 0; i < mod->num_bugs; ++i)
            mod->bug_table[i].flags &= u16(~bug_flag_done);
    });
}

void module_bug_finalize(const Elf32_Ehdr* hdr, const Elf32_Shdr* sechdrs, module* mod)
{
    const char* secstrings = reinterpret_cast<const char*>(hdr) + sechdrs[hdr->e_shstrndx].sh_offset;
    mod->bug_table = nullptr;
    mod->num_bugs = 0;
    for (unsigned i = 1; i < hdr->e_shnum; ++i) {
        if (strcmp(secstrings + sechdrs[i].sh_name, "__bug_table"))
            continue;
        mod->bug_table = reinterpret_cast<bug_table_entry*>(uintptr_t(sechdrs[i].sh_addr));
        mod->num_bugs = sechdrs[i].sh_size / sizeof(bug_table_entry);
        break;
    }
    // A corrupted list is reported and the module left out of it.
    list_add_rcu(&mod->bug_list, &module_bug_list);
}

void module_bug_cleanup(module* mod)
{
    // The forward link stays, so a reader standing on this module goes on.
    list_del_rcu(&mod->bug_list);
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
