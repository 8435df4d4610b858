// The MII management block of the eTSEC, eTSEC2 and QUICC Engine UCC
// Ethernet controllers as an MDIO bus: Clause-22 read, write and reset by
// polling the block's indicator register, the address at which the
// controller's own TBI PHY answers, and registration of the PHYs under the
// bus's device-tree node.
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fsl_pq_mdio.h>
#include <orvek/fsl_qe.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/arch/page.h>
#include <orvek/mdio.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_device.h>
#include <orvek/of_mdio.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Per compatible entry: where the MII registers lie in the region, where the
// TBI address register is, and the QUICC Engine routing hook.
struct pq_mdio_match {
    unsigned int mii_offset;
    u32 __iomem* (*get_tbipa)(void __iomem* p);
    void (*ucc_configure)(phys_addr_t start, phys_addr_t end);
};

// Offset of the MII registers in an eTSEC's register block, and of TBIPA.
constexpr unsigned GFAR_MII_OFFSET = 0x520;
constexpr unsigned GFAR_TBIPA_OFFSET = 0x030;

fsl_pq_mii __iomem* mii_regs(mii_bus* bus) { return static_cast<fsl_pq_mdio_priv*>(bus->priv)->regs; }

// Reads MIIMIND until none of `bits` is set, at most MII_TIMEOUT more times.
bool mii_wait(fsl_pq_mii __iomem* regs, u32 bits)
{
    u32 ind = in_be32(&regs->miimind);
    for (int i = 0; (ind & bits) && i < MII_TIMEOUT; i++)
        ind = in_be32(&regs->miimind);
    return !(ind & bits);
}

// MIIMADD holds the address in bits 12:8 and the register in bits 4:0; a
// wider value would select another PHY or register.
bool valid_target(int mii_id, int regnum)
{
    return mii_id >= 0 && mii_id < PHY_MAX_ADDR && regnum >= 0 && regnum < 32;
}

const pq_mdio_match mdio_gfar_mii = {0, get_gfar_tbipa_from_mii, nullptr};
const pq_mdio_match mdio_gfar_mdio = {GFAR_MII_OFFSET, get_gfar_tbipa_from_mdio, nullptr};
const pq_mdio_match mdio_etsec2 = {GFAR_MII_OFFSET, get_etsec_tbipa, nullptr};
const pq_mdio_match mdio_ucc = {0, get_ucc_tbipa, ucc_configure};
const pq_mdio_match mdio_fman = {0, nullptr, nullptr};

const of_device_id fsl_pq_mdio_match[] = {
    {"", "", "fsl,gianfar-tbi", &mdio_gfar_mii},
    {"", "", "fsl,gianfar-mdio", &mdio_gfar_mii},
    {"", "mdio", "gianfar", &mdio_gfar_mdio},
    {"", "", "fsl,etsec2-tbi", &mdio_etsec2},
    {"", "", "fsl,etsec2-mdio", &mdio_etsec2},
    {"", "", "fsl,ucc-mdio", &mdio_ucc},
    {"", "mdio", "ucc_geth_phy", &mdio_ucc},
    {"", "", "fsl,fman-mdio", &mdio_fman},
    {"", "", "", nullptr},
};

bool ucc_configured;

// Writes the TBI PHY's address where the controller takes it: the node's
// second region when it has one, else the entry's register.
void set_tbi_address(platform_device* pdev, const pq_mdio_match* data, fsl_pq_mdio_priv* priv,
                     const resource* res, u32 tbiaddr)
{
    device_node* np = pdev->dev.of_node;
    u32 __iomem* tbipa = static_cast<u32 __iomem*>(of_iomap(np, 1));
    if (tbipa) {
        out_be32(tbipa, tbiaddr);
        iounmap(tbipa);
        return;
    }
    tbipa = data->get_tbipa(priv->map);
    auto* start = static_cast<u8 __iomem*>(priv->map);
    auto* at = reinterpret_cast<u8 __iomem*>(tbipa);
    size_t size = resource_size(res);
    // A register past the region's end is reported and left alone. One
    // before its start (the controller's TBIPA when the region begins at the
    // MII registers) is reached through the page the mapping begins in; one
    // before that page is reported as well.
    auto page_start = reinterpret_cast<u8 __iomem*>(reinterpret_cast<unsigned long>(start) & PAGE_MASK);
    if (size < 4 || at > start + size - 4 || at < page_start) {
        dev_err(&pdev->dev, "invalid register map (should be at least 0x%04zx to contain TBI address)\n",
                size_t(at - start + 4));
        return;
    }
    out_be32(tbipa, tbiaddr);
}

int fsl_pq_mdio_probe(platform_device* pdev)
{
    device* dev = &pdev->dev;
    device_node* np = dev->of_node;
    auto* data = static_cast<const pq_mdio_match*>(of_device_get_match_data(dev));
    if (!data) {
        dev_err(dev, "Failed to match device\n");
        return -ENODEV;
    }
    mii_bus* bus = mdiobus_alloc_size(sizeof(fsl_pq_mdio_priv));
    if (!bus)
        return -ENOMEM;
    auto* priv = static_cast<fsl_pq_mdio_priv*>(bus->priv);
    bus->name = "Freescale PowerQUICC MII Bus";
    bus->read = fsl_pq_mdio_read;
    bus->write = fsl_pq_mdio_write;
    bus->reset = fsl_pq_mdio_reset;

    resource res;
    int err = of_address_to_resource(np, 0, &res);
    if (err < 0) {
        dev_err(dev, "could not obtain address information\n");
        goto error;
    }
    snprintf(bus->id, MII_BUS_ID_SIZE, "%pOFn@%llx", np, static_cast<unsigned long long>(res.start));

    priv->map = of_iomap(np, 0);
    if (!priv->map) {
        err = -ENOMEM;
        goto error;
    }
    if (data->mii_offset > resource_size(&res)) {
        dev_err(dev, "invalid register map\n");
        err = -EINVAL;
        goto error;
    }
    priv->regs = reinterpret_cast<fsl_pq_mii __iomem*>(static_cast<u8 __iomem*>(priv->map) + data->mii_offset);
    bus->parent = dev;
    platform_set_drvdata(pdev, bus);

    if (data->get_tbipa) {
        device_node* tbi = nullptr;
        for_each_child_of_node(np, tbi) {
            if (of_node_is_type(tbi, "tbi-phy"))
                break;
        }
        if (tbi) {
            u32 tbiaddr;
            if (of_property_read_u32(tbi, "reg", &tbiaddr)) {
                dev_err(dev, "missing 'reg' property in node %pOF\n", tbi);
                of_node_put(tbi);
                err = -EBUSY;
                goto error;
            }
            of_node_put(tbi);
            set_tbi_address(pdev, data, priv, &res, tbiaddr);
        }
    }
    if (data->ucc_configure)
        data->ucc_configure(res.start, res.end);

    err = of_mdiobus_register(bus, np);
    if (err) {
        dev_err(dev, "cannot register %s as MDIO bus\n", bus->name);
        goto error;
    }
    return 0;

error:
    if (priv->map)
        iounmap(priv->map);
    platform_set_drvdata(pdev, nullptr);
    mdiobus_free(bus);
    return err;
}

int fsl_pq_mdio_remove(platform_device* pdev)
{
    auto* bus = static_cast<mii_bus*>(platform_get_drvdata(pdev));
    auto* priv = static_cast<fsl_pq_mdio_priv*>(bus->priv);
    mdiobus_unregister(bus);
    iounmap(priv->map);
    platform_set_drvdata(pdev, nullptr);
    mdiobus_free(bus);
    return 0;
}

platform_driver fsl_pq_mdio_driver = {
    .probe = fsl_pq_mdio_probe,
    .remove = fsl_pq_mdio_remove,
    .driver = {.name = "fsl-pq_mdio", .of_match_table = fsl_pq_mdio_match},
    .no_probe_deferral = false,
};

builtin_platform_driver(fsl_pq_mdio_driver);

}  // namespace

int fsl_pq_mdio_read(mii_bus* bus, int mii_id, int regnum)
{
    if (!valid_target(mii_id, regnum))
        return -EINVAL;
    fsl_pq_mii __iomem* regs = mii_regs(bus);
    out_be32(&regs->miimadd, u32(mii_id) << 8 | u32(regnum));
    out_be32(&regs->miimcom, 0);
    out_be32(&regs->miimcom, MIIMCOM_READ_CYCLE);
    if (!mii_wait(regs, MIIMIND_NOTVALID | MIIMIND_BUSY))
        return -ETIMEDOUT;
    return int(in_be32(&regs->miimstat) & 0xffff);
}

int fsl_pq_mdio_write(mii_bus* bus, int mii_id, int regnum, u16 value)
{
    if (!valid_target(mii_id, regnum))
        return -EINVAL;
    fsl_pq_mii __iomem* regs = mii_regs(bus);
    out_be32(&regs->miimadd, u32(mii_id) << 8 | u32(regnum));
    out_be32(&regs->miimcon, value);
    if (!mii_wait(regs, MIIMIND_BUSY))
        return -ETIMEDOUT;
    return 0;
}

int fsl_pq_mdio_reset(mii_bus* bus)
{
    fsl_pq_mii __iomem* regs = mii_regs(bus);
    mutex_lock(&bus->mdio_lock);
    out_be32(&regs->miimcfg, MIIMCFG_RESET);
    out_be32(&regs->miimcfg, MIIMCFG_INIT_VALUE);
    bool idle = mii_wait(regs, MIIMIND_BUSY);
    mutex_unlock(&bus->mdio_lock);
    if (!idle) {
        dev_err(&bus->dev, "timeout waiting for MII bus\n");
        return -EBUSY;
    }
    return 0;
}

u32 __iomem* get_gfar_tbipa_from_mdio(void __iomem* p)
{
    return reinterpret_cast<u32 __iomem*>(static_cast<u8 __iomem*>(p) + GFAR_TBIPA_OFFSET);
}

// The region starts at the MII registers, 0x520 into the controller.
u32 __iomem* get_gfar_tbipa_from_mii(void __iomem* p)
{
    return reinterpret_cast<u32 __iomem*>(static_cast<u8 __iomem*>(p) - (GFAR_MII_OFFSET - GFAR_TBIPA_OFFSET));
}

u32 __iomem* get_etsec_tbipa(void __iomem* p) { return static_cast<u32 __iomem*>(p); }

// UTBIPAR follows the UCC's MII registers.
u32 __iomem* get_ucc_tbipa(void __iomem* p)
{
    return reinterpret_cast<u32 __iomem*>(static_cast<u8 __iomem*>(p) + 0x34);
}

void ucc_configure(phys_addr_t start, phys_addr_t end)
{
    if (ucc_configured)
        return;
    device_node* np;
    for_each_compatible_node(np, nullptr, "ucc_geth") {
        resource res;
        if (of_address_to_resource(np, 0, &res))
            continue;
        if (res.start > start || res.end < end)
            continue;
        u32 num;
        if (of_property_read_u32(np, "cell-index", &num) && of_property_read_u32(np, "device-id", &num))
            continue;
        // UCC numbers start at 1 in the tree and at 0 in the multiplexer.
        if (ucc_set_qe_mux_mii_mng(num - 1) == 0)
            ucc_configured = true;
    }
}

}  // namespace orvek
