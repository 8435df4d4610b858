// Shared pieces of the eTSEC fuzz targets: the board booted through its
// initcalls from the Ethernet tests' tree, the live tree made, the MPIC
// model behind the test interrupt chip, the controller model under the
// single-group eTSEC node at 0x81000 (fixed link, three interrupt lines)
// and its device probed by the driver; the device is opened on demand.
#pragma once

#include <cstdlib>

#include <orvek/arch/time.h>
#include <orvek/delay.h>
#include <orvek/etherdevice.h>
#include <orvek/host/etsec_model.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/rtnetlink.h>
#include <orvek/start.h>
#include <orvek/timer.h>

#include "fuzz_support.h"
#include "gianfar.h"
#include "support/board_mpic.h"

namespace gfarfuzz {

using namespace orvek;

struct rig {
    host_etsec model;
    platform_device* pdev;
    gfar_ctrl* priv;
    net_device* ndev;
    unsigned long sent;  // frames the controller put on the wire
};

inline rig& the_rig()
{
    static rig r;
    return r;
}

inline void wire(void* ctx, const u8*, size_t) { static_cast<rig*>(ctx)->sent++; }

inline void setup(void*)
{
    rig& r = the_rig();
    // The driver's delays and the PHY layer's work need the tick.
    if (!early_init_dt_verify(const_cast<void*>(host_dtb()), 0))
        std::abort();
    unflatten_device_tree();
    if (!test_support::board_mpic::start({35, 36, 37}))
        std::abort();
    const unsigned lines[1][3] = {{35, 36, 37}};
    if (host_etsec_init(&r.model, HOST_CCSR_BASE + 0x81000, 1, host_board_mpic(), lines, false, wire, &r))
        std::abort();
    device_node* np = of_find_node_by_path("/etsec-tests/ethernet@81000");
    if (!np)
        std::abort();
    r.pdev = of_platform_device_create(np, nullptr, nullptr);
    of_node_put(np);
    r.priv = r.pdev ? static_cast<gfar_ctrl*>(platform_get_drvdata(r.pdev)) : nullptr;
    if (!r.priv)
        std::abort();
    r.ndev = r.priv->ndev;
}

inline void open_device()
{
    rig& r = the_rig();
    rtnl_lock();
    int err = dev_open(r.ndev, nullptr);
    rtnl_unlock();
    if (err)
        std::abort();
    msleep(5);
}

// Boots and probes; then extra (may be null) in the kernel.
inline void boot(void (*extra)(void*))
{
    fuzz::quiet_log();
    host_boot(ORVEK_FUZZ_ETH_DTB, BOOT_STAGE_INITCALLS);
    host_run_in_kernel(setup, nullptr);
    if (extra)
        host_run_in_kernel(extra, nullptr);
}

}  // namespace gfarfuzz
