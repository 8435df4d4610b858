// /sys/class/net as a process uses it: every device attribute's format and
// errors, who may write, the statistics, the queue directories following
// the queue counts, the byte-queue limits, and a write that meets RTNL held
// elsewhere being restarted instead of failing.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/sysfs_text.h"
#include "lib/user_memory.h"
#include "support/as_caller.h"
#include "support/run_in_task.h"
#include "test_nic.h"

#include <orvek/capability_abi.h>
#include <orvek/completion.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/ethtool.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/kernfs.h>
#include <orvek/host/platform.h>
#include <orvek/kthread.h>
#include <orvek/mount.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/cred.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/rtnetlink.h>
#include <orvek/sched/task.h>
#include <orvek/sysfs.h>

namespace {

using namespace orvek;
using test_support::as_caller;
using test_support::CAP;

std::string path_of(net_device* dev, const std::string& file)
{
    return std::string("/sys/class/net/") + dev->name + "/" + file;
}

std::string rd(net_device* dev, const std::string& file) { return sysfs_text::read(path_of(dev, file)); }
long wr(net_device* dev, const std::string& file, const std::string& text)
{
    return sysfs_text::write(path_of(dev, file), text);
}

struct nic {
    net_device* dev;
    explicit nic(test_nic::options o = {}, const net_device_ops* ops = nullptr)
    {
        dev = test_nic::alloc(o);
        EXPECT_NE(dev, nullptr);
        if (ops)
            dev->netdev_ops = ops;
        std::memset(dev->broadcast, 0xff, 6);
        EXPECT_EQ(register_netdev(dev), 0);
    }
    ~nic()
    {
        unregister_netdev(dev);
        free_netdev(dev);
    }
};

// The device attributes as they read on a registered device that is down.
TEST(NetSysfs, AttributesOfADeviceThatIsDown)
{
    nic n;
    net_device* d = n.dev;
    std::string idx = std::to_string(d->ifindex) + "\n";
    struct {
        const char* file;
        std::string text;
    } cases[] = {
        {"netdev_group", "0\n"},
        {"type", "1\n"},
        {"dev_id", "0x0\n"},
        {"dev_port", "0\n"},
        {"iflink", idx},
        {"ifindex", idx},
        {"name_assign_type", "1\n"},
        {"addr_assign_type", "0\n"},
        {"addr_len", "6\n"},
        {"link_mode", "0\n"},
        {"address", "00:00:00:00:00:00\n"},
        {"broadcast", "ff:ff:ff:ff:ff:ff\n"},
        {"speed", "error -22"},
        {"duplex", "error -22"},
        {"dormant", "error -22"},
        {"testing", "error -22"},
        {"operstate", "down\n"},
        {"carrier_changes", std::to_string(atomic_read(&d->carrier_up_count) +
                                           atomic_read(&d->carrier_down_count)) + "\n"},
        {"ifalias", ""},
        {"carrier", "error -22"},
        {"mtu", "1500\n"},
        {"flags", "0x1002\n"},
        {"tx_queue_len", std::to_string(d->tx_queue_len) + "\n"},
        {"gro_flush_timeout", "0\n"},
        {"napi_defer_hard_irqs", "0\n"},
        {"phys_port_id", "error -95"},
        {"phys_port_name", "error -95"},
        {"phys_switch_id", "error -95"},
        {"proto_down", "0\n"},
        {"carrier_up_count", std::to_string(atomic_read(&d->carrier_up_count)) + "\n"},
        {"carrier_down_count", std::to_string(atomic_read(&d->carrier_down_count)) + "\n"},
        {"threaded", "0\n"},
        {"queues/tx-0/tx_timeout", "0\n"},
        {"queues/tx-0/traffic_class", "error -2"},
        {"queues/tx-0/byte_queue_limits/inflight", "0\n"},
        {"uevent", "INTERFACE=" + std::string(d->name) + "\nIFINDEX=" + idx},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rd(d, c.file), c.text) << c.file;

    // A device on its way out answers -EINVAL, except where the value
    // needs no live device.
    d->reg_state = NETREG_UNREGISTERING;
    for (const char* f : {"mtu", "type", "address", "operstate", "ifalias", "threaded", "statistics/rx_bytes"})
        EXPECT_EQ(rd(d, f), "error -22") << f;
    EXPECT_EQ(rd(d, "iflink"), idx);
    EXPECT_EQ(rd(d, "ifindex"), "error -22");
    EXPECT_EQ(rd(d, "carrier_up_count"), std::to_string(atomic_read(&d->carrier_up_count)) + "\n");
    EXPECT_EQ(wr(d, "mtu", "1400"), 0);  // nothing happens
    EXPECT_EQ(d->mtu, 1500u);
    d->reg_state = NETREG_REGISTERED;
}

// Speed and duplex come from the driver's link settings while the device
// runs; a driver without them, or a device that is down, reads -EINVAL.
ethtool_link_ksettings sysfs_link;
int sysfs_get_link(net_device*, ethtool_link_ksettings* ks)
{
    *ks = sysfs_link;
    return 0;
}
const ethtool_ops sysfs_link_ops = {.get_link_ksettings = sysfs_get_link};

TEST(NetSysfs, SpeedAndDuplexFromTheLinkSettings)
{
    nic n;
    n.dev->ethtool_ops = &sysfs_link_ops;
    EXPECT_EQ(rd(n.dev, "speed"), "error -22");
    rtnl_lock();
    ASSERT_EQ(dev_open(n.dev, nullptr), 0);
    rtnl_unlock();
    struct {
        u32 speed;
        u8 duplex;
        const char* speed_text;
        const char* duplex_text;
    } cases[] = {
        {1000, DUPLEX_FULL, "1000\n", "full\n"},
        {10, DUPLEX_HALF, "10\n", "half\n"},
        {SPEED_UNKNOWN, DUPLEX_UNKNOWN, "-1\n", "unknown\n"},
    };
    for (const auto& c : cases) {
        sysfs_link.base.speed = c.speed;
        sysfs_link.base.duplex = c.duplex;
        EXPECT_EQ(rd(n.dev, "speed"), c.speed_text);
        EXPECT_EQ(rd(n.dev, "duplex"), c.duplex_text);
    }
    n.dev->ethtool_ops = &default_ethtool_ops;
    EXPECT_EQ(rd(n.dev, "speed"), "error -22");
}

TEST(NetSysfs, RunningDeviceStateBits)
{
    nic n;
    rtnl_lock();
    ASSERT_EQ(dev_open(n.dev, nullptr), 0);
    rtnl_unlock();
    test_nic::set_carrier(n.dev, false);
    EXPECT_EQ(rd(n.dev, "carrier"), "0\n");
    EXPECT_EQ(rd(n.dev, "dormant"), "0\n");
    EXPECT_EQ(rd(n.dev, "testing"), "0\n");
    test_nic::set_carrier(n.dev, true);
    EXPECT_EQ(rd(n.dev, "carrier"), "1\n");
    EXPECT_EQ(wr(n.dev, "carrier", "0"), 1);
    EXPECT_EQ(rd(n.dev, "carrier"), "0\n");
    EXPECT_EQ(wr(n.dev, "carrier", "7"), 1);
    EXPECT_EQ(rd(n.dev, "carrier"), "1\n");
    rtnl_lock();
    dev_close(n.dev);
    rtnl_unlock();
    EXPECT_EQ(rd(n.dev, "operstate"), "down\n");
}

const net_device_ops no_carrier_ops = [] {
    net_device_ops o = test_nic::ops;
    o.ndo_change_carrier = nullptr;
    return o;
}();

TEST(NetSysfs, WritesAndTheirErrors)
{
    nic n;
    nic fixed({}, &no_carrier_ops);
    net_device* d = n.dev;
    struct {
        net_device* dev;
        const char* file;
        const char* text;
        long result;        // 0: the whole text is taken
        const char* after;  // what the file reads afterwards, if checked
    } cases[] = {
        {d, "mtu", "1400\n", 0, "1400\n"},
        {d, "mtu", "abc", -EINVAL, "1400\n"},
        {d, "mtu", "70000", -EINVAL, "1400\n"},
        {d, "mtu", "0x5dc", 0, "1500\n"},
        {d, "netdev_group", "7", 0, "7\n"},
        {d, "tx_queue_len", "500", 0, "500\n"},
        {d, "tx_queue_len", "-", -EINVAL, "500\n"},
        {d, "gro_flush_timeout", "0x10", 0, "16\n"},
        {d, "napi_defer_hard_irqs", "010", 0, "8\n"},
        {d, "flags", "0x1102", 0, "0x1102\n"},
        {d, "flags", "0x1002", 0, "0x1002\n"},
        {d, "carrier", "1", -EINVAL, nullptr},  // not running
        {fixed.dev, "carrier", "abc", -EOPNOTSUPP, nullptr},
        {d, "threaded", "2", -EOPNOTSUPP, "0\n"},
        {d, "threaded", "1", -EOPNOTSUPP, "0\n"},  // no NAPI instance
        {d, "proto_down", "1", -EOPNOTSUPP, "0\n"},
        {d, "ifalias", "uplink\n", 0, "uplink\n"},
        {d, "ifalias", "\n", 0, ""},
        {d, "ifindex", "3", -EACCES, nullptr},
    };
    for (const auto& c : cases) {
        long want = c.result ? c.result : long(std::strlen(c.text));
        EXPECT_EQ(wr(c.dev, c.file, c.text), want) << c.file << " " << c.text;
        if (c.after) {
            EXPECT_EQ(rd(c.dev, c.file), c.after) << c.file << " " << c.text;
        }
    }
    EXPECT_EQ(d->group, 7);
    EXPECT_EQ(d->tx_queue_len, 500u);
}

TEST(NetSysfs, WritesNeedTheNetworkAdministrator)
{
    nic n;
    {
        as_caller who(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, CAP(CAP_SYS_ADMIN));
        for (const char* f : {"mtu", "flags", "netdev_group", "tx_queue_len", "gro_flush_timeout",
                              "napi_defer_hard_irqs", "proto_down", "threaded", "ifalias"})
            EXPECT_EQ(wr(n.dev, f, "1"), -EPERM) << f;
    }
    {
        as_caller who(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, CAP(CAP_NET_ADMIN));
        EXPECT_EQ(wr(n.dev, "mtu", "1400"), 4);
    }
    EXPECT_EQ(n.dev->mtu, 1400u);
}

TEST(NetSysfs, StatisticsComeFromTheStatisticsQuery)
{
    nic n;
    const char* names[] = {"rx_packets", "tx_packets", "rx_bytes", "tx_bytes", "rx_errors", "tx_errors",
                           "rx_dropped", "tx_dropped", "multicast", "collisions", "rx_length_errors",
                           "rx_over_errors", "rx_crc_errors", "rx_frame_errors", "rx_fifo_errors",
                           "rx_missed_errors", "tx_aborted_errors", "tx_carrier_errors", "tx_fifo_errors",
                           "tx_heartbeat_errors", "tx_window_errors", "rx_compressed", "tx_compressed"};
    // The device's own counters, in their record's order, with distinct
    // values; rx_nohandler comes from the core's counter only.
    auto* words = reinterpret_cast<unsigned long*>(&n.dev->stats);
    for (unsigned i = 0; i < 23; i++)
        words[i] = 1000 + i;
    for (unsigned i = 0; i < 23; i++)
        EXPECT_EQ(rd(n.dev, std::string("statistics/") + names[i]), std::to_string(1000 + i) + "\n") << names[i];
    EXPECT_EQ(rd(n.dev, "statistics/rx_nohandler"), "0\n");
    EXPECT_EQ(wr(n.dev, "statistics/rx_bytes", "1"), -EACCES);
}

TEST(NetSysfs, QueueDirectoriesFollowTheQueueCounts)
{
    test_nic::options o;
    o.txqs = 4;
    o.rxqs = 2;
    nic n(o);
    EXPECT_EQ(sysfs_text::list(path_of(n.dev, "queues")), "tx-0/\ntx-1/\ntx-2/\ntx-3/\n");
    rtnl_lock();
    EXPECT_EQ(netif_set_real_num_tx_queues(n.dev, 2), 0);
    rtnl_unlock();
    EXPECT_EQ(sysfs_text::list(path_of(n.dev, "queues")), "tx-0/\ntx-1/\n");
    rtnl_lock();
    EXPECT_EQ(netif_set_real_num_tx_queues(n.dev, 3), 0);
    rtnl_unlock();
    EXPECT_EQ(sysfs_text::list(path_of(n.dev, "queues")), "tx-0/\ntx-1/\ntx-2/\n");
    EXPECT_EQ(sysfs_text::list(path_of(n.dev, "queues/tx-2")), "byte_queue_limits/\ntraffic_class\ntx_timeout\n");
    // With several queues the class of each is shown.
    EXPECT_EQ(rd(n.dev, "queues/tx-1/traffic_class"), "0\n");
}

// A receive-queue attribute a driver gives (only its file is looked at).
attribute rx_hello = {"hello", 0444};
attribute* rx_attrs[] = {&rx_hello, nullptr};
const attribute_group rx_group = {.name = nullptr, .is_visible = nullptr, .is_bin_visible = nullptr,
                                  .attrs = rx_attrs, .bin_attrs = nullptr};

TEST(NetSysfs, ReceiveQueueDirectoriesOnlyWithADriverGroup)
{
    test_nic::options o;
    o.rxqs = 3;
    net_device* dev = test_nic::alloc(o);
    ASSERT_NE(dev, nullptr);
    dev->sysfs_rx_queue_group = &rx_group;
    ASSERT_EQ(register_netdev(dev), 0);
    EXPECT_EQ(sysfs_text::list(path_of(dev, "queues")), "rx-0/\nrx-1/\nrx-2/\ntx-0/\n");
    EXPECT_EQ(sysfs_text::list(path_of(dev, "queues/rx-1")), "hello\n");
    rtnl_lock();
    EXPECT_EQ(netif_set_real_num_rx_queues(dev, 1), 0);
    rtnl_unlock();
    EXPECT_EQ(sysfs_text::list(path_of(dev, "queues")), "rx-0/\ntx-0/\n");
    unregister_netdev(dev);
    free_netdev(dev);

    nic plain(o);
    EXPECT_EQ(sysfs_text::list(path_of(plain.dev, "queues")), "tx-0/\n");
}

TEST(NetSysfs, ByteQueueLimits)
{
    nic n;
    const std::string bql = "queues/tx-0/byte_queue_limits/";
    struct {
        const char* file;
        const char* text;
        long result;
        const char* after;
    } cases[] = {
        {"limit_max", "max", 0, "1879048192\n"},
        {"limit_max", "1879048193", -EINVAL, "1879048192\n"},
        {"limit_max", "1000", 0, "1000\n"},
        {"limit_max", "max\n", 0, "1879048192\n"},
        {"limit_min", "abc", -EINVAL, "0\n"},
        {"limit_min", "1879048192", 0, "1879048192\n"},
        {"limit", "0x10", -EINVAL, nullptr},
        {"limit", "4096", 0, "4096\n"},
        {"hold_time", "1000", 0, "1000\n"},
        {"hold_time", "-1", -EINVAL, "1000\n"},
        {"inflight", "1", -EACCES, "0\n"},
    };
    for (const auto& c : cases) {
        long want = c.result ? c.result : long(std::strlen(c.text));
        EXPECT_EQ(wr(n.dev, bql + c.file, c.text), want) << c.file << " " << c.text;
        if (c.after) {
            EXPECT_EQ(rd(n.dev, bql + c.file), c.after) << c.file << " " << c.text;
        }
    }
    EXPECT_EQ(n.dev->tx_queues[0].dql.hold_time, unsigned(HZ));
}

TEST(NetSysfs, DeviceByTreeNode)
{
    nic a, b;
    device_node node{};
    EXPECT_EQ(of_find_net_device_by_node(&node), nullptr);
    b.dev->dev.of_node = &node;
    net_device* found = of_find_net_device_by_node(&node);
    EXPECT_EQ(found, b.dev);
    if (found)
        put_device(&found->dev);
    b.dev->dev.of_node = nullptr;
}

// ---- A write that meets RTNL held elsewhere ----

constexpr unsigned long NR_write = 4, NR_close = 6;

class NetSysfsRestart : public libtest::user_memory {};

completion rtnl_held;

TEST_F(NetSysfsRestart, AStoreWhileRtnlIsHeldIsRestarted)
{
    nic n;
    fs_type* t = get_fs_type("sysfs");
    ASSERT_NE(t, nullptr);
    vfsmount* m = vfs_kern_mount(t, 0, "sysfs", nullptr);
    put_filesystem(t);
    ASSERT_FALSE(IS_ERR(m));
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, (std::string("class/net/") + n.dev->name + "/mtu").c_str(), O_WRONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    int fd = get_unused_fd_flags(0);
    ASSERT_GE(fd, 0);
    fd_install(unsigned(fd), f);
    put(BASE, "1400\n");

    init_completion(&rtnl_held);
    task_struct* holder = test_support::spawn_kthread(
        [] {
            rtnl_lock();
            complete(&rtnl_held);
            msleep(30);
            rtnl_unlock();
        },
        "rtnl_holder", true);
    ASSERT_NE(holder, nullptr);
    wait_for_completion(&rtnl_held);
    int restarts = 0;
    long r;
    for (;;) {
        r = host_syscall(NR_write, unsigned(fd), BASE, 5);
        // A restarted call leaves its frame rewound to the call again.
        if (host_user_frame(current)->nip != static_cast<unsigned long>(-4))
            break;
        restarts++;
        ASSERT_LT(restarts, 1000);
        msleep(1);
    }
    EXPECT_GE(restarts, 1);
    EXPECT_EQ(r, 5);
    EXPECT_EQ(n.dev->mtu, 1400u);
    kthread_stop(holder);
    EXPECT_EQ(host_syscall(NR_close, unsigned(fd)), 0);
    flush_delayed_fput();
    kern_unmount(m);
}

}  // namespace

namespace {

// A device moved to another namespace leaves the initial namespace's view
// and comes back with its move home.
TEST(NetSysfs, NamespaceMovesMoveTheDirectory)
{
    nic n;
    std::string name = n.dev->name;
    struct net* other = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(rd(n.dev, "mtu"), "1500\n");
    rtnl_lock();
    EXPECT_EQ(dev_change_net_namespace(n.dev, other, "%d"), 0);
    rtnl_unlock();
    EXPECT_FALSE(sysfs_text::exists("/sys/class/net/" + name));
    EXPECT_EQ(n.dev->dev.kobj.name, std::string(n.dev->name));
    rtnl_lock();
    EXPECT_EQ(dev_change_net_namespace(n.dev, &init_net, "%d"), 0);
    rtnl_unlock();
    EXPECT_EQ(rd(n.dev, "mtu"), "1500\n");
    EXPECT_EQ(rd(n.dev, "ifindex"), std::to_string(n.dev->ifindex) + "\n");
    put_net(other);
}

// Whether the device's own directory holds a link of that name.
bool has_link(net_device* dev, const std::string& name)
{
    kernfs_node* kn = kernfs_find_and_get_ns(dev->dev.kobj.dir_node, name.c_str(), nullptr);
    if (kn)
        kernfs_put(kn);
    return kn != nullptr;
}

// The links between stacked devices go with a device moved to another
// namespace: neither its own nor its neighbour's is left behind, and both
// come back with the move home.
TEST(NetSysfs, AdjacencyLinksFollowANamespaceMove)
{
    nic lower, upper;
    rtnl_lock();
    ASSERT_EQ(netdev_upper_dev_link(lower.dev, upper.dev, nullptr), 0);
    rtnl_unlock();
    const std::string up = std::string("upper_") + upper.dev->name;
    const std::string down = std::string("lower_") + lower.dev->name;
    EXPECT_TRUE(has_link(lower.dev, up));
    EXPECT_TRUE(has_link(upper.dev, down));
    EXPECT_TRUE(sysfs_text::exists("/sys/class/net/" + std::string(upper.dev->name) + "/" + down));

    struct net* other = copy_net_ns(CLONE_NEWNET, current_user_ns(), &init_net);
    ASSERT_FALSE(IS_ERR(other));
    rtnl_lock();
    ASSERT_EQ(dev_change_net_namespace(lower.dev, other, "%d"), 0);
    rtnl_unlock();
    EXPECT_FALSE(has_link(lower.dev, up));
    EXPECT_FALSE(has_link(upper.dev, down));
    EXPECT_FALSE(sysfs_text::exists("/sys/class/net/" + std::string(upper.dev->name) + "/" + down));

    rtnl_lock();
    ASSERT_EQ(dev_change_net_namespace(lower.dev, &init_net, "%d"), 0);
    rtnl_unlock();
    const std::string down_again = std::string("lower_") + lower.dev->name;
    EXPECT_TRUE(has_link(lower.dev, up));
    EXPECT_TRUE(has_link(upper.dev, down_again));
    rtnl_lock();
    netdev_upper_dev_unlink(lower.dev, upper.dev);
    rtnl_unlock();
    EXPECT_FALSE(has_link(upper.dev, down_again));
    put_net(other);
}

}  // namespace
