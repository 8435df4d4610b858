// Support for the QUICC Engine tests: the QE register-space model attached
// at the tree's address, the library's state cleared between tests, the
// console captured as text, and cases run in a process of their own (a step
// a boot takes once).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qe_private.h"
#include "support/board_mpic.h"
#include "support/console_capture.h"
#include "support/own_process.h"

#include <orvek/errno.h>
#include <orvek/host/qe_model.h>
#include <orvek/io.h>
#include <orvek/irqdomain.h>
#include <orvek/irqflags.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/slab.h>

namespace qe_test {

using test_support::console_capture;

constexpr orvek::phys_addr_t QE_PHYS = 0xe0100000;
constexpr orvek::u32 MURAM_OFFSET = 0x10000;
constexpr orvek::u32 MURAM_SIZE = 0x6000;

// Puts the library back to its state before the first reset.
inline void forget_qe()
{
    using namespace orvek;
    while (!list_empty(&muram.blocks)) {
        auto* b = list_first_entry(&muram.blocks, muram_block, head);
        list_del(&b->head);
        gen_pool_free(muram.pool, (unsigned long)b->start + GENPOOL_OFFSET, size_t(b->size));
        kfree(b);
    }
    if (muram.pool)
        gen_pool_destroy(muram.pool);
    if (muram.virt)
        iounmap(muram.virt);
    muram.pool = nullptr;
    muram.virt = nullptr;
    muram.phys = 0;
    if (qe_core.immr)
        iounmap(qe_core.immr);
    qe_core = {nullptr, ~phys_addr_t(0), 0, false, -1, {}, {}, 0};
    qe_fw = {};
}

inline orvek::device_node* qe_node()
{
    orvek::device_node* np = orvek::of_find_compatible_node(nullptr, nullptr, "fsl,qe");
    EXPECT_NE(np, nullptr);
    return np;
}

// Replaces (or adds) a property of the QE node for one test; the old value
// comes back when the object goes. The tree keeps replaced properties, so
// every property record given to it lives to the end of the program.
struct qe_property {
    struct stored {
        orvek::property prop{};
        std::vector<orvek::u8> value;
    };
    static inline std::deque<stored> kept;
    orvek::property* mine = nullptr;
    orvek::property* old = nullptr;

    static orvek::property* keep(const char* name, std::vector<orvek::u8> v)
    {
        stored& s = kept.emplace_back();
        s.value = std::move(v);
        s.prop.name = name;
        s.prop.length = int(s.value.size());
        s.prop.value = s.value.data();
        return &s.prop;
    }
    orvek::device_node* np;
    qe_property(const char* name, std::vector<orvek::u8> v) : qe_property(qe_node(), name, std::move(v)) {}
    // The same for a property of another node.
    qe_property(orvek::device_node* node, const char* name, std::vector<orvek::u8> v) : np(node)
    {
        int len = 0;
        const void* was = orvek::of_get_property(np, name, &len);
        if (was) {
            auto* o = static_cast<const orvek::u8*>(was);
            old = keep(name, std::vector<orvek::u8>(o, o + len));
        }
        mine = keep(name, std::move(v));
        EXPECT_EQ(orvek::of_update_property(np, mine), 0);
    }
    ~qe_property()
    {
        if (old)
            orvek::of_update_property(np, old);
        else
            orvek::of_remove_property(np, mine);
    }
};

inline std::vector<orvek::u8> cell(orvek::u32 v)
{
    return {orvek::u8(v >> 24), orvek::u8(v >> 16), orvek::u8(v >> 8), orvek::u8(v)};
}

// The board's MPIC with the lines of the QE interrupt controllers (60, 61
// and 62), set up once for the whole program: their demultiplexers stay
// chained to these lines.
inline bool qe_mpic_up()
{
    static bool up = test_support::board_mpic::start({60, 61, 62});
    return up;
}

// The split QE interrupt controller (qeic@80: high on MPIC 60, low on 61),
// probed once for the program over the model attached at the time (it has
// no remove); its domain, or null. *cicr_cleared: whether the probe wrote
// 0 over the configuration register's earlier value.
inline orvek::irq_domain* qe_ic_up(orvek::host_qe* m, bool* cicr_cleared = nullptr)
{
    using namespace orvek;
    static irq_domain* domain;
    static bool cleared;
    if (!domain && qe_mpic_up()) {
        host_qe_write(m, 0x80, 4, 0xdeadbeef);
        device_node* np = of_find_node_by_path("/qe@e0100000/qeic@80");
        if (np && of_platform_device_create(np, nullptr, nullptr))
            domain = irq_find_matching_host(np, DOMAIN_BUS_ANY);
        cleared = host_qe_reg(m, 0x80) == 0;
    }
    if (cicr_cleared)
        *cicr_cleared = cleared;
    return domain;
}

// The QE model at the tree's address, the library forgotten before and
// after.
class QeTest : public ::testing::Test {
protected:
    static inline orvek::host_qe qe;
    void SetUp() override
    {
        forget_qe();
        ASSERT_EQ(orvek::host_qe_attach(&qe, QE_PHYS, MURAM_OFFSET, MURAM_SIZE), 0);
    }
    void TearDown() override
    {
        forget_qe();
        orvek::host_qe_detach(&qe);
    }
};

}  // namespace qe_test
