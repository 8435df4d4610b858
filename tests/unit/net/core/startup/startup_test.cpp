// The network core's start-up on the host board booted with
// "thread_backlog_napi": what each step leaves behind (registration
// allowed, empty handler lists, the backlog set up, lo first in the
// initial namespace, both softirqs serving frames, the CPU teardown state
// taken), and a backlog thread that exists and never runs work.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "test_nic.h"

#include <orvek/byteorder.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched.h>
#include <orvek/skbuff.h>

using namespace orvek;

int backlog_thread_runs;
extern "C" void __real__ZN5orvek16run_backlog_napiEj(unsigned int cpu);
extern "C" void __wrap__ZN5orvek16run_backlog_napiEj(unsigned int cpu)
{
    backlog_thread_runs++;
    __real__ZN5orvek16run_backlog_napiEj(cpu);
}

namespace {

task_struct* find_task(const char* comm)
{
    for (list_head* p = init_task.tasks.next; p != &init_task.tasks; p = p->next) {
        task_struct* t = container_of(p, task_struct, tasks);
        if (std::strcmp(t->comm, comm) == 0)
            return t;
    }
    return nullptr;
}

TEST(net_dev_init, leaves_the_core_ready_for_devices)
{
    EXPECT_FALSE(netdev_boot_pending);
    // lo is the first device of the initial namespace.
    net_device* first = nullptr;
    for_each_netdev(&init_net, d) {
        first = d;
        break;
    }
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->name, "lo");
    EXPECT_EQ(first->ifindex, 1);
    EXPECT_EQ(init_net.loopback_dev, first);
    // The backlog context.
    softnet_data* sd = this_softnet();
    EXPECT_EQ(sd->backlog.poll, process_backlog);
    EXPECT_EQ(sd->backlog.weight, 64);
    EXPECT_EQ(sd->output_queue, nullptr);
    EXPECT_EQ(sd->output_queue_tailp, &sd->output_queue);
    EXPECT_EQ(sd->backlog.gro_bitmask, 0u);
    // The dead-CPU state is taken by the network core.
    EXPECT_EQ(cpuhp_setup_state_nocalls(CPUHP_NET_DEV_DEAD, "again", nullptr, dev_cpu_dead), -EBUSY);
    // Drivers may register now.
    net_device* nic = test_nic::alloc();
    ASSERT_NE(nic, nullptr);
    EXPECT_EQ(register_netdev(nic), 0);
    EXPECT_GT(nic->ifindex, 1);
    unregister_netdev(nic);
    free_netdev(nic);
}

int frames_seen;
int count_frame(sk_buff* skb, net_device*, packet_type*, net_device*)
{
    frames_seen++;
    kfree_skb(skb);
    return NET_RX_SUCCESS;
}

TEST(net_dev_init, the_backlog_thread_exists_and_softirqs_do_its_work)
{
    task_struct* t = find_task("backlog_napi/0");
    ASSERT_NE(t, nullptr);
    packet_type pt{};
    pt.type = cpu_to_be16(0x88b5);
    pt.func = count_frame;
    dev_add_pack(&pt);
    rtnl_lock();
    ASSERT_EQ(dev_open(init_net.loopback_dev, nullptr), 0);
    rtnl_unlock();
    frames_seen = 0;
    int runs = backlog_thread_runs;
    // Frames through lo go to the backlog by the transmit path and come
    // out of it in the receive softirq.
    for (int i = 0; i < 20; i++) {
        net_device* lo = init_net.loopback_dev;
        sk_buff* skb = alloc_skb(128, GFP_KERNEL);
        skb_reserve(skb, 32);
        std::memset(skb_put(skb, 50), 0, 50);
        skb->dev = lo;
        ASSERT_EQ(lo->header_ops->create(skb, lo, 0x88b5, nullptr, nullptr, skb->len), int(ETH_HLEN));
        EXPECT_EQ(dev_queue_xmit(skb), NET_XMIT_SUCCESS);
    }
    schedule();
    EXPECT_EQ(frames_seen, 20);
    EXPECT_EQ(backlog_thread_runs, runs);
    EXPECT_EQ(runs, 0);
    rtnl_lock();
    dev_close(init_net.loopback_dev);
    rtnl_unlock();
    dev_remove_pack(&pt);
}

}  // namespace
