// Shared set-up of the PHY layer tests: a test MDIO bus with register models
// at chosen addresses, registered and scanned as a controller driver would,
// virtual time, and sysfs reads.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/host/phy_model.h>
#include <orvek/mdio.h>
#include <orvek/phy.h>
#include <orvek/sched/core.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

#include <orvek/ethtool_abi.h>
#include "phylib_internal.h"

namespace phy_test {

using namespace orvek;

inline std::string read_sys(const std::string& path)
{
    char buf[4096];
    ssize_t n = sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

inline std::string log_text;
inline void capture(console*, const char* text, unsigned len) { log_text.append(text, len); }

// Captures console output while in scope.
struct console_capture {
    console con = {"phycap", capture, CON_ENABLED, 0, nullptr};
    console_capture()
    {
        register_console(&con);
        log_text.clear();
    }
    ~console_capture() { unregister_console(&con); }
    bool has(const std::string& s) const { return log_text.find(s) != std::string::npos; }
};

inline bool sys_exists(const std::string& path) { return sysfs_path_mode(path.c_str()) != 0; }

// Virtual time from the timebase itself, so that busy waits count too.
inline u64 now_ns() { return sched_clock(); }

// A test MDIO bus with models at the addresses the test gives.
struct test_bus {
    host_mdio_bus hb{};
    host_phy* phy[32]{};  // on the host heap: the models are too big for a kernel stack
    mii_bus* bus = nullptr;

    // Allocates the bus, puts a gigabit model with id at each address of
    // addrs and fills the hooks; not yet registered.
    void alloc(u32 addrs, u32 id = 0x01410cc2, bool c45 = false)
    {
        static int seq;
        bus = mdiobus_alloc();
        ASSERT_NE(bus, nullptr);
        bus->name = "test-mdio";
        snprintf(bus->id, sizeof bus->id, "tmdio%d", seq++);
        hb.c45 = c45;
        for (int a = 0; a < 32; a++) {
            if (addrs & (1u << a)) {
                phy[a] = new host_phy;
                host_phy_init(phy[a], id);
                phy[a]->c45 = c45;
                hb.phy[a] = phy[a];
            }
        }
        host_mdio_bus_setup(bus, &hb);
    }
    int reg() { return mdiobus_register(bus); }
    void create(u32 addrs, u32 id = 0x01410cc2, bool c45 = false)
    {
        alloc(addrs, id, c45);
        ASSERT_EQ(reg(), 0);
    }
    void destroy()
    {
        if (!bus)
            return;
        if (bus->state == MDIOBUS_REGISTERED)
            mdiobus_unregister(bus);
        mdiobus_free(bus);
        bus = nullptr;
    }
    ~test_bus()
    {
        destroy();
        for (host_phy* p : phy) {
            if (p)
                host_phy_stop(p);
            delete p;
        }
    }
    std::string sys() const { return std::string("/sys/class/mdio_bus/") + bus->id; }
};

// A partner that autonegotiates and advertises every 10/100/1000 mode and
// symmetric pause.
inline host_phy_partner full_partner()
{
    host_phy_partner p{};
    p.present = true;
    p.aneg = true;
    p.adv = ADVERTISE_ALL | ADVERTISE_PAUSE_CAP | 0x0001;
    p.ctrl1000 = ADVERTISE_1000FULL | ADVERTISE_1000HALF;
    return p;
}

inline bool lm_has(const unsigned long* set, unsigned bit) { return (set[bit / 32] >> (bit % 32)) & 1; }
inline void lm_put(unsigned long* set, unsigned bit) { set[bit / 32] |= 1ul << (bit % 32); }

}  // namespace phy_test
