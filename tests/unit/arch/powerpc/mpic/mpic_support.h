// The MPIC tests' fixture: the host MPIC model on the bus, a tree loaded
// per test, the controller started as the boards start it, and a handler
// that records what it saw.
#pragma once

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/machdep.h>
#include <orvek/arch/mpic.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/interrupt.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/io.h>
#include <orvek/irqflags.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>

#include "lib/test_support.h"
#include "kernel/irq/irq_support.h"

namespace mpic_test {

using orvek::u32;

constexpr orvek::phys_addr_t MODEL_BASE = 0xf1040000;
constexpr unsigned BOARD_FLAGS = orvek::MPIC_BIG_ENDIAN | orvek::MPIC_ONE_DEST_CPU;

inline orvek::host_mpic model;
inline const bool model_on_bus = orvek::host_mpic_init(&model, MODEL_BASE) == 0;

// What a test handler saw.
struct line_state {
    int calls = 0;
    unsigned in_service = 0;  // sources in service while the handler ran
    unsigned eoi_before = 0;  // end-of-interrupt writes before it ran
    int clear_source = -1;    // the source whose line the handler drops
    std::vector<int>* order = nullptr;
    int id = 0;
};

inline orvek::irqreturn_t record_handler(int, void* dev)
{
    auto* s = static_cast<line_state*>(dev);
    ++s->calls;
    s->in_service = model.nr_in_service;
    s->eoi_before = model.eoi_count;
    if (s->clear_source >= 0)
        orvek::host_mpic_set_line(&model, unsigned(s->clear_source), false);
    if (s->order)
        s->order->push_back(s->id);
    return orvek::IRQ_RET_HANDLED;
}

// The interrupt core's boot-time set-up, once per process, as start-up runs
// it before the board's interrupt set-up.
using irq_test::boot_irq_core;

class Mpic : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(model_on_bus);
        boot_irq_core();
        irq_flags = orvek::local_irq_save();
    }
    void TearDown() override
    {
        // The driver keeps its controllers for good; the test gives the bus
        // windows back so that later tests find free ones.
        for (orvek::mpic* m : started) {
            void __iomem* banks[] = {m->global_regs, m->timer_regs, m->this_cpu_regs, m->cpu_regs[0],
                                     m->isu_regs[0], m->error_regs};
            for (void __iomem* b : banks)
                if (b)
                    orvek::iounmap(b);
        }
        orvek::host_irq = {};
        orvek::local_irq_restore(irq_flags);
    }

    // Loads a tree and resets the model with the given block revision.
    void load(const char* tree, u32 brr1 = orvek::HOST_MPIC_BRR1_DEFAULT)
    {
        std::string path = std::string(ORVEK_TEST_DTB_DIR) + "/" + tree + ".dtb";
        std::ifstream in(path, std::ios::binary);
        ASSERT_TRUE(in) << path;
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
        orvek::unflatten_device_tree();
        model.brr1 = brr1;
        model.frozen_source = -1;
        orvek::host_mpic_reset(&model);
    }

    // Allocates and starts the controller as the boards do.
    orvek::mpic* start(unsigned flags = BOARD_FLAGS)
    {
        orvek::mpic* m = orvek::mpic_alloc(nullptr, 0, flags, 0, 256, " OpenPIC  ");
        EXPECT_NE(m, nullptr);
        if (m) {
            orvek::mpic_init(m);
            started.push_back(m);
        }
        return m;
    }

    unsigned map_and_request(orvek::mpic* m, unsigned long hw, line_state* s, unsigned long req_flags = 0)
    {
        unsigned virq = orvek::irq_create_mapping(m->domain, hw);
        EXPECT_NE(virq, 0u) << hw;
        EXPECT_EQ(orvek::request_irq(virq, record_handler, req_flags, "test", s), 0);
        return virq;
    }

    std::vector<char> blob;
    std::vector<orvek::mpic*> started;
    unsigned long irq_flags = 0;
    libtest::log_capture log;
};

}  // namespace mpic_test
