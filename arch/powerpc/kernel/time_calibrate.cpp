// Boot-time calibration from the device tree: the timebase and processor
// frequencies of the first CPU node.
#include <orvek/arch/time.h>
#include <orvek/byteorder.h>
#include <orvek/init.h>
#include <orvek/of.h>
#include <orvek/printk.h>

namespace orvek {

// Both rates start from defaults, which generic_calibrate_decr sets again and then replaces from
// the device tree, trying the two-cell property before the one-cell one. get_freq writes its
// result only on success, so a failed lookup leaves the default standing.
ORVEK_C_BEGIN
unsigned long ppc_tb_freq = 125000000;
unsigned long ppc_proc_freq = 1000000000;
ORVEK_C_END

int get_freq(const char* name, int cells, unsigned long* val)
{
    device_node* cpu = of_find_node_by_type(nullptr, "cpu");
    if (!cpu)
        return 0;
    int len;
    const auto* prop = static_cast<const be32*>(of_get_property(cpu, name, &len));
    // A property that is too short counts as missing. Of two cells only the last, the low word, is
    // used: {0, 0x07735940} gives 125000000.
    if (!prop || len < cells * int(sizeof(be32)))
        return 0;
    *val = be32_to_cpu(prop[cells - 1]);
    return 1;
}

__init void generic_calibrate_decr()
{
    ppc_tb_freq = 125000000;
    if (!get_freq("ibm,extended-timebase-frequency", 2, &ppc_tb_freq) &&
        !get_freq("timebase-frequency", 1, &ppc_tb_freq))
        pr_err("WARNING: Estimating decrementer frequency (not found)\n");
    ppc_proc_freq = 1000000000;
    if (!get_freq("ibm,extended-clock-frequency", 2, &ppc_proc_freq) &&
        !get_freq("clock-frequency", 1, &ppc_proc_freq))
        pr_err("WARNING: Estimating processor frequency (not found)\n");
}

}  // namespace orvek
