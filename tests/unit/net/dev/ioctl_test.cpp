// Interface requests called as the socket layer calls them, from a task
// with user memory: every request number with and without network
// administration (module requests recorded), the label, the copy-out flag,
// the value and change requests on a test NIC, the interface list and
// time-stamping validation with unreadable and unwritable buffers.
#include <cstdarg>
#include <cstring>
#include <string>
#include <utility>

#include "dev_support.h"
#include "support/as_caller.h"

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/capability_abi.h>
#include <orvek/host/platform.h>
#include <orvek/phy.h>
#include <orvek/slab.h>
#include <orvek/page_layout.h>
#include <orvek/if.h>
#include <orvek/in6.h>
#include <orvek/inetdevice.h>
#include <orvek/net_tstamp.h>
#include <orvek/phy.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>

namespace ioctl_test {

using namespace orvek;
using namespace devtest;
using test_support::as_caller;
using test_support::CAP;

namespace {
std::vector<std::string> module_requests;
}  // namespace

extern "C" int __wrap__ZN5orvek14request_moduleEPKcz(const char* fmt, ...)
{
    char name[64];
    va_list args;
    va_start(args, fmt);
    vsnprintf(name, sizeof(name), fmt, args);
    va_end(args);
    module_requests.push_back(name);
    return -ENOENT;
}

constexpr unsigned long UMEM = 0x20000000;   // readable and writable
constexpr unsigned long ROMEM = 0x20002000;  // readable only
constexpr unsigned long HOLE = 0x20004000;   // nothing mapped

class DevIoctl : public ::testing::Test {
protected:
    unsigned long saved_dir = 0;
    void SetUp() override
    {
        saved_dir = current->thread.page_dir;
        unsigned long pgdir = host_pgdir_alloc();
        current->thread.page_dir = pgdir;
        ASSERT_EQ(host_user_map(pgdir, UMEM, 2 * PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
        ASSERT_EQ(host_user_map(pgdir, ROMEM, PAGE_SIZE, _PAGE_USER | _PAGE_ACCESSED), 0);
        module_requests.clear();
    }
    void TearDown() override
    {
        current->thread.page_dir = saved_dir;
        local_flush_tlb_all();
    }
    static ifreq request(const char* name)
    {
        ifreq r;
        std::memset(&r, 0, sizeof(r));
        std::strncpy(r.ifr_name, name, sizeof(r.ifr_name));
        return r;
    }
};

struct cmd_row {
    unsigned cmd;
    enum { value, ethtool, admin_after_load, admin, init_admin, query, no_such, no_check } kind;
};

TEST_F(DevIoctl, every_request_number_with_and_without_network_administration)
{
    std::vector<cmd_row> rows = {
        {SIOCGIFHWADDR, cmd_row::value},       {SIOCGIFFLAGS, cmd_row::value},
        {SIOCGIFMETRIC, cmd_row::value},       {SIOCGIFMTU, cmd_row::value},
        {SIOCGIFSLAVE, cmd_row::value},        {SIOCGIFMAP, cmd_row::value},
        {SIOCGIFINDEX, cmd_row::value},        {SIOCGIFTXQLEN, cmd_row::value},
        {SIOCETHTOOL, cmd_row::ethtool},       {SIOCGMIIPHY, cmd_row::admin_after_load},
        {SIOCGMIIREG, cmd_row::admin_after_load}, {SIOCSIFNAME, cmd_row::admin_after_load},
        {SIOCSIFMAP, cmd_row::init_admin},     {SIOCSIFTXQLEN, cmd_row::init_admin},
        {SIOCBONDSLAVEINFOQUERY, cmd_row::query}, {SIOCBONDINFOQUERY, cmd_row::query},
        {SIOCGIFMEM, cmd_row::no_such},        {SIOCSIFMEM, cmd_row::no_such},
        {SIOCSIFLINK, cmd_row::no_such},       {0x8950, cmd_row::no_such},
        {0x89a0, cmd_row::no_such},            {SIOCWANDEV, cmd_row::no_check},
        {SIOCGHWTSTAMP, cmd_row::no_check},
    };
    for (unsigned c : {SIOCSIFFLAGS, SIOCSIFMETRIC, SIOCSIFMTU, SIOCSIFHWADDR, SIOCSIFSLAVE, SIOCADDMULTI,
                       SIOCDELMULTI, SIOCSIFHWBROADCAST, SIOCSMIIREG, SIOCBONDENSLAVE, SIOCBONDRELEASE,
                       SIOCBONDSETHWADDR, SIOCBONDCHANGEACTIVE, SIOCSHWTSTAMP})
        rows.push_back({c, cmd_row::admin});
    for (unsigned c = SIOCDEVPRIVATE; c <= SIOCDEVPRIVATE + 15; c++)
        rows.push_back({c, cmd_row::no_check});

    for (bool admin : {false, true}) {
        // Without administration the caller may still load modules, so
        // that every module request shows.
        as_caller who(orvek::kuid_t{0}, orvek::kgid_t{0}, admin ? CAP(CAP_NET_ADMIN) : CAP(CAP_SYS_MODULE));
        for (const cmd_row& r : rows) {
            SCOPED_TRACE(std::to_string(r.cmd) + (admin ? " admin" : " plain"));
            module_requests.clear();
            ifreq req = request("ghost0");
            bool copyout = false;
            int ret = dev_ioctl(&init_net, r.cmd, &req, nullptr, &copyout);
            std::vector<std::string> loaded = {admin ? "netdev-ghost0" : "ghost0"};
            std::vector<std::string> none;
            switch (r.kind) {
            case cmd_row::value:
            case cmd_row::query:
            case cmd_row::no_check:
                EXPECT_EQ(ret, -ENODEV);
                EXPECT_EQ(module_requests, loaded);
                break;
            case cmd_row::ethtool:
                // The request carries no record to read the command from.
                EXPECT_EQ(ret, -EFAULT);
                EXPECT_EQ(module_requests, loaded);
                break;
            case cmd_row::admin_after_load:
                EXPECT_EQ(ret, admin ? -ENODEV : -EPERM);
                EXPECT_EQ(module_requests, loaded);
                break;
            case cmd_row::admin:
            case cmd_row::init_admin:
                EXPECT_EQ(ret, admin ? -ENODEV : -EPERM);
                EXPECT_EQ(module_requests, admin ? loaded : none);
                break;
            case cmd_row::no_such:
                EXPECT_EQ(ret, -ENOTTY);
                EXPECT_EQ(module_requests, none);
                break;
            }
            bool silent = r.kind == cmd_row::admin || r.kind == cmd_row::init_admin || r.kind == cmd_row::query;
            if (ret != -EPERM && r.kind != cmd_row::no_such) {
                EXPECT_EQ(copyout, !silent);
            }
        }
    }
}

TEST_F(DevIoctl, values_labels_and_changes_on_a_device)
{
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    as_caller who(orvek::kuid_t{0}, orvek::kgid_t{0}, CAP(CAP_NET_ADMIN));
    bool copyout;

    ifreq r = request("");
    r.ifr_ifindex = nic->ifindex;
    ASSERT_EQ(dev_ioctl(&init_net, SIOCGIFNAME, &r, nullptr, &copyout), 0);
    EXPECT_STREQ(r.ifr_name, "tnic0");
    r.ifr_ifindex = 9999;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFNAME, &r, nullptr, &copyout), -ENODEV);

    r = request("tnic0:1");
    ASSERT_EQ(dev_ioctl(&init_net, SIOCGIFINDEX, &r, nullptr, &copyout), 0);
    EXPECT_EQ(r.ifr_ifindex, nic->ifindex);
    EXPECT_STREQ(r.ifr_name, "tnic0:1");
    EXPECT_TRUE(copyout);

    struct value_row {
        unsigned cmd;
        int expect;
    };
    for (value_row v : {value_row{SIOCGIFMTU, 1500}, value_row{SIOCGIFMETRIC, 0},
                        value_row{SIOCGIFTXQLEN, int(nic->tx_queue_len)}}) {
        r = request("tnic0");
        r.ifr_mtu = -1;
        ASSERT_EQ(dev_ioctl(&init_net, v.cmd, &r, nullptr, &copyout), 0) << v.cmd;
        EXPECT_EQ(r.ifr_mtu, v.expect) << v.cmd;
    }
    r = request("tnic0");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGIFSLAVE, &r, nullptr, &copyout), -EINVAL);
    r = request("tnic0");
    ASSERT_EQ(dev_ioctl(&init_net, SIOCGIFHWADDR, &r, nullptr, &copyout), 0);
    EXPECT_EQ(r.ifr_hwaddr.sa_family, nic->type);
    EXPECT_EQ(std::memcmp(r.ifr_hwaddr.sa_data, nic->dev_addr, 6), 0);

    r = request("tnic0");
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFMETRIC, &r, nullptr, &copyout), -EOPNOTSUPP);
    EXPECT_FALSE(copyout);
    r = request("tnic0");
    r.ifr_mtu = 1400;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFMTU, &r, nullptr, &copyout), 0);
    EXPECT_EQ(nic->mtu, 1400u);
    r = request("tnic0");
    r.ifr_hwaddr.sa_family = 1;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCADDMULTI, &r, nullptr, &copyout), -EINVAL);
    r = request("tnic0");
    r.ifr_qlen = -1;
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFTXQLEN, &r, nullptr, &copyout), -EINVAL);

    // An address longer than the 14 bytes the request carries is refused.
    unsigned char saved_len = nic->addr_len;
    for (unsigned char len : {15, 16, 20}) {
        nic->addr_len = len;
        r = request("tnic0");
        r.ifr_hwaddr.sa_family = nic->type;
        EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFHWADDR, &r, nullptr, &copyout), -EINVAL) << int(len);
    }
    nic->addr_len = saved_len;

    // A broadcast address of another family is refused.
    r = request("tnic0");
    r.ifr_hwaddr.sa_family = u16(nic->type + 1);
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFHWBROADCAST, &r, nullptr, &copyout), -EINVAL);
    r = request("tnic0");
    r.ifr_hwaddr.sa_family = nic->type;
    std::memset(r.ifr_hwaddr.sa_data, 0xee, 6);
    EXPECT_EQ(dev_ioctl(&init_net, SIOCSIFHWBROADCAST, &r, nullptr, &copyout), 0);
    EXPECT_EQ(nic->broadcast[5], 0xee);

    // The test NIC has no driver requests: -EOPNOTSUPP from each.
    for (unsigned c : {SIOCSIFMAP, SIOCWANDEV, SIOCGMIIPHY, SIOCBONDENSLAVE, unsigned(SIOCDEVPRIVATE), SIOCGHWTSTAMP}) {
        r = request("tnic0");
        EXPECT_EQ(dev_ioctl(&init_net, c, &r, nullptr, &copyout), -EOPNOTSUPP) << c;
    }
}

namespace {
int hwtstamp_calls = 0;
kernel_hwtstamp_config last_set{};
int ts_get(net_device*, kernel_hwtstamp_config* c)
{
    c->flags = 0;
    c->tx_type = 1;
    c->rx_filter = 12;
    return 0;
}
int ts_set(net_device*, kernel_hwtstamp_config* c, netlink_ext_ack*)
{
    hwtstamp_calls++;
    last_set = *c;
    c->rx_filter = 1;  // the driver widens the filter
    return 0;
}
}  // namespace

TEST_F(DevIoctl, time_stamping_validation_and_user_buffers)
{
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    net_device_ops ops = test_nic::ops;
    ops.ndo_hwtstamp_get = ts_get;
    ops.ndo_hwtstamp_set = ts_set;
    nic->netdev_ops = &ops;
    as_caller who(orvek::kuid_t{0}, orvek::kgid_t{0}, CAP(CAP_NET_ADMIN));
    bool copyout;
    struct row {
        hwtstamp_config cfg;
        unsigned long at;
        int err;
    };
    const row rows[] = {
        {{0, 1, 16}, UMEM, -ERANGE}, {{0, 4, 0}, UMEM, -ERANGE}, {{2, 0, 0}, UMEM, -EINVAL},
        {{1, 3, 15}, UMEM, 0},       {{0, 1, 2}, HOLE, -EFAULT},  {{0, 1, 2}, ROMEM, -EFAULT},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.at);
        if (r.at == UMEM) {
            ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(UMEM), &r.cfg, sizeof(r.cfg)), 0u);
        }
        hwtstamp_calls = 0;
        ifreq req = request("tnic0");
        req.ifr_data = reinterpret_cast<void __user*>(r.at);
        EXPECT_EQ(dev_ioctl(&init_net, SIOCSHWTSTAMP, &req, nullptr, &copyout), r.err);
        // A read-only buffer is read: the driver runs, the copy back fails.
        EXPECT_EQ(hwtstamp_calls, (r.err == 0 || r.at == ROMEM) ? 1 : 0);
    }
    hwtstamp_config back{};
    ASSERT_EQ(copy_from_user(&back, reinterpret_cast<const void __user*>(UMEM), sizeof(back)), 0u);
    EXPECT_EQ(back.flags, 1);
    EXPECT_EQ(back.tx_type, 3);
    EXPECT_EQ(back.rx_filter, 1);
    EXPECT_EQ(last_set.source, HWTSTAMP_SOURCE_NETDEV);

    ifreq req = request("tnic0");
    req.ifr_data = reinterpret_cast<void __user*>(UMEM + 64);
    ASSERT_EQ(dev_ioctl(&init_net, SIOCGHWTSTAMP, &req, nullptr, &copyout), 0);
    ASSERT_EQ(copy_from_user(&back, reinterpret_cast<const void __user*>(UMEM + 64), sizeof(back)), 0u);
    EXPECT_EQ(back.tx_type, 1);
    EXPECT_EQ(back.rx_filter, 12);
    req.ifr_data = reinterpret_cast<void __user*>(ROMEM);
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGHWTSTAMP, &req, nullptr, &copyout), -EFAULT);

    // The pass-through for upper devices.
    kernel_hwtstamp_config k{};
    EXPECT_EQ(generic_hwtstamp_get_lower(nullptr, &k), -ENODEV);
    EXPECT_EQ(generic_hwtstamp_get_lower(nic.dev, &k), 0);
    EXPECT_EQ(k.rx_filter, 12);
    nic->netdev_ops = &test_nic::ops;
}

namespace {
int phy_stamp_calls = 0;
int phy_stamp_result = 0;
int phy_stamp(mii_timestamper*, ifreq*)
{
    phy_stamp_calls++;
    return phy_stamp_result;
}
}  // namespace

// A PHY whose stamper takes requests does the time stamping: the set request
// goes to it instead of the driver, unless the driver sees every request,
// when the driver is set first and given its old configuration back if the
// PHY refuses. A read asks the PHY library, which has nothing to report.
TEST_F(DevIoctl, time_stamping_through_a_stamping_phy)
{
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    net_device_ops ops = test_nic::ops;
    ops.ndo_hwtstamp_get = ts_get;
    ops.ndo_hwtstamp_set = ts_set;
    nic->netdev_ops = &ops;
    mii_timestamper stamper{};
    stamper.hwtstamp = phy_stamp;
    auto* phydev = static_cast<phy_device*>(kzalloc(sizeof(phy_device), GFP_KERNEL));
    ASSERT_NE(phydev, nullptr);
    phydev->mii_ts = &stamper;
    nic->phydev = phydev;
    as_caller who(orvek::kuid_t{0}, orvek::kgid_t{0}, CAP(CAP_NET_ADMIN));
    bool copyout;
    const hwtstamp_config cfg = {0, 1, 4};
    struct row {
        bool see_all;
        int phy_result;
        int driver_sets;  // ndo_hwtstamp_set calls
        int err;
    };
    const row rows[] = {
        {false, 0, 0, 0},
        {false, -EIO, 0, -EIO},
        {true, 0, 1, 0},
        {true, -EIO, 2, -EIO},  // the driver's configuration changed, so it is put back
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.see_all) + "/" + std::to_string(r.phy_result));
        if (r.see_all)
            nic->priv_flags |= IFF_SEE_ALL_HWTSTAMP_REQUESTS;
        else
            nic->priv_flags &= ~IFF_SEE_ALL_HWTSTAMP_REQUESTS;
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(UMEM), &cfg, sizeof(cfg)), 0u);
        hwtstamp_calls = phy_stamp_calls = 0;
        phy_stamp_result = r.phy_result;
        ifreq req = request("tnic0");
        req.ifr_data = reinterpret_cast<void __user*>(UMEM);
        EXPECT_EQ(dev_ioctl(&init_net, SIOCSHWTSTAMP, &req, nullptr, &copyout), r.err);
        EXPECT_EQ(phy_stamp_calls, 1);
        EXPECT_EQ(hwtstamp_calls, r.driver_sets);
        if (r.driver_sets == 2) {
            // The old configuration the driver reported (ts_get) went back.
            EXPECT_EQ(last_set.tx_type, 1);
            EXPECT_EQ(last_set.rx_filter, 12);
        }
    }
    ifreq req = request("tnic0");
    req.ifr_data = reinterpret_cast<void __user*>(UMEM + 64);
    EXPECT_EQ(dev_ioctl(&init_net, SIOCGHWTSTAMP, &req, nullptr, &copyout), -EOPNOTSUPP);
    nic->phydev = nullptr;
    nic->priv_flags &= ~IFF_SEE_ALL_HWTSTAMP_REQUESTS;
    nic->netdev_ops = &test_nic::ops;
    kfree(phydev);
}

TEST_F(DevIoctl, interface_list)
{
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    ifconf ifc{};
    ifc.ifc_len = 320;
    ifc.ifc_buf = reinterpret_cast<char __user*>(UMEM + 512);
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(UMEM), &ifc, sizeof(ifc)), 0u);
    EXPECT_EQ(dev_ifconf(&init_net, reinterpret_cast<ifconf __user*>(UMEM)), 0);
    ifconf back{};
    ASSERT_EQ(copy_from_user(&back, reinterpret_cast<const void __user*>(UMEM), sizeof(back)), 0u);
    EXPECT_EQ(back.ifc_len, 0);  // no device has an IPv4 address yet
    EXPECT_EQ(dev_ifconf(&init_net, reinterpret_cast<ifconf __user*>(HOLE)), -EFAULT);
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(UMEM), &ifc, sizeof(ifc)), 0u);
    EXPECT_EQ(dev_ifconf(&init_net, reinterpret_cast<ifconf __user*>(ROMEM)), -EFAULT);

    // Each IPv4 address is one record: its label and its local address.
    rtnl_lock();
    in_device* in_dev = __in_dev_get_rtnl(nic.dev);
    ASSERT_NE(in_dev, nullptr);
    std::string alias = std::string(nic->name) + ":7";
    for (auto [a, label] : {std::pair<u32, std::string>{0x0a0b0c0du, nic->name}, {0x0a0b0d01u, alias}}) {
        in_ifaddr* ifa = inet_alloc_ifa();
        in_dev_hold(in_dev);
        ifa->ifa_dev = in_dev;
        ifa->ifa_local = ifa->ifa_address = cpu_to_be32(a);
        ifa->ifa_prefixlen = 24;
        ifa->ifa_mask = inet_make_mask(24);
        std::strncpy(ifa->ifa_label, label.c_str(), IFNAMSIZ - 1);
        set_ifa_lifetime(ifa, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME);
        EXPECT_EQ(inet_insert_ifa(ifa), 0);
    }
    rtnl_unlock();
    for (int len : {320, 40}) {
        ifc.ifc_len = len;
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(UMEM), &ifc, sizeof(ifc)), 0u);
        EXPECT_EQ(dev_ifconf(&init_net, reinterpret_cast<ifconf __user*>(UMEM)), 0);
        ASSERT_EQ(copy_from_user(&back, reinterpret_cast<const void __user*>(UMEM), sizeof(back)), 0u);
        int want = len == 320 ? 2 : 1;  // a record that does not fit is left out
        ASSERT_EQ(back.ifc_len, want * int(sizeof(ifreq))) << len;
        ifreq recs[2];
        ASSERT_EQ(copy_from_user(recs, reinterpret_cast<const void __user*>(UMEM + 512), sizeof(ifreq) * unsigned(want)),
                  0u);
        EXPECT_STREQ(recs[0].ifr_name, nic->name);
        sockaddr_in sin;
        std::memcpy(&sin, &recs[0].ifr_addr, sizeof(sin));
        EXPECT_EQ(sin.sin_family, AF_INET);
        EXPECT_EQ(be32_to_cpu(sin.sin_addr.s_addr), 0x0a0b0c0du);
        if (want == 2) {
            EXPECT_EQ(std::string(recs[1].ifr_name), alias);
        }
    }
}

}  // namespace ioctl_test
