// Start-up of the board layer: the early C++ steps called by the entry code,
// the hardware description, and the early debug console.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
extern const unsigned long kernstart_virt_addr;
extern u64 kernstart_addr;
// The symbols of the image's link: code, init code, data, zeroed data.
extern char _text[], _etext[], _sinittext[], _einittext[], _sdata[], _edata[];
extern char __bss_start[], __bss_stop[], _end[];
extern const s32 patch__memcpy_nocache, patch__memset_nocache;
extern int boot_cpuid;
extern phys_addr_t memstart_addr;
extern phys_addr_t first_memblock_size;
extern int dcache_bsize;
extern int icache_bsize;
// The memory steps of the architecture's start-up (mm/init.cpp): the
// topology of RAM, the boot-time allocator's node, the page allocator's
// zones.
void mem_topology_setup();
void initmem_init();
void paging_init();
// The stacks of the critical, machine-check and debug interrupt levels of
// the boot CPU (the soft- and hard-interrupt stacks are in <orvek/traps.h>).
extern void* critirq_ctx;
extern void* mcheckirq_ctx;
extern void* dbgirq_ctx;
// The speculation mitigations set up at start: the bounds-check barrier and
// the branch-predictor flush.
extern bool barrier_nospec_enabled;
extern bool btb_flush_enabled;
// The security feature word: which speculation mitigations apply.
extern u64 powerpc_security_features;
// Upper bound of usable memory ("mem=", "orvek,memory-limit"); 0: none.
extern u64 memory_limit;

u32 ppc_read_pvr();
ORVEK_C_END

// Bits of the security feature word.
constexpr u64 SEC_FTR_SPEC_BAR_ORI31 = 0x4;
constexpr u64 SEC_FTR_BCCTRL_SERIALISED = 0x8;
constexpr u64 SEC_FTR_COUNT_CACHE_DISABLED = 0x20;
constexpr u64 SEC_FTR_BNDS_CHK_SPEC_BAR = 0x100;
constexpr u64 SEC_FTR_FAVOUR_SECURITY = 0x200;

// The "barrier_nospec" switch: reads 0 or 1; writing another value than 0 or
// 1 gives -EINVAL, a change re-patches every barrier site.
int barrier_nospec_get(void* data, u64* val);
int barrier_nospec_set(void* data, u64 val);
struct file_operations;
// The operations of the "barrier_nospec" debugfs file: the switch above,
// read as "%llu\n".
extern const file_operations fops_barrier_nospec;

struct device_node;
ORVEK_C_BEGIN
// The "ibm,chip-id" of a node or its nearest ancestor that has one, and of a
// CPU's node; -1 when there is none.
int of_get_ibm_chip_id(device_node* np);
int cpu_to_chip_id(int cpu);

// Bounds the early allocations to what the boot mapping covers.
void setup_initial_memory_limit(phys_addr_t first_memblock_base, phys_addr_t first_memblock_size);

unsigned long reloc_offset();
unsigned long add_reloc_offset(unsigned long addr);
[[noreturn]] void abort();

unsigned long early_init(u64 dt_ptr);
void machine_init(u64 dt_ptr);
void early_init_devtree(void* params);
void early_ioremap_init();
void early_init_mmu();
void MMU_init();

// The early debug console (the UART back-end is <orvek/arch/udbg.h>).
void udbg_early_init();
// The board's progress hook once init code is freed: the text as an info
// line of the kernel log.
void ppc_printk_progress(const char* s, unsigned short hex);
void register_early_udbg_console();
ORVEK_C_END

// The hardware description printed with stack dumps: the tree's model, the
// CPU and the board name.
void ppc_hw_desc_append(const char* fmt, ...) __printf(1, 2);
const char* ppc_hw_desc_text();

}  // namespace orvek
