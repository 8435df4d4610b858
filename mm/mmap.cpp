// Mapping creation: the common body of the mmap calls, the in-kernel entry
// points, the validation and flag translation of do_mmap, the choice of an
// address (the bottom-up and top-down hole searches with their hint and
// guard-gap rules) and mmap_region, which clears the range, charges it,
// extends a neighbour when it can and otherwise builds a new VMA.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/memfd.h>
#include <orvek/mman.h>
#include <orvek/mount.h>
#include <orvek/security.h>
#include <orvek/shmem_fs.h>
#include <orvek/stat.h>
#include <orvek/syscalls.h>

#include "shmem_internal.h"
#include "vma_internal.h"

namespace orvek {

namespace {

// Carries a negative errno in the address type these functions return. Callers tell the two apart
// with IS_ERR_VALUE, so a result must be tested before it is used as an address.
unsigned long err_value(long error) { return static_cast<unsigned long>(error); }

// Raises the count of writable mappings unless a seal made it negative.
bool mapping_map_writable(address_space* mapping)
{
    // Compare-and-swap is needed because a seal may turn the count negative between the read and
    // the write. A failed exchange yields the current value, and the loop tests that value again.
    // A plain increment could lift a sealed -1 to 0 and lose the seal.
    int v = atomic_read(&mapping->writable_mmaps);
    while (v >= 0) {
        int old = atomic_cmpxchg(&mapping->writable_mmaps, v, v + 1);
        if (old == v)
            return true;
        v = old;
    }
    return false;
}

// The largest byte size a mapping of the file may reach; 0: no limit.
u64 file_mmap_size_max(file* f, inode* ino)
{
    if (f->f_mode & FMODE_UNSIGNED_OFFSET)
        return 0;
    if (ino && (S_ISREG(ino->i_mode) || S_ISBLK(ino->i_mode) || S_ISSOCK(ino->i_mode)))
        return 0xfffffffff000ull;
    return 0xffffffffull;
}

// True when len bytes starting at page pgoff end within the file's limit. With a limit of
// 0xffffffff, 4 KiB pages and len 0x2000, 0xffffdfff >> 12 makes 0xffffd the last page offset
// accepted.
bool file_mmap_ok(file* f, inode* ino, unsigned long pgoff, unsigned long len)
{
    u64 maxsize = file_mmap_size_max(f, ino);
    if (!maxsize)
        return true;
    // Has to come before the unsigned subtraction below, which would otherwise wrap to a huge
    // value and let far too large offsets through.
    if (len > maxsize)
        return false;
    return ((maxsize - len) >> PAGE_SHIFT) >= pgoff;
}

unsigned long calc_vm_prot_bits(unsigned long prot)
{
    return (prot & PROT_READ ? VM_READ : 0) | (prot & PROT_WRITE ? VM_WRITE : 0) | (prot & PROT_EXEC ? VM_EXEC : 0);
}

unsigned long calc_vm_flag_bits(unsigned long flags)
{
    return (flags & MAP_GROWSDOWN ? VM_GROWSDOWN : 0) | (flags & MAP_LOCKED ? VM_LOCKED : 0) |
           (flags & MAP_SYNC ? VM_SYNC : 0);
}

// Private writable mappings are charged to the commit count.
bool accountable_mapping(unsigned long vm_flags)
{
    // VM_NORESERVE or VM_SHARED in the masked value makes the comparison fail, so shared mappings
    // and those that opted out of reservation are not charged by mmap_region.
    return (vm_flags & (VM_NORESERVE | VM_SHARED | VM_WRITE)) == VM_WRITE;
}

// Pages of the VMAs inside [addr, end).
unsigned long count_vma_pages_range(mm_struct* mm, unsigned long addr, unsigned long end)
{
    // A VMA that straddles an edge is clipped and counts in part. For [0x3000, 0x6000) with 4 KiB
    // pages, [0x1000, 0x4000) adds 1 page and [0x5000, 0x9000) adds 1, giving 2.
    unsigned long pages = 0;
    VMA_ITERATOR(vmi, mm, addr);
    vm_area_struct* vma;
    while ((vma = vma_find(&vmi, end)) != nullptr) {
        unsigned long s = vma->vm_start > addr ? vma->vm_start : addr;
        unsigned long e = vma->vm_end < end ? vma->vm_end : end;
        pages += (e - s) >> PAGE_SHIFT;
    }
    return pages;
}

// The VMAs on either side of the hole a search left the state on: from
// its leaf when both lie there, else by a look-up at point in the hole.
vm_area_struct* hole_neighbours(mm_struct* mm, const ma_state* mas, unsigned long point, vm_area_struct** pprev)
{
    void* before;
    void* after;
    // Either neighbour may be null at the ends of the address space, so callers test both. The
    // fallback relies on point lying inside the hole: the look-up then gives the first area above
    // it and stores the one below.
    if (mas_leaf_neighbours(mas, &before, &after)) {
        *pprev = static_cast<vm_area_struct*>(before);
        return static_cast<vm_area_struct*>(after);
    }
    return find_vma_prev(mm, point, pprev);
}

}  // namespace

// ---- The hole searches ----

unsigned long unmapped_area(vm_unmapped_area_info* info)
{
    // Asks the tree for the lowest hole that is large enough, then checks the guard gaps, which
    // the tree search does not take into account. The length is padded by the alignment mask so
    // that the hole still holds the request after its start is rounded up.
    mm_struct* mm = current->mm;
    unsigned long length = info->length + info->align_mask;
    // A wrapped sum would search for a tiny length and accept a hole that cannot hold the request.
    if (length < info->length)
        return err_value(-ENOMEM);
    unsigned long low = info->low_limit > mmap_min_addr ? info->low_limit : mmap_min_addr;
    unsigned long high = info->high_limit;
    for (;;) {
        // high is exclusive but the tree search takes an inclusive last address, hence high - 1.
        // Zero is tested first because 0 - 1 would wrap and make the range look wide open.
        if (!high || low > high - 1)
            return err_value(-ENOMEM);
        MA_STATE(mas, &mm->vma_tree, 0, 0);
        if (mas_empty_area(&mas, low, high - 1, length))
            return err_value(-ENOMEM);
        unsigned long hole = mas.index;
        // Rounds up to the next address that matches align_offset under the mask. A hole at 0x5000
        // with mask 0xffff and offset 0 moves by 0xb000 to 0x10000; a zero mask leaves the start
        // where it is.
        unsigned long gap = hole + ((info->align_offset - hole) & info->align_mask);
        vm_area_struct* prev;
        vm_area_struct* next = hole_neighbours(mm, &mas, hole, &prev);
        if (next && (next->vm_flags & VM_GROWSDOWN)) {
            // The stack above keeps its guard gap: look above it.
            if (vm_start_gap(next) < gap + length - 1) {
                low = next->vm_end;
                continue;
            }
        } else if (prev && vm_end_gap(prev) > gap) {
            low = prev->vm_end;
            continue;
        }
        return gap;
    }
}

unsigned long unmapped_area_topdown(vm_unmapped_area_info* info)
{
    // Mirror of unmapped_area: takes the highest hole that fits and places the request at its
    // upper end. Each refused candidate lowers high, so the loop ends at the latest when high no
    // longer exceeds low.
    mm_struct* mm = current->mm;
    unsigned long length = info->length + info->align_mask;
    if (length < info->length)
        return err_value(-ENOMEM);
    unsigned long low = info->low_limit > mmap_min_addr ? info->low_limit : mmap_min_addr;
    unsigned long high = info->high_limit;
    for (;;) {
        if (!high || low > high - 1)
            return err_value(-ENOMEM);
        MA_STATE(mas, &mm->vma_tree, 0, 0);
        if (mas_empty_area_rev(&mas, low, high - 1, length))
            return err_value(-ENOMEM);
        // The hole holds the request and a whole alignment step: the
        // highest aligned start whose request still fits lies in it.
        unsigned long hole_end = mas.last;
        // The hole's last address is inclusive, hence the + 1. With a hole ending at 0x5ffff,
        // length 0x3000, mask 0xffff and offset 0, the start is first 0x5d000 and then drops by
        // 0xd000 to 0x50000.
        unsigned long gap = hole_end + 1 - info->length;
        gap -= (gap - info->align_offset) & info->align_mask;
        vm_area_struct* prev;
        vm_area_struct* next = hole_neighbours(mm, &mas, hole_end, &prev);
        if (next && (next->vm_flags & VM_GROWSDOWN)) {
            unsigned long start_gap = vm_start_gap(next);
            if (start_gap <= hole_end) {
                // Only below the stack's guard gap; nothing is below 0.
                if (!start_gap)
                    return err_value(-ENOMEM);
                high = start_gap;
                continue;
            }
        } else if (prev && vm_end_gap(prev) > gap) {
            // The start chosen is the highest this hole allows. If the gap above prev still covers
            // it, lower starts in the hole fail as well, so the search resumes below prev.
            high = prev->vm_start;
            continue;
        }
        return gap;
    }
}

namespace {

// A hint is taken when the range fits below the top, above the low limit
// and between its neighbours (keeping a stack's guard gap).
bool hint_fits(mm_struct* mm, unsigned long addr, unsigned long len)
{
    // Callers have bounded len, so USER_ADDR_TOP - len cannot go below zero, and once that test
    // passes addr + len cannot wrap. The look-up gives the first area ending above addr; one that
    // already covers addr fails the third test.
    vm_area_struct* prev;
    vm_area_struct* vma = find_vma_prev(mm, addr, &prev);
    return USER_ADDR_TOP - len >= addr && addr >= mmap_min_addr && (!vma || addr + len <= vm_start_gap(vma)) &&
           (!prev || addr >= vm_end_gap(prev));
}

}  // namespace

unsigned long generic_get_unmapped_area(file*, unsigned long addr, unsigned long len, unsigned long,
                                        unsigned long flags)
{
    mm_struct* mm = current->mm;
    if (len > USER_ADDR_TOP - mmap_min_addr)
        return err_value(-ENOMEM);
    // A fixed address is returned without looking for overlaps. Those are handled later: do_mmap
    // refuses them for MAP_FIXED_NOREPLACE, and otherwise mmap_region unmaps what is there.
    if (flags & MAP_FIXED)
        return addr;
    if (addr) {
        addr = PAGE_ALIGN(addr);
        if (hint_fits(mm, addr, len))
            return addr;
    }
    vm_unmapped_area_info info = {0, len, mm->map_base, USER_ADDR_TOP, 0, 0};
    return unmapped_area(&info);
}

unsigned long generic_get_unmapped_area_topdown(file*, unsigned long addr, unsigned long len, unsigned long,
                                                unsigned long flags)
{
    mm_struct* mm = current->mm;
    if (len > USER_ADDR_TOP - mmap_min_addr)
        return err_value(-ENOMEM);
    if (flags & MAP_FIXED)
        return addr;
    if (addr) {
        addr = PAGE_ALIGN(addr);
        if (hint_fits(mm, addr, len))
            return addr;
    }
    vm_unmapped_area_info info = {VM_UNMAPPED_AREA_TOPDOWN, len, PAGE_SIZE, mm->map_base, 0, 0};
    // The result is either page-aligned or a negative errno, so any low bits set mean the search
    // failed: -ENOMEM is -12, which leaves 0xff4 with 4 KiB pages.
    addr = unmapped_area_topdown(&info);
    // No room below the base: the legacy layout's area above it.
    if (addr & ~PAGE_MASK) {
        info = {0, len, LEGACY_MAP_BASE, USER_ADDR_TOP, 0, 0};
        addr = unmapped_area(&info);
    }
    return addr;
}

unsigned long arch_get_unmapped_area(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                     unsigned long flags)
{
    return generic_get_unmapped_area(filp, addr, len, pgoff, flags);
}

unsigned long arch_get_unmapped_area_topdown(file* filp, unsigned long addr, unsigned long len,
                                             unsigned long pgoff, unsigned long flags)
{
    return generic_get_unmapped_area_topdown(filp, addr, len, pgoff, flags);
}

unsigned long get_unmapped_area(file* filp, unsigned long addr, unsigned long len, unsigned long pgoff,
                                unsigned long flags)
{
    if (len > USER_ADDR_TOP)
        return err_value(-ENOMEM);
    // Private anonymous memory and files without a hook of their own keep this default. Whichever
    // function runs, its answer is checked afterwards for range, alignment and permission, since a
    // hook or MAP_FIXED may hand back an untested address.
    unsigned long (*get_area)(file*, unsigned long, unsigned long, unsigned long, unsigned long) =
        current->mm->get_area;
    if (filp) {
        if (filp->f_op && filp->f_op->get_unmapped_area)
            get_area = filp->f_op->get_unmapped_area;
    } else if (flags & MAP_SHARED) {
        // Shared anonymous memory is a shmem file.
        pgoff = 0;
        get_area = shmem_get_unmapped_area;
    }
    addr = get_area(filp, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    // Written as a subtraction so that addr + len cannot wrap; the test of len at the top keeps
    // the right side from going below zero.
    if (addr > USER_ADDR_TOP - len)
        return err_value(-ENOMEM);
    if (addr & ~PAGE_MASK)
        return err_value(-EINVAL);
    if (int error = cap_mmap_addr(addr))
        return err_value(error);
    return addr;
}

// ---- do_mmap ----

namespace {

// The file half of do_mmap's checks: adds the VMA flags of the mapping; 0
// or a negative error.
int file_mapping_flags(file* f, unsigned long prot, unsigned long& flags, unsigned long& vm_flags,
                       unsigned long pgoff, unsigned long len)
{
    // The VM_MAY bits added here bound what mprotect may grant later. On an error vm_flags may be
    // partly updated, which does not matter because do_mmap returns at once.
    inode* ino = file_dentry_inode(f);
    if (!file_mmap_ok(f, ino, pgoff, len))
        return -EOVERFLOW;
    unsigned long type = flags & MAP_TYPE;
    switch (type) {
    case MAP_SHARED:
        // Unknown bits are ignored here; only MAP_SHARED_VALIDATE refuses them.
        flags &= LEGACY_MAP_MASK;
        [[fallthrough]];
    case MAP_SHARED_VALIDATE: {
        // After the fall-through from MAP_SHARED, flags already lies within the legacy mask and
        // this refuses nothing. With MAP_SHARED_VALIDATE, a bit outside that mask passes only if
        // the file's mmap_supported_flags has it.
        unsigned long supported = LEGACY_MAP_MASK | (f->f_op ? f->f_op->mmap_supported_flags : 0);
        if (flags & ~supported)
            return -EOPNOTSUPP;
        if (prot & PROT_WRITE) {
            if (!(f->f_mode & FMODE_WRITE))
                return -EACCES;
            address_space* mapping = file_mapping_of(f);
            if (mapping && mapping->host && IS_SWAPFILE(mapping->host))
                return -ETXTBSY;
        }
        if (ino && IS_APPEND(ino) && (f->f_mode & FMODE_WRITE))
            return -EACCES;
        vm_flags |= VM_SHARED | VM_MAYSHARE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
        if (!(f->f_mode & FMODE_WRITE)) {
            // The file was not opened for writing. VM_MAYSHARE stays as the record that a shared
            // mapping was asked for, while the loss of VM_SHARED and VM_MAYWRITE also keeps
            // mmap_region from taking a writable count.
            vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
        } else if (const u32* seals = memfd_file_seals_ptr(f);
                   seals && (*seals & (F_SEAL_WRITE | F_SEAL_FUTURE_WRITE)) && !(vm_flags & VM_WRITE)) {
            // A read-only view of a write-sealed file may never become
            // writable through mprotect.
            vm_flags &= ~VM_MAYWRITE;
        }
        break;
    }
    case MAP_PRIVATE:
        vm_flags |= VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
        break;
    default:
        return -EINVAL;
    }
    // Holds for private and shared mappings alike, even when only PROT_WRITE is asked for, because
    // the pages are filled from the file.
    if (!(f->f_mode & FMODE_READ))
        return -EACCES;
    if (path_noexec(&f->f_path)) {
        // Executable access asked for now is refused. Otherwise VM_MAYEXEC is removed, so that a
        // later mprotect cannot add it.
        if (vm_flags & VM_EXEC)
            return -EPERM;
        vm_flags &= ~VM_MAYEXEC;
    }
    // mmap_region calls f_op->mmap without testing it again, so this check is its precondition.
    if (!f->f_op || !f->f_op->mmap)
        return -ENODEV;
    if (vm_flags & VM_GROWSDOWN)
        return -EINVAL;
    return 0;
}

}  // namespace

unsigned long do_mmap(file* filp, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long vm_flags, unsigned long pgoff, unsigned long* populate, list_head* uf)
{
    // Runs with the mmap lock held for writing, as vm_mmap_pgoff takes it. It cleans up the
    // arguments, picks the address, builds vm_flags and hands over to mmap_region; it changes no
    // mapping itself before that call, so the earlier error returns have nothing to undo.
    // *populate is zeroed first because the caller reads it even after an error.
    mm_struct* mm = current->mm;
    *populate = 0;
    if (!len)
        return err_value(-EINVAL);
    if ((prot & PROT_READ) && (current->personality & MM_READ_IMPLIES_EXEC))
        if (!(filp && path_noexec(&filp->f_path)))
            prot |= PROT_EXEC;
    // MAP_FIXED makes the address search return addr unchanged. The MAP_FIXED_NOREPLACE bit stays
    // set for the overlap test that follows the search.
    if (flags & MAP_FIXED_NOREPLACE)
        flags |= MAP_FIXED;
    if (!(flags & MAP_FIXED)) {
        // A hint only: never below the low-address limit.
        addr &= PAGE_MASK;
        if (addr && addr < mmap_min_addr)
            addr = PAGE_ALIGN(mmap_min_addr);
    }
    // Rounding up can wrap: a len within the last page of the number range becomes 0. That is why
    // zero is tested a second time, now with -ENOMEM.
    len = PAGE_ALIGN(len);
    if (!len)
        return err_value(-ENOMEM);
    if (pgoff + (len >> PAGE_SHIFT) < pgoff)
        return err_value(-EOVERFLOW);
    if (mm->vma_count > sysctl_max_map_count)
        return err_value(-ENOMEM);

    addr = get_unmapped_area(filp, addr, len, pgoff, flags);
    if (IS_ERR_VALUE(addr))
        return addr;
    if ((flags & MAP_FIXED_NOREPLACE) && find_vma_intersection(mm, addr, addr + len))
        return err_value(-EEXIST);

    vm_flags |= mm->default_vm_flags | calc_vm_prot_bits(prot) | calc_vm_flag_bits(flags);
    if ((flags & MAP_LOCKED) && !can_do_mlock())
        return err_value(-EPERM);
    // Tests vm_flags instead of MAP_LOCKED because VM_LOCKED may also come from default_vm_flags.
    // The sum is in pages: with 4 KiB pages and a 64 KiB limit, 14 locked pages plus a request for
    // 3 make 17 > 16 and fail unless CAP_IPC_LOCK is held.
    if (vm_flags & VM_LOCKED) {
        if (!capable(CAP_IPC_LOCK) &&
            mm->locked_vm + (len >> PAGE_SHIFT) > mm_rlimit(MM_RLIMIT_MEMLOCK) >> PAGE_SHIFT)
            return err_value(-EAGAIN);
    }

    if (filp) {
        if (int error = file_mapping_flags(filp, prot, flags, vm_flags, pgoff, len))
            return err_value(error);
    } else {
        switch (flags & MAP_TYPE) {
        case MAP_SHARED:
            if (vm_flags & VM_GROWSDOWN)
                return err_value(-EINVAL);
            // The mapping gets a shmem file of its own in mmap_region, so its offset starts at 0
            // whatever the caller passed.
            pgoff = 0;
            vm_flags |= VM_SHARED | VM_MAYSHARE | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
            break;
        case MAP_PRIVATE:
            // Anonymous pages are indexed by their address.
            pgoff = addr >> PAGE_SHIFT;
            vm_flags |= VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC;
            break;
        default:
            return err_value(-EINVAL);
        }
    }
    // VM_NORESERVE takes the mapping out of the commit charge. Under OVERCOMMIT_NEVER the request
    // is ignored and the charge still applies.
    if ((flags & MAP_NORESERVE) && sysctl_overcommit_memory != OVERCOMMIT_NEVER)
        vm_flags |= VM_NORESERVE;

    addr = mmap_region(filp, addr, len, vm_flags, pgoff, uf);
    // Locked memory is populated even without MAP_POPULATE. MAP_NONBLOCK cancels MAP_POPULATE but
    // not the effect of locking.
    if (!IS_ERR_VALUE(addr) &&
        ((vm_flags & VM_LOCKED) || (flags & (MAP_POPULATE | MAP_NONBLOCK)) == MAP_POPULATE))
        *populate = len;
    return addr;
}

// ---- mmap_region ----

unsigned long mmap_region(file* filp, unsigned long addr, unsigned long len, unsigned long vm_flags,
                          unsigned long pgoff, list_head* uf)
{
    // Expects a page-aligned range and the mmap lock held for writing. Failures unwind through
    // free_vma, unacct and out, each label undoing one earlier step, and success leaves through
    // out as well. Once the old mappings in the range have been unmapped, a later failure does not
    // bring them back.
    mm_struct* mm = current->mm;
    unsigned long end = addr + len;
    unsigned long pglen = len >> PAGE_SHIFT;
    unsigned long charged = 0;
    long ret;
    vm_area_struct* vma = nullptr;
    vm_area_struct* prev;
    vm_area_struct* next;
    address_space* writable = nullptr;

    if (test_bit(MMF_DENY_WX, &mm->mm_flags) && (vm_flags & (VM_WRITE | VM_EXEC)) == (VM_WRITE | VM_EXEC))
        return err_value(-EACCES);
    // Takes a temporary writable count, so that a write seal and this mapping cannot both go
    // through. It is dropped at out on success and failure alike.
    if (filp && (vm_flags & (VM_SHARED | VM_MAYWRITE)) == (VM_SHARED | VM_MAYWRITE)) {
        if (address_space* mapping = file_mapping_of(filp)) {
            if (!mapping_map_writable(mapping))
                return err_value(-EPERM);
            writable = mapping;
        }
    }

    if (!may_expand_vm(mm, vm_flags, pglen)) {
        // What the range already holds goes away first.
        unsigned long nr_pages = count_vma_pages_range(mm, addr, end);
        // Only the growth counts: replacing 6 mapped pages with 8 asks for 2. The clipped count
        // cannot exceed pglen, so the subtraction does not wrap.
        if (!may_expand_vm(mm, vm_flags, pglen - nr_pages)) {
            ret = -ENOMEM;
            goto out;
        }
    }

    // The neighbours the merge needs: when the first one is clear of the
    // range, the range holds nothing to unmap and the look-up stands.
    next = find_vma_prev(mm, addr, &prev);
    if (next && next->vm_start < end) {
        VMA_ITERATOR(unmap_vmi, mm, addr);
        if (do_vmi_munmap(&unmap_vmi, mm, addr, len, uf, false)) {
            ret = -ENOMEM;
            goto out;
        }
        // Unmapping may have split or freed the areas found before, so both neighbours are looked
        // up again.
        next = find_vma_prev(mm, addr, &prev);
    } else {
        arch_unmap(mm, addr, end);
    }

    if (accountable_mapping(vm_flags)) {
        charged = pglen;
        if (__vm_enough_memory(mm, long(charged), cap_vm_enough_memory(mm, long(charged)))) {
            charged = 0;
            ret = -ENOMEM;
            goto out;
        }
        // Set before the merge tests, so that neighbours are compared with the final flags. It
        // also marks the area as charged, for the unmap path to give the pages back.
        vm_flags |= VM_ACCOUNT;
    }

    if (!(vm_flags & VM_SPECIAL)) {
        // Next is tried first, then prev, so that one expansion can close the gap between them.
        // Take file pages 5-6 at [0x1000, 0x3000), a new page 7 at 0x3000 and pages 8-9 at
        // [0x4000, 0x6000): prev grows to [0x1000, 0x6000) and keeps offset 5. If only next fits,
        // it grows down to 0x3000 with offset 8 - 1 = 7.
        unsigned long merge_start = addr, merge_end = end, vm_pgoff = pgoff;
        vm_area_struct* target = nullptr;
        if (next && next->vm_start == end && can_vma_merge_before(next, vm_flags, nullptr, filp, pgoff + pglen)) {
            merge_end = next->vm_end;
            if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, next->anon_vma, filp, pgoff)) {
                target = prev;
                merge_start = prev->vm_start;
                vm_pgoff = prev->vm_pgoff;
            } else {
                target = next;
                vm_pgoff = next->vm_pgoff - pglen;
            }
        } else if (prev && prev->vm_end == addr && can_vma_merge_after(prev, vm_flags, nullptr, filp, pgoff)) {
            target = prev;
            merge_start = prev->vm_start;
            vm_pgoff = prev->vm_pgoff;
        }
        if (target) {
            VMA_ITERATOR(vmi, mm, merge_start);
            // A failed expansion is not an error: control falls through and builds a separate VMA.
            if (!vma_expand(&vmi, target, merge_start, merge_end, vm_pgoff, next)) {
                vma = target;
                goto expanded;
            }
        }
    }

    {
        VMA_ITERATOR(vmi, mm, addr);
        vma = vm_area_alloc(mm);
        if (!vma) {
            ret = -ENOMEM;
            goto unacct;
        }
        vma->vm_start = addr;
        vma->vm_end = end;
        vma->vm_flags = vm_flags;
        vma->vm_page_prot = vm_get_page_prot(vm_flags);
        vma->vm_pgoff = pgoff;
        vma_iter_config(&vmi, addr, end - 1);
        if (!filp && !(vm_flags & VM_SHARED)) {
            // Private anonymous memory: nothing runs between taking the
            // nodes and the store, so the store takes them itself, in one
            // walk; a refusal leaves the tree as it was.
            vma->vm_ops = nullptr;
            if (vma_iter_store_gfp(&vmi, vma, GFP_KERNEL)) {
                ret = -ENOMEM;
                goto free_vma;
            }
        } else {
            // Shared memory's setup only gives the area its file and changes
            // neither the tree nor the range, so the nodes this very store
            // takes are enough; a file's mmap hook keeps the worst-case
            // reserve.
            if (filp ? vma_iter_prealloc(&vmi, vma) : mas_preallocate(&vmi.mas, vma, GFP_KERNEL)) {
                ret = -ENOMEM;
                goto free_vma;
            }
            if (filp) {
                vma->vm_file = get_file(filp);
                // The hook may change the VMA's flags, operations and file, so the code after it
                // reads these back from vma instead of using its own copies.
                int error = filp->f_op->mmap(filp, vma);
                if (error) {
                    // The driver may have mapped pages before it failed.
                    vma->vm_ops = &vma_dummy_vm_ops;
                    // The dummy operations keep the teardown from calling back into a driver whose
                    // setup failed. The VMA is not in the tree yet, so what remains is to clear
                    // its pages, give back the reserved nodes and free it.
                    fput(vma->vm_file);
                    vma->vm_file = nullptr;
                    VMA_ITERATOR(after, mm, vma->vm_end);
                    unmap_region(mm, &after, vma, prev, next, vma->vm_start, vma->vm_end, vma->vm_end, true);
                    vma_iter_free(&vmi);
                    ret = error;
                    goto free_vma;
                }
                WARN_ON_ONCE(addr != vma->vm_start);
                addr = vma->vm_start;
                if (vma->vm_flags != vm_flags && prev) {
                    // The driver changed the flags: the result may now merge.
                    VMA_ITERATOR(merge_vmi, mm, vma->vm_start);
                    vm_area_struct* merged = vma_merge(&merge_vmi, mm, prev, vma->vm_start, vma->vm_end, vma->vm_flags,
                                                       nullptr, vma->vm_file, vma->vm_pgoff);
                    // The new VMA was never stored, so its nodes, file reference and memory are
                    // released here. addr was read from it beforehand, and the jump skips the
                    // vma_count increment because no area was added.
                    if (merged) {
                        vma_iter_free(&vmi);
                        fput(vma->vm_file);
                        vm_area_free(vma);
                        vma = merged;
                        vm_flags = vma->vm_flags;
                        goto expanded;
                    }
                }
                vm_flags = vma->vm_flags;
            } else {
                int error = shmem_zero_setup(vma);
                if (error) {
                    vma_iter_free(&vmi);
                    ret = error;
                    goto free_vma;
                }
            }
            // From here on look-ups find the VMA. The store comes after the setup, so a failing
            // hook leaves no half-built area in the tree.
            vma_iter_store(&vmi, vma);
        }
        mm->vma_count++;
        // Looks at vma->vm_file, not filp, because shared anonymous memory has been given a file
        // by shmem_zero_setup.
        if (address_space* mapping = file_mapping_of(vma->vm_file)) {
            i_mmap_lock_write(mapping);
            __vma_link_file(vma, mapping);
            i_mmap_unlock_write(mapping);
        }
    }

expanded:
    // Reached with a new VMA or an enlarged neighbour. The accounts therefore grow by pglen and
    // not by the size of vma, which may include pages counted earlier.
    vm_stat_account(mm, vm_flags, long(pglen));
    if (vm_flags & VM_LOCKED) {
        if (vm_flags & VM_SPECIAL)
            vma->vm_flags &= ~VM_LOCKED_MASK;
        else
            mm->locked_vm += pglen;
    }
    // The hook or the clearing of the lock bits may have changed the flags since the protection
    // was first computed.
    vma_set_page_prot(vma);
    // Returns the start of the requested range; after a merge vma->vm_start may be lower.
    ret = long(addr);
    goto out;

free_vma:
    vm_area_free(vma);
unacct:
    if (charged)
        vm_unacct_memory(long(charged));
out:
    if (writable)
        atomic_dec(&writable->writable_mmaps);
    return static_cast<unsigned long>(ret);
}

// ---- Entry points ----

unsigned long vm_mmap_pgoff(file* filp, unsigned long addr, unsigned long len, unsigned long prot,
                            unsigned long flags, unsigned long pgoff)
{
    // Populating waits until the lock is dropped, because faulting pages in takes the mmap lock
    // itself. Its outcome does not alter the returned address: the mapping stands either way.
    mm_struct* mm = current->mm;
    unsigned long populate;
    if (mmap_write_lock_killable(mm))
        return err_value(-EINTR);
    unsigned long ret = do_mmap(filp, addr, len, prot, flags, 0, pgoff, &populate, nullptr);
    mmap_write_unlock(mm);
    if (populate)
        __mm_populate(ret, populate, 1);
    return ret;
}

unsigned long vm_mmap(file* filp, unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
                      unsigned long offset)
{
    if (offset + PAGE_ALIGN(len) < offset)
        return err_value(-EINVAL);
    // The shift below would silently drop the low bits: with 4 KiB pages, offset 0x1800 would map
    // from page 1, not from the byte asked for.
    if (offset & ~PAGE_MASK)
        return err_value(-EINVAL);
    return vm_mmap_pgoff(filp, addr, len, prot, flags, offset >> PAGE_SHIFT);
}

}  // namespace orvek
