// The vDSO: the data page as the image (arch/powerpc/kernel/vdso/) reads it,
// the image the kernel carries, and the mapping of both into a process.
#pragma once

#include <cstddef>

#include <orvek/compiler.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/tick.h>
#include <orvek/types.h>

namespace orvek {

struct bprm;

// The image's size and the offsets of its signal return trampolines.
constexpr unsigned VDSO32_PAGES = 5;
constexpr unsigned long VDSO32_SIZE = VDSO32_PAGES * 4096ul;
constexpr unsigned long VDSO32_SIGTRAMP = 0x3c4;
constexpr unsigned long VDSO32_SIGTRAMP_RT = 0x3d0;
// The "[vvar]" area below the image: the data page, then a page kept for
// time namespaces that faults.
constexpr unsigned long VDSO_DATA_AREA = 8192;
// The whole mapping starts on this boundary.
constexpr unsigned long VDSO_ALIGN = 65536;

constexpr unsigned VDSO_SYSCALL_MAP_WORDS = 15;

// The data page. User code reads it without locks: the time records by
// their sequence counts, the rest is written once at boot.
struct vdso_arch_data {
    u64 tb_ticks_per_sec;
    // Bit (0x80000000 >> (n & 31)) of word n / 32: system call n exists.
    u32 syscall_map[VDSO_SYSCALL_MAP_WORDS];
    u32 unused;
    // Record 0: high-resolution and coarse clocks; record 1: the raw clock.
    vdso_time_data data[2];
};
static_assert(offsetof(vdso_arch_data, syscall_map) == 8);
static_assert(offsetof(vdso_arch_data, data) == 72);
static_assert(offsetof(vdso_arch_data, data[1]) == 312);
static_assert(sizeof(vdso_arch_data) <= 4096);

// The image as linked (vdso32_wrapper.S), padded to its pages.
extern "C" char vdso32_start[], vdso32_end[];

ORVEK_C_BEGIN
// The data page, a page of the kernel's own data.
extern vdso_arch_data* vdso_data;

// Builds the system-call map, patches the image for the CPU and makes its
// page list; architecture initcall.
int vdso_init();
// Maps "[vvar]" and "[vdso]" into the current process and records the
// image's address: 0, -EINTR or the mapping's error.
int arch_setup_additional_pages(bprm* b, int uses_interp);
// Page 0 of "[vvar]" is the data page; the other gives SIGBUS.
vm_fault_t vvar_fault(const vm_special_mapping* sm, vm_area_struct* vma, vm_fault* vmf);
// Follows a move of "[vdso]": -EINVAL unless the new area has the image's
// size.
int vdso32_mremap(const vm_special_mapping* sm, vm_area_struct* new_vma);
ORVEK_C_END

// The address of tsk's signal return trampoline (real-time or classic) in
// its vDSO, 0 when the process has none.
inline unsigned long vdso_trampoline(task_struct* tsk, bool rt)
{
    unsigned long base = tsk->mm ? tsk->mm->arch_context.vdso : 0;
    if (!base)
        return 0;
    return base + (rt ? VDSO32_SIGTRAMP_RT : VDSO32_SIGTRAMP);
}

}  // namespace orvek
