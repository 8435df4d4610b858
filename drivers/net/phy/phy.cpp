// The PHY state machine and the entry points the MAC, ethtool and the MII
// ioctls use: start and stop, the delayed work that follows the link
// (polled once a second, driven by a PHY interrupt or by the MAC),
// autonegotiation start, speed down/up, interrupts, link reports, the MII
// register ioctls and the time-stamp stubs.
//
// Locking: phydev->lock serialises the state machine, every entry point, the
// interrupt thread and the MAC's calls. A pass of the machine drops it
// before starting autonegotiation (which takes it again) and before
// suspending. phy_stop runs one pass itself and then cancels and waits for
// the work, so no pass runs after it returns.
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/ethtool.h>
#include <orvek/if.h>
#include <orvek/interrupt.h>
#include <orvek/net_tstamp.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/phy.h>
#include <orvek/pkt_sched.h>
#include <orvek/printk.h>
#include <orvek/sfp.h>
#include <orvek/slab.h>

#include <orvek/ethtool_abi.h>
#include "phylib_internal.h"

namespace orvek {

const char* phy_state_to_str(phy_state st)
{
    switch (st) {
    case PHY_DOWN: return "DOWN";
    case PHY_READY: return "READY";
    case PHY_UP: return "UP";
    case PHY_RUNNING: return "RUNNING";
    case PHY_NOLINK: return "NOLINK";
    case PHY_CABLETEST: return "CABLETEST";
    case PHY_HALTED: return "HALTED";
    case PHY_ERROR: return "ERROR";
    }
    return nullptr;
}

// ---- Link reports ----

namespace {

void phy_process_state_change(phy_device* phydev, phy_state old_state)
{
    if (old_state != phydev->state && phydev->drv && phydev->drv->link_change_notify)
        phydev->drv->link_change_notify(phydev);
}

void phy_link_up(phy_device* phydev)
{
    phydev->phy_link_change(phydev, true);
}

void phy_link_down(phy_device* phydev)
{
    phydev->phy_link_change(phydev, false);
    phydev->link_down_events++;
}

const char* phy_pause_str(phy_device* phydev)
{
    if (phydev->autoneg == 0)
        return "off";
    bool local_pause = lm_test(ETHTOOL_LINK_MODE_Pause_BIT, phydev->advertising);
    bool local_asym = lm_test(ETHTOOL_LINK_MODE_Asym_Pause_BIT, phydev->advertising);
    if (local_pause && phydev->pause)
        return "rx/tx";
    if (local_asym && phydev->asym_pause) {
        if (local_pause)
            return "rx";
        if (phydev->pause)
            return "tx";
    }
    return "off";
}

}  // namespace

void phy_print_status(phy_device* phydev)
{
    net_device* ndev = phydev->attached_dev;
    if (!ndev)
        return;
    if (phydev->link)
        netdev_info(ndev, "Link is Up - %s/%s %s- flow control %s\n", phy_speed_to_str(phydev->speed),
                    phy_duplex_to_str(static_cast<unsigned>(phydev->duplex)),
                    phydev->downshifted_rate ? "(downshifted) " : "", phy_pause_str(phydev));
    else
        netdev_info(ndev, "Link is Down\n");
}

// ---- Queueing ----

void phy_queue_state_machine(phy_device* phydev, unsigned long jiffies)
{
    mod_delayed_work(system_power_efficient_wq, &phydev->state_queue, jiffies);
}

void phy_trigger_machine(phy_device* phydev) { phy_queue_state_machine(phydev, 0); }
void phy_start_machine(phy_device* phydev) { phy_trigger_machine(phydev); }
void phy_mac_interrupt(phy_device* phydev) { phy_trigger_machine(phydev); }

namespace {

void phy_stop_machine(phy_device* phydev)
{
    cancel_delayed_work_sync(&phydev->state_queue);
    mutex_guard g(&phydev->lock);
    if (phy_is_started(phydev))
        phydev->state = PHY_UP;
}

void phy_process_error(phy_device* phydev)
{
    mutex_assert_held(&phydev->lock);
    phydev->state = PHY_ERROR;
    phy_trigger_machine(phydev);
}

}  // namespace

void phy_error(phy_device* phydev)
{
    WARN_ON(true);
    if (!mutex_is_locked(&phydev->lock))
        phydev_err(phydev, "PHY-device data unsafe context\n");
    phydev->state = PHY_ERROR;
    phy_trigger_machine(phydev);
}

// ---- Configuration ----

int phy_config_aneg(phy_device* phydev)
{
    if (phydev->drv->config_aneg)
        return phydev->drv->config_aneg(phydev);
    // A Clause-45 PHY without the Clause-22 register set.
    if (phydev->is_c45 && !(phydev->c45_ids.devices_in_package & 1u))
        return genphy_c45_config_aneg(phydev);
    return genphy_config_aneg(phydev);
}

int phy_restart_aneg(phy_device* phydev)
{
    if (phydev->is_c45 && !(phydev->c45_ids.devices_in_package & 1u))
        return genphy_c45_restart_aneg(phydev);
    return genphy_restart_aneg(phydev);
}

int phy_aneg_done(phy_device* phydev)
{
    if (phydev->drv && phydev->drv->aneg_done)
        return phydev->drv->aneg_done(phydev);
    if (phydev->is_c45)
        return genphy_c45_aneg_done(phydev);
    return genphy_aneg_done(phydev);
}

namespace {

void phy_sanitize_settings(phy_device* phydev)
{
    const phy_setting* setting = phy_lookup_setting(phydev->speed, phydev->duplex, phydev->supported, false);
    if (setting) {
        phydev->speed = static_cast<int>(setting->speed);
        phydev->duplex = setting->duplex;
    } else {
        phydev->speed = SPEED_UNKNOWN;
        phydev->duplex = DUPLEX_UNKNOWN;
    }
}

// Reads the link and reports a change; caller holds phydev->lock.
int phy_check_link_status(phy_device* phydev)
{
    mutex_assert_held(&phydev->lock);
    // A looped-back PHY keeps the state it had.
    if (phydev->loopback_enabled)
        return 0;
    if (!phydev->drv)
        return -EIO;
    int err = phydev->drv->read_status ? phydev->drv->read_status(phydev) : genphy_read_status(phydev);
    if (err)
        return err;
    if (phydev->link && phydev->state != PHY_RUNNING) {
        phy_check_downshift(phydev);
        phydev->state = PHY_RUNNING;
        phy_link_up(phydev);
    } else if (!phydev->link && phydev->state != PHY_NOLINK) {
        phydev->state = PHY_NOLINK;
        phy_link_down(phydev);
    }
    return 0;
}

}  // namespace

int _phy_start_aneg(phy_device* phydev)
{
    mutex_assert_held(&phydev->lock);
    if (!phydev->drv)
        return -EIO;
    if (phydev->autoneg == 0)
        phy_sanitize_settings(phydev);
    int err = phy_config_aneg(phydev);
    if (err < 0)
        return err;
    if (phy_is_started(phydev))
        err = phy_check_link_status(phydev);
    return err;
}

int phy_start_aneg(phy_device* phydev)
{
    mutex_guard g(&phydev->lock);
    return _phy_start_aneg(phydev);
}

// ---- Speed down and up ----

namespace {

int phy_poll_aneg_done(phy_device* phydev)
{
    int ret = 0;
    for (unsigned retries = 100; retries; retries--) {
        msleep(100);
        ret = phy_aneg_done(phydev);
        if (ret)
            break;
    }
    if (ret < 0)
        return ret;
    return ret ? 0 : -ETIMEDOUT;
}

}  // namespace

int phy_speed_down(phy_device* phydev, bool sync)
{
    unsigned long adv_tmp[PHY_LINKMODE_WORDS];
    mutex_guard g(&phydev->lock);
    if (phydev->autoneg != 1)
        return 0;
    lm_copy(adv_tmp, phydev->advertising);
    int ret = phy_speed_down_core(phydev);
    if (ret)
        return ret;
    lm_copy(phydev->adv_old, adv_tmp);
    if (lm_equal(phydev->advertising, adv_tmp))
        return 0;
    ret = phy_config_aneg(phydev);
    if (ret)
        return ret;
    return sync ? phy_poll_aneg_done(phydev) : 0;
}

int phy_speed_up(phy_device* phydev)
{
    unsigned long adv_tmp[PHY_LINKMODE_WORDS];
    mutex_guard g(&phydev->lock);
    if (phydev->autoneg != 1)
        return 0;
    if (lm_empty(phydev->adv_old))
        return 0;
    lm_copy(adv_tmp, phydev->advertising);
    lm_copy(phydev->advertising, phydev->adv_old);
    lm_zero(phydev->adv_old);
    if (lm_equal(phydev->advertising, adv_tmp))
        return 0;
    return phy_config_aneg(phydev);
}

// ---- Interrupts ----

int phy_disable_interrupts(phy_device* phydev)
{
    phydev->interrupts = 0;
    if (!phydev->drv || !phydev->drv->config_intr)
        return 0;
    return phydev->drv->config_intr(phydev);
}

namespace {

irqreturn_t phy_interrupt(int, void* phy_dat)
{
    auto* phydev = static_cast<phy_device*>(phy_dat);
    mutex_guard g(&phydev->lock);
    return phydev->drv->handle_interrupt(phydev);
}

}  // namespace

void phy_request_interrupt(phy_device* phydev)
{
    int err = request_threaded_irq(static_cast<unsigned>(phydev->irq), nullptr, phy_interrupt,
                                   IRQ_REQ_ONESHOT | IRQ_REQ_SHARED, phydev_name(phydev), phydev);
    if (err) {
        phydev_warn(phydev, "Error %d requesting IRQ %d, falling back to polling\n", err, phydev->irq);
        phydev->irq = PHY_POLL;
        return;
    }
    phydev->interrupts = 1;
    if (!phydev->drv->config_intr || phydev->drv->config_intr(phydev)) {
        phydev_warn(phydev, "Can't enable interrupt, falling back to polling\n");
        free_irq(static_cast<unsigned>(phydev->irq), phydev);
        phydev->irq = PHY_POLL;
    }
}

void phy_free_interrupt(phy_device* phydev)
{
    phy_disable_interrupts(phydev);
    free_irq(static_cast<unsigned>(phydev->irq), phydev);
}

// ---- Cable tests ----

namespace {

// Ends a test in progress: the report is closed, the PHY re-initialised and
// the device's testing flag cleared; caller holds phydev->lock.
void phy_abort_cable_test(phy_device* phydev)
{
    ethnl_cable_test_finished(phydev);
    if (phy_init_hw(phydev))
        phydev_err(phydev, "Error while aborting cable test");
}

void netif_testing_off_fire(net_device* dev)
{
    if (dev && test_and_clear_bit(LINK_STATE_TESTING, &dev->state))
        linkwatch_fire_event(dev);
}

}  // namespace

namespace {

// The common path of both test kinds; start is the driver's hook bound to
// its arguments.
template <typename Start>
int phy_start_cable_test_common(phy_device* phydev, netlink_ext_ack* extack, u8 report, Start start)
{
    net_device* dev = phydev->attached_dev;
    mutex_guard g(&phydev->lock);
    if (phydev->state == PHY_CABLETEST) {
        nl_set_err_msg(extack, "PHY already performing a test");
        return -EBUSY;
    }
    if (phydev->state < PHY_UP || phydev->state > PHY_CABLETEST) {
        nl_set_err_msg(extack, "PHY not configured. Try setting interface up");
        return -EBUSY;
    }
    int err = ethnl_cable_test_alloc(phydev, report);
    if (err)
        return err;
    // The link goes down while the pairs are tested.
    phy_link_down(phydev);
    if (dev && !test_and_set_bit(LINK_STATE_TESTING, &dev->state))
        linkwatch_fire_event(dev);
    err = start();
    if (err) {
        netif_testing_off_fire(dev);
        phy_link_up(phydev);
        ethnl_cable_test_free(phydev);
        return err;
    }
    phydev->state = PHY_CABLETEST;
    if (phy_polling_mode(phydev))
        phy_trigger_machine(phydev);
    return 0;
}

}  // namespace

int phy_start_cable_test(phy_device* phydev, netlink_ext_ack* extack)
{
    if (!(phydev->drv && phydev->drv->cable_test_start && phydev->drv->cable_test_get_status)) {
        nl_set_err_msg(extack, "PHY driver does not support cable testing");
        return -EOPNOTSUPP;
    }
    return phy_start_cable_test_common(phydev, extack, ETHTOOL_MSG_CABLE_TEST_NTF,
                                       [phydev] { return phydev->drv->cable_test_start(phydev); });
}

int phy_start_cable_test_tdr(phy_device* phydev, netlink_ext_ack* extack, const void* config)
{
    if (!(phydev->drv && phydev->drv->cable_test_tdr_start && phydev->drv->cable_test_get_status)) {
        nl_set_err_msg(extack, "PHY driver does not support cable test TDR");
        return -EOPNOTSUPP;
    }
    auto* tdr = static_cast<const phy_tdr_config*>(config);
    return phy_start_cable_test_common(phydev, extack, ETHTOOL_MSG_CABLE_TEST_TDR_NTF,
                                       [phydev, tdr] { return phydev->drv->cable_test_tdr_start(phydev, tdr); });
}

// ---- Start, stop, the machine ----

void phy_start(phy_device* phydev)
{
    mutex_guard g(&phydev->lock);
    if (phydev->state != PHY_READY && phydev->state != PHY_HALTED) {
        WARN(true, "called from state %s\n", phy_state_to_str(phydev->state));
        return;
    }
    if (phydev->sfp_bus)
        sfp_upstream_start(phydev->sfp_bus);
    __phy_resume(phydev);
    phydev->state = PHY_UP;
    phy_start_machine(phydev);
}

void phy_stop(phy_device* phydev)
{
    phy_state old_state = phydev->state;
    if (!phy_is_started(phydev) && old_state != PHY_DOWN && old_state != PHY_ERROR) {
        WARN(true, "called from state %s\n", phy_state_to_str(phydev->state));
        return;
    }
    {
        mutex_guard g(&phydev->lock);
        old_state = phydev->state;
        if (phydev->state == PHY_CABLETEST) {
            phy_abort_cable_test(phydev);
            netif_testing_off_fire(phydev->attached_dev);
        }
        if (phydev->sfp_bus)
            sfp_upstream_stop(phydev->sfp_bus);
        phydev->state = PHY_HALTED;
        phy_process_state_change(phydev, old_state);
    }
    phy_state_machine(&phydev->state_queue.work);
    phy_stop_machine(phydev);
}

void phy_state_machine(work_struct* work)
{
    delayed_work* dwork = to_delayed_work(work);
    phy_device* phydev = container_of(dwork, phy_device, state_queue);
    net_device* dev = phydev->attached_dev;
    bool needs_aneg = false, do_suspend = false;
    int err = 0;
    const char* func = nullptr;
    phy_state old_state;

    mutex_lock(&phydev->lock);
    old_state = phydev->state;
    switch (phydev->state) {
    case PHY_DOWN:
    case PHY_READY:
        break;
    case PHY_UP:
        needs_aneg = true;
        break;
    case PHY_NOLINK:
    case PHY_RUNNING:
        err = phy_check_link_status(phydev);
        func = "phy_check_link_status";
        break;
    case PHY_CABLETEST: {
        bool finished = false;
        err = phydev->drv->cable_test_get_status(phydev, &finished);
        if (err) {
            phy_abort_cable_test(phydev);
            netif_testing_off_fire(dev);
            needs_aneg = true;
            phydev->state = PHY_UP;
            err = 0;
        } else if (finished) {
            ethnl_cable_test_finished(phydev);
            netif_testing_off_fire(dev);
            needs_aneg = true;
            phydev->state = PHY_UP;
        }
        break;
    }
    case PHY_HALTED:
        if (phydev->link) {
            if (phydev->autoneg == 1) {
                phydev->speed = SPEED_UNKNOWN;
                phydev->duplex = DUPLEX_UNKNOWN;
            }
            if (phydev->master_slave_state != MASTER_SLAVE_STATE_UNSUPPORTED)
                phydev->master_slave_state = MASTER_SLAVE_STATE_UNKNOWN;
            phydev->mdix = ETH_TP_MDI_INVALID;
            lm_zero(phydev->lp_advertising);
        }
        [[fallthrough]];
    case PHY_ERROR:
        if (phydev->link) {
            phydev->link = 0;
            phy_link_down(phydev);
        }
        do_suspend = true;
        break;
    }
    mutex_unlock(&phydev->lock);

    if (needs_aneg) {
        err = phy_start_aneg(phydev);
        func = "phy_start_aneg";
    } else if (do_suspend) {
        phy_suspend(phydev);
    }

    // The device is gone: nothing more, and no new pass.
    if (err == -ENODEV)
        return;

    mutex_guard guard(&phydev->lock);
    if (err < 0) {
        WARN(true, "%s: returned: %d\n", func, err);
        phy_process_error(phydev);
    }
    phy_process_state_change(phydev, old_state);
    if (phy_polling_mode(phydev) && phy_is_started(phydev))
        phy_queue_state_machine(phydev, PHY_STATE_TIME);
}

// ---- Link settings ----

void phy_ethtool_ksettings_get(phy_device* phydev, ethtool_link_ksettings* cmd)
{
    mutex_guard g(&phydev->lock);
    for (unsigned i = 0; i < PHY_LINKMODE_WORDS; i++) {
        cmd->link_modes.supported[i] = u32(phydev->supported[i]);
        cmd->link_modes.advertising[i] = u32(phydev->advertising[i]);
        cmd->link_modes.lp_advertising[i] = u32(phydev->lp_advertising[i]);
    }
    cmd->base.speed = unsigned(phydev->speed);
    cmd->base.duplex = u8(phydev->duplex);
    cmd->base.master_slave_cfg = phydev->master_slave_get;
    cmd->base.master_slave_state = phydev->master_slave_state;
    cmd->base.rate_matching = u8(phydev->rate_matching);
    cmd->base.port = phydev->interface == PHY_INTERFACE_MODE_MOCA ? u8(PORT_BNC) : u8(phydev->port);
    cmd->base.transceiver = phydev->is_internal ? u8(XCVR_INTERNAL) : u8(XCVR_EXTERNAL);
    cmd->base.phy_address = u8(phydev->mdio.addr);
    cmd->base.autoneg = phydev->autoneg;
    cmd->base.eth_tp_mdix_ctrl = phydev->mdix_ctrl;
    cmd->base.eth_tp_mdix = phydev->mdix;
}

int phy_ethtool_ksettings_set(phy_device* phydev, const ethtool_link_ksettings* cmd)
{
    unsigned long advertising[PHY_LINKMODE_WORDS];
    u8 autoneg = cmd->base.autoneg;
    u8 duplex = cmd->base.duplex;
    u32 speed = cmd->base.speed;
    if (cmd->base.phy_address != phydev->mdio.addr)
        return -EINVAL;
    for (unsigned i = 0; i < PHY_LINKMODE_WORDS; i++)
        advertising[i] = cmd->link_modes.advertising[i] & phydev->supported[i];
    if (autoneg != AUTONEG_ENABLE && autoneg != AUTONEG_DISABLE)
        return -EINVAL;
    if (autoneg == AUTONEG_ENABLE && lm_empty(advertising))
        return -EINVAL;
    if (autoneg == AUTONEG_DISABLE &&
        ((speed != SPEED_1000 && speed != SPEED_100 && speed != SPEED_10) ||
         (duplex != DUPLEX_HALF && duplex != DUPLEX_FULL)))
        return -EINVAL;
    mutex_guard g(&phydev->lock);
    phydev->autoneg = autoneg;
    if (autoneg == AUTONEG_DISABLE) {
        phydev->speed = int(speed);
        phydev->duplex = duplex;
    }
    lm_copy(phydev->advertising, advertising);
    lm_mod(ETHTOOL_LINK_MODE_Autoneg_BIT, phydev->advertising, autoneg == AUTONEG_ENABLE);
    phydev->master_slave_set = cmd->base.master_slave_cfg;
    phydev->mdix_ctrl = cmd->base.eth_tp_mdix_ctrl;
    if (phy_is_started(phydev)) {
        phydev->state = PHY_UP;
        phy_trigger_machine(phydev);
    } else {
        _phy_start_aneg(phydev);
    }
    return 0;
}

int phy_ethtool_get_link_ksettings(net_device* ndev, ethtool_link_ksettings* cmd)
{
    if (!ndev->phydev)
        return -ENODEV;
    phy_ethtool_ksettings_get(static_cast<phy_device*>(ndev->phydev), cmd);
    return 0;
}

int phy_ethtool_set_link_ksettings(net_device* ndev, const ethtool_link_ksettings* cmd)
{
    if (!ndev->phydev)
        return -ENODEV;
    return phy_ethtool_ksettings_set(static_cast<phy_device*>(ndev->phydev), cmd);
}

int phy_ethtool_nway_reset(net_device* ndev)
{
    auto* phydev = static_cast<phy_device*>(ndev->phydev);
    if (!phydev)
        return -ENODEV;
    if (!phydev->drv)
        return -EIO;
    mutex_guard g(&phydev->lock);
    return phy_restart_aneg(phydev);
}

// ---- Thin entry points ----

int phy_get_rate_matching(phy_device* phydev, phy_interface_t iface)
{
    if (!phydev->drv || !phydev->drv->get_rate_matching)
        return RATE_MATCH_NONE;
    mutex_guard g(&phydev->lock);
    return phydev->drv->get_rate_matching(phydev, iface);
}

int phy_ethtool_set_wol(phy_device* phydev, ethtool_wolinfo* wol)
{
    if (!phydev->drv)
        return -EIO;
    if (!phydev->drv->set_wol)
        return -EOPNOTSUPP;
    mutex_guard g(&phydev->lock);
    return phydev->drv->set_wol(phydev, wol);
}

int phy_ethtool_get_plca_cfg(phy_device* phydev, phy_plca_cfg* plca_cfg)
{
    if (!phydev->drv)
        return -EIO;
    if (!phydev->drv->get_plca_cfg)
        return -EOPNOTSUPP;
    mutex_guard g(&phydev->lock);
    return phydev->drv->get_plca_cfg(phydev, plca_cfg);
}

namespace {

// A request may change only what the PHY supports (a field the PHY reports
// as negative is not supported).
int plca_check_changes(const phy_plca_cfg* curr, const phy_plca_cfg* req, netlink_ext_ack* extack)
{
    struct field {
        int phy_plca_cfg::*member;
        const char* msg;
    };
    static constexpr field fields[] = {
        {&phy_plca_cfg::enabled, "PHY does not support changing the PLCA 'enable' attribute"},
        {&phy_plca_cfg::node_id, "PHY does not support changing the PLCA 'local node ID' attribute"},
        {&phy_plca_cfg::node_cnt, "PHY does not support changing the PLCA 'node count' attribute"},
        {&phy_plca_cfg::to_tmr, "PHY does not support changing the PLCA 'TO timer' attribute"},
        {&phy_plca_cfg::burst_cnt, "PHY does not support changing the PLCA 'burst count' attribute"},
        {&phy_plca_cfg::burst_tmr, "PHY does not support changing the PLCA 'burst timer' attribute"},
    };
    for (const field& f : fields) {
        if (curr->*f.member < 0 && req->*f.member >= 0) {
            nl_set_err_msg(extack, f.msg);
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace

int phy_ethtool_set_plca_cfg(phy_device* phydev, const phy_plca_cfg* plca_cfg, netlink_ext_ack* extack)
{
    if (!phydev->drv)
        return -EIO;
    if (!phydev->drv->get_plca_cfg || !phydev->drv->set_plca_cfg)
        return -EOPNOTSUPP;
    auto* curr = static_cast<phy_plca_cfg*>(kmalloc(sizeof(phy_plca_cfg), GFP_KERNEL));
    if (!curr)
        return -ENOMEM;
    int ret;
    {
        mutex_guard g(&phydev->lock);
        ret = phydev->drv->get_plca_cfg(phydev, curr);
        if (!ret)
            ret = plca_check_changes(curr, plca_cfg, extack);
        if (!ret && plca_cfg->enabled > 0) {
            if (plca_cfg->node_id >= 0)
                curr->node_id = plca_cfg->node_id;
            // PLCA needs the point-to-multipoint mode, and a node id.
            if (!test_bit(ETHTOOL_LINK_MODE_10baseT1S_P2MP_Half_BIT, phydev->supported)) {
                nl_set_err_msg(extack, "Point to Multi-Point mode is not enabled");
                ret = -EOPNOTSUPP;
            } else if (curr->node_id >= 255) {
                nl_set_err_msg(extack, "PLCA node ID is not set");
                ret = -EINVAL;
            }
        }
        if (!ret)
            ret = phydev->drv->set_plca_cfg(phydev, plca_cfg);
    }
    kfree(curr);
    return ret;
}

int phy_ethtool_get_plca_status(phy_device* phydev, phy_plca_status* plca_st)
{
    if (!phydev->drv)
        return -EIO;
    if (!phydev->drv->get_plca_status)
        return -EOPNOTSUPP;
    mutex_guard g(&phydev->lock);
    return phydev->drv->get_plca_status(phydev, plca_st);
}

void phy_ethtool_get_wol(phy_device* phydev, ethtool_wolinfo* wol)
{
    if (!phydev->drv || !phydev->drv->get_wol)
        return;
    mutex_guard g(&phydev->lock);
    phydev->drv->get_wol(phydev, wol);
}

int phy_ethtool_get_sset_count(phy_device* phydev)
{
    if (!phydev->drv)
        return -EIO;
    const phy_driver* d = phydev->drv;
    if (!d->get_sset_count || !d->get_strings || !d->get_stats)
        return -EOPNOTSUPP;
    mutex_guard g(&phydev->lock);
    return d->get_sset_count(phydev);
}

int phy_ethtool_get_strings(phy_device* phydev, u8* data)
{
    if (!phydev->drv)
        return -EIO;
    mutex_guard g(&phydev->lock);
    phydev->drv->get_strings(phydev, data);
    return 0;
}

int phy_ethtool_get_stats(phy_device* phydev, ethtool_stats* stats, u64* data)
{
    if (!phydev->drv)
        return -EIO;
    mutex_guard g(&phydev->lock);
    phydev->drv->get_stats(phydev, stats, data);
    return 0;
}

int phy_get_eee_err(phy_device* phydev)
{
    if (!phydev->drv)
        return -EIO;
    mutex_guard g(&phydev->lock);
    return phy_read_mmd(phydev, MDIO_MMD_PCS, 22);
}

int phy_ethtool_get_eee(phy_device* phydev, ethtool_eee* data)
{
    if (!phydev->drv)
        return -EIO;
    mutex_guard g(&phydev->lock);
    return genphy_c45_ethtool_get_eee(phydev, data);
}

int phy_ethtool_set_eee(phy_device* phydev, ethtool_eee* data)
{
    if (!phydev->drv)
        return -EIO;
    mutex_guard g(&phydev->lock);
    return genphy_c45_ethtool_set_eee(phydev, data);
}

int phy_init_eee(phy_device* phydev, bool clk_stop_enable)
{
    if (!phydev->drv)
        return -EIO;
    int ret = genphy_c45_eee_is_active(phydev, nullptr, nullptr, nullptr);
    if (ret < 0)
        return ret;
    if (!ret)
        return -EPROTONOSUPPORT;
    if (clk_stop_enable)
        ret = phy_set_bits_mmd(phydev, MDIO_MMD_PCS, 0, 0x0400);
    return ret < 0 ? ret : 0;
}

// ---- MII ioctls ----

namespace {

mii_ioctl_data* if_mii(ifreq* rq) { return reinterpret_cast<mii_ioctl_data*>(&rq->ifr_addr); }

bool mdio_phy_id_is_c45(u16 id) { return (id & MDIO_PHY_ID_C45_MASK) == MDIO_PHY_ID_C45; }
int mdio_phy_id_prtad(u16 id) { return (id & MDIO_PHY_ID_PRTAD) >> 5; }
int mdio_phy_id_devad(u16 id) { return id & MDIO_PHY_ID_DEVAD; }

// Mirrors a write to the PHY's own registers into the record; true when the
// configuration changed.
bool phy_mii_mirror_write(phy_device* phydev, u16 reg, u16 val)
{
    switch (reg) {
    case MII_BMCR:
        if ((val & (BMCR_RESET | BMCR_ANENABLE)) == 0) {
            bool change = phydev->autoneg == 1;
            phydev->autoneg = 0;
            phydev->duplex = (val & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
            if (val & BMCR_SPEED1000)
                phydev->speed = SPEED_1000;
            else if (val & BMCR_SPEED100)
                phydev->speed = SPEED_100;
            else
                phydev->speed = SPEED_10;
            return change;
        } else {
            bool change = phydev->autoneg == 0;
            phydev->autoneg = 1;
            return change;
        }
    case MII_ADVERTISE:
        mii_adv_mod_linkmode_adv_t(phydev->advertising, val);
        return true;
    case MII_CTRL1000:
        mii_ctrl1000_mod_linkmode_adv_t(phydev->advertising, val);
        return true;
    default:
        return false;
    }
}

}  // namespace

int phy_mii_ioctl(phy_device* phydev, ifreq* ifr, int cmd)
{
    mii_ioctl_data* mii_data = if_mii(ifr);
    switch (static_cast<unsigned>(cmd)) {
    case SIOCGMIIPHY:
        mii_data->phy_id = static_cast<u16>(phydev->mdio.addr);
        [[fallthrough]];
    case SIOCGMIIREG: {
        u16 id = mii_data->phy_id;
        int ret;
        if (mdio_phy_id_is_c45(id))
            ret = mdiobus_c45_read(phydev->mdio.bus, mdio_phy_id_prtad(id), mdio_phy_id_devad(id), mii_data->reg_num);
        else
            ret = mdiobus_read(phydev->mdio.bus, id, mii_data->reg_num);
        // A failed read is the call's error; val_out keeps what it held.
        if (ret < 0)
            return ret;
        mii_data->val_out = static_cast<u16>(ret);
        return 0;
    }
    case SIOCSMIIREG: {
        u16 id = mii_data->phy_id;
        u16 val = mii_data->val_in;
        int prtad, devad;
        if (mdio_phy_id_is_c45(id)) {
            prtad = mdio_phy_id_prtad(id);
            devad = mdio_phy_id_devad(id);
        } else {
            prtad = id;
            devad = mii_data->reg_num;
        }
        bool change_autoneg = false;
        if (prtad == phydev->mdio.addr)
            change_autoneg = phy_mii_mirror_write(phydev, static_cast<u16>(devad), val);
        int ret;
        if (mdio_phy_id_is_c45(id))
            ret = mdiobus_c45_write(phydev->mdio.bus, prtad, devad, mii_data->reg_num, val);
        else
            ret = mdiobus_write(phydev->mdio.bus, prtad, static_cast<u32>(devad), val);
        if (ret < 0)
            return ret;
        if (prtad == phydev->mdio.addr && devad == MII_BMCR && (val & BMCR_RESET))
            return phy_init_hw(phydev);
        if (change_autoneg)
            return phy_start_aneg(phydev);
        return 0;
    }
    case SIOCSHWTSTAMP:
        // The time stamper beside the PHY takes the request when it has one.
        if (phydev->mii_ts && phydev->mii_ts->hwtstamp)
            return phydev->mii_ts->hwtstamp(phydev->mii_ts, ifr);
        return -EOPNOTSUPP;
    default:
        return -EOPNOTSUPP;
    }
}

int phy_do_ioctl(net_device* dev, ifreq* ifr, int cmd)
{
    if (!dev->phydev)
        return -ENODEV;
    return phy_mii_ioctl(static_cast<phy_device*>(dev->phydev), ifr, cmd);
}

int phy_do_ioctl_running(net_device* dev, ifreq* ifr, int cmd)
{
    if (!netif_running(dev))
        return -ENODEV;
    return phy_do_ioctl(dev, ifr, cmd);
}

int __phy_hwtstamp_get(phy_device* phydev, kernel_hwtstamp_config*)
{
    return phydev ? -EOPNOTSUPP : -ENODEV;
}

int __phy_hwtstamp_set(phy_device* phydev, kernel_hwtstamp_config* config, netlink_ext_ack*)
{
    if (!phydev)
        return -ENODEV;
    if (phydev->mii_ts && phydev->mii_ts->hwtstamp)
        return phydev->mii_ts->hwtstamp(phydev->mii_ts, config->ifr);
    return -EOPNOTSUPP;
}

}  // namespace orvek
