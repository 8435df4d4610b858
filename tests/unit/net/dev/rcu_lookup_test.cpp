// Lookups under RCU racing renames and unregistrations on two kernel
// threads: a reader never touches a freed record, name node or alias
// (AddressSanitizer reports any such read).
#include "dev_support.h"
#include "lib/workqueue_boot.h"

#include <orvek/delay.h>
#include <orvek/sched/core.h>
#include <cstdio>

namespace rcu_lookup_test {

using namespace orvek;

namespace {

// The writer registers, renames and unregisters one device per round while the reader keeps
// looking up race0 to race299. The count in seen merely proves that some lookups hit. The real
// check is that each pointer followed inside the read section still leads to live memory.
TEST(rcu_lookups, readers_see_whole_devices_while_another_thread_renames_and_unregisters)
{
    constexpr int rounds = 40;
    // Each flag is set as the last act of its thread. writer_done also ends the reader's loop, so
    // the writer finishes first.
    bool writer_done = false, reader_done = false;
    int seen = 0;
    wq_boot::spawn(
        [&] {
            char name[IFNAMSIZ];
            for (int r = 0; r < rounds; r++) {
                test_nic::options o;
                o.name = "race%d";
                net_device* dev = test_nic::alloc(o);
                if (register_netdev(dev))
                    break;
                dev_set_alias(dev, "racing", 6);
                msleep(1);  // let the reader find it
                for (int i = 0; i < 4; i++) {
                    // Gives each rename a fresh number, from 100 in the first round to 100 + 39 *
                    // 4 + 3 = 259 in the last, inside the range the reader tries.
                    std::snprintf(name, sizeof(name), "race%d", 100 + r * 4 + i);
                    rtnl_lock();
                    (void)dev_change_name(dev, name);
                    rtnl_unlock();
                    msleep(1);
                }
                unregister_netdev(dev);
                free_netdev(dev);
                cond_resched();
            }
            writer_done = true;
        },
        "writer");
    wq_boot::spawn(
        [&] {
            char buf[64];
            while (!writer_done) {
                for (int n = 0; n < 300; n++) {
                    // Limited to IFNAMSIZ although buf is larger, because the same buffer later
                    // receives the alias.
                    std::snprintf(buf, IFNAMSIZ, "race%d", n);
                    rcu_read_lock();
                    net_device* dev = dev_get_by_name_rcu(&init_net, buf);
                    if (dev) {
                        // Read through the record, its name node and its alias.
                        seen += dev->name[0] == 'r';
                        if (dev->name_node)
                            seen += dev->name_node->name[0] == 'r';
                        dev_get_alias(dev, buf, sizeof(buf));
                        net_device* by_index = dev_get_by_index_rcu(&init_net, dev->ifindex);
                        if (by_index)
                            seen += by_index->ifindex == dev->ifindex;
                    }
                    rcu_read_unlock();
                    // Yields after rcu_read_unlock, since a read-side section must not sleep.
                    if (n % 16 == 0)
                        cond_resched();
                }
                msleep(1);
            }
            reader_done = true;
        },
        "reader");
    // Gives both threads up to 2000 * 10 ms = 20 s.
    for (int i = 0; i < 2000 && !(writer_done && reader_done); i++)
        msleep(10);
    ASSERT_TRUE(writer_done);
    ASSERT_TRUE(reader_done);
    EXPECT_GT(seen, 0);
    EXPECT_EQ(__dev_get_by_name(&init_net, "race0"), nullptr);
}

}  // namespace

}  // namespace rcu_lookup_test
