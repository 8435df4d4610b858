// Shared set-up of the phylink tests: a net_device, a test MAC and a test
// PCS that record every call in one list (so that their order shows), and
// the allocation tracker of alloc_wraps.cpp.
#pragma once

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "../phy/phy_support.h"

#include <orvek/err.h>
#include <orvek/etherdevice.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/phylink.h>
#include <orvek/rtnetlink.h>

#include "phylink_internal.h"

namespace pltest {

using namespace orvek;

// Kernel allocations made while tracking is on and not yet freed; the
// allocation with index fail_at (counted from the start of tracking) is
// refused.
struct alloc_tracker {
    std::set<const void*> live;
    bool on = false;
    int count = 0;
    // Indexes start at zero, so -1 refuses nothing.
    int fail_at = -1;
};
alloc_tracker& tracker();
// Turns tracking on for one scope. The state behind it is shared, so scopes must not overlap: a
// second one wipes the record of the first and ends tracking for both.
struct tracking {
    explicit tracking(int fail_at = -1)
    {
        tracker().live.clear();
        tracker().count = 0;
        tracker().fail_at = fail_at;
        // Switched on last, once the old record is gone and the counter is back at zero.
        tracker().on = true;
    }
    ~tracking() { tracker().on = false; }
    // Zero after a create and destroy pair means that nothing tracked was left allocated.
    size_t live() const { return tracker().live.size(); }
};

// Interface value zero is printed as "na" without asking phy_modes().
inline const char* iname(phy_interface_t i) { return i ? phy_modes(i) : "na"; }

struct test_mac;

struct test_pcs {
    // Must stay the first member: to_tpcs() casts a pointer to it back to the whole struct.
    phylink_pcs pcs{};
    // Points at the MAC's own list, so MAC and PCS calls appear in one order. It must be set
    // before any PCS operation runs, since plog() follows it unchecked.
    std::vector<std::string>* calls = nullptr;
    // The state that pcs_get_state() reports; a test changes it to move the link.
    int link = 0, speed = SPEED_UNKNOWN, duplex = DUPLEX_UNKNOWN;
    // What pcs_config() returns, for a test that needs a failure or another result.
    int config_result = 0;
};

inline test_pcs* to_tpcs(phylink_pcs* p) { return reinterpret_cast<test_pcs*>(p); }

struct test_mac {
    phylink_config cfg{};  // first: the operations find the MAC from it
    std::vector<std::string> calls;
    test_pcs* pcs = nullptr;      // what select PCS answers
    // Takes precedence over pcs: selection then answers with an error pointer.
    bool select_pcs_unsupported = false;
    net_device* ndev = nullptr;
    // A test that destroys the instance itself must set this back to null, or teardown() destroys
    // it again.
    phylink* pl = nullptr;

    static test_mac* of(phylink_config* c) { return reinterpret_cast<test_mac*>(c); }
    void log(const std::string& s) { calls.push_back(s); }
    // Empties the list as it reads it, so each call returns only what was logged since the last
    // one, one call per line. With nothing logged the result is an empty string.
    std::string take()
    {
        std::string s;
        for (const std::string& c : calls)
            s += c + "\n";
        calls.clear();
        return s;
    }
};

// The attribute lets the compiler check the arguments against the format. It sits on a separate
// declaration because GCC rejects it in this place on a definition.
inline std::string fmt(const char* f, ...) __attribute__((format(printf, 1, 2)));
inline std::string fmt(const char* f, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, f);
    // Text beyond 255 characters is cut off, not written past the buffer.
    vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// Gives one of three answers: an error pointer, null for no PCS, or the member embedded in the
// test PCS, from which to_tpcs() finds its way back.
inline phylink_pcs* mac_select_pcs(phylink_config* c, phy_interface_t)
{
    test_mac* m = test_mac::of(c);
    if (m->select_pcs_unsupported)
        return ERR_PTR<phylink_pcs>(-EOPNOTSUPP);
    return m->pcs ? &m->pcs->pcs : nullptr;
}
inline int mac_prepare(phylink_config* c, unsigned int mode, phy_interface_t i)
{
    test_mac::of(c)->log(fmt("prepare %s %s", phylink_an_mode_str(mode), iname(i)));
    return 0;
}
// Tests compare these strings verbatim, so a change of format here or in the other loggers means
// changing their expected text.
inline void mac_config(phylink_config* c, unsigned int mode, const phylink_link_state* st)
{
    test_mac::of(c)->log(fmt("config %s %s speed=%d duplex=%d link=%d", phylink_an_mode_str(mode),
                             iname(st->interface), st->speed, st->duplex, int(st->link)));
}
inline int mac_finish(phylink_config* c, unsigned int mode, phy_interface_t i)
{
    test_mac::of(c)->log(fmt("finish %s %s", phylink_an_mode_str(mode), iname(i)));
    return 0;
}
inline void mac_link_down(phylink_config* c, unsigned int mode, phy_interface_t i)
{
    test_mac::of(c)->log(fmt("link_down %s %s", phylink_an_mode_str(mode), iname(i)));
}
inline void mac_link_up(phylink_config* c, phy_device* phy, unsigned int mode, phy_interface_t i, int speed,
                        int duplex, bool tx, bool rx)
{
    // The first word tells whether a PHY was handed over: "phy" or "-".
    test_mac::of(c)->log(fmt("link_up %s %s %s %d/%d tx=%d rx=%d", phy ? "phy" : "-", phylink_an_mode_str(mode),
                             iname(i), speed, duplex, int(tx), int(rx)));
}

// Filled by position, so the entries must keep the order of the members. The second slot, PCS
// selection, is null here and set in the table below.
inline const phylink_mac_operations mac_ops = {nullptr, nullptr, mac_prepare, mac_config, mac_finish, mac_link_down,
                                        mac_link_up};
inline const phylink_mac_operations mac_ops_pcs = {nullptr, mac_select_pcs, mac_prepare, mac_config, mac_finish,
                                            mac_link_down, mac_link_up};

inline void plog(phylink_pcs* p, const std::string& s) { to_tpcs(p)->calls->push_back(s); }
inline int pcs_enable(phylink_pcs* p)
{
    plog(p, "pcs_enable");
    return 0;
}
inline void pcs_disable(phylink_pcs* p) { plog(p, "pcs_disable"); }
inline void pcs_pre_config(phylink_pcs* p, phy_interface_t i) { plog(p, fmt("pcs_pre_config %s", iname(i))); }
inline int pcs_post_config(phylink_pcs* p, phy_interface_t i)
{
    plog(p, fmt("pcs_post_config %s", iname(i)));
    return 0;
}
inline void pcs_get_state(phylink_pcs* p, phylink_link_state* st)
{
    plog(p, "pcs_get_state");
    test_pcs* t = to_tpcs(p);
    st->link = t->link;
    // With the link down only the link field is written; the caller's speed, duplex and
    // an_complete stay as they were.
    if (t->link) {
        st->speed = t->speed;
        st->duplex = t->duplex;
        st->an_complete = 1;
    }
}
inline int pcs_config(phylink_pcs* p, unsigned int neg_mode, phy_interface_t i, const unsigned long*, bool pause)
{
    plog(p, fmt("pcs_config 0x%x %s permit=%d", neg_mode, iname(i), int(pause)));
    // Logged before the result is returned, so a failing configuration shows in the list too.
    return to_tpcs(p)->config_result;
}
inline void pcs_an_restart(phylink_pcs* p) { plog(p, "pcs_an_restart"); }
inline void pcs_link_up(phylink_pcs* p, unsigned int neg_mode, phy_interface_t i, int speed, int duplex)
{
    plog(p, fmt("pcs_link_up 0x%x %s %d/%d", neg_mode, iname(i), speed, duplex));
}
inline const phylink_pcs_operations pcs_ops = {nullptr,       pcs_enable, pcs_disable,    pcs_pre_config, pcs_post_config,
                                        pcs_get_state, pcs_config, pcs_an_restart, pcs_link_up};

// A registered net_device with a MAC config on it.
struct mac_fixture {
    test_mac mac;
    test_pcs tpcs;
    void setup(unsigned long caps, std::initializer_list<phy_interface_t> ifaces)
    {
        mac.ndev = alloc_etherdev_mqs(0, 1, 1);
        // A failed ASSERT returns from this function only; the calling test goes on unless it
        // checks for that.
        ASSERT_NE(mac.ndev, nullptr);
        // Static because the device keeps the pointer after this function returns.
        static const net_device_ops ops = {};
        mac.ndev->netdev_ops = &ops;
        ASSERT_EQ(register_netdev(mac.ndev), 0);
        mac.cfg.dev = &mac.ndev->dev;
        mac.cfg.type = PHYLINK_NETDEV;
        mac.cfg.mac_capabilities = caps;
        for (phy_interface_t i : ifaces)
            phy_interface_set_bit(mac.cfg.supported_interfaces, i);
        // Prepares the test PCS but does not select it: mac.pcs stays null until a test points it
        // at tpcs.
        tpcs.pcs.ops = &pcs_ops;
        tpcs.calls = &mac.calls;
    }
    void teardown()
    {
        // The phylink goes first, as its configuration refers to the device freed below. An error
        // pointer from a failed create is skipped.
        if (mac.pl && !IS_ERR(mac.pl))
            phylink_destroy(mac.pl);
        mac.pl = nullptr;
        if (mac.ndev) {
            unregister_netdev(mac.ndev);
            free_netdev(mac.ndev);
        }
        mac.ndev = nullptr;
    }
    // Waits until the resolve work, and any run it queued again, is done.
    void settle()
    {
        // One flush waits for the run queued at that moment, and that run may queue another. The
        // fixed count keeps work that requeues itself from holding the test forever.
        for (int i = 0; i < 8; i++)
            flush_work(&mac.pl->resolve);
    }
};

inline const fwnode_handle* fw(const char* path)
{
    if (!path)
        return nullptr;
    device_node* np = of_find_node_by_path(path);
    // A missing node is recorded as a failure, but the function still returns, with null.
    EXPECT_NE(np, nullptr) << path;
    return np ? of_fwnode_handle(np) : nullptr;
}

}  // namespace pltest
