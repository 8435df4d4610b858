// What the memory-mapping layer asks of the MMU for one address space: its
// top-level table, its context number, its PTE tables, the flushes of its
// translations and the copy of a user page.
#pragma once

#include <orvek/arch/cacheflush.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/compiler.h>

namespace orvek {

struct mm_struct;

ORVEK_C_BEGIN
// A zeroed top-level table for a user address space (user entries only: the
// TLB-miss handler looks kernel addresses up in swapper_pg_dir), or null.
pgd_t* pgd_alloc(mm_struct* mm);
// Returns an empty top-level table to its cache.
void pgd_free(mm_struct* mm, pgd_t* pgd);
ORVEK_C_END

}  // namespace orvek
