// TODO(interim): the unmapped-area searches of the two layouts, until mapping
// creation brings them with their hint, guard-gap and alignment rules: a
// fixed request keeps its address; otherwise the lowest (bottom-up) or
// highest (top-down) hole of the VMA tree that fits is taken.
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/security.h>

namespace orvek {

namespace {

constexpr unsigned long USER_TOP = 0xc0000000;
constexpr unsigned long MAP_FIXED_FLAG = 0x10;

}  // namespace

unsigned long arch_get_unmapped_area(file*, unsigned long addr, unsigned long len, unsigned long,
                                     unsigned long flags)
{
    if (len > USER_TOP - mmap_min_addr)
        return static_cast<unsigned long>(-ENOMEM);
    if (flags & MAP_FIXED_FLAG)
        return addr;
    mm_struct* mm = current->mm;
    MA_STATE(mas, &mm->vma_tree, 0, 0);
    unsigned long low = mm->map_base > mmap_min_addr ? mm->map_base : mmap_min_addr;
    if (mas_empty_area(&mas, low, USER_TOP - 1, len))
        return static_cast<unsigned long>(-ENOMEM);
    return mas.index;
}

unsigned long arch_get_unmapped_area_topdown(file*, unsigned long addr, unsigned long len, unsigned long,
                                             unsigned long flags)
{
    if (len > USER_TOP - mmap_min_addr)
        return static_cast<unsigned long>(-ENOMEM);
    if (flags & MAP_FIXED_FLAG)
        return addr;
    mm_struct* mm = current->mm;
    MA_STATE(mas, &mm->vma_tree, 0, 0);
    unsigned long low = mmap_min_addr > PAGE_SIZE ? mmap_min_addr : PAGE_SIZE;
    if (!mas_empty_area_rev(&mas, low, mm->map_base - 1, len))
        return mas.last + 1 - len;
    MA_STATE(up, &mm->vma_tree, 0, 0);
    if (mas_empty_area(&up, 0x48000000, USER_TOP - 1, len))
        return static_cast<unsigned long>(-ENOMEM);
    return up.index;
}

}  // namespace orvek
