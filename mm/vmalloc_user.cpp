// Mapping vmalloc memory into user space, and reading the vmalloc window
// through an iterator.
#include <orvek/bitmap.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/find.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/page_alloc.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>
#include "vmalloc_internal.h"

namespace orvek {

namespace {

// Writes n zero bytes to the iterator without faulting; returns the bytes
// written.
size_t zero_iter(iov_iter* iter, size_t n)
{
    // Readers that run before the early initcalls make the zero page.
    if (!empty_zero_page)
        init_zero_pfn();
    if (!empty_zero_page)
        return 0;
    size_t done = 0;
    while (done < n) {
        size_t len = min(n - done, size_t(PAGE_SIZE));
        size_t copied = copy_page_to_iter_nofault(empty_zero_page, 0, len, iter);
        done += copied;
        if (copied != len)
            break;
    }
    return done;
}

// Copies n bytes of mapped vmalloc memory page by page; an unmapped page
// reads as zeros. Returns the bytes written.
size_t aligned_vread_iter(iov_iter* iter, const char* addr, size_t n)
{
    size_t done = 0;
    while (done < n) {
        unsigned long offset = reinterpret_cast<unsigned long>(addr + done) & ~PAGE_MASK;
        size_t len = min(n - done, size_t(PAGE_SIZE - offset));
        page* p = vmalloc_to_page(addr + done);
        size_t copied = p ? copy_page_to_iter_nofault(p, unsigned(offset), len, iter) : zero_iter(iter, len);
        done += copied;
        if (copied != len)
            break;
    }
    return done;
}

// Reads n bytes of a vm_map_ram block from addr: the pieces in use are
// copied, the pages between and after them read as zeros.
size_t vmap_block_vread_iter(iov_iter* iter, const char* addr, size_t n, unsigned long block_start)
{
    unsigned long used[BITS_TO_LONGS(VMAP_BBMAP_BITS)];
    size_t done = 0;
    if (vmap_block_used_map(block_start, used)) {
        unsigned long rs = find_next_bit(used, VMAP_BBMAP_BITS, 0);
        while (rs < VMAP_BBMAP_BITS && done < n) {
            unsigned long re = find_next_zero_bit(used, VMAP_BBMAP_BITS, rs);
            const char* run = reinterpret_cast<const char*>(block_start + (rs << PAGE_SHIFT));
            const char* run_end = reinterpret_cast<const char*>(block_start + (re << PAGE_SHIFT));
            rs = find_next_bit(used, VMAP_BBMAP_BITS, re);
            const char* pos = addr + done;
            if (run_end <= pos)
                continue;
            if (pos < run) {
                size_t to_zero = min(n - done, size_t(run - pos));
                size_t zeroed = zero_iter(iter, to_zero);
                done += zeroed;
                if (zeroed != to_zero || done == n)
                    return done;
                pos = run;
            }
            size_t len = min(n - done, size_t(run_end - pos));
            size_t copied = aligned_vread_iter(iter, pos, len);
            done += copied;
            if (copied != len)
                return done;
        }
    }
    return done + zero_iter(iter, n - done);
}

}  // namespace

size_t vread_iter(iov_iter* iter, const char* addr, size_t count)
{
    unsigned long start = reinterpret_cast<unsigned long>(addr);
    if (start + count < start)
        count = -start;
    vmap_area* va = find_vmap_area_exceed_addr(start);
    // In 64 bits: a read ending at the top of the address space ends at 2^32.
    if (!va || u64(start) + count <= va->first_addr)
        return zero_iter(iter, count);
    size_t remains = count;
    for (; va && remains; va = next_busy_vmap_area(va)) {
        vm_struct* vm = va->owner;
        unsigned long kind = va->va_kind & (VA_MAP_RAM | VA_MAP_RAM_BLOCK);
        if (!vm && !kind)
            continue;
        if (vm && (vm->flags & AREA_UNINITIALIZED))
            continue;
        WARN_ON(kind == VA_MAP_RAM_BLOCK);
        unsigned long vaddr = vm ? reinterpret_cast<unsigned long>(vm->addr) : va->first_addr;
        unsigned long size = vm ? get_vm_area_size(vm) : va->end_addr - va->first_addr;
        unsigned long pos = reinterpret_cast<unsigned long>(addr);
        if (pos >= vaddr + size)
            continue;
        if (pos < vaddr) {
            size_t to_zero = min(remains, size_t(vaddr - pos));
            size_t zeroed = zero_iter(iter, to_zero);
            addr += zeroed;
            remains -= zeroed;
            if (zeroed != to_zero)
                return count - remains;
            if (!remains)
                break;
        }
        size_t n = min(remains, size_t(vaddr + size - reinterpret_cast<unsigned long>(addr)));
        size_t copied;
        if (kind & VA_MAP_RAM_BLOCK)
            copied = vmap_block_vread_iter(iter, addr, n, va->first_addr);
        else if (vm && (vm->flags & AREA_IOREMAP))
            copied = zero_iter(iter, n);
        else
            copied = aligned_vread_iter(iter, addr, n);
        addr += copied;
        remains -= copied;
        if (copied != n)
            return count - remains;
    }
    return count - remains + zero_iter(iter, remains);
}

int remap_vmalloc_range_partial(vm_area_struct* vma, unsigned long uaddr, void* kaddr, unsigned long pgoff,
                                unsigned long size)
{
    unsigned long off;
    if (__builtin_mul_overflow(pgoff, PAGE_SIZE, &off))
        return -EINVAL;
    unsigned long kstart = reinterpret_cast<unsigned long>(kaddr);
    if ((uaddr | kstart) & ~PAGE_MASK)
        return -EINVAL;
    vm_struct* area = find_vm_area(kaddr);
    if (!area || !(area->flags & (AREA_USERMAP | AREA_DMA_COHERENT)))
        return -EINVAL;
    // Measured from the kernel address, so that a start inside the area
    // cannot reach past its end.
    unsigned long len = PAGE_ALIGN(size);
    unsigned long end;
    if (len < size || __builtin_add_overflow(off, len, &end) ||
        __builtin_add_overflow(end, kstart - reinterpret_cast<unsigned long>(area->addr), &end) ||
        end > get_vm_area_size(area))
        return -EINVAL;
    const char* k = static_cast<const char*>(kaddr) + off;
    for (unsigned long done = 0; done < len; done += PAGE_SIZE) {
        int ret = vm_insert_page(vma, uaddr + done, vmalloc_to_page(k + done));
        if (ret)
            return ret;
    }
    vma->vm_flags |= VM_DONTEXPAND | VM_DONTDUMP;
    return 0;
}

int remap_vmalloc_range(vm_area_struct* vma, void* addr, unsigned long pgoff)
{
    return remap_vmalloc_range_partial(vma, vma->vm_start, addr, pgoff, vma->vm_end - vma->vm_start);
}

}  // namespace orvek
