// Model of the SoC's error-detection register blocks (DDR controller, L2
// cache and PCI controller): latched, write-one-to-clear detect bits held
// back by the disable register, the interrupt line from the enable
// register, and plain capture and control registers (see
// <orvek/host/models.h>).
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>

#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr u32 MULTIPLE_ERRORS = 0x80000000u;

u32& reg(host_edac_block* m, u32 offset) { return m->regs[(offset % HOST_EDAC_BLOCK_SIZE) / 4]; }

void update_irq(host_edac_block* m)
{
    if (m->mpic)
        host_mpic_set_line(m->mpic, m->source, (reg(m, m->detect_off) & reg(m, m->enable_off)) != 0);
}

u32 block_read(void* dev, u32 offset, unsigned)
{
    auto* m = static_cast<host_edac_block*>(dev);
    return reg(m, offset & ~3u);
}

void block_write(void* dev, u32 offset, unsigned, u32 value)
{
    auto* m = static_cast<host_edac_block*>(dev);
    offset &= ~3u;
    if (offset == m->detect_off) {
        reg(m, offset) &= ~value;
        m->detect_writes++;
    } else {
        reg(m, offset) = value;
    }
    update_irq(m);
}

constexpr host_mmio_ops block_ops = {block_read, block_write};

}  // namespace

int host_edac_block_init(host_edac_block* m, phys_addr_t base, u32 size, u32 detect_off, u32 disable_off,
                         u32 enable_off, host_mpic* mpic, unsigned source)
{
    *m = host_edac_block{};
    m->base = base;
    m->size = size < HOST_EDAC_BLOCK_SIZE ? size : HOST_EDAC_BLOCK_SIZE;
    m->detect_off = detect_off;
    m->disable_off = disable_off;
    m->enable_off = enable_off;
    m->mpic = mpic;
    m->source = source;
    return host_mmio_register(base, m->size, &block_ops, m);
}

void host_edac_block_raise(host_edac_block* m, u32 bits)
{
    bits &= ~reg(m, m->disable_off);
    if (!bits)
        return;
    u32& detect = reg(m, m->detect_off);
    if (detect & ~MULTIPLE_ERRORS)
        bits |= MULTIPLE_ERRORS;
    detect |= bits;
    update_irq(m);
}

u32 host_edac_block_reg(const host_edac_block* m, u32 offset) { return m->regs[(offset % HOST_EDAC_BLOCK_SIZE) / 4]; }

void host_edac_block_set(host_edac_block* m, u32 offset, u32 value)
{
    reg(m, offset) = value;
    update_irq(m);
}

}  // namespace orvek
