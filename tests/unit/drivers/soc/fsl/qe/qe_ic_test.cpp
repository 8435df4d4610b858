// The QE interrupt controller on the board's MPIC: mapping, masking and the
// demultiplexers of the split (high and low line) and combined forms.
#include <vector>

#include "qe_support.h"

#include <orvek/interrupt.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

using namespace orvek;
using namespace qe_test;

namespace {

// Checks two interrupt domains, one with separate high and low lines and one with a single line,
// that sit on the same modelled registers. Both are probed once and kept in static members, while
// SetUp clears the mask registers and the list of served sources for every test. The delivery
// tests connect the model to the board's MPIC, request handlers, raise sources and compare the
// order in which serve recorded them. They disconnect the model at the end, so that the next test
// chooses its own lines.
constexpr u32 QEIC = 0x80;
constexpr u32 CICR = QEIC + 0x00, CIMR = QEIC + 0x20, CRIMR = QEIC + 0x24;
constexpr unsigned HIGH_LINE = 60, LOW_LINE = 61, SINGLE_LINE = 62;

class QeIcTest : public ::testing::Test {
protected:
    static inline host_qe model;
    static inline irq_domain *split, *single;
    static inline std::vector<unsigned> served;
    static inline std::string probe_log;

    // Creating the platform device lets the driver bind, after which the domain can be found by
    // its node. Null means that the node, the device or the domain is missing, and SetUp turns
    // that into a failure.
    static irq_domain* probe(const char* path)
    {
        device_node* np = of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        if (!np || !of_platform_device_create(np, nullptr, nullptr))
            return nullptr;
        return irq_find_matching_host(np, DOMAIN_BUS_ANY);
    }
    // Filled in during the one probe and kept for the test that reads it, since the probe is not
    // repeated.
    static inline bool cicr_cleared;
    // The controllers are probed once for the program (they have no
    // remove); later runs find them bound.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(qe_mpic_up());
        // Attached on every run, before the early return, because TearDownTestSuite detaches it
        // each time. The probe below needs the registers in place.
        ASSERT_EQ(host_qe_attach(&model, QE_PHYS, MURAM_OFFSET, MURAM_SIZE), 0);
        if (split)
            return;
        console_capture cap;
        split = qe_ic_up(&model, &cicr_cleared);
        // Copied so that SetUp can still print the probe's messages when split is null.
        probe_log = test_support::console_text;
        single = probe("/qe@e0100000/qeic-single@80");
    }
    static void TearDownTestSuite() { host_qe_detach(&model); }
    void SetUp() override
    {
        ASSERT_NE(split, nullptr) << probe_log;
        ASSERT_NE(single, nullptr);
        served.clear();
        // A source left enabled by an earlier test must not be delivered in this one.
        host_qe_write(&model, CIMR, 4, 0);
        host_qe_write(&model, CRIMR, 4, 0);
    }

    // A handler that records its source and clears it at the controller,
    // as a QE block's driver acknowledges its event.
    struct source {
        unsigned hw;
        bool high;
        unsigned virq;
    };
    // The sources are level type, so one that stays pending would be delivered again after the
    // handler returns. Raising source 0 clears the line.
    static irqreturn_t serve(int, void* arg)
    {
        auto* s = static_cast<source*>(arg);
        served.push_back(s->hw);
        // Cleared only while it is still this source that is pending, so another one raised on the
        // line is not lost. Index 1 is the high line, 0 the low one.
        if (model.ic.pending[s->high] == s->hw)
            host_qe_ic_raise(&model, s->high, 0);
        return IRQ_RET_HANDLED;
    }
    // The address of s is both the handler's argument and the cookie for free_irq, so s must stay
    // in place until release. A failed assertion leaves only this function, not the calling test.
    static void request(irq_domain* d, source& s)
    {
        s.virq = irq_create_mapping(d, s.hw);
        ASSERT_NE(s.virq, 0u) << s.hw;
        ASSERT_EQ(request_irq(s.virq, serve, 0, "qe-test", &s), 0);
    }
    static void release(source& s)
    {
        // The handler goes before the mapping it was requested on.
        free_irq(s.virq, &s);
        irq_dispose_mapping(s.virq);
    }
};

TEST_F(QeIcTest, ProbeClearsTheConfigurationAndOffersSixtyFourSources)
{
    EXPECT_TRUE(cicr_cleared);
    EXPECT_EQ(split->revmap_size, 64u);
    EXPECT_NE(split, single);
}

TEST_F(QeIcTest, ReservedAndOutOfRangeSourcesAreNotMapped)
{
    // Sources 44 and 63 lie inside the domain's 64 entries, so it is the map operation that
    // refuses them. A null message marks a source that must be mapped.
    struct {
        unsigned hw;
        const char* message;
    } cases[] = {
        {4, "Can't map reserved IRQ"},
        {0, "Can't map reserved IRQ"},
        {16, "Can't map reserved IRQ"},
        {37, "Can't map reserved IRQ"},
        {44, "qe_ic_host_map: Invalid hw irq number for QEIC"},
        {63, "qe_ic_host_map: Invalid hw irq number for QEIC"},
        {1, nullptr},
        {43, nullptr},
    };
    for (auto& c : cases) {
        console_capture cap;
        unsigned virq = irq_create_mapping(split, c.hw);
        if (c.message) {
            EXPECT_EQ(virq, 0u) << c.hw;
            EXPECT_TRUE(cap.has(c.message)) << c.hw;
        } else {
            ASSERT_NE(virq, 0u) << c.hw;
            EXPECT_STREQ(irq_get_irq_data(virq)->chip->name, "QEIC");
            EXPECT_TRUE(irqd_is_level_type(irq_get_irq_data(virq))) << c.hw;
            irq_dispose_mapping(virq);
        }
    }
}

TEST_F(QeIcTest, MaskAndUnmaskTouchOnlyTheSourcesBit)
{
    // The bit falls as the source number rises. In these rows it is 16 - hw up to source 15 (10
    // gives bit 6, 0x40), 48 - hw in CRIMR (25 gives bit 23) and 63 - hw from 32 on (43 gives bit
    // 20).
    struct {
        unsigned hw;
        u32 reg, bit;
    } cases[] = {
        {1, CIMR, 0x00008000},  {3, CIMR, 0x00002000},   {10, CIMR, 0x00000040},  {15, CIMR, 0x00000002},
        {20, CRIMR, 0x10000000}, {25, CRIMR, 0x00800000}, {28, CRIMR, 0x00100000}, {32, CIMR, 0x80000000},
        {36, CIMR, 0x08000000}, {40, CIMR, 0x00800000},  {43, CIMR, 0x00100000},
    };
    for (auto& c : cases) {
        unsigned virq = irq_create_mapping(split, c.hw);
        ASSERT_NE(virq, 0u) << c.hw;
        irq_data* d = irq_get_irq_data(virq);
        u32 other = c.reg == CIMR ? CRIMR : CIMR;
        // Bits 24 and 0 belong to no source in the table, so they must survive both operations.
        host_qe_write(&model, c.reg, 4, 0x01000001);
        host_qe_write(&model, other, 4, 0x5a5a5a5a);
        d->chip->unmask(d);
        EXPECT_EQ(host_qe_reg(&model, c.reg), 0x01000001u | c.bit) << c.hw;
        d->chip->mask(d);
        EXPECT_EQ(host_qe_reg(&model, c.reg), 0x01000001u) << c.hw;
        // With all bits set beforehand, the result shows that mask_ack clears this one and no
        // other.
        host_qe_write(&model, c.reg, 4, 0xffffffff);
        d->chip->mask_ack(d);
        EXPECT_EQ(host_qe_reg(&model, c.reg), ~c.bit) << c.hw;
        EXPECT_EQ(host_qe_reg(&model, other), 0x5a5a5a5au) << c.hw;
        irq_dispose_mapping(virq);
    }
}

TEST_F(QeIcTest, SplitLinesServeTheirOwnVectorAndEndTheParentInterrupt)
{
    host_qe_ic_connect(&model, QEIC, host_board_mpic(), LOW_LINE, HIGH_LINE);
    source hi{32, true, 0}, lo{10, false, 0}, risc{20, false, 0};
    request(split, hi);
    request(split, lo);
    request(split, risc);
    // The count runs on across tests, so only the difference is compared.
    unsigned eois = host_board_mpic()->eoi_count;

    host_qe_ic_raise(&model, true, 32);
    EXPECT_EQ(served, std::vector<unsigned>({32}));
    host_qe_ic_raise(&model, false, 10);
    host_qe_ic_raise(&model, false, 20);
    EXPECT_EQ(served, std::vector<unsigned>({32, 10, 20}));
    EXPECT_EQ(host_board_mpic()->eoi_count - eois, 3u);

    // A disabled source is masked when it fires and served once enabled.
    disable_irq(lo.virq);
    host_qe_ic_raise(&model, false, 10);
    EXPECT_EQ(served.size(), 3u);
    // Bit 0x40 is source 10's. Its handler did not run, so the source is still pending when
    // enable_irq unmasks it.
    EXPECT_EQ(host_qe_reg(&model, CIMR) & 0x40, 0u);
    enable_irq(lo.virq);
    EXPECT_EQ(served, std::vector<unsigned>({32, 10, 20, 10}));
    release(hi);
    release(lo);
    release(risc);
    host_qe_ic_connect(&model, QEIC, nullptr, 0, 0);
}

TEST_F(QeIcTest, OneLineServesTheHighVectorFirst)
{
    host_qe_ic_connect(&model, QEIC, host_board_mpic(), SINGLE_LINE, SINGLE_LINE);
    source hi{33, true, 0}, lo{11, false, 0};
    request(single, hi);
    request(single, lo);
    {
        irq_save_guard irqs;  // both pending before the line is served
        // The low source is raised first on purpose: the order 33, 11 then comes from the
        // demultiplexer and not from the order of arrival.
        host_qe_ic_raise(&model, false, 11);
        host_qe_ic_raise(&model, true, 33);
    }
    EXPECT_EQ(served, std::vector<unsigned>({33, 11}));
    // With no high source pending, the low one must still be served.
    host_qe_ic_raise(&model, false, 11);
    EXPECT_EQ(served, std::vector<unsigned>({33, 11, 11}));
    release(hi);
    release(lo);
    host_qe_ic_connect(&model, QEIC, nullptr, 0, 0);
}

}  // namespace
