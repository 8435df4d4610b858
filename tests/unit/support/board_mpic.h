// The board's MPIC model behind a minimal interrupt chip, for tests whose
// device models raise MPIC lines: level-sensed sources at priority 8 with
// their vector equal to the source number, delivered to CPU 0, in a linear
// domain on the board tree's MPIC node, with the host's pending-interrupt
// query reading the model's acknowledge register.
#pragma once

#include <initializer_list>

#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/irq.h>
#include <orvek/irqdomain.h>
#include <orvek/of.h>

namespace test_support {

struct board_mpic {
    static constexpr unsigned SPURIOUS = 0xff;
    static inline orvek::irq_domain* domain;
    static inline orvek::u32 *sources, *cpu;

    static orvek::u32* vp(unsigned s) { return sources + s * 0x20 / 4; }
    static void mask(orvek::irq_data* d)
    {
        orvek::out_be32(vp(unsigned(d->hwirq)), orvek::in_be32(vp(unsigned(d->hwirq))) | 0x80000000);
    }
    static void unmask(orvek::irq_data* d)
    {
        orvek::out_be32(vp(unsigned(d->hwirq)), orvek::in_be32(vp(unsigned(d->hwirq))) & ~0x80000000u);
    }
    static void eoi(orvek::irq_data*) { orvek::out_be32(cpu + 0xb0 / 4, 0); }
    static int set_type(orvek::irq_data*, unsigned) { return 0; }
    static constexpr orvek::irq_chip chip = {
        .name = "test-pic", .startup = nullptr, .mask = mask, .unmask = unmask, .eoi = eoi, .set_type = set_type};
    static int map(orvek::irq_domain*, unsigned virq, unsigned long)
    {
        orvek::irq_set_chip_and_handler(virq, &chip, orvek::handle_fasteoi_irq);
        return 0;
    }
    static constexpr orvek::irq_domain_ops ops = {.map = map, .xlate = orvek::irq_domain_xlate_twocell};
    static unsigned get_irq()
    {
        unsigned v = orvek::in_be32(cpu + 0xa0 / 4) & 0x7ff;
        return v == SPURIOUS ? 0 : orvek::irq_find_mapping(domain, v);
    }

    // Programs the given sources and installs the domain; false when the
    // domain cannot be made.
    static bool start(std::initializer_list<unsigned> used)
    {
        using namespace orvek;
        sources = static_cast<u32*>(ioremap(HOST_MPIC_BASE + 0x10000, 256 * 0x20));
        cpu = static_cast<u32*>(ioremap(HOST_MPIC_BASE + 0x20000, 0x1000));
        auto* global = static_cast<u32*>(ioremap(HOST_MPIC_BASE + 0x1000, 0x1000));
        out_be32(global + 0xe0 / 4, SPURIOUS);
        iounmap(global);
        for (unsigned s : used) {
            out_be32(vp(s), 0x80000000 | 0x00400000 | (8 << 16) | s);
            out_be32(vp(s) + 4, 1);
        }
        out_be32(cpu + 0x80 / 4, 0);
        domain = irq_domain_add_linear(of_find_node_by_path("/soc@e0000000/pic@40000"), 256, &ops, nullptr);
        if (!domain)
            return false;
        host_irq = {.get_irq = get_irq, .handle_irq = nullptr};
        return true;
    }

    static void stop(std::initializer_list<unsigned> used)
    {
        using namespace orvek;
        host_irq = {};
        for (unsigned s : used)
            if (unsigned virq = irq_find_mapping(domain, s))
                irq_dispose_mapping(virq);
        irq_domain_remove(domain);
        iounmap(sources);
        iounmap(cpu);
    }
};

}  // namespace test_support
