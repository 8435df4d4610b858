// Model of a 74x164-style shift-register chain on an eSPI chip select: bytes
// shift through the registers while the chip select is active and are
// latched onto the outputs when it is released.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstddef>

#include <orvek/host/models.h>
#include <orvek/string.h>

namespace orvek {

namespace {

host_74x164_chain* to_chain(host_espi_slave* hw) { return reinterpret_cast<host_74x164_chain*>(hw); }

u8 chain_exchange(host_espi_slave* hw, u8 out, bool)
{
    host_74x164_chain* c = to_chain(hw);
    u8 serial_out = c->shift[c->registers - 1];
    for (unsigned r = c->registers - 1; r > 0; r--)
        c->shift[r] = c->shift[r - 1];
    c->shift[0] = out;
    c->clocked++;
    return serial_out;
}

void chain_select(host_espi_slave* hw, bool active)
{
    host_74x164_chain* c = to_chain(hw);
    if (active) {
        c->clocked = 0;
        return;
    }
    memcpy(c->outputs, c->shift, c->registers);
    if (c->log_len < HOST_74X164_LOG)
        memcpy(c->log[c->log_len++], c->shift, c->registers);
    c->latches++;
}

}  // namespace

void host_74x164_init(host_74x164_chain* chain, unsigned registers)
{
    *chain = host_74x164_chain{};
    chain->hw = {chain_exchange, chain_select};
    chain->registers = registers < 1 ? 1 : registers > HOST_74X164_MAX_REGISTERS ? HOST_74X164_MAX_REGISTERS : registers;
}

bool host_74x164_output(const host_74x164_chain* chain, unsigned line)
{
    return (chain->outputs[line / 8] >> (line % 8)) & 1;
}

}  // namespace orvek
