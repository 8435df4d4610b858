// Sorting and searching exception tables.
#include <orvek/bsearch.h>
#include <orvek/extable.h>
#include <orvek/module.h>
#include <orvek/sort.h>

namespace orvek {

namespace {

// Orders exception records by instruction address and finds the one for a faulting address by
// binary search. The table has to be in that order before search_extable is used, as cmp_ex_search
// relies on it. trim_init_extable drops records of a module's init code from the two ends only, so
// it too counts on the order to bring them there.
int cmp_ex_sort(const void* a, const void* b)
{
    unsigned long x = ex_to_insn(static_cast<const ex_table_entry*>(a));
    unsigned long y = ex_to_insn(static_cast<const ex_table_entry*>(b));
    return x > y ? 1 : x < y ? -1 : 0;
}

// Each record keeps naming the same instruction and fix-up after it moves.
void swap_ex(void* a, void* b, int)
{
    auto* x = static_cast<ex_table_entry*>(a);
    auto* y = static_cast<ex_table_entry*>(b);
    // The fields are relative to where the record lies. With a at 100 and b at 108, delta is 8: an
    // offset of 50 in b names 158 and has to become 58 in a.
    s32 delta = s32(reinterpret_cast<unsigned long>(b) - reinterpret_cast<unsigned long>(a));
    ex_table_entry tmp = *x;
    x->insn = s32(u32(y->insn) + u32(delta));
    x->fixup = s32(u32(y->fixup) + u32(delta));
    y->insn = s32(u32(tmp.insn) - u32(delta));
    y->fixup = s32(u32(tmp.fixup) - u32(delta));
}

// The key is the faulting address; the table is ordered by instruction
// address, compared unsigned.
int cmp_ex_search(const void* key, const void* elt)
{
    unsigned long value = *static_cast<const unsigned long*>(key);
    unsigned long insn = ex_to_insn(static_cast<const ex_table_entry*>(elt));
    return value > insn ? 1 : value < insn ? -1 : 0;
}

}  // namespace

void trim_init_extable(module* m)
{
    // The count is tested first, so an empty table is not read.
    while (m->num_extable && within_module_init(ex_to_insn(&m->extable[0]), m)) {
        m->extable++;
        m->num_extable--;
    }
    while (m->num_extable && within_module_init(ex_to_insn(&m->extable[m->num_extable - 1]), m))
        m->num_extable--;
}

void sort_extable(ex_table_entry* start, ex_table_entry* finish)
{
    sort(start, size_t(finish - start), sizeof(ex_table_entry), cmp_ex_sort, swap_ex);
}

const ex_table_entry* search_extable(const ex_table_entry* base, size_t num, unsigned long value)
{
    // The result is null when no record has exactly this address.
    return static_cast<const ex_table_entry*>(bsearch(&value, base, num, sizeof(*base), cmp_ex_search));
}

}  // namespace orvek
