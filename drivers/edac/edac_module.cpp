// EDAC start-up: the "edac" system bus, the "mc" root device and the
// ordered "edac-poller" queue every error source polls on, with the
// "edac_core" parameters of the memory-controller side.
#include <orvek/edac.h>
#include <orvek/init.h>
#include <orvek/jiffies.h>
#include <orvek/kstrtox.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/workqueue.h>

#include "edac_module.h"

namespace orvek {

namespace {

// Brings up the "edac" bus, clears error bits latched in PCI devices, makes the memory-controller
// root and then the ordered queue on which EDAC work runs one item at a time. Pollers reach that
// queue through the small wrappers below, not through the pointer. The poll period and logging
// switches are parameters with getters, and a write to the period also re-times the
// memory-controller polling.
workqueue* wq;

unsigned edac_mc_poll_msec = 1000;
int edac_mc_log_ce = 1;
int edac_mc_log_ue = 1;
int edac_mc_panic_on_ue;

const bus_type edac_subsys = {
    .name = "edac",
    .dev_name = "edac",
};

// Base 0 lets the text be decimal, hex or octal. Null, unparsable text and periods under 1000 ms
// give -EINVAL before anything is stored, so "500" leaves the old period, while "2000" is stored
// and then passed on in jiffies.
int edac_set_poll_msec(const char* val, const kernel_param* kp)
{
    if (!val)
        return -EINVAL;
    unsigned long l;
    if (kstrtoul(val, 0, &l) < 0)
        return -EINVAL;
    if (l < 1000)
        return -EINVAL;
    *static_cast<unsigned*>(kp->arg) = unsigned(l);
    edac_mc_reset_delay_period(msecs_to_jiffies(unsigned(l)));
    return 0;
}

const kernel_param_ops poll_msec_ops = {
    .flags = 0,
    .set = edac_set_poll_msec,
    .get = param_get_uint,
};

}  // namespace

__module_param_call("edac_core.", edac_mc_poll_msec, &poll_msec_ops, &edac_mc_poll_msec, 0644, -1, 0);
module_param_prefixed("edac_core.", edac_mc_log_ce, edac_mc_log_ce, int, 0644);
module_param_prefixed("edac_core.", edac_mc_log_ue, edac_mc_log_ue, int, 0644);
module_param_prefixed("edac_core.", edac_mc_panic_on_ue, edac_mc_panic_on_ue, int, 0644);

int edac_mc_get_log_ue() { return edac_mc_log_ue; }
int edac_mc_get_log_ce() { return edac_mc_log_ce; }
int edac_mc_get_panic_on_ue() { return edac_mc_panic_on_ue; }
unsigned edac_mc_get_poll_msec() { return edac_mc_poll_msec; }

const bus_type* edac_get_sysfs_subsys() { return &edac_subsys; }

bool edac_queue_work(delayed_work* work, unsigned long delay) { return queue_delayed_work(wq, work, delay); }

bool edac_mod_work(delayed_work* work, unsigned long delay) { return mod_delayed_work(wq, work, delay); }

// Waits for a running instance of the work to finish, so the caller must not hold a lock that the
// work takes. True means the work was still pending.
bool edac_stop_work(delayed_work* work)
{
    bool ret = cancel_delayed_work_sync(work);
    flush_workqueue(wq);
    return ret;
}

namespace {

__init int edac_init()
{
    printk(KERN_INFO "EDAC MC: Ver: 3.0.0\n");
    int err = subsys_system_register(&edac_subsys, nullptr);
    if (err) {
        printk(KERN_ERR "Error registering toplevel EDAC sysfs dir\n");
        return err;
    }
    // Errors latched before start-up are dropped unreported, so the first scan does not count
    // them.
    edac_pci_clear_parity_errors();
    err = edac_mc_sysfs_init();
    if (err)
        goto unreg_bus;
    wq = alloc_ordered_workqueue("edac-poller", WQ_MEM_RECLAIM);
    if (!wq) {
        printk(KERN_ERR "EDAC MC: Failure initializing workqueue\n");
        err = -ENODEV;
        goto unreg_sysfs;
    }
    return 0;
unreg_sysfs:
    edac_mc_sysfs_exit();
unreg_bus:
    bus_unregister(&edac_subsys);
    return err;
}

}  // namespace

subsys_initcall(edac_init);

}  // namespace orvek
