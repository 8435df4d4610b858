// The generic PHY paths against a PHY whose every register read answers
// from the input: identifiers, abilities, configuration, link and status,
// Clause 22 or Clause 45 (the first byte). Each read takes three bytes: a
// flag byte (0xf0 and above: an error, chosen by its low bits) and a value.
// Whatever the PHY answers, speed and duplex stay values the layer knows
// and nothing leaks.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/host/phy_model.h>
#include <orvek/mdio.h>
#include <orvek/phy.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
    size_t pos;
};

int answer(host_phy*, int, int, void* ctx)
{
    auto* in = static_cast<fuzz_input*>(ctx);
    if (in->pos + 3 > in->size)
        return 0xffff;
    u8 flag = in->data[in->pos];
    int v = in->data[in->pos + 1] << 8 | in->data[in->pos + 2];
    in->pos += 3;
    if (flag >= 0xf0) {
        static constexpr int errors[] = {-EIO, -ENODEV, -ETIMEDOUT, -EOPNOTSUPP};
        return errors[flag & 3];
    }
    return v;
}

bool speed_known(int speed)
{
    if (speed == -1)
        return true;
    for (unsigned i = 0; i < phy_settings_table_size; i++)
        if (int(phy_settings_table[i].speed) == speed)
            return true;
    return false;
}

void check(const phy_device* phydev)
{
    if (!speed_known(phydev->speed))
        std::abort();
    if (phydev->duplex != DUPLEX_HALF && phydev->duplex != DUPLEX_FULL && phydev->duplex != DUPLEX_UNKNOWN)
        std::abort();
}

host_phy model;
host_mdio_bus hb;

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    bool c45 = in->data[0] & 1;
    in->pos = 1;
    host_phy_init(&model, 0);
    model.c45 = c45;
    model.read_hook = answer;
    model.hook_ctx = in;
    hb = {};
    hb.phy[0] = &model;
    hb.c45 = c45;
    mii_bus* bus = mdiobus_alloc();
    if (!bus)
        return;
    bus->name = "fuzz";
    strscpy(bus->id, "fuzzmdio", sizeof bus->id);
    bus->phy_mask = ~1u;
    host_mdio_bus_setup(bus, &hb);
    if (mdiobus_register(bus) == 0) {
        phy_device* phydev = mdiobus_get_phy(bus, 0);
        if (phydev && phy_attach_direct(nullptr, phydev, 0, PHY_INTERFACE_MODE_GMII) == 0) {
            check(phydev);
            for (int i = 0; i < 4 && in->pos < in->size; i++) {
                mutex_lock(&phydev->lock);
                _phy_start_aneg(phydev);
                mutex_unlock(&phydev->lock);
                check(phydev);
                if (phydev->is_c45)
                    genphy_c45_read_status(phydev);
                else
                    genphy_read_status(phydev);
                check(phydev);
                phy_aneg_done(phydev);
            }
            phy_detach(phydev);
        }
        mdiobus_unregister(bus);
    }
    mdiobus_free(bus);
    host_phy_stop(&model);
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 1)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size(), 0};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
