// MDIO: the management bus between a MAC controller and its PHYs (IEEE 802.3
// Clause 22, with the Clause-45 extension), the devices on it and their
// drivers, and the standard register numbers of both clauses.
//
// Locking: a bus's mdio_lock serialises every transfer on it; the forms
// whose names start with "__" expect the caller to hold it (multi-register
// sequences). Statistics are updated inside each transfer under the
// address's sequence counter and read lock-free with a retry.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/seqlock.h>
#include <orvek/types.h>

namespace orvek {

struct gpio_desc;
struct reset_control;
struct module;
struct phy_device;
struct phy_package_shared;
struct mii_bus;

// ---- Clause-22 registers ----
constexpr int MII_BMCR = 0x00;        // control
constexpr int MII_BMSR = 0x01;        // status
constexpr int MII_PHYSID1 = 0x02;     // identifier, high half
constexpr int MII_PHYSID2 = 0x03;     // identifier, low half
constexpr int MII_ADVERTISE = 0x04;   // advertisement
constexpr int MII_LPA = 0x05;         // link-partner ability
constexpr int MII_EXPANSION = 0x06;
constexpr int MII_CTRL1000 = 0x09;    // MASTER-SLAVE control
constexpr int MII_STAT1000 = 0x0a;    // MASTER-SLAVE status
constexpr int MII_MMD_CTRL = 0x0d;    // MMD access control
constexpr int MII_MMD_DATA = 0x0e;    // MMD address / data
constexpr int MII_ESTATUS = 0x0f;     // extended status

constexpr u16 BMCR_RESET = 0x8000, BMCR_LOOPBACK = 0x4000, BMCR_SPEED100 = 0x2000, BMCR_ANENABLE = 0x1000,
              BMCR_PDOWN = 0x0800, BMCR_ISOLATE = 0x0400, BMCR_ANRESTART = 0x0200, BMCR_FULLDPLX = 0x0100,
              BMCR_SPEED1000 = 0x0040;
constexpr u16 BMSR_100FULL = 0x4000, BMSR_100HALF = 0x2000, BMSR_10FULL = 0x1000, BMSR_10HALF = 0x0800,
              BMSR_ESTATEN = 0x0100, BMSR_ANEGCOMPLETE = 0x0020, BMSR_ANEGCAPABLE = 0x0008,
              BMSR_LSTATUS = 0x0004;
constexpr u16 ADVERTISE_10HALF = 0x0020, ADVERTISE_10FULL = 0x0040, ADVERTISE_100HALF = 0x0080,
              ADVERTISE_100FULL = 0x0100, ADVERTISE_100BASE4 = 0x0200, ADVERTISE_PAUSE_CAP = 0x0400,
              ADVERTISE_PAUSE_ASYM = 0x0800, ADVERTISE_ALL = 0x01e0;
constexpr u16 ADVERTISE_1000XFULL = 0x0020, ADVERTISE_1000XHALF = 0x0040, ADVERTISE_1000XPAUSE = 0x0080,
              ADVERTISE_1000XPSE_ASYM = 0x0100;
constexpr u16 LPA_LPACK = 0x4000;
constexpr u16 CTL1000_ENABLE_MASTER = 0x1000, CTL1000_AS_MASTER = 0x0800, CTL1000_PREFER_MASTER = 0x0400,
              ADVERTISE_1000FULL = 0x0200, ADVERTISE_1000HALF = 0x0100;
constexpr u16 LPA_1000MSFAIL = 0x8000, LPA_1000MSRES = 0x4000, LPA_1000FULL = 0x0800, LPA_1000HALF = 0x0400;
constexpr u16 ESTATUS_1000_XFULL = 0x8000, ESTATUS_1000_TFULL = 0x2000, ESTATUS_1000_THALF = 0x1000;
constexpr u16 MII_MMD_CTRL_NOINCR = 0x4000;

// ---- Clause-45 MMDs and registers ----
constexpr int MDIO_MMD_PMAPMD = 1, MDIO_MMD_PCS = 3, MDIO_MMD_AN = 7, MDIO_MMD_VEND2 = 31;
constexpr int MDIO_CTRL1 = 0, MDIO_STAT1 = 1, MDIO_DEVID1 = 2, MDIO_DEVID2 = 3, MDIO_DEVS1 = 5, MDIO_DEVS2 = 6,
              MDIO_CTRL2 = 7, MDIO_STAT2 = 8;
constexpr u16 MDIO_STAT2_DEVPRST = 0xc000, MDIO_STAT2_DEVPRST_VAL = 0x8000;

// ---- MDIO flags ----
constexpr int MDIO_DEVICE_FLAG_PHY = 1;           // mdio_device.flags: the device is a PHY
constexpr u32 MDIO_DEVICE_IS_PHY = 0x80000000u;   // mdio_driver_common.flags: a PHY driver

constexpr int PHY_MAX_ADDR = 32;
constexpr int PHY_POLL = -1;
constexpr int PHY_MAC_INTERRUPT = -2;
constexpr unsigned MII_BUS_ID_SIZE = 61;
constexpr unsigned MDIO_NAME_SIZE = 32;

// Transfer counters of one address.
struct mdio_bus_stats {
    u64 transfers;
    u64 errors;
    u64 writes;
    u64 reads;
    seqcount syncp;
};

// One device on an MDIO bus; a PHY device begins with one.
struct mdio_device {
    device dev;
    mii_bus* bus;
    char modalias[MDIO_NAME_SIZE];
    int (*bus_match)(device* dev, device_driver* drv);
    void (*device_free)(mdio_device* mdiodev);
    void (*device_remove)(mdio_device* mdiodev);
    int addr;
    int flags;
    gpio_desc* reset_gpio;
    reset_control* reset_ctrl;
    unsigned int reset_assert_delay;    // microseconds waited after asserting reset
    unsigned int reset_deassert_delay;  // microseconds waited after deasserting reset
};

inline mdio_device* to_mdio_device(device* dev) { return container_of(dev, mdio_device, dev); }

// The common part of PHY and non-PHY MDIO drivers.
struct mdio_driver_common {
    device_driver driver;
    u32 flags;
};

struct mdio_driver {
    mdio_driver_common mdiodrv;
    int (*probe)(mdio_device* mdiodev);
    void (*remove)(mdio_device* mdiodev);
    void (*shutdown)(mdio_device* mdiodev);
};

inline mdio_driver_common* to_mdio_common_driver(device_driver* drv)
{
    return container_of(drv, mdio_driver_common, driver);
}
inline mdio_driver* to_mdio_driver(device_driver* drv)
{
    return container_of(to_mdio_common_driver(drv), mdio_driver, mdiodrv);
}

enum mdiobus_state { MDIOBUS_ALLOCATED = 1, MDIOBUS_REGISTERED, MDIOBUS_UNREGISTERED, MDIOBUS_RELEASED };

// An MDIO bus. The controller driver fills name, id, parent and the hooks
// before registering it; state, the map and the statistics are the bus
// layer's.
struct mii_bus {
    module* owner;
    const char* name;
    char id[MII_BUS_ID_SIZE];
    void* priv;
    int (*read)(mii_bus* bus, int addr, int regnum);
    int (*write)(mii_bus* bus, int addr, int regnum, u16 val);
    int (*read_c45)(mii_bus* bus, int addr, int devnum, int regnum);
    int (*write_c45)(mii_bus* bus, int addr, int devnum, int regnum, u16 val);
    int (*reset)(mii_bus* bus);
    mdio_bus_stats stats[PHY_MAX_ADDR];
    struct mutex mdio_lock;  // serialises the transfers
    device* parent;
    mdiobus_state state;
    device dev;
    mdio_device* mdio_map[PHY_MAX_ADDR];
    u32 phy_mask;  // bit n: do not scan address n
    u32 phy_ignore_ta_mask;  // bit n: the PHY at address n does not drive the turn-around bit
    int irq[PHY_MAX_ADDR];
    int reset_delay_us;
    int reset_post_delay_us;
    gpio_desc* reset_gpiod;
    struct mutex shared_lock;  // guards shared
    phy_package_shared* shared[PHY_MAX_ADDR];
};

inline mii_bus* to_mii_bus(device* d) { return container_of(d, mii_bus, dev); }

// The MII ioctl request, laid over the union of the interface request. A
// phy_id with bits 15:10 equal to 0x20 is a Clause-45 address: port in bits
// 9:5, device in bits 4:0.
struct mii_ioctl_data {
    u16 phy_id;
    u16 reg_num;
    u16 val_in;
    u16 val_out;
};
constexpr u16 MDIO_PHY_ID_C45 = 0x8000, MDIO_PHY_ID_C45_MASK = 0xfc00, MDIO_PHY_ID_PRTAD = 0x03e0,
              MDIO_PHY_ID_DEVAD = 0x001f;

// A device declared by board code on a named bus.
struct mdio_board_info {
    const char* bus_id;
    char modalias[MDIO_NAME_SIZE];
    int mdio_addr;
    const void* platform_data;
};

ORVEK_C_BEGIN
extern const bus_type mdio_bus_type;
extern const device_class mdio_bus_class;

// ---- Buses ----
// A zeroed, ALLOCATED bus with size bytes of private area behind it, or null.
mii_bus* mdiobus_alloc_size(size_t size);
// Resets and scans the bus: 0, or an error with the bus left UNREGISTERED.
int __mdiobus_register(mii_bus* bus, module* owner);
void mdiobus_unregister(mii_bus* bus);
void mdiobus_free(mii_bus* bus);
mii_bus* devm_mdiobus_alloc_size(device* dev, int sizeof_priv);
int __devm_mdiobus_register(device* dev, mii_bus* bus, module* owner);
// The first PHY answering at addr, created and registered, or an error
// pointer (-ENODEV for an empty address).
phy_device* mdiobus_scan_c22(mii_bus* bus, int addr);
phy_device* mdiobus_scan_c45(mii_bus* bus, int addr);
int mdiobus_register_device(mdio_device* mdiodev);
int mdiobus_unregister_device(mdio_device* mdiodev);
phy_device* mdiobus_get_phy(mii_bus* bus, unsigned int addr);
bool mdiobus_is_registered_device(mii_bus* bus, int addr);
// The bus of that id or node with a device reference held, or null.
mii_bus* mdio_find_bus(const char* mdio_name);
mii_bus* of_mdio_find_bus(device_node* mdio_bus_np);

// ---- Register access ----
int __mdiobus_read(mii_bus* bus, int addr, u32 regnum);
int __mdiobus_write(mii_bus* bus, int addr, u32 regnum, u16 val);
int __mdiobus_c45_read(mii_bus* bus, int addr, int devad, u32 regnum);
int __mdiobus_c45_write(mii_bus* bus, int addr, int devad, u32 regnum, u16 val);
int __mdiobus_modify_changed(mii_bus* bus, int addr, u32 regnum, u16 mask, u16 set);
int __mdiobus_modify(mii_bus* bus, int addr, u32 regnum, u16 mask, u16 set);
int __mdiobus_c45_modify_changed(mii_bus* bus, int addr, int devad, u32 regnum, u16 mask, u16 set);
int mdiobus_read(mii_bus* bus, int addr, u32 regnum);
int mdiobus_read_nested(mii_bus* bus, int addr, u32 regnum);
int mdiobus_write(mii_bus* bus, int addr, u32 regnum, u16 val);
int mdiobus_write_nested(mii_bus* bus, int addr, u32 regnum, u16 val);
int mdiobus_c45_read(mii_bus* bus, int addr, int devad, u32 regnum);
int mdiobus_c45_read_nested(mii_bus* bus, int addr, int devad, u32 regnum);
int mdiobus_c45_write(mii_bus* bus, int addr, int devad, u32 regnum, u16 val);
int mdiobus_c45_write_nested(mii_bus* bus, int addr, int devad, u32 regnum, u16 val);
int mdiobus_modify(mii_bus* bus, int addr, u32 regnum, u16 mask, u16 set);
int mdiobus_modify_changed(mii_bus* bus, int addr, u32 regnum, u16 mask, u16 set);
int mdiobus_c45_modify(mii_bus* bus, int addr, int devad, u32 regnum, u16 mask, u16 set);
int mdiobus_c45_modify_changed(mii_bus* bus, int addr, int devad, u32 regnum, u16 mask, u16 set);

// ---- Devices and drivers ----
mdio_device* mdio_device_create(mii_bus* bus, int addr);
int mdio_device_register(mdio_device* mdiodev);
void mdio_device_remove(mdio_device* mdiodev);
void mdio_device_free(mdio_device* mdiodev);
// Drives the device's reset line (1 asserts) and waits its delay.
void mdio_device_reset(mdio_device* mdiodev, int value);
int mdio_driver_register(mdio_driver* drv);
void mdio_driver_unregister(mdio_driver* drv);
int mdio_device_bus_match(device* dev, device_driver* drv);

// ---- Board info ----
int mdiobus_register_board_info(const mdio_board_info* info, unsigned int n);
int mdiobus_setup_mdiodev_from_board_info(mii_bus* bus,
                                          int (*cb)(mii_bus* bus, const mdio_board_info* bi));

// ---- Start-up ----
int mdio_bus_init();
void mdio_bus_exit();
ORVEK_C_END

inline mii_bus* mdiobus_alloc() { return mdiobus_alloc_size(0); }
inline int mdiobus_register(mii_bus* bus) { return __mdiobus_register(bus, nullptr); }

}  // namespace orvek
