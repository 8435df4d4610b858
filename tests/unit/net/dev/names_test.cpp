// Device names, templates, interface indexes, lookups, alternative names,
// renames with their rollback, and the alias.
#include <cerrno>

#include "dev_support.h"

#include <orvek/slab.h>
#include <orvek/string.h>

namespace names_test {

using namespace orvek;
using devtest::global_recorder;
using devtest::registered_nic;
using devtest::rtnl;

namespace {

using devtest::named;

// A name has 1 to 15 characters, leaving room for the terminator in IFNAMSIZ. "." and ".." are
// refused but "..." is not, and slash, colon and white space are refused anywhere. A percent sign
// passes here; whether a template is well formed is decided at registration.
TEST(dev_valid_name, accepts_and_refuses_by_the_name_rules)
{
    const struct {
        const char* name;
        bool valid;
    } cases[] = {
        {"eth0", true},
        {"abcdefghijklmno", true},   // 15 characters
        {"abcdefghijklmnop", false}, // 16
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a/b", false},
        {"a:b", false},
        {"a b", false},
        {"a\tb", false},
        {"eth%d", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dev_valid_name(c.name), c.valid) << '"' << c.name << '"';
}

TEST(dev_alloc_name, a_template_takes_the_first_free_number)
{
    // Numbers 0 and 2 are taken, so the search has to fill the gap and not continue after the
    // highest number.
    registered_nic eth0(named("eth0")), eth2(named("eth2"));
    registered_nic next(named("eth%d"));
    EXPECT_STREQ(next->name, "eth1");
}

TEST(dev_alloc_name, alternative_names_count_as_taken)
{
    registered_nic eth0(named("eth0"));
    {
        // The lock is held just for the alternative name and dropped at the end of the block,
        // before the next NIC is registered.
        rtnl lock;
        char* alt = kstrdup("eth1", GFP_KERNEL);
        ASSERT_EQ(netdev_name_node_alt_create(eth0.dev, alt), 0);
    }
    registered_nic next(named("eth%d"));
    EXPECT_STREQ(next->name, "eth2");
}

TEST(dev_alloc_name, an_alternative_name_in_the_gap_is_skipped)
{
    // Primary names cover 0 to 4 and the alternative name below covers 5, so the first free number
    // is 6. A search that looked at primary names alone would pick 5.
    registered_nic eth[5] = {registered_nic(named("eth0")), registered_nic(named("eth1")),
                             registered_nic(named("eth2")), registered_nic(named("eth3")),
                             registered_nic(named("eth4"))};
    {
        rtnl lock;
        ASSERT_EQ(netdev_name_node_alt_create(eth[0].dev, kstrdup("eth5", GFP_KERNEL)), 0);
    }
    registered_nic next(named("eth%d"));
    EXPECT_STREQ(next->name, "eth6");
}

TEST(dev_alloc_name, bad_templates_and_taken_names_are_refused)
{
    registered_nic taken(named("fixed0"));
    const struct {
        const char* name;
        int err;
    } cases[] = {
        {"eth%d%d", -EINVAL},
        {"eth%s", -EINVAL},
        {"eth%d%", -EINVAL},
        {"fixed0", -EEXIST},
        {"has space", -EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Allocation accepts even a malformed name; the error comes from register_netdev().
        net_device* dev = test_nic::alloc(named(c.name));
        ASSERT_NE(dev, nullptr);
        int err = register_netdev(dev);
        EXPECT_EQ(err, c.err);
        // Should a bad name be accepted after all, the device has to be unregistered before it can
        // be freed.
        if (!err)
            unregister_netdev(dev);
        free_netdev(dev);
    }
}

TEST(dev_alloc_name, a_template_whose_number_is_cut_off_gives_enfile)
{
    // 13 characters and the number: 0 to 99 fit in 15 characters; 100 is
    // cut to "abcdefghijklm10", which is taken.
    std::vector<net_device*> devs;
    for (int i = 0; i < 100; i++) {
        net_device* d = test_nic::alloc(named("abcdefghijklm%d"));
        ASSERT_EQ(register_netdev(d), 0);
        devs.push_back(d);
    }
    EXPECT_STREQ(devs.back()->name, "abcdefghijklm99");
    net_device* full = test_nic::alloc(named("abcdefghijklm%d"));
    // The cut-off name for 100 collides with the device numbered 10, so no usable number is left
    // and the error is -ENFILE, not -EEXIST.
    EXPECT_EQ(register_netdev(full), -ENFILE);
    free_netdev(full);
    rtnl_lock();
    // The hundred devices are queued and unregistered in one batch, and freed after the lock has
    // been released.
    LIST_HEAD(batch);
    for (net_device* d : devs)
        unregister_netdevice_queue(d, &batch);
    unregister_netdevice_many(&batch);
    rtnl_unlock();
    for (net_device* d : devs)
        free_netdev(d);
}

TEST(dev_index_reserve, indexes_are_cyclic_and_a_freed_one_is_not_reused_at_once)
{
    struct net* net = &init_net;
    rtnl lock;
    // The cursor holds the index handed out last, so the next reservation gives base + 1. With
    // base at 10 the loop reserves 11 to 15, releasing got[2] frees 13, and the next reservation
    // still gives 16.
    u32 base = net->dev_index_cursor;
    int got[5];
    for (int& g : got)
        g = dev_index_reserve(net, 0);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(got[i], int(base + 1 + unsigned(i)));
    dev_index_release(net, got[2]);
    EXPECT_EQ(dev_index_reserve(net, 0), int(base + 6));
    // A freed index can be asked for by number.
    EXPECT_EQ(dev_index_reserve(net, u32(got[2])), got[2]);
    // The line above reserved this index again, so a second request for the same number finds it
    // busy.
    EXPECT_EQ(dev_index_reserve(net, u32(got[2])), -EBUSY);
    // As a u32 this is 4294967293, which does not fit in a positive int index.
    EXPECT_EQ(dev_index_reserve(net, u32(-3)), -EINVAL);
    // got[2] was reserved again above, so every entry is held once here, and the index base + 6 is
    // released separately.
    for (int g : got)
        dev_index_release(net, g);
    dev_index_release(net, int(base + 6));
}

TEST(dev_index_reserve, a_new_namespace_continues_after_lo_and_a_freed_index_waits_its_turn)
{
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(net));
    {
        rtnl lock;
        // The loopback device takes the first index of a new namespace, so reservations start at
        // 2.
        ASSERT_EQ(net->loopback_dev->ifindex, 1);
        for (int i = 2; i <= 6; i++)
            EXPECT_EQ(dev_index_reserve(net, 0), i);
        dev_index_release(net, 3);
        // Index 3 is free again, but the search goes on from the cursor at 6 and gives 7.
        EXPECT_EQ(dev_index_reserve(net, 0), 7);
        // Index 3 is left out because it was already released.
        for (int i : {2, 4, 5, 6, 7})
            dev_index_release(net, i);
    }
    put_net(net);
}

TEST(dev_lookup, every_lookup_finds_the_device_and_the_referencing_ones_hold_it)
{
    registered_nic nic(named("look0"));
    const unsigned char mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    {
        rtnl lock;
        // Gives the device a known hardware address for the lookups below.
        dev_addr_mod(nic.dev, 0, mac, 6);
        EXPECT_EQ(__dev_get_by_name(&init_net, "look0"), nic.dev);
        EXPECT_EQ(__dev_get_by_index(&init_net, nic->ifindex), nic.dev);
        EXPECT_EQ(dev_getbyhwaddr(&init_net, 1, reinterpret_cast<const char*>(mac)), nic.dev);
        // The type has to match as well as the address.
        EXPECT_EQ(dev_getbyhwaddr(&init_net, 2, reinterpret_cast<const char*>(mac)), nullptr);
        EXPECT_TRUE(netdev_name_in_use(&init_net, "look0"));
        // A prefix of a name is no match, and the next lookups show that case counts too.
        EXPECT_FALSE(netdev_name_in_use(&init_net, "look"));
        EXPECT_EQ(__dev_get_by_name(&init_net, "LOOK0"), nullptr);
    }
    // The baseline for the reference counts. dev_get_by_name() and dev_get_by_index() each take a
    // reference that the caller must drop with dev_put().
    int before = netdev_refcnt_read(nic.dev);
    net_device* d = dev_get_by_name(&init_net, "look0");
    EXPECT_EQ(d, nic.dev);
    EXPECT_EQ(netdev_refcnt_read(nic.dev), before + 1);
    dev_put(d);
    d = dev_get_by_index(&init_net, nic->ifindex);
    EXPECT_EQ(d, nic.dev);
    dev_put(d);
    // The RCU lookups take no reference, so their result may be used just inside this read
    // section.
    rcu_read_lock();
    EXPECT_EQ(dev_get_by_name_rcu(&init_net, "look0"), nic.dev);
    EXPECT_EQ(dev_get_by_index_rcu(&init_net, nic->ifindex), nic.dev);
    EXPECT_EQ(dev_getbyhwaddr_rcu(&init_net, 1, reinterpret_cast<const char*>(mac)), nic.dev);
    rcu_read_unlock();
    char name[IFNAMSIZ];
    EXPECT_EQ(netdev_get_name(&init_net, name, nic->ifindex), 0);
    EXPECT_STREQ(name, "look0");
    EXPECT_EQ(netdev_get_name(&init_net, name, 999999), -ENODEV);
    // Back at the baseline: the RCU lookups and netdev_get_name() left no reference behind.
    EXPECT_EQ(netdev_refcnt_read(nic.dev), before);
}

TEST(dev_lookup, by_flags_and_by_type)
{
    registered_nic nic(named("flag0"));
    // Declared after the NIC, so the lock is released before the NIC's destructor runs.
    rtnl lock;
    ASSERT_EQ(dev_open(nic.dev, nullptr), 0);
    net_device* found = __dev_get_by_flags(&init_net, IFF_UP | IFF_BROADCAST, IFF_UP | IFF_BROADCAST);
    EXPECT_EQ(found, nic.dev);
    dev_close(nic.dev);
    // With this device closed nothing in the namespace is up, the loopback device included.
    EXPECT_EQ(__dev_get_by_flags(&init_net, IFF_UP, IFF_UP), nullptr);
    // Flags above the low 16 bits count too: no device has its carrier up.
    EXPECT_EQ(__dev_get_by_flags(&init_net, IFF_LOWER_UP, IFF_LOWER_UP), nullptr);
    net_device* t = dev_getfirstbyhwtype(&init_net, 1);
    EXPECT_EQ(t, nic.dev);
    // dev_getfirstbyhwtype() returns its device with a reference held, although the caller has the
    // rtnl lock.
    dev_put(t);
    t = dev_getfirstbyhwtype(&init_net, 772);
    EXPECT_EQ(t, init_net.loopback_dev);
    dev_put(t);
    EXPECT_EQ(dev_getfirstbyhwtype(&init_net, 24), nullptr);
}

TEST(netdev_name_node_alt, names_are_unique_and_only_the_owner_removes_its_own)
{
    registered_nic a(named("alta")), b(named("altb"));
    rtnl lock;
    ASSERT_EQ(netdev_name_node_alt_create(a.dev, kstrdup("alias-a", GFP_KERNEL)), 0);
    EXPECT_EQ(__dev_get_by_name(&init_net, "alias-a"), a.dev);
    char* dup = kstrdup("altb", GFP_KERNEL);
    // "altb" is the primary name of the other device, so alternative names are checked against
    // primary ones as well. A refused string stays with the caller, hence the kfree() after each
    // refusal.
    EXPECT_EQ(netdev_name_node_alt_create(a.dev, dup), -EEXIST);
    kfree(dup);
    dup = kstrdup("alias-a", GFP_KERNEL);
    EXPECT_EQ(netdev_name_node_alt_create(b.dev, dup), -EEXIST);
    kfree(dup);
    // A name that exists but is another device's, or is the device's primary name, gives -EINVAL.
    // A name nobody has gives -ENOENT.
    EXPECT_EQ(netdev_name_node_alt_destroy(b.dev, "alias-a"), -EINVAL);
    EXPECT_EQ(netdev_name_node_alt_destroy(a.dev, "alta"), -EINVAL);
    EXPECT_EQ(netdev_name_node_alt_destroy(a.dev, "nothing"), -ENOENT);
    EXPECT_EQ(netdev_name_node_alt_destroy(a.dev, "alias-a"), 0);
    EXPECT_EQ(__dev_get_by_name(&init_net, "alias-a"), nullptr);
}

TEST(dev_change_name, renames_everywhere_and_logs_the_old_name)
{
    global_recorder rec;
    registered_nic nic(named("old0"));
    libtest::log_capture log;
    // Drains the events of the registration, so that the later take() returns the rename alone.
    rec.take();
    rtnl lock;
    ASSERT_EQ(dev_change_name(nic.dev, "new0"), 0);
    EXPECT_STREQ(nic->name, "new0");
    EXPECT_EQ(nic->name_assign_type, NET_NAME_RENAMED);
    EXPECT_EQ(__dev_get_by_name(&init_net, "new0"), nic.dev);
    EXPECT_EQ(__dev_get_by_name(&init_net, "old0"), nullptr);
    // The name of the embedded struct device must follow the rename too.
    EXPECT_STREQ(dev_name(&nic->dev), "new0");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_CHANGENAME new0"}));
    EXPECT_NE(log.text().find("new0: renamed from old0\n"), std::string::npos) << log.text();

    // A device that is up can be renamed as well, and the log line then says so. No "ren" name
    // exists, so the template gives number 0.
    ASSERT_EQ(dev_open(nic.dev, nullptr), 0);
    ASSERT_EQ(dev_change_name(nic.dev, "ren%d"), 0);
    EXPECT_STREQ(nic->name, "ren0");
    EXPECT_NE(log.text().find("ren0: renamed from new0 (while UP)\n"), std::string::npos) << log.text();
    dev_close(nic.dev);
}

TEST(dev_change_name, the_same_name_changes_nothing_and_bad_names_are_refused)
{
    global_recorder rec;
    registered_nic nic(named("same0")), other(named("other0"));
    rec.take();
    rtnl lock;
    // Succeeds without an event, which the empty log at the end confirms; the two refusals are
    // also decided before any event is sent.
    EXPECT_EQ(dev_change_name(nic.dev, "same0"), 0);
    EXPECT_EQ(dev_change_name(nic.dev, "other0"), -EEXIST);
    EXPECT_EQ(dev_change_name(nic.dev, "bad/name"), -EINVAL);
    EXPECT_STREQ(nic->name, "same0");
    EXPECT_TRUE(rec.take().empty());
}

TEST(dev_change_name, a_refused_rename_puts_the_old_name_back_with_a_second_event)
{
    global_recorder rec;
    registered_nic nic(named("keep0"));
    unsigned char assign_before = nic->name_assign_type;
    rec.take();
    // The refusal names "moved0", so the rollback event, which carries "keep0", is let through.
    rec.refusals.push_back({NETDEV_CHANGENAME, "moved0", -EBUSY});
    rtnl lock;
    EXPECT_EQ(dev_change_name(nic.dev, "moved0"), -EBUSY);
    EXPECT_STREQ(nic->name, "keep0");
    // The assign type is restored along with the name and does not stay NET_NAME_RENAMED.
    EXPECT_EQ(nic->name_assign_type, assign_before);
    EXPECT_EQ(__dev_get_by_name(&init_net, "keep0"), nic.dev);
    EXPECT_EQ(__dev_get_by_name(&init_net, "moved0"), nullptr);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_CHANGENAME moved0", "NETDEV_CHANGENAME keep0"}));
}

TEST(dev_change_name, a_refused_rollback_is_logged_and_the_walk_stops)
{
    global_recorder rec;
    registered_nic nic(named("rb0"));
    libtest::log_capture log;
    rec.take();
    rec.refusals.push_back({NETDEV_CHANGENAME, "", -EBUSY});
    rtnl lock;
    EXPECT_EQ(dev_change_name(nic.dev, "rb1"), -EBUSY);
    // One event for the new name and one for the rollback, both refused. No third attempt follows,
    // and the caller still gets the error of the first refusal.
    EXPECT_EQ(rec.take().size(), 2u);
    // 16 is the value of EBUSY, the error with which the rollback event was refused.
    EXPECT_NE(log.text().find("name change rollback failed: -16"), std::string::npos) << log.text();
    rec.refusals.clear();
}

TEST(dev_set_alias, lengths_up_to_255_and_removal)
{
    registered_nic nic;
    std::string text(255, 'a');
    char buf[300];
    EXPECT_EQ(dev_set_alias(nic.dev, text.c_str(), 255), 255);
    EXPECT_EQ(dev_get_alias(nic.dev, buf, sizeof(buf)), 255);
    EXPECT_EQ(std::string(buf), text);
    // The length check decides here. The string has 255 characters and a terminator, so even 256
    // bytes lie within its buffer.
    EXPECT_EQ(dev_set_alias(nic.dev, text.c_str(), 256), -EINVAL);
    EXPECT_EQ(dev_set_alias(nic.dev, "uplink", 6), 6);
    EXPECT_EQ(dev_get_alias(nic.dev, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "uplink");
    // A short buffer: the characters written.
    EXPECT_EQ(dev_get_alias(nic.dev, buf, 4), 3);
    EXPECT_STREQ(buf, "upl");
    // A length of zero removes the alias, and reading it afterwards gives length 0.
    EXPECT_EQ(dev_set_alias(nic.dev, "", 0), 0);
    EXPECT_EQ(dev_get_alias(nic.dev, buf, sizeof(buf)), 0);
}

}  // namespace

}  // namespace names_test
