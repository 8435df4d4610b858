// The boot option "of_selftest" checks the live tree's translation and
// interrupt parsing on the running board: the console UART's registers and
// its interrupt source on the MPIC, as the reference board wires them.
#include <orvek/init.h>
#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_irq.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

bool of_selftest_requested;

__init int of_selftest_setup(char*)
{
    of_selftest_requested = true;
    return 1;
}
__setup("of_selftest", of_selftest_setup);

__init int of_selftest()
{
    if (!of_selftest_requested)
        return 0;
    device_node* np = of_find_node_by_path("serial0");
    if (!np) {
        pr_err("of_selftest: no serial0 alias\n");
        return 0;
    }
    resource r;
    int ret = of_address_to_resource(np, 0, &r);
    if (ret)
        pr_err("of_selftest: %pOF: no address (%d)\n", np, ret);
    else
        pr_info("of_selftest: %pOF registers at %08lx-%08lx\n", np, static_cast<unsigned long>(r.start),
                static_cast<unsigned long>(r.end));

    of_phandle_args irq = {};
    ret = of_irq_parse_one(np, 0, &irq);
    if (ret)
        pr_err("of_selftest: %pOF: no interrupt (%d)\n", np, ret);
    else if (!of_device_is_compatible(irq.node, "fsl,mpic") || irq.args_count != 2)
        pr_err("of_selftest: %pOF: interrupt on %pOF with %d cells\n", np, irq.node, irq.args_count);
    else
        pr_info("of_selftest: %pOF interrupt is MPIC source %u, sense %u\n", np, irq.args[0], irq.args[1]);

    int virq = of_irq_get(np, 0);
    if (virq <= 0)
        pr_err("of_selftest: %pOF: interrupt not mapped (%d)\n", np, virq);
    else
        pr_info("of_selftest: %pOF interrupt mapped\n", np);
    return 0;
}
late_initcall(of_selftest);

}  // namespace

}  // namespace orvek
