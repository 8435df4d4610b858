// The phylink life cycle: start, stop, suspend and resume against each
// reason that holds the resolve off (stopped, SFP link down, MAC
// wake-on-LAN), and a PHY disconnect racing the resolve work.
#include "phylink_support.h"

#include <orvek/errno.h>
#include <orvek/ethtool_abi.h>
#include <orvek/kthread.h>
#include <orvek/pkt_sched.h>
#include <orvek/wait.h>

#include "support/run_in_task.h"

using namespace orvek;
using namespace pltest;
using namespace phy_test;

namespace {

constexpr unsigned long GIG = MAC_CAP_SYM_PAUSE | MAC_CAP_ASYM_PAUSE | MAC_CAP_10HD | MAC_CAP_10FD |
                              MAC_CAP_100HD | MAC_CAP_100FD | MAC_CAP_1000HD | MAC_CAP_1000FD;

constexpr unsigned long STOPPED = 1ul << PHYLINK_DISABLE_STOPPED;
constexpr unsigned long SFP_LINK = 1ul << PHYLINK_DISABLE_LINK;
constexpr unsigned long MAC_WOL = 1ul << PHYLINK_DISABLE_MAC_WOL;

// The MAC calls of a major configuration of the fixed link and of its link
// going up and down.
#define CFG "prepare fixed rgmii\nconfig fixed rgmii speed=-1 duplex=255 link=0\nfinish fixed rgmii\n"
#define UP "link_up - fixed rgmii 100/1 tx=1 rx=1\n"
#define DOWN "link_down fixed rgmii\n"

enum action { START, STOP, SUSPEND, SUSPEND_WOL, RESUME, NOTIFY, SFP_DOWN, SFP_UP };

const char* action_name(action a)
{
    static const char* const names[] = {"start",  "stop",   "suspend",  "suspend with MAC WoL",
                                        "resume", "notify", "SFP down", "SFP up"};
    return names[a];
}

struct step {
    action act;
    const char* calls;   // the MAC calls it makes, in order
    unsigned long word;  // the disable word afterwards
    bool link;           // the carrier, or without a net_device the old link state
    const char* message = nullptr;
};

struct lifecycle_row {
    const char* what;
    bool wol_enabled;  // the net_device's wake-on-LAN-enabled flag
    int type;
    std::vector<step> steps;
};

const lifecycle_row lifecycle_rows[] = {
    {"stopped",
     false,
     PHYLINK_NETDEV,
     {{NOTIFY, "", STOPPED, false},
      {START, CFG UP, 0, true, "configuring for fixed/rgmii link mode"},
      {STOP, DOWN, STOPPED, false, "Link is Down"},
      {NOTIFY, "", STOPPED, false},
      {RESUME, CFG UP, 0, true},
      {SUSPEND, DOWN, STOPPED, false},
      {START, CFG UP, 0, true}}},
    {"SFP link down",
     false,
     PHYLINK_NETDEV,
     {{START, CFG UP, 0, true},
      {SFP_DOWN, DOWN, SFP_LINK, false, "Link is Down"},
      {NOTIFY, "", SFP_LINK, false},
      // Stopping with the resolve already held off runs no resolve.
      {STOP, "", SFP_LINK | STOPPED, false},
      // Start configures the MAC but the SFP bit still holds the link off.
      {START, CFG, SFP_LINK, false},
      {SFP_UP, UP, 0, true, "Link is Up - 100Mbps/Full - flow control rx/tx"},
      {STOP, DOWN, STOPPED, false}}},
    {"MAC wake-on-LAN",
     true,
     PHYLINK_NETDEV,
     {{START, CFG UP, 0, true},
      // The MAC stays configured; only the carrier goes.
      {SUSPEND_WOL, "", MAC_WOL, false},
      {NOTIFY, "", MAC_WOL, false},
      {RESUME, DOWN CFG UP, 0, true, "Link is Down"},
      {STOP, DOWN, STOPPED, false}}},
    {"MAC wake-on-LAN, not enabled on the net_device",
     false,
     PHYLINK_NETDEV,
     {{START, CFG UP, 0, true}, {SUSPEND_WOL, DOWN, STOPPED, false}, {RESUME, CFG UP, 0, true}}},
    {"MAC wake-on-LAN, plain device",
     false,
     PHYLINK_DEV,
     {{START, CFG UP, 0, true},
      {SUSPEND_WOL, "", MAC_WOL, false},
      {RESUME, DOWN CFG UP, 0, true},
      {SUSPEND, DOWN, STOPPED, false}}},
    {"MAC wake-on-LAN with the SFP link down",
     true,
     PHYLINK_NETDEV,
     {{START, CFG UP, 0, true},
      {SFP_DOWN, DOWN, SFP_LINK, false},
      {SUSPEND_WOL, "", SFP_LINK | MAC_WOL, false},
      // Resume takes the link down and reconfigures; the SFP bit still
      // holds the resolve off.
      {RESUME, DOWN CFG, SFP_LINK, false},
      {SFP_UP, UP, 0, true}}},
};

struct PhylinkLifecycle : ::testing::Test, mac_fixture {
    void TearDown() override { teardown(); }
    bool link()
    {
        return mac.pl->netdev ? netif_carrier_ok(mac.pl->netdev) : bool(mac.pl->old_link_state);
    }
    void run(action a)
    {
        rtnl_lock();
        switch (a) {
        case START: phylink_start(mac.pl); break;
        case STOP: phylink_stop(mac.pl); break;
        case SUSPEND: phylink_suspend(mac.pl, false); break;
        case SUSPEND_WOL: phylink_suspend(mac.pl, true); break;
        case RESUME: phylink_resume(mac.pl); break;
        case NOTIFY: phylink_mac_change(mac.pl, true); break;
        case SFP_DOWN: phylink_run_resolve_and_disable(mac.pl, PHYLINK_DISABLE_LINK); break;
        case SFP_UP: phylink_enable_and_run_resolve(mac.pl, PHYLINK_DISABLE_LINK); break;
        }
        rtnl_unlock();
        settle();
    }
};

TEST_F(PhylinkLifecycle, EachDisableReason)
{
    setup(GIG, {PHY_INTERFACE_MODE_RGMII});
    for (const lifecycle_row& row : lifecycle_rows) {
        SCOPED_TRACE(row.what);
        mac.cfg.type = row.type;
        mac.ndev->wol_enabled = row.wol_enabled;
        netif_carrier_off(mac.ndev);
        mac.pl = phylink_create(&mac.cfg, fw("/pl-fixed-five"), PHY_INTERFACE_MODE_RGMII, &mac_ops);
        ASSERT_FALSE(IS_ERR(mac.pl));
        mac.take();
        for (size_t i = 0; i < row.steps.size(); i++) {
            const step& s = row.steps[i];
            SCOPED_TRACE(std::to_string(i) + ": " + action_name(s.act));
            console_capture cap;
            run(s.act);
            EXPECT_EQ(mac.take(), s.calls);
            EXPECT_EQ(mac.pl->phylink_disable_state, s.word);
            EXPECT_EQ(link(), s.link);
            if (s.message) {
                EXPECT_TRUE(cap.has(s.message)) << log_text;
            }
        }
        phylink_destroy(mac.pl);
        mac.pl = nullptr;
    }
    mac.cfg.type = PHYLINK_NETDEV;
}

// ---- A PHY disconnect racing the resolve work ----

// What the MAC saw of the PHY in its link-up calls.
struct race_seen {
    int with_phy = 0;       // link-up calls handed a PHY
    int detached = 0;       // ... that was not (or no longer) the attached one
    int after_disconnect = 0;
    bool disconnected = false;
} seen;

void race_link_up(phylink_config* c, phy_device* phy, unsigned int mode, phy_interface_t i, int speed, int duplex,
                  bool tx, bool rx)
{
    test_mac* m = test_mac::of(c);
    if (phy) {
        seen.with_phy++;
        // Called with the state lock held, so the attached PHY is stable.
        if (phy != m->pl->phydev || !phy->attached_dev)
            seen.detached++;
        if (seen.disconnected)
            seen.after_disconnect++;
    }
    mac_link_up(c, phy, mode, i, speed, duplex, tx, rx);
}

const phylink_mac_operations race_ops = {nullptr, nullptr, mac_prepare, mac_config, mac_finish, mac_link_down,
                                  race_link_up};

// One kernel thread keeps the resolve work busy with MAC link drops (each a
// link down and a retriggered link up with the PHY) while another
// disconnects the PHY after a varying delay. The MAC is never handed a PHY
// that is detached or being detached, and after the disconnect the link
// comes up without one; whatever resolve was queued either ran to the end
// or was cancelled by destroy (the sanitizers see any use after free).
TEST_F(PhylinkLifecycle, DisconnectRacesTheResolve)
{
    setup(GIG, {PHY_INTERFACE_MODE_RGMII});
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        seen = race_seen{};
        mac.pl = phylink_create(&mac.cfg, fw("/pl-none"), PHY_INTERFACE_MODE_RGMII, &race_ops);
        ASSERT_FALSE(IS_ERR(mac.pl));
        test_bus tb;
        tb.create(1u << 1);
        phy_device* phy = mdiobus_get_phy(tb.bus, 1);
        ASSERT_NE(phy, nullptr);
        for (unsigned b : {ETHTOOL_LINK_MODE_100baseT_Full_BIT, ETHTOOL_LINK_MODE_1000baseT_Full_BIT,
                           ETHTOOL_LINK_MODE_Autoneg_BIT, ETHTOOL_LINK_MODE_TP_BIT})
            lm_set(b, phy->supported);
        lm_copy(phy->advertising, phy->supported);
        console_capture cap;
        rtnl_lock();
        ASSERT_EQ(phylink_connect_phy(mac.pl, phy), 0);
        phylink_start(mac.pl);
        rtnl_unlock();
        settle();
        phy->speed = SPEED_1000;
        phy->duplex = DUPLEX_FULL;
        phy->interface = PHY_INTERFACE_MODE_RGMII;
        phy->phy_link_change(phy, true);
        settle();
        ASSERT_EQ(seen.with_phy, 1);
        ASSERT_TRUE(netif_carrier_ok(mac.ndev));

        bool stop_notifying = false;
        phylink* pl = mac.pl;
        task_struct* notifier = test_support::spawn_kthread(
            [&] {
                for (int n = 0; n < 60 && !READ_ONCE(stop_notifying); n++) {
                    phylink_mac_change(pl, false);
                    if (n % 3 == round % 3)
                        schedule_timeout_uninterruptible(1);
                    else
                        cond_resched();
                }
            },
            "plnotify", true);
        ASSERT_NE(notifier, nullptr);
        task_struct* disconnector = test_support::spawn_kthread(
            [&] {
                for (int n = 0; n < round; n++)
                    cond_resched();
                if (round % 2)
                    schedule_timeout_uninterruptible(round / 2);
                rtnl_lock();
                phylink_disconnect_phy(pl);
                seen.disconnected = true;
                rtnl_unlock();
            },
            "pldisconnect", true);
        ASSERT_NE(disconnector, nullptr);
        while (!READ_ONCE(seen.disconnected))
            schedule_timeout_uninterruptible(1);
        kthread_stop(disconnector);
        WRITE_ONCE(stop_notifying, true);
        kthread_stop(notifier);

        EXPECT_EQ(mac.pl->phydev, nullptr);
        EXPECT_EQ(phy->attached_dev, nullptr);
        EXPECT_EQ(seen.detached, 0);
        EXPECT_EQ(seen.after_disconnect, 0);
        // With the PHY gone the MAC link drop is still answered, by a
        // link-up without a PHY.
        mac.take();
        phylink_mac_change(mac.pl, false);
        settle();
        EXPECT_EQ(mac.take(), "link_down phy rgmii\nlink_up - phy rgmii 1000/1 tx=0 rx=0\n");
        // A resolve queued last is cancelled or has run once destroy returns.
        phylink_mac_change(mac.pl, false);
        rtnl_lock();
        phylink_stop(mac.pl);
        rtnl_unlock();
        phylink_mac_change(mac.pl, false);
        EXPECT_FALSE(work_pending(&mac.pl->resolve)) << "nothing is queued while stopped";
        phylink_destroy(mac.pl);
        mac.pl = nullptr;
        tb.destroy();
    }
}

}  // namespace
