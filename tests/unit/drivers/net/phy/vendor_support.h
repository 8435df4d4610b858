// Support for the vendor PHY driver tests: a PHY model bound by identifier
// on a test bus, with chosen Clause-22 registers answering from a list of
// values (the last one repeating) and the access log read back as text.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "phy_support.h"

namespace phy_test {

// Registers answering chosen values, installed as the model's read hook;
// other registers read as the model has them, without the hook's help.
struct reg_script {
    std::map<int, std::vector<int>> c22;  // register -> answers in order
    std::map<int, unsigned> next;
    std::map<int, unsigned> reads;  // every Clause-22 read by register

    static int hook(host_phy* phy, int devad, int reg, void* ctx)
    {
        auto* s = static_cast<reg_script*>(ctx);
        if (devad < 0)
            s->reads[reg]++;
        if (devad < 0 && s->c22.count(reg)) {
            std::vector<int>& v = s->c22[reg];
            unsigned& i = s->next[reg];
            int val = v[i < v.size() ? i : v.size() - 1];
            i++;
            return val;
        }
        phy->read_hook = nullptr;
        int val = devad < 0 ? host_phy_read(phy, reg) : host_phy_read_c45(phy, devad, reg);
        phy->nlog--;  // the hooked read logs it once
        phy->read_hook = hook;
        return val;
    }
    void install(host_phy* phy)
    {
        phy->read_hook = hook;
        phy->hook_ctx = this;
    }
};

// One PHY model at address 3 with the identifier given, bound and attached.
struct vendor_phy {
    test_bus tb;
    phy_device* phydev = nullptr;
    host_phy* model = nullptr;

    // prepare runs on the model before the bus is registered.
    template <typename F>
    void make(u32 id, F prepare, phy_interface_t iface = PHY_INTERFACE_MODE_MII)
    {
        tb.alloc(1u << 3, id);
        model = tb.phy[3];
        prepare(model);
        ASSERT_EQ(tb.reg(), 0);
        phydev = mdiobus_get_phy(tb.bus, 3);
        ASSERT_NE(phydev, nullptr);
        ASSERT_EQ(phy_attach_direct(nullptr, phydev, 0, iface), 0);
    }
    void make(u32 id, phy_interface_t iface = PHY_INTERFACE_MODE_MII)
    {
        make(id, [](host_phy*) {}, iface);
    }
    ~vendor_phy()
    {
        if (model)
            model->read_hook = nullptr;
        if (phydev && phydev->mdio.dev.driver)
            phy_detach(phydev);
    }
    const char* driver_name() const { return phydev && phydev->drv ? phydev->drv->name : "(none)"; }
    void clear_log() { model->nlog = 0; }
    // The log as "r1 r18 w17=0002" (Clause 22) / "r3.8064 w7.3c=0000" (Clause 45).
    std::string log() const
    {
        std::string s;
        char b[32];
        for (unsigned i = 0; i < model->nlog; i++) {
            const host_phy_access& a = model->log[i];
            switch (a.op) {
            case HOST_PHY_READ: snprintf(b, sizeof b, "r%u", a.reg); break;
            case HOST_PHY_WRITE: snprintf(b, sizeof b, "w%u=%04x", a.reg, unsigned(a.val) & 0xffff); break;
            case HOST_PHY_READ_C45: snprintf(b, sizeof b, "r%u.%x", a.devad, a.reg); break;
            case HOST_PHY_WRITE_C45:
                snprintf(b, sizeof b, "w%u.%x=%04x", a.devad, a.reg, unsigned(a.val) & 0xffff);
                break;
            }
            if (!s.empty())
                s += ' ';
            s += b;
        }
        return s;
    }
    // Writes of the log only.
    std::string writes() const
    {
        std::string s;
        char b[32];
        for (unsigned i = 0; i < model->nlog; i++) {
            const host_phy_access& a = model->log[i];
            if (a.op == HOST_PHY_WRITE)
                snprintf(b, sizeof b, "w%u=%04x", a.reg, unsigned(a.val) & 0xffff);
            else if (a.op == HOST_PHY_WRITE_C45)
                snprintf(b, sizeof b, "w%u.%x=%04x", a.devad, a.reg, unsigned(a.val) & 0xffff);
            else
                continue;
            if (!s.empty())
                s += ' ';
            s += b;
        }
        return s;
    }
};

}  // namespace phy_test
