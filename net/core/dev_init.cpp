// The network device core's start-up: everything the receive and transmit
// paths need is prepared before any driver registers a device, and the
// loopback device becomes the first device of every namespace.
#include <orvek/bug.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/smpboot.h>

#include "dev_internal.h"

namespace orvek {

namespace {

// "thread_backlog_napi": each CPU's receive backlog gets a kernel thread.
bool use_backlog_threads;

int setup_backlog_napi_threads(char*)
{
    use_backlog_threads = true;
    return 0;
}
early_param("thread_backlog_napi", setup_backlog_napi_threads);

task_struct* backlog_napi_task;

constinit smp_hotplug_thread backlog_threads = {
    .store = &backlog_napi_task,
    .list = {nullptr, nullptr},
    .thread_should_run = backlog_napi_should_run,
    .thread_fn = run_backlog_napi,
    .setup = backlog_napi_setup,
    .selfparking = false,
    .thread_comm = "backlog_napi/%u",
};

int net_dev_init()
{
    BUG_ON(!netdev_boot_pending);

    if (dev_proc_init())
        return -ENOMEM;
    if (netdev_kobject_init())
        return -ENOMEM;

    INIT_LIST_HEAD(&ptype_all);
    for (list_head& h : ptype_base)
        INIT_LIST_HEAD(&h);

    if (register_pernet_subsys(&netdev_net_ops))
        return -ENOMEM;

    // One CPU: its backlog, queues, lists and deferred frees.
    netdev_backlog_init();

    if (use_backlog_threads && smpboot_register_percpu_thread(&backlog_threads))
        return -ENOMEM;

    netdev_boot_pending = false;

    // The loopback device comes first in every namespace and goes last;
    // the default operations then deal with the rest of a dying one.
    if (register_pernet_device(&loopback_net_ops))
        return -ENOMEM;
    if (register_pernet_device(&default_device_ops))
        return -ENOMEM;

    netdev_softirqs_init();

    int rc = cpuhp_setup_state_nocalls(CPUHP_NET_DEV_DEAD, "net/dev:dead", nullptr, dev_cpu_dead);
    WARN_ON(rc < 0);
    return 0;
}

}  // namespace

subsys_initcall(net_dev_init);

}  // namespace orvek
