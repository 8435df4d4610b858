// The packet scheduler's side of a network device: the queueing discipline
// record, the no-op discipline every queue starts with, attaching and
// releasing a device's disciplines, and the carrier switches.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct net_device;

// TODO(interim): the discipline record holds its flags and state words only,
// until the scheduler's data half exists.
struct Qdisc {
    unsigned int flags;
    unsigned long state;
};

ORVEK_C_BEGIN
extern Qdisc noop_qdisc;

// Every transmit queue gets the no-op discipline as current and configured
// one; the transmit watchdog is prepared.
void dev_init_scheduler(net_device* dev);
// Attaches the configured disciplines when a device opens.
void dev_activate(net_device* dev);
// Stops the queues of a device (or a close batch linked through
// close_list) and waits for running transmissions.
void dev_deactivate(net_device* dev);
void dev_deactivate_many(list_head* head);
// Releases every discipline of a device being unregistered or moved.
void dev_shutdown(net_device* dev);
// 0, or the disciplines' refusal of the device's new queue length.
int dev_qdisc_change_tx_queue_len(net_device* dev);
// Tells the root discipline of a new number of transmit queues in use.
void dev_qdisc_change_real_num_tx(net_device* dev, unsigned int new_real_tx);
// Drops every packet a discipline holds (its lock held, bottom halves
// disabled).
void qdisc_reset(Qdisc* qdisc);
// Arms the transmit watchdog of a running device.
void __netdev_watchdog_up(net_device* dev);
// Set or clear the carrier, count the transition and fire a link-watch
// event on a change.
void netif_carrier_on(net_device* dev);
void netif_carrier_off(net_device* dev);
ORVEK_C_END

}  // namespace orvek
