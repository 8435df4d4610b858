// The platform clock of the simulated board, read from its tree's "soc"
// node as the board reads it: "clock-frequency", else "bus-frequency".
// Kept in a file of its own so that a test linking the board's version
// leaves this out.
#include <orvek/arch/fsl_soc.h>
#include <orvek/of.h>

namespace orvek {

u32 fsl_get_sys_freq()
{
    constexpr u32 unknown = 0xffffffff;
    device_node* soc = of_find_node_by_type(nullptr, "soc");
    if (!soc)
        return unknown;
    u32 freq = unknown;
    of_property_read_u32(soc, "clock-frequency", &freq);
    if (freq == 0 || freq == unknown)
        of_property_read_u32(soc, "bus-frequency", &freq);
    return freq;
}

}  // namespace orvek
