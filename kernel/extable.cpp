// TODO(interim): the kernel's own exception table only; module and BPF
// tables join the search when module loading exists.
#include <orvek/extable.h>
#include <orvek/init.h>
#include <orvek/printk.h>

namespace orvek {

__init void sort_main_extable()
{
    if (+__stop___ex_table > +__start___ex_table) {
        pr_notice("Sorting __ex_table...\n");
        sort_extable(__start___ex_table, __stop___ex_table);
    }
}

const ex_table_entry* search_exception_tables(unsigned long addr)
{
    return search_extable(__start___ex_table, size_t(__stop___ex_table - __start___ex_table), addr);
}

}  // namespace orvek
