// Exception tables: for each instruction that may fault on a user or
// unmapped address, the address to resume at. Both fields are relative to
// their own position, so the table needs no relocation and moving a record
// by d bytes changes both stored values by -d.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct ex_table_entry {
    s32 insn;   // faulting instruction = &insn + value
    s32 fixup;  // resume address = &fixup + value
};
static_assert(sizeof(ex_table_entry) == 8);

inline unsigned long ex_to_insn(const ex_table_entry* x)
{
    return reinterpret_cast<unsigned long>(&x->insn) + static_cast<unsigned long>(x->insn);
}
inline unsigned long ex_to_fixup(const ex_table_entry* x)
{
    return reinterpret_cast<unsigned long>(&x->fixup) + static_cast<unsigned long>(x->fixup);
}

// Bounds of the kernel's table, made by the linker (plain names on every
// target). Weak: while no object has a record both are null.
extern "C" {
[[gnu::weak]] extern ex_table_entry __start___ex_table[];
[[gnu::weak]] extern ex_table_entry __stop___ex_table[];
}

ORVEK_C_BEGIN

// Sorts the records between start and finish by instruction address.
void sort_extable(ex_table_entry* start, ex_table_entry* finish);
// The record of an instruction in a sorted table of num records, or NULL.
const ex_table_entry* search_extable(const ex_table_entry* base, size_t num, unsigned long value);

struct module;
// Drops the records of instructions in the module's init regions from both
// ends of its (sorted) table, when those regions are freed.
void trim_init_extable(module* m);

// Set in an image whose table still needs sorting at boot.
extern int main_extable_sort_needed;
// Sorts the kernel's table when the flag asks for it, once at boot.
void sort_main_extable();
// The kernel's table, then the table of the module holding the address.
const ex_table_entry* search_exception_tables(unsigned long addr);
// True for an address in the kernel's text, or in its init text while that
// is not yet being freed.
bool core_kernel_text(unsigned long addr);
ORVEK_C_END

}  // namespace orvek
