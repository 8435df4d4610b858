// DSA start-up: the ordered workqueue of deferred address work, the
// built-in tagger, the user devices' listeners, the packet handler every conduit frame reaches, the
// "dsa" link kind and the hooks the device core asks.
#include <orvek/dsa.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/init.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/workqueue.h>

#include "dsa_priv.h"

namespace orvek {

workqueue* dsa_owq;

const struct dsa_stubs* dsa_stubs;

bool dsa_schedule_work(work_struct* work) { return queue_work(dsa_owq, work); }

void dsa_flush_workqueue() { flush_workqueue(dsa_owq); }

namespace {

constexpr struct dsa_stubs __dsa_stubs = {
    .master_hwtstamp_validate = __dsa_master_hwtstamp_validate,
};

packet_type dsa_pack_type = {
    .type = cpu_to_be16(ETH_P_XDSA),
    .ignore_outgoing = false,
    .func = dsa_switch_rcv,
    .list = {},
};

int dsa_tag_driver_module_init()
{
    dsa_tag_driver* drivers[] = {&dsa_tag_driver_qca};
    dsa_tag_drivers_register(drivers, 1, nullptr);
    return 0;
}
device_initcall(dsa_tag_driver_module_init);

int dsa_init_module()
{
    dsa_owq = alloc_ordered_workqueue("dsa_ordered", WQ_MEM_RECLAIM);
    if (!dsa_owq)
        return -ENOMEM;
    int err = dsa_slave_register_notifier();
    if (err) {
        destroy_workqueue(dsa_owq);
        dsa_owq = nullptr;
        return err;
    }
    dev_add_pack(&dsa_pack_type);
    err = rtnl_link_register(&dsa_link_ops);
    if (err) {
        dsa_slave_unregister_notifier();
        dev_remove_pack(&dsa_pack_type);
        destroy_workqueue(dsa_owq);
        dsa_owq = nullptr;
        return err;
    }
    dsa_stubs = &__dsa_stubs;
    return 0;
}
device_initcall(dsa_init_module);

}  // namespace

}  // namespace orvek
