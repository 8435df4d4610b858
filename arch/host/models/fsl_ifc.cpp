// Model of the Integrated Flash Controller's global and runtime registers
// as the controller core sees them, with its two interrupt lines.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>

#include <orvek/host/ifc_model.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Keeps the chip-select, error and NAND event registers and derives the interrupt lines from them.
// Faults enter through host_ifc_decode_error and host_ifc_nand_event, software clears them through
// ifc_write, and these paths end in update_irqs so the lines follow the latched bits.
constexpr u32 CSER = 0x80000000;

void update_irqs(host_ifc* m)
{
    if (!m->mpic)
        return;
    // An error reaches the line only while it is latched, detected and enabled for interrupts;
    // clearing any one of the three lowers it.
    bool err = (m->evter_stat & m->evter_en & m->evter_intr_en & CSER) != 0;
    bool nand = m->nand_evter_stat != 0;
    // A nand_source of 0 means there is no second line, and both causes share the first.
    if (m->nand_source) {
        host_mpic_set_line(m->mpic, m->source, err);
        host_mpic_set_line(m->mpic, m->nand_source, nand);
    } else {
        host_mpic_set_line(m->mpic, m->source, err || nand);
    }
}

u32 ifc_read(void* dev, u32 off, unsigned)
{
    auto* m = static_cast<host_ifc*>(dev);
    if (off == 0)
        return m->revision;
    // Chip-select registers are 12 bytes apart: 0x010 is bank 0 and 0x01c is bank 1, while 0x014
    // fails the remainder test and reads as 0.
    if (off >= 0x010 && off < 0x010 + 12 * 8 && (off - 0x010) % 12 == 0)
        return m->cspr[(off - 0x010) / 12];
    switch (off) {
    case 0x418: return m->evter_stat;
    case 0x424: return m->evter_en;
    case 0x430: return m->evter_intr_en;
    case 0x43c: return m->erattr0;
    case 0x440: return m->eraddr;
    default: break;
    }
    if (off == m->runtime_offset + 0x16c)
        return m->nand_evter_stat;
    return 0;
}

void ifc_write(void* dev, u32 off, unsigned, u32 v)
{
    auto* m = static_cast<host_ifc*>(dev);
    m->writes++;
    if (off >= 0x010 && off < 0x010 + 12 * 8 && (off - 0x010) % 12 == 0) {
        m->cspr[(off - 0x010) / 12] = v;
        return;
    }
    switch (off) {
    case 0x418: m->evter_stat &= ~(v & CSER); break;
    case 0x424: m->evter_en = v; break;
    case 0x430: m->evter_intr_en = v; break;
    case 0x43c: m->erattr0 = v; break;
    case 0x440: m->eraddr = v; break;
    default:
        if (off == m->runtime_offset + 0x16c)
            m->nand_evter_stat &= ~v;  // write one to clear
        break;
    }
    update_irqs(m);
}

constexpr host_mmio_ops ifc_ops = {.read = ifc_read, .write = ifc_write};

}  // namespace

int host_ifc_init(host_ifc* ifc, phys_addr_t base, u32 revision, host_mpic* mpic, unsigned source,
                  unsigned nand_source)
{
    memset(ifc, 0, sizeof *ifc);
    ifc->base = base;
    ifc->revision = revision;
    // The low four bits of the top revision byte decide where the runtime block sits: 0x02000000
    // puts the NAND event register at 0x1016c, 0x01000000 at 0x116c.
    ifc->runtime_offset = ((revision >> 24) & 0xf) >= 2 ? 0x10000 : 0x1000;
    ifc->mpic = mpic;
    ifc->source = source;
    ifc->nand_source = nand_source;
    return host_mmio_register(base, 0x20000, &ifc_ops, ifc);
}

void host_ifc_release(host_ifc* ifc)
{
    // The lines are lowered first, or a pending event would leave them raised after the model is
    // gone.
    if (ifc->mpic) {
        host_mpic_set_line(ifc->mpic, ifc->source, false);
        if (ifc->nand_source)
            host_mpic_set_line(ifc->mpic, ifc->nand_source, false);
    }
    host_mmio_unregister(ifc->base);
}

void host_ifc_decode_error(host_ifc* ifc, bool read, u32 addr, u8 axi_id, u8 src_id)
{
    if (!(ifc->evter_en & CSER))
        return;
    ifc->evter_stat |= CSER;
    // A read with axi_id 0x12 and src_id 0x34 gives 0x81203400. A later error overwrites the
    // attributes and address of an earlier one.
    ifc->erattr0 = (read ? 0x80000000u : 0) | u32(axi_id) << 20 | u32(src_id) << 8;
    ifc->eraddr = addr;
    update_irqs(ifc);
}

void host_ifc_nand_event(host_ifc* ifc, u32 bits)
{
    ifc->nand_evter_stat |= bits;
    update_irqs(ifc);
}

}  // namespace orvek
