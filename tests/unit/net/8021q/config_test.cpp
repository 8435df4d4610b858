// The VLAN ioctl (every command, the name types, the VID range with -1
// and 4095 refused, capabilities, user-memory faults) and the status files
// under /proc/net/vlan, read byte for byte.
#include <orvek/capability.h>
#include <orvek/if_vlan_abi.h>
#include <orvek/proc_fs.h>
#include <orvek/seq_file.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>

#include "proc/internal.h"
#include "support/as_caller.h"
#include "support/user_space.h"
#include "vlan_support.h"

using namespace vlantest;

namespace {

// Drives the VLAN ioctl as a program would, with a command record copied into a mapped user page,
// and reads the proc status files by calling their show function directly. The helpers fill in a
// record, run the command and return the handler's error, so a test states just inputs and
// results. Each test starts with a fresh real device and deletes the VLAN devices it added before
// the fixture removes that device. The name type belongs to the network namespace and outlasts a
// test.
constexpr unsigned long UMEM = 0x20000000;

class VlanConfig : public ::testing::Test {
protected:
    std::unique_ptr<test_support::user_space> us;
    net_device* real = nullptr;
    void SetUp() override
    {
        us = std::make_unique<test_support::user_space>(UMEM, PAGE_SIZE);
        real = add_real("vreal0");
    }
    void TearDown() override
    {
        del_real(real);
        us.reset();
    }
    // Runs the command on a record in user memory; the record as it is
    // afterwards.
    int ioctl(vlan_ioctl_args& a)
    {
        // The record is copied back even when the command fails, so the caller's copy is
        // overwritten with what user memory then holds; the get commands deliver their answers
        // this way. The copies use EXPECT because ASSERT cannot be used in a function that returns
        // a value.
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(UMEM), &a, sizeof a), 0u);
        int err = vlan_ioctl_handler(&init_net, reinterpret_cast<void __user*>(UMEM));
        EXPECT_EQ(copy_from_user(&a, reinterpret_cast<const void __user*>(UMEM), sizeof a), 0u);
        return err;
    }
    static vlan_ioctl_args args(int cmd, const char* dev)
    {
        vlan_ioctl_args a;
        // Clearing the record first also ends the name: strncpy may fill all but the last byte,
        // which stays zero, so an overlong name is cut but still terminated.
        std::memset(&a, 0, sizeof a);
        a.cmd = cmd;
        std::strncpy(a.device1, dev, sizeof a.device1 - 1);
        return a;
    }
    int add(const char* dev, int vid)
    {
        vlan_ioctl_args a = args(ADD_VLAN_CMD, dev);
        a.u.VID = vid;
        return ioctl(a);
    }
    int del(const char* dev)
    {
        vlan_ioctl_args a = args(DEL_VLAN_CMD, dev);
        return ioctl(a);
    }
    int name_type(unsigned t)
    {
        // The device name is empty because this command changes a setting of the namespace, not of
        // a device.
        vlan_ioctl_args a = args(SET_VLAN_NAME_TYPE_CMD, "");
        a.u.name_type = t;
        return ioctl(a);
    }
    net_device* find(const char* name)
    {
        // The lock covers the lookup only. The pointer stays usable afterwards because the test
        // itself decides when the device is deleted.
        rtnl_held r;
        return __dev_get_by_name(&init_net, name);
    }
};

TEST_F(VlanConfig, add_refuses_vids_outside_0_to_4094_and_names_by_the_name_type)
{
    // 4095 is the first value past the range. -1 cut down to 16 bits is 65535, so both forms are
    // tried.
    EXPECT_EQ(add("vreal0", 4095), -ERANGE);
    EXPECT_EQ(add("vreal0", -1), -ERANGE);
    EXPECT_EQ(add("vreal0", 65535), -ERANGE);
    // A refused VID must not leave VLAN bookkeeping behind on the real device.
    EXPECT_EQ(real->vlan_info, nullptr);
    EXPECT_EQ(add("nosuch0", 5), -ENODEV);

    ASSERT_EQ(add("vreal0", 4094), 0);
    net_device* v = find("vreal0.4094");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->mtu, real->mtu);
    EXPECT_EQ(vlan_dev_priv_of(v)->flags, VLAN_FLAG_REORDER_HDR);
    EXPECT_EQ(v->rtnl_link_ops, &vlan_link_ops);
    EXPECT_EQ(add("vreal0", 4094), -EEXIST);
    EXPECT_EQ(del("vreal0.4094"), 0);

    // Read from the table, bit 0 puts the real device's name in front instead of "vlan", and bit 1
    // drops the zero padding. Type 3 comes last so that the setting left behind is the one the
    // other tests rely on for names such as "vreal0.42".
    struct {
        unsigned type;
        const char* name;
    } names[] = {{0, "vlan0005"}, {1, "vreal0.0005"}, {2, "vlan5"}, {3, "vreal0.5"}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.name);
        ASSERT_EQ(name_type(n.type), 0);
        ASSERT_EQ(add("vreal0", 5), 0);
        EXPECT_NE(find(n.name), nullptr);
        EXPECT_EQ(del(n.name), 0);
    }
    EXPECT_EQ(name_type(4), -EINVAL);
    // The refused type 4 leaves the last accepted one in force.
    EXPECT_EQ(vlan_net_of(&init_net)->name_type, 3);
    // Deleting the last VLAN device frees the real device's VLAN bookkeeping.
    EXPECT_EQ(real->vlan_info, nullptr);
}

TEST_F(VlanConfig, commands_on_devices_that_are_not_vlan_devices)
{
    // The two errors tell a device that exists but is no VLAN device from a name that is not
    // found.
    EXPECT_EQ(del("vreal0"), -EINVAL);
    EXPECT_EQ(del("nosuch0"), -ENODEV);
    for (int cmd : {int(GET_VLAN_INGRESS_PRIORITY_CMD), int(GET_VLAN_EGRESS_PRIORITY_CMD), 10, -1}) {
        SCOPED_TRACE(cmd);
        // The device does not exist either, so getting -EOPNOTSUPP and not -ENODEV shows that
        // these commands are refused without a lookup.
        vlan_ioctl_args a = args(cmd, "nosuch0");
        EXPECT_EQ(ioctl(a), -EOPNOTSUPP);
    }
    vlan_ioctl_args a = args(GET_VLAN_VID_CMD, "vreal0");
    EXPECT_EQ(ioctl(a), -EINVAL);
}

TEST_F(VlanConfig, priorities_flags_real_name_and_vid)
{
    ASSERT_EQ(add("vreal0", 42), 0);
    net_device* v = find("vreal0.42");
    ASSERT_NE(v, nullptr);
    vlan_dev_priv* vlan = vlan_dev_priv_of(v);

    vlan_ioctl_args a = args(SET_VLAN_INGRESS_PRIORITY_CMD, "vreal0.42");
    a.u.skb_priority = 7;
    a.vlan_qos = 3;
    EXPECT_EQ(ioctl(a), 0);
    // On ingress the tag's priority is the index and the packet priority the value. Egress below
    // goes the other way: packet priority 17 gives PCP 5, already shifted into the top three bits
    // of the tag, 0xa000.
    EXPECT_EQ(vlan->ingress_priority_map[3], 7u);
    a = args(SET_VLAN_EGRESS_PRIORITY_CMD, "vreal0.42");
    a.u.skb_priority = 17;
    a.vlan_qos = 5;
    EXPECT_EQ(ioctl(a), 0);
    EXPECT_EQ(vlan_dev_get_egress_qos_mask(v, 17), 5u << 13);

    // The cases build on each other: the first adds GVRP to the initial reorder flag, the second
    // takes the reorder flag away, and the third, with a bit that is not accepted, must change
    // nothing.
    struct {
        unsigned mask;
        short on;
        int err;
        u16 after;
    } flag_cases[] = {
        {VLAN_FLAG_GVRP, 1, 0, VLAN_FLAG_REORDER_HDR | VLAN_FLAG_GVRP},
        {VLAN_FLAG_REORDER_HDR, 0, 0, VLAN_FLAG_GVRP},  // offset 52 zero clears the mask bits
        {0x20, 1, -EINVAL, VLAN_FLAG_GVRP},
    };
    for (const auto& c : flag_cases) {
        a = args(SET_VLAN_FLAG_CMD, "vreal0.42");
        a.u.flag = c.mask;
        a.vlan_qos = c.on;
        EXPECT_EQ(ioctl(a), c.err);
        EXPECT_EQ(vlan->flags, c.after);
    }

    a = args(GET_VLAN_REALDEV_NAME_CMD, "vreal0.42");
    // Filled with a visible byte so that anything the command leaves unwritten behind the six
    // letters of the name shows up in the loop below.
    std::memset(a.u.device2, 'x', sizeof a.u.device2);
    EXPECT_EQ(ioctl(a), 0);
    EXPECT_STREQ(a.u.device2, "vreal0");
    for (size_t i = 6; i < sizeof a.u.device2; i++)
        EXPECT_EQ(a.u.device2[i], 0) << i;
    a = args(GET_VLAN_VID_CMD, "vreal0.42");
    EXPECT_EQ(ioctl(a), 0);
    EXPECT_EQ(a.u.VID, 42);
    EXPECT_EQ(del("vreal0.42"), 0);
}

TEST_F(VlanConfig, changes_need_network_administration_and_reads_do_not)
{
    ASSERT_EQ(add("vreal0", 8), 0);
    {
        // Until the end of this block the caller is user 1000 without capabilities.
        test_support::as_caller user(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000), 0);
        EXPECT_EQ(add("vreal0", 9), -EPERM);
        EXPECT_EQ(del("vreal0.8"), -EPERM);
        EXPECT_EQ(name_type(0), -EPERM);
        vlan_ioctl_args a = args(SET_VLAN_FLAG_CMD, "vreal0.8");
        a.u.flag = VLAN_FLAG_GVRP;
        EXPECT_EQ(ioctl(a), -EPERM);
        a = args(GET_VLAN_VID_CMD, "vreal0.8");
        EXPECT_EQ(ioctl(a), 0);
        EXPECT_EQ(a.u.VID, 8);
    }
    {
        // The same user with just this one capability succeeds, so the capability decides and not
        // the user id.
        test_support::as_caller admin(make_kuid(&init_user_ns, 1000), make_kgid(&init_user_ns, 1000), test_support::CAP(CAP_NET_ADMIN));
        EXPECT_EQ(del("vreal0.8"), 0);
    }
    // A record the caller cannot read.
    EXPECT_EQ(vlan_ioctl_handler(&init_net, reinterpret_cast<void __user*>(0x10)), -EFAULT);
}

// Finds the file under the device's current name and runs its show function on a seq_file set up
// by hand over a 4096-byte buffer. A missing entry is recorded as a failure and gives an empty
// string.
std::string status_text(net_device* v)
{
    proc_dir_entry* dir = pde_subdir_find(init_net.proc_net, "vlan", 4);
    EXPECT_NE(dir, nullptr);
    if (!dir)
        return "";
    proc_dir_entry* de = pde_subdir_find(dir, v->name, unsigned(std::strlen(v->name)));
    EXPECT_NE(de, nullptr);
    if (!de)
        return "";
    EXPECT_EQ(de->mode & 0777, 0600u);
    std::vector<char> buf(4096);
    seq_file sf{};
    sf.buf = buf.data();
    sf.size = buf.size();
    sf.private_ = de->data;
    EXPECT_EQ(de->show(&sf, nullptr), 0);
    // The length comes from count, as show need not end the text with a zero byte.
    return std::string(sf.buf, sf.count);
}

TEST_F(VlanConfig, the_status_file_shows_identity_counters_and_maps)
{
    ASSERT_EQ(add("vreal0", 5), 0);
    net_device* v = find("vreal0.5");
    ASSERT_NE(v, nullptr);
    vlan_dev_set_ingress_priority(v, 9, 2);
    ASSERT_EQ(vlan_dev_set_egress_priority(v, 17, 5), 0);
    ASSERT_EQ(vlan_dev_set_egress_priority(v, 1, 0), 0);
    ASSERT_EQ(vlan_dev_set_egress_priority(v, 3, 7), 0);
    vlan_pcpu_stats* st = vlan_dev_priv_of(v)->vlan_pcpu_stats;
    // The receive and transmit counters all get different values, so two exchanged lines would
    // show.
    st->rx_packets = 12;
    st->rx_bytes = 3400;
    st->rx_multicast = 2;
    st->tx_packets = 5;
    st->tx_bytes = 640;
    // The text is compared whole, so the tabs, the column widths and the space that ends the
    // EGRESS line are all part of the format.
    const char* want =
        "vreal0.5  VID: 5\t REORDER_HDR: 1  dev->priv_flags: 81001\n"
        "         total frames received           12\n"
        "          total bytes received         3400\n"
        "      Broadcast/Multicast Rcvd            2\n"
        "\n"
        "      total frames transmitted            5\n"
        "       total bytes transmitted          640\n"
        "Device: vreal0\n"
        "INGRESS priority mappings: 0:0  1:0  2:9  3:0  4:0  5:0  6:0 7:0\n"
        // Bucket 1 holds 1 (the newer, in front) and 17; bucket 3 holds 3.
        " EGRESS priority mappings: 1:0 17:5 3:7 \n";
    EXPECT_EQ(status_text(v), want);

    // A rename moves the file.
    rtnl_lock();
    ASSERT_EQ(dev_change_name(v, "tagged5"), 0);
    rtnl_unlock();
    EXPECT_NE(status_text(v).find("tagged5  VID: 5"), std::string::npos);
    EXPECT_EQ(del("tagged5"), 0);
    proc_dir_entry* dir = pde_subdir_find(init_net.proc_net, "vlan", 4);
    // The entry must be gone under the new name and must not have stayed behind under the old one.
    EXPECT_EQ(pde_subdir_find(dir, "tagged5", 7), nullptr);
    EXPECT_EQ(pde_subdir_find(dir, "vreal0.5", 8), nullptr);
}

}  // namespace
