// The vDSO's kernel side: the data page, the boot-time preparation of the
// image (system-call map, CPU-feature patches, page list) and its mapping
// into each new program as "[vvar]" and "[vdso]".
#include <orvek/arch/cputable.h>
#include <orvek/arch/vdso.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>

namespace orvek {

namespace {

// Prepares the vDSO image once at boot and then maps it, with one kernel data page, into the
// address space of each new program. vdso_init fills the system-call map, patches the image for
// the running processor and builds the page list that vdso32_spec hands to the mapping code. At
// program start arch_setup_additional_pages places the data area directly below the code and
// records the code address in the mm, which vdso32_mremap keeps current if the mapping moves.
union vdso_data_store {
    vdso_arch_data data;
    u8 page[4096];
};
// Page alignment and the page-sized padding keep unrelated kernel data out of the frame that user
// space can read. Starting zeroed also matters, as the system-call map is built by setting bits
// only.
alignas(4096) constinit vdso_data_store vdso_data_page = {};

vm_special_mapping vvar_spec = {
    .name = "[vvar]",
    .fault = vvar_fault,
};

// The page list is filled by vdso_init.
vm_special_mapping vdso32_spec = {
    .name = "[vdso]",
    .mremap = vdso32_mremap,
};

// Sets one bit per implemented call, most significant bit first: nr 37 goes to word 1 as
// 0x80000000 >> 5 = 0x04000000. Calls that point at sys_ni_syscall keep a 0 bit.
void vdso_setup_syscall_map()
{
    for (unsigned nr = 0; nr < NR_syscalls; ++nr) {
        if (sys_call_table[nr] != sys_ni_syscall)
            vdso_data->syscall_map[nr / 32] |= 0x80000000u >> (nr & 31);
    }
}

// The bounds of the image's section `name` (the image is a big-endian ELF
// file); both null when it has none.
struct image_section {
    void* start;
    void* end;
};

// The u8 casts stop a signed char from spreading its sign bit into the result; bytes 0x00 0x28
// give 40.
u16 image_be16(const char* p) { return u16(u8(p[0]) << 8 | u8(p[1])); }

image_section find_section(char* image, const char* name)
{
    constexpr u32 SHDR_SIZE = 40;
    u32 shoff = get_unaligned_be32(image + 32);
    u32 shentsize = image_be16(image + 46);
    u32 shnum = image_be16(image + 48);
    u32 shstrndx = image_be16(image + 50);
    // Dividing the remaining room by the entry size, instead of multiplying shnum, avoids
    // overflow, and testing shoff first keeps the subtraction from wrapping.
    if (shentsize != SHDR_SIZE || shstrndx >= shnum || shoff > VDSO32_SIZE ||
        shnum > (VDSO32_SIZE - shoff) / SHDR_SIZE)
        return {};
    const char* strtab = image + get_unaligned_be32(image + shoff + shstrndx * SHDR_SIZE + 16);
    for (u32 i = 0; i < shnum; ++i) {
        const char* sh = image + shoff + i * SHDR_SIZE;
        if (strcmp(strtab + get_unaligned_be32(sh), name))
            continue;
        u32 off = get_unaligned_be32(sh + 16);
        u32 size = get_unaligned_be32(sh + 20);
        // Same order as above: off is known to fit before it is subtracted, so a huge size cannot
        // slip through by wrapping.
        if (off > VDSO32_SIZE || size > VDSO32_SIZE - off)
            return {};
        return {image + off, image + off + size};
    }
    return {};
}

// Patches the image in place, so it must run before any program maps these pages. A missing
// section yields null for both bounds, an empty range.
void vdso_fixup_features()
{
    image_section s = find_section(vdso32_start, "__ftr_fixup");
    do_feature_fixups(cur_cpu_spec->cpu_features, s.start, s.end);
    s = find_section(vdso32_start, "__mmu_ftr_fixup");
    do_feature_fixups(cur_cpu_spec->mmu_features, s.start, s.end);
    s = find_section(vdso32_start, "__lwsync_fixup");
    do_lwsync_fixups(cur_cpu_spec->cpu_features, s.start, s.end);
}

// The extra zeroed slot leaves the list null-terminated. Failure panics, so the result is never
// null.
page** vdso_setup_pages(char* start, unsigned n)
{
    auto** pages = static_cast<page**>(kzalloc((n + 1) * sizeof(page*), GFP_KERNEL));
    if (!pages)
        panic("%s: Cannot allocate page list for VDSO", "vdso_setup_pages");
    for (unsigned i = 0; i < n; ++i)
        pages[i] = virt_to_page(start + i * PAGE_SIZE);
    return pages;
}

}  // namespace

ORVEK_C_BEGIN
vdso_arch_data* vdso_data = &vdso_data_page.data;
// The timekeeping core writes the records of the data page.
vdso_time_data* vdso_time_records = vdso_data_page.data.data;
ORVEK_C_END

vm_fault_t vvar_fault(const vm_special_mapping*, vm_area_struct* vma, vm_fault* vmf)
{
    // Only the first page of the data area has a frame behind it; touching any other page raises
    // SIGBUS.
    if (vmf->pgoff != 0)
        return VM_FAULT_SIGBUS;
    return vmf_insert_pfn(vma, vmf->address, virt_to_pfn(vdso_data));
}

// Accepts only a move of the whole image. A partial or resized mapping is refused, since the
// single recorded address could not describe it.
int vdso32_mremap(const vm_special_mapping*, vm_area_struct* new_vma)
{
    if (new_vma->vm_end - new_vma->vm_start != VDSO32_SIZE)
        return -EINVAL;
    new_vma->vm_mm->arch_context.vdso = new_vma->vm_start;
    return 0;
}

int arch_setup_additional_pages(bprm*, int)
{
    mm_struct* mm = current->mm;
    mm->arch_context.vdso = 0;
    if (mmap_write_lock_killable(mm))
        return -EINTR;

    int ret = 0;
    // The extra VDSO_ALIGN leaves room for rounding up. If it were 0x10000, a result of 0x30001000
    // would become 0x30010000, and both areas would still fit in the range found.
    unsigned long base = get_unmapped_area(nullptr, 0, VDSO32_SIZE + VDSO_DATA_AREA + VDSO_ALIGN, 0, 0);
    if (IS_ERR_VALUE(base)) {
        ret = int(long(base));
    } else {
        base = ALIGN(base, VDSO_ALIGN);
        vm_area_struct* vma = _install_special_mapping(mm, base, VDSO_DATA_AREA,
                                                       VM_READ | VM_MAYREAD | VM_IO | VM_DONTDUMP | VM_PFNMAP,
                                                       &vvar_spec);
        if (IS_ERR(vma)) {
            ret = int(PTR_ERR(vma));
        } else {
            vma = _install_special_mapping(mm, base + VDSO_DATA_AREA, VDSO32_SIZE,
                                           VM_READ | VM_EXEC | VM_MAYREAD | VM_MAYWRITE | VM_MAYEXEC, &vdso32_spec);
            // The two mappings stand or fall together: if the code cannot be mapped, the data area
            // already installed is removed.
            if (IS_ERR(vma)) {
                ret = int(PTR_ERR(vma));
                do_munmap(mm, base, VDSO_DATA_AREA, nullptr);
            }
        }
    }
    // On failure base may hold an error value, so 0 is stored to mean that no vDSO is mapped.
    mm->arch_context.vdso = ret ? 0 : base + VDSO_DATA_AREA;
    mmap_write_unlock(mm);
    return ret;
}

__init int vdso_init()
{
    vdso_setup_syscall_map();
    vdso_fixup_features();
    vdso32_spec.pages = vdso_setup_pages(vdso32_start, VDSO32_PAGES);
    return 0;
}
arch_initcall(vdso_init);

}  // namespace orvek
