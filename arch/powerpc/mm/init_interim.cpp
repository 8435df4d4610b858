// TODO(interim): the memory set-up steps of early start-up, reduced to what
// the boot mapping already gives: the boot entry maps the first 64 MB at the
// kernel base, which holds the image, its data and the device tree.
#include <orvek/early_ioremap.h>
#include <orvek/types.h>
#include <orvek/arch/setup.h>

namespace orvek {

ORVEK_C_BEGIN
// The kernel's top-level page table (1024 directory entries), named for the
// debugger pointers of the entry code; empty until the page tables exist.
alignas(4096) u32 swapper_pg_dir[1024];

void early_ioremap_init();
void early_init_mmu();
void MMU_init();
ORVEK_C_END

// TODO(interim): no page-table pages: the early slots are TLB1 entries.
__init void early_ioremap_init() { early_ioremap_setup(); }

// TODO(interim): TLB geometry and the CAM map of low memory come with the
// MMU code; the boot entry's 64 MB mapping serves until then.
__init void early_init_mmu() {}
__init void MMU_init() {}

// TODO(interim): the boot-time allocator takes no current limit yet; its
// interim blocks come from the image's own heap, inside the boot mapping.
__init void setup_initial_memory_limit(phys_addr_t, phys_addr_t) {}

}  // namespace orvek
