// Model of the SoC's GPIO block: direction, data, events with their mask and
// edge control, the input-buffer enable of the QorIQ blocks, and the
// interrupt line to the MPIC.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>

#include <orvek/host/models.h>
#include <orvek/host/platform.h>

namespace orvek {

namespace {

constexpr u32 GPDIR = 0x00, GPODR = 0x04, GPDAT = 0x08, GPIER = 0x0c, GPIMR = 0x10, GPICR = 0x14, GPIBE = 0x18;

u32 line_bit(unsigned line) { return 0x80000000u >> line; }

// Inputs whose level can be seen.
u32 visible_inputs(const host_gpio_block* g)
{
    u32 inputs = ~g->dir;
    if (g->kind == host_gpio_block_kind::qoriq)
        inputs &= g->ibe;
    return inputs;
}

u32 data_read(const host_gpio_block* g)
{
    u32 outputs = g->kind == host_gpio_block_kind::mpc8572 ? 0 : g->dat & g->dir;
    return outputs | (g->pins & visible_inputs(g));
}

void update_irq(host_gpio_block* g)
{
    if (g->mpic)
        host_mpic_set_line(g->mpic, g->source, (g->ier & g->imr) != 0);
}

u32 swap_if(const host_gpio_block* g, u32 v) { return g->little_endian ? __builtin_bswap32(v) : v; }

u32 gpio_read(void* dev, u32 offset, unsigned size)
{
    auto* g = static_cast<host_gpio_block*>(dev);
    g->accesses++;
    if (size != 4)
        return 0;
    u32 v = 0;
    switch (offset) {
    case GPDIR: v = g->dir; break;
    case GPODR: v = g->odr; break;
    case GPDAT: v = data_read(g); break;
    case GPIER: v = g->ier; break;
    case GPIMR: v = g->imr; break;
    case GPICR: v = g->icr; break;
    case GPIBE: v = g->ibe; break;
    default: break;
    }
    return swap_if(g, v);
}

void gpio_write(void* dev, u32 offset, unsigned size, u32 value)
{
    auto* g = static_cast<host_gpio_block*>(dev);
    g->accesses++;
    if (size != 4)
        return;
    value = swap_if(g, value);
    switch (offset) {
    case GPDIR: g->dir = value; break;
    case GPODR: g->odr = value; break;
    case GPDAT: g->dat = value; break;
    case GPIER: g->ier &= ~value; break;
    case GPIMR: g->imr = value; break;
    case GPICR: g->icr = value; break;
    case GPIBE: g->ibe = value; break;
    default: break;
    }
    update_irq(g);
}

constexpr host_mmio_ops gpio_ops = {gpio_read, gpio_write};

}  // namespace

int host_gpio_block_init(host_gpio_block* g, phys_addr_t base, host_mpic* mpic, unsigned source,
                         host_gpio_block_kind kind, bool little_endian)
{
    *g = host_gpio_block{};
    g->base = base;
    g->mpic = mpic;
    g->source = source;
    g->kind = kind;
    g->little_endian = little_endian;
    return host_mmio_register(base, HOST_GPIO_BLOCK_SIZE, &gpio_ops, g);
}

void host_gpio_block_set_pin(host_gpio_block* g, unsigned line, bool level)
{
    u32 bit = line_bit(line);
    bool was = g->pins & bit;
    if (level)
        g->pins |= bit;
    else
        g->pins &= ~bit;
    if (was == level || !(visible_inputs(g) & bit))
        return;
    // A falling edge always counts; a rising one only on both-edge lines.
    if (!level || !(g->icr & bit))
        g->ier |= bit;
    update_irq(g);
}

bool host_gpio_block_output(const host_gpio_block* g, unsigned line) { return g->dat & g->dir & line_bit(line); }

}  // namespace orvek
