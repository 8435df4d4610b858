// The running machine record and the probe that chooses it among the board
// records.
#include <orvek/arch/machdep.h>
#include <orvek/dma_mapping.h>
#include <orvek/init.h>
#include <orvek/of.h>
#include <orvek/printk.h>

namespace orvek {

// Chooses the board record: probe_machine_in reports any word of ppc_md already set, then tries
// the records in order and stops at the first that accepts. machine_id is the loop's own cursor,
// so it stays on the chosen record.
ORVEK_C_BEGIN
machine_desc ppc_md;
const machine_desc* machine_id;
ORVEK_C_END

void arch_dma_set_mask(device* dev, u64 dma_mask)
{
    if (ppc_md.dma_set_mask)
        ppc_md.dma_set_mask(dev, dma_mask);
}

__init const machine_desc* probe_machine_in(const machine_desc* first, const machine_desc* last)
{
    const auto* words = reinterpret_cast<const unsigned long*>(&ppc_md);
    for (unsigned i = 0; i < sizeof ppc_md / sizeof *words; ++i) {
        if (words[i])
            pr_err("Entry %d in ppc_md non empty before machine probe !\n", i);
    }
    for (machine_id = first; machine_id < last; ++machine_id) {
        if (machine_id->compatible && !of_machine_is_compatible(machine_id->compatible))
            continue;
        // Copied before the probe, so the probe can adjust the live record; the next candidate
        // overwrites a rejected copy.
        ppc_md = *machine_id;
        if (ppc_md.probe && !ppc_md.probe())
            continue;
        return machine_id;
    }
    return nullptr;
}

}  // namespace orvek
