// The kernel's exception table, and whether an address is kernel code. A
// faulting address is looked up in the kernel's table, then in the table of
// the loaded module that holds it, then in that of the BPF image.
#include <orvek/arch/sections.h>
#include <orvek/bpf_jit.h>
#include <orvek/extable.h>
#include <orvek/init.h>
#include <orvek/module.h>
#include <orvek/printk.h>
#include <orvek/start.h>

namespace orvek {

// The board image's table is sorted when the image is built, and the build
// clears this flag; an image whose table was not sorted sorts it at boot.
int main_extable_sort_needed = 1;

__init void sort_main_extable()
{
    if (main_extable_sort_needed && +__stop___ex_table > +__start___ex_table) {
        pr_notice("Sorting __ex_table...\n");
        sort_extable(__start___ex_table, __stop___ex_table);
    }
}

const ex_table_entry* search_exception_tables(unsigned long addr)
{
    if (const ex_table_entry* e = search_extable(__start___ex_table, size_t(__stop___ex_table - __start___ex_table), addr))
        return e;
    if (const ex_table_entry* e = search_module_extables(addr))
        return e;
    return reinterpret_cast<const ex_table_entry*>(search_bpf_extables(addr));
}

bool core_kernel_text(unsigned long addr)
{
    if (addr >= arch_text_start() && addr < arch_text_end())
        return true;
    // Init text counts until it is freed.
    if (system_state < SYSTEM_FREEING_INITMEM && addr >= arch_inittext_start() && addr < arch_inittext_end())
        return true;
    return false;
}

}  // namespace orvek
