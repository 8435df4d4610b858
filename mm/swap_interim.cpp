// TODO(interim): adding a folio newly mapped in a VMA to the LRU (a locked
// VMA sends it to the mlock batch, others to the LRU add batch).
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/pagemap.h>
#include <orvek/swap.h>

#include "internal.h"

namespace orvek {

void folio_add_lru_vma(folio* f, vm_area_struct* vma)
{
    if ((vma->vm_flags & (VM_LOCKED | VM_SPECIAL)) == VM_LOCKED)
        mlock_new_folio(f);
    else
        folio_add_lru(f);
}

}  // namespace orvek
