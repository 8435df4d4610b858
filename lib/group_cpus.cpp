// With one CPU, the first group holds it and every other group is empty.
#include <orvek/group_cpus.h>
#include <orvek/slab.h>

namespace orvek {

cpumask* group_cpus_evenly(unsigned int numgrps)
{
    if (!numgrps || numgrps > 0x3fffffffu)
        return nullptr;
    auto* masks = static_cast<cpumask*>(kcalloc(numgrps, sizeof(cpumask), GFP_KERNEL));
    if (!masks)
        return nullptr;
    cpumask_copy(&masks[0], cpu_possible_mask);
    return masks;
}

}  // namespace orvek
