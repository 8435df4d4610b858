// The simulated board's hooks of the device-tree scans. Kept in a file of
// their own so that a test linking the board's versions of them leaves these
// out.
#include <orvek/cpu.h>
#include <orvek/memblock.h>
#include <orvek/of_fdt.h>

namespace orvek {

// A memory node of the device tree names RAM of the simulated board.
void early_init_dt_add_memory_arch(u64 base, u64 size) { memblock_add(phys_addr_t(base), phys_addr_t(size)); }

// The simulated board's one CPU has hardware id 0.
bool arch_match_cpu_phys_id(int cpu, u64 phys_id) { return cpu == 0 && phys_id == 0; }

}  // namespace orvek
