// Device statistics from each of their sources with the core's drop
// counters on top, tunnel counters read while a writer changes them, and
// the prefixes of device messages.
#include <atomic>

#include "dev_support.h"
#include "support/run_in_task.h"

#include <orvek/kthread.h>
#include <orvek/sched/task.h>
#include <orvek/wait.h>

namespace stats_printk_test {

using namespace orvek;
using namespace devtest;

namespace {

// Lives at file scope because legacy_stats hands out its address. Each pass refills it with 500 +
// i, so its counters can't be mistaken for the 100 + i kept in dev->stats.
net_device_stats legacy_from_driver;

// Sets one counter and leaves the rest alone, so the test can tell whether the other counters were
// zeroed before the hook ran.
void fill_rx_packets(net_device*, rtnl_link_stats64* s) { s->rx_packets = 7; }
net_device_stats* legacy_stats(net_device*) { return &legacy_from_driver; }

}  // namespace

TEST(dev_get_stats, each_source_with_and_without_core_drops)
{
    enum class source { stats64, legacy_op, tunnel, own };
    for (source src : {source::stats64, source::legacy_op, source::tunnel, source::own}) {
        for (bool drops : {false, true}) {
            // The trace number packs both loop variables: 5 is tunnel (2) doubled plus drops (1).
            SCOPED_TRACE(int(src) * 2 + drops);
            test_nic::options o;
            net_device* dev = test_nic::alloc(o);
            ASSERT_NE(dev, nullptr);
            // A private copy, so a hook can be added for this pass without changing the table
            // shared by other tests. It lives on the stack, so the device has to be pointed back
            // at test_nic::ops before the pass ends.
            net_device_ops ops = test_nic::ops;
            if (src == source::stats64)
                ops.ndo_get_stats64 = fill_rx_packets;
            if (src == source::legacy_op)
                ops.ndo_get_stats = legacy_stats;
            dev->netdev_ops = &ops;
            pcpu_sw_netstats tunnel{};
            if (src == source::tunnel) {
                dev->pcpu_stat_type = NETDEV_PCPU_STAT_TSTATS;
                dev->pcpu_stats = &tunnel;
                // The tunnel structure pairs packets with bytes per direction: rx_packets 1000,
                // rx_bytes 2000, tx_packets 3000, tx_bytes 4000. The result lists both packet
                // counters first, which is why 2000 is expected at index 2 and 3000 at index 1.
                tunnel = {1000, 2000, 3000, 4000, {}};
            }
            // Every legacy word distinct: counter i holds 100 + i.
            unsigned long* words = reinterpret_cast<unsigned long*>(&dev->stats);
            unsigned long* driver_words = reinterpret_cast<unsigned long*>(&legacy_from_driver);
            for (int i = 0; i < 23; i++) {
                words[i] = 100 + i;
                driver_words[i] = 500 + i;
            }
            if (drops) {
                netdev_core_stats* core = netdev_core_stats_alloc(dev);
                ASSERT_NE(core, nullptr);
                EXPECT_EQ(netdev_core_stats_alloc(dev), core);  // installed once
                *core = {1, 2, 3, 4};
            }
            rtnl_link_stats64 s;
            // Poisons the output so that a counter nobody writes shows up as 0xa5 bytes instead of
            // passing as zero by luck.
            std::memset(&s, 0xa5, sizeof(s));
            EXPECT_EQ(dev_get_stats(dev, &s), &s);
            u64 expect[25] = {};
            if (src == source::stats64) {
                expect[0] = 7;
            } else {
                // Only the first 23 of the 25 result counters have a legacy word behind them; the
                // last two stay zero unless core drops are added.
                for (int i = 0; i < 23; i++)
                    expect[i] = (src == source::legacy_op ? 500 : 100) + i;
                if (src == source::tunnel) {
                    expect[0] += 1000;  // rx_packets
                    expect[2] += 2000;  // rx_bytes
                    expect[1] += 3000;  // tx_packets
                    expect[3] += 4000;  // tx_bytes
                }
            }
            if (drops) {
                // Core drops are added to the source's value instead of replacing it. With the
                // device's own statistics, rx_dropped is 106 + 1 = 107, while rx_nohandler has no
                // legacy word and becomes 3.
                expect[6] += 1;   // rx_dropped
                expect[7] += 2;   // tx_dropped
                expect[23] += 3;  // rx_nohandler
                expect[24] += 4;  // rx_otherhost_dropped
            }
            const u64* got = reinterpret_cast<const u64*>(&s);
            for (int i = 0; i < 25; i++)
                EXPECT_EQ(got[i], expect[i]) << "counter " << i;
            // The counters and the operations table are locals of this pass, so both are detached
            // before free_netdev can look at them.
            dev->pcpu_stats = nullptr;
            dev->pcpu_stat_type = NETDEV_PCPU_STAT_NONE;
            dev->netdev_ops = &test_nic::ops;
            free_netdev(dev);
        }
    }
}

TEST(dev_fetch_sw_netstats, counters_updated_by_another_thread_are_never_torn)
{
    {
        pcpu_sw_netstats st{};
        std::atomic<bool> done{false};
        // Each update moves both halves of every 64-bit counter, and all
        // four counters hold the same value.
        task_struct* writer = test_support::spawn_kthread(
            [&] {
                for (u64 i = 1; i <= 20000; i++) {
                    write_seqcount_begin(&st.syncp);
                    // The multiplication copies i into both halves: i = 5 gives
                    // 0x0000000500000005. A value put together from two updates then has unequal
                    // halves.
                    u64 v = i * 0x100000001ull;
                    WRITE_ONCE(st.rx_packets, v);
                    WRITE_ONCE(st.rx_bytes, v);
                    WRITE_ONCE(st.tx_packets, v);
                    WRITE_ONCE(st.tx_bytes, v);
                    write_seqcount_end(&st.syncp);
                    // Sleeps once per thousand updates, twenty times in all, so reads are spread
                    // over the writer's whole run even on a single processor.
                    if (i % 1000 == 0)
                        schedule_timeout_uninterruptible(1);
                }
                // Set after the last update. The reader can't leave its loop before seeing it,
                // which keeps st alive for as long as the writer uses it.
                done = true;
            },
            "tstats-writer", false);
        ASSERT_NE(writer, nullptr);
        int reads = 0;
        bool ok = true;
        // The second condition forces one read even if the writer has finished before the loop
        // starts.
        while (!done || reads == 0) {
            rtnl_link_stats64 s{};
            dev_fetch_sw_netstats(&s, &st);
            // A read before the first update gives four zeros and passes too, since zero has equal
            // halves.
            ok &= s.rx_packets == s.rx_bytes && s.rx_bytes == s.tx_packets && s.tx_packets == s.tx_bytes &&
                  (s.rx_packets >> 32) == (s.rx_packets & 0xffffffffu);
            reads++;
            schedule_timeout_uninterruptible(1);
        }
        EXPECT_TRUE(ok);
        EXPECT_GT(reads, 1);
    }
}

TEST(netdev_printk, prefix_forms)
{
    libtest::log_capture log;
    // No device.
    netdev_printk(KERN_INFO, nullptr, "hello %d\n", 1);
    EXPECT_NE(log.text().find("(NULL net_device): hello 1"), std::string::npos) << log.text();

    // A template name, not registered.
    net_device* dev = test_nic::alloc({.name = "eth%d"});
    ASSERT_NE(dev, nullptr);
    log.clear();
    netdev_warn(dev, "early\n");
    EXPECT_NE(log.text().find("(unnamed net_device) (uninitialized): early"), std::string::npos) << log.text();
    free_netdev(dev);

    // Registered, without a parent: the name, an empty suffix, ": ".
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    // The level digit is printed as part of the message, so each printer is matched by a text of
    // its own and not by its predecessor's output.
    struct row {
        void (*fn)(const net_device*, const char*, ...);
        char level;
    };
    const row rows[] = {{netdev_emerg, '0'}, {netdev_alert, '1'}, {netdev_crit, '2'}, {netdev_err, '3'},
                        {netdev_warn, '4'},  {netdev_notice, '5'}, {netdev_info, '6'}};
    for (const row& r : rows) {
        log.clear();
        r.fn(nic.dev, "level %c\n", r.level);
        EXPECT_NE(log.text().find(std::string("tnic0: level ") + r.level), std::string::npos) << log.text();
    }
    EXPECT_STREQ(netdev_reg_state(nic.dev), "");
    u8 saved = nic->reg_state;
    // A state with no name: the lookup returns the fallback suffix and also logs the raw number.
    // The real state is put back afterwards, because the device is still registered and has to be
    // torn down from it.
    nic->reg_state = 9;
    log.clear();
    EXPECT_STREQ(netdev_reg_state(nic.dev), " (unknown)");
    EXPECT_NE(log.text().find("tnic0: unknown reg_state 9"), std::string::npos) << log.text();
    nic->reg_state = saved;

    // The device printers know a network device by its interface index.
    libtest::log_capture extended(CON_EXTENDED);
    // The extended format puts the dictionary after the message line, one indented KEY=value per
    // line. With interface index 4 the device entry would read DEVICE=n4.
    dev_info(&nic->dev, "indexed\n");
    EXPECT_NE(extended.text().find("indexed\n SUBSYSTEM=net\n DEVICE=n" + std::to_string(nic->ifindex) + "\n"),
              std::string::npos)
        << extended.text();
}

}  // namespace stats_printk_test
