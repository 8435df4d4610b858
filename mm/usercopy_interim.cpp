// The hardened check of the kernel side of a user copy.
//
// TODO(interim): only slab objects are checked until the memory-mapping
// layer brings the checker for stacks, the kernel image and page spans.
#include <orvek/bug.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/printk.h>
#include <orvek/vmalloc.h>
#include "slab.h"

namespace orvek {

void usercopy_abort(const char* name, const char* detail, bool to_user, unsigned long offset, unsigned long len)
{
    pr_emerg("usercopy: Kernel memory %s attempt detected %s %s%s%s%s (offset %lu, size %lu)!\n",
             to_user ? "exposure" : "overwrite", to_user ? "from" : "to", name ? name : "unknown?!",
             detail ? " '" : "", detail ? detail : "", detail ? "'" : "", offset, len);
    BUG();
}

void __check_object_size(const void* ptr, unsigned long n, bool to_user)
{
    if (!n)
        return;
    unsigned long addr = reinterpret_cast<unsigned long>(ptr);
    if (addr < PAGE_OFFSET || is_vmalloc_addr(ptr) || !pfn_valid(virt_to_pfn(ptr)))
        return;
    if (slab_desc* slab = virt_to_slab(ptr))
        __check_heap_object(ptr, n, slab, to_user);
}

}  // namespace orvek
