// The CPM's dual-port memory: its allocator is set up at start-up when the
// device tree has a CPM1 or CPM2 communications processor.
#include <orvek/errno.h>
#include <orvek/fsl_qe.h>
#include <orvek/arch/fsl_soc.h>
#include <orvek/init.h>
#include <orvek/of.h>

namespace orvek {


__init int cpm_init()
{
    device_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm1");
    if (!np)
        np = of_find_compatible_node(nullptr, nullptr, "fsl,cpm2");
    if (!np)
        return -ENODEV;
    cpm_muram_init();
    of_node_put(np);
    return 0;
}
subsys_initcall(cpm_init);

}  // namespace orvek
