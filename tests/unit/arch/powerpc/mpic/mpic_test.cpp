// The MPIC driver against the host platform's MPIC model: set-up of every
// source, interrupt specifiers, trigger types, masking with its read-back
// poll, acknowledge and end-of-interrupt ordering, the spurious vector, and
// the error interrupt's demultiplexing.
#include "mpic_support.h"

namespace orvek {
// Drives the MPIC driver through its register model and checks the registers, the log and what the
// handlers recorded. A test calls load(), which installs a device tree and resets the shared
// model, and then start(), which brings up a controller. Raising a line makes a source pending,
// mpic_get_irq() acknowledges it and returns its virtual number, and generic_handle_irq() runs the
// handler and ends the interrupt. The MpicErrors tests begin with a later-revision controller
// already started and its summary interrupt looked up.
machine_desc ppc_md;
}

namespace {

using namespace mpic_test;

TEST_F(Mpic, InitMasksEverySourceAndRoutesItToTheBootCpu)
{
    load("mpic");
    orvek::mpic* m = start();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->num_sources, 256u);
    // All 256 sources sit in one unit, so the shift is 8 and the mask 0xff: a source number splits
    // into unit 0 and its own index.
    EXPECT_EQ(m->isu_size, 256u);
    EXPECT_EQ(m->isu_shift, 8u);
    EXPECT_EQ(m->isu_mask, 0xffu);
    EXPECT_TRUE(m->flags & orvek::MPIC_FREESCALE);
    EXPECT_TRUE(m->flags & orvek::MPIC_WIDE_VECTORS);
    EXPECT_FALSE(m->flags & orvek::MPIC_ERROR_MASK_PRESENT) << "revision 2.0 has no error bank";
    EXPECT_EQ(orvek::primary_mpic, m);
    EXPECT_EQ(orvek::irq_get_default_host(), m->domain);
    for (unsigned s = 0; s < 256; ++s) {
        // Bit 31 is the mask, bits 16 to 19 the priority and the low bits the vector, which equals
        // the source number: source 42 reads 0x8008002a, masked at priority 8.
        EXPECT_EQ(model.vp[s], 0x80080000u | s) << s;
        EXPECT_EQ(model.dest[s], 1u) << s;
    }
    for (unsigned t = 0; t < 4; ++t) {
        // The internal vectors sit just below the spurious one: timers start at 0x7f3 with
        // priority 9, and the four inter-processor interrupts take 0x7fb to 0x7fe with priority
        // 10.
        EXPECT_EQ(model.timer[t][2], 0x80090000u | (0x7f3 + t)) << t;
        EXPECT_EQ(model.timer[t][3], 1u) << t;
    }
    for (unsigned i = 0; i < 4; ++i)
        EXPECT_EQ(model.ipi_vp[i], 0x800a0000u | (0x7fb + i)) << i;
    EXPECT_EQ(model.spurious, 0x7ffu);
    EXPECT_EQ(model.gcr & 0x20000000u, 0x20000000u) << "pass-through disabled";
    EXPECT_EQ(model.ctpr, 0u);
    const std::string& text = log.text();
    EXPECT_NE(text.find("mpic: Setting up MPIC \" OpenPIC  \" version 1.2 at f1040000, max 1 CPUs"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("mpic: ISU size: 256, shift: 8, mask: ff"), std::string::npos) << text;
    EXPECT_NE(text.find("mpic: Initializing for 256 sources"), std::string::npos) << text;
}

TEST_F(Mpic, PlainOpenPicHasEightBitVectorsAndNoFreescaleSpecifiers)
{
    load("mpic-plain");
    orvek::mpic* m = start(0);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(m->flags & orvek::MPIC_BIG_ENDIAN) << "from the node's big-endian property";
    // The internal vectors keep their distance from the spurious vector when it shrinks to eight
    // bits: 0xff - 0xf3 is 12, as is 0x7ff - 0x7f3.
    EXPECT_EQ(m->spurious_vector, 0xffu);
    EXPECT_EQ(m->timer_vectors[0], 0xf3u);
    EXPECT_EQ(model.spurious, 0xffu);
    // The third cell has no meaning for this controller, so the result is plain source 7. With the
    // Freescale flag the same cells name timer 7, vector 0x7fa.
    const u32 intspec[4] = {7, 2, 3, 0};
    unsigned long hw = 0;
    unsigned type = 99;
    EXPECT_EQ(m->domain->ops->xlate(m->domain, m->node, intspec, 4, &hw, &type), 0);
    EXPECT_EQ(hw, 7u);
    EXPECT_EQ(type, orvek::IRQ_TYPE_LEVEL_HIGH);
}

TEST_F(Mpic, DeviceTreeSpecifiers)
{
    load("mpic");
    orvek::mpic* m = start();
    ASSERT_NE(m, nullptr);
    struct Case {
        // The cells are number, sense, kind and, for errors, an index. Kind 2 is an
        // inter-processor interrupt, 0x7fb + 3 = 0x7fe, and kind 3 a timer, 0x7f3 + 7 = 0x7fa.
        // Numbers 4 and 8 are the first past their ranges, and kind 4 is refused.
        std::vector<u32> cells;
        int ret;
        unsigned long hw;
        unsigned type;
    } cases[] = {
        {{42, 0}, 0, 42, orvek::IRQ_TYPE_EDGE_RISING},
        {{42, 1}, 0, 42, orvek::IRQ_TYPE_LEVEL_LOW},
        {{42, 2}, 0, 42, orvek::IRQ_TYPE_LEVEL_HIGH},
        {{42, 7}, 0, 42, orvek::IRQ_TYPE_EDGE_FALLING},
        {{42}, 0, 42, orvek::IRQ_TYPE_NONE},
        {{26, 2, 0, 0}, 0, 26, orvek::IRQ_TYPE_LEVEL_HIGH},
        {{9, 1, 1, 5}, 0, 9, orvek::IRQ_TYPE_LEVEL_LOW},  // error kind without the error bank
        {{3, 2, 2, 0}, 0, 0x7fe, orvek::IRQ_TYPE_LEVEL_HIGH},
        {{4, 2, 2, 0}, -EINVAL, 0, 0},
        {{7, 2, 3, 0}, 0, 0x7fa, orvek::IRQ_TYPE_LEVEL_HIGH},
        {{8, 2, 3, 0}, -EINVAL, 0, 0},
        {{0, 2, 4, 0}, -EINVAL, 0, 0},
    };
    for (const Case& c : cases) {
        unsigned long hw = 0;
        // Starts at a value no case expects, so a translation that succeeds without setting the
        // type is noticed.
        unsigned type = 99;
        int ret = m->domain->ops->xlate(m->domain, m->node, c.cells.data(), unsigned(c.cells.size()), &hw, &type);
        EXPECT_EQ(ret, c.ret) << c.cells[0] << " kind " << (c.cells.size() > 2 ? c.cells[2] : 0);
        if (ret || c.ret)
            continue;
        EXPECT_EQ(hw, c.hw) << c.cells[0];
        EXPECT_EQ(type, c.type) << c.cells[0];
    }
}

TEST_F(Mpic, TriggerTypes)
{
    load("mpic");
    orvek::mpic* m = start();
    ASSERT_NE(m, nullptr);
    // A freshly reset source reads as edge falling and is left as it is.
    unsigned virq = orvek::irq_create_mapping(m->domain, 42);
    ASSERT_NE(virq, 0u);
    orvek::irq_data* d = orvek::irq_get_irq_data(virq);
    EXPECT_EQ(orvek::irqd_get_trigger_type(d), orvek::IRQ_TYPE_EDGE_FALLING);
    EXPECT_TRUE(d->common->state & orvek::IRQ_DATA_TRIGGER_SET);
    EXPECT_EQ(model.vp[42], 0x80080000u | 42);
    struct {
        unsigned type;
        // 0x00400000 selects level and 0x00800000 high or rising, so level high sets both and
        // falling edge neither. Both edges programs the same bits as falling, yet the descriptor
        // must still report the type that was asked for.
        u32 bits;
    } cases[] = {
        {orvek::IRQ_TYPE_LEVEL_LOW, 0x00400000},   {orvek::IRQ_TYPE_LEVEL_HIGH, 0x00c00000},
        {orvek::IRQ_TYPE_EDGE_RISING, 0x00800000}, {orvek::IRQ_TYPE_EDGE_BOTH, 0},
        {orvek::IRQ_TYPE_EDGE_FALLING, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(orvek::irq_set_irq_type(virq, c.type), 0);
        EXPECT_EQ(model.vp[42] & 0x00c00000u, c.bits) << c.type;
        EXPECT_EQ(model.vp[42] & 0x7ffu, 42u) << "vector kept";
        EXPECT_EQ(orvek::irqd_get_trigger_type(d), c.type);
    }
    // The default type reads back what the hardware has.
    EXPECT_EQ(orvek::irq_set_irq_type(virq, orvek::IRQ_TYPE_LEVEL_HIGH), 0);
    EXPECT_EQ(orvek::irq_set_irq_type(virq, orvek::IRQ_TYPE_SENSE_MASK), 0);
    EXPECT_EQ(orvek::irqd_get_trigger_type(d), orvek::IRQ_TYPE_LEVEL_HIGH);
}

TEST_F(Mpic, MappingRefusals)
{
    load("mpic-protected");
    orvek::mpic* m = start();
    ASSERT_NE(m, nullptr);
    // Initialization skips the source altogether: it has neither priority 8 nor its vector, unlike
    // its neighbour, source 6.
    EXPECT_EQ(model.vp[5], 0x80000000u) << "a firmware source is left alone";
    EXPECT_EQ(model.vp[6], 0x80080006u);
    log.clear();
    // 0x7ff and 256 both lie outside the sources, but only the second is checked for a message.
    EXPECT_EQ(orvek::irq_create_mapping(m->domain, 0x7ff), 0u) << "the spurious vector";
    EXPECT_EQ(orvek::irq_create_mapping(m->domain, 256), 0u);
    EXPECT_NE(log.text().find("mpic: Mapping of source 0x100 failed, source out of range !"), std::string::npos)
        << log.text();
    EXPECT_EQ(orvek::irq_create_mapping(m->domain, 5), 0u);
    EXPECT_NE(log.text().find("mpic: Mapping of source 0x5 failed, source protected by firmware !"),
              std::string::npos)
        << log.text();
    EXPECT_NE(orvek::irq_create_mapping(m->domain, 6), 0u);
}

TEST_F(Mpic, ProtectedSourceAcknowledgedIsEndedAndIgnored)
{
    load("mpic-protected");
    orvek::mpic* m = start();
    ASSERT_NE(m, nullptr);
    // Firmware unmasked its source; the kernel must not handle it.
    model.vp[5] = 0x00080005;
    // The source has to be unmasked and also routed to the boot CPU before raising its line can
    // deliver anything.
    model.dest[5] = 1;
    orvek::host_mpic_set_line(&model, 5, true);
    log.clear();
    unsigned eois = model.eoi_count;
    EXPECT_EQ(orvek::mpic_get_irq(), 0u);
    // Returning 0 means no handler will run, so the driver must write the end of interrupt itself.
    // Left in service, the source would hold back others of equal or lower priority.
    EXPECT_EQ(model.eoi_count, eois + 1);
    EXPECT_EQ(model.nr_in_service, 0u);
    EXPECT_NE(log.text().find(" OpenPIC  : Got protected source 5 !"), std::string::npos) << log.text();
}

TEST_F(Mpic, RequestUnmasksAndFreeMasks)
{
    load("mpic");
    orvek::mpic* m = start();
    ASSERT_NE(m, nullptr);
    line_state s;
    unsigned virq = map_and_request(m, 42, &s);
    EXPECT_EQ(model.vp[42] & 0x80000000u, 0u);
    // The cookie must be the pointer given at request time, and freeing the last handler masks the
    // source again.
    EXPECT_NE(orvek::free_irq(virq, &s), nullptr);
    EXPECT_EQ(model.vp[42] & 0x80000000u, 0x80000000u);
}

TEST_F(Mpic, MaskPollGivesUpWithAReport)
{
    load("mpic");
    orvek::mpic* m = start();
    ASSERT_NE(m, nullptr);
    unsigned virq = orvek::irq_create_mapping(m->domain, 5);
    ASSERT_NE(virq, 0u);
    // Set only after the mapping exists, so that the timeout comes from the unmask call alone. The
    // poll is bounded: the call returns with a report, and the source stays masked.
    model.frozen_source = 5;  // the mask bit never changes
    log.clear();
    orvek::mpic_unmask_irq(orvek::irq_get_irq_data(virq));
    EXPECT_NE(log.text().find("mpic_unmask_irq: timeout on hwirq 5"), std::string::npos) << log.text();
    EXPECT_EQ(model.vp[5] & 0x80000000u, 0x80000000u);
    model.frozen_source = -1;
}

TEST_F(Mpic, AcknowledgeBeforeHandlerAndEndAfterIt)
{
    load("mpic");
    orvek::mpic* m = start();
    ASSERT_NE(m, nullptr);
    line_state s;
    unsigned virq = map_and_request(m, 42, &s, orvek::IRQ_TYPE_LEVEL_HIGH);
    orvek::host_mpic_set_line(&model, 42, true);
    ASSERT_EQ(orvek::mpic_get_irq(), virq);
    // mpic_get_irq() is itself the acknowledge: it puts the source in service before a handler is
    // called, so each successful call needs an end of interrupt.
    EXPECT_EQ(model.nr_in_service, 1u);
    unsigned eois = model.eoi_count;
    orvek::generic_handle_irq(virq);
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(s.in_service, 1u) << "the handler runs while the source is in service";
    EXPECT_EQ(s.eoi_before, eois) << "the end of interrupt follows the handler";
    EXPECT_EQ(model.eoi_count, eois + 1);
    EXPECT_EQ(model.nr_in_service, 0u);
    // A level source whose cause is still there comes back after the EOI.
    EXPECT_EQ(orvek::mpic_get_irq(), virq);
    // The handler now drops the line itself, so the source is no longer pending when its end of
    // interrupt is written.
    s.clear_source = 42;
    orvek::generic_handle_irq(virq);
    EXPECT_EQ(orvek::mpic_get_irq(), 0u) << "nothing left: the spurious vector";
}

TEST_F(Mpic, SpuriousVectorEndedOnlyWhenAsked)
{
    load("mpic");
    ASSERT_NE(start(), nullptr);
    unsigned eois = model.eoi_count;
    EXPECT_EQ(orvek::mpic_get_irq(), 0u);
    EXPECT_EQ(model.eoi_count, eois);

    // Loading again resets the model, so the second controller starts from fresh registers. Both
    // stay in the fixture's list, and tear-down gives back the windows of each.
    load("mpic");
    ASSERT_NE(start(BOARD_FLAGS | orvek::MPIC_EOI_ON_SPURIOUS), nullptr);
    eois = model.eoi_count;
    EXPECT_EQ(orvek::mpic_get_irq(), 0u);
    EXPECT_EQ(model.eoi_count, eois + 1);
}

TEST_F(Mpic, HigherPrioritySourceNestsOverOneInService)
{
    load("mpic");
    orvek::mpic* m = start();
    ASSERT_NE(m, nullptr);
    line_state a, b;
    unsigned va = map_and_request(m, 42, &a, orvek::IRQ_TYPE_LEVEL_HIGH);
    // Numbers below 16 are the legacy ISA lines and keep their priority: the
    // second source needs a number above them.
    for (unsigned src = 100; orvek::irq_create_mapping(m->domain, src) < 16; ++src)
        ;
    unsigned vb = map_and_request(m, 43, &b, orvek::IRQ_TYPE_LEVEL_HIGH);
    ASSERT_GE(vb, 16u);
    orvek::host_mpic_set_line(&model, 42, true);
    ASSERT_EQ(orvek::mpic_get_irq(), va);
    orvek::host_mpic_set_line(&model, 43, true);
    EXPECT_EQ(orvek::mpic_get_irq(), 0u) << "equal priority waits for the end of interrupt";
    // Both sources start at priority 8, so 43 has to be raised to 9 before it can interrupt 42. It
    // then goes into service on top, with neither ended.
    orvek::mpic_irq_set_priority(vb, 9);
    EXPECT_EQ(model.vp[43] & 0x000f0000u, 0x00090000u);
    EXPECT_EQ(orvek::mpic_get_irq(), vb);
    EXPECT_EQ(model.nr_in_service, 2u);
}

TEST_F(Mpic, DeliveredThroughTheExternalInterruptOnce)
{
    load("mpic");
    orvek::mpic* m = start();
    ASSERT_NE(m, nullptr);
    line_state s;
    // Without this the level source would still be asserted after its end of interrupt and would
    // be delivered again, so the handler would run more than once.
    s.clear_source = 42;
    map_and_request(m, 42, &s, orvek::IRQ_TYPE_LEVEL_HIGH);
    orvek::host_irq.get_irq = orvek::mpic_get_irq;
    orvek::host_irq.handle_irq = [](unsigned virq) { orvek::generic_handle_irq(virq); };
    const orvek::host_irq_stats before = orvek::host_irq_counts;
    // The fixture runs tests with interrupts off. They are enabled before the line is raised so
    // that delivery happens on the host's own external-interrupt path, and disabled again before
    // the counts are read.
    orvek::local_irq_enable();
    orvek::host_mpic_set_line(&model, 42, true);
    orvek::local_irq_disable();
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(orvek::host_irq_counts.external_count, before.external_count + 1);
    EXPECT_EQ(orvek::host_irq_counts.spurious_count, before.spurious_count);
    EXPECT_EQ(model.nr_in_service, 0u);
}

// The error interrupt of a revision 4.1 controller.
class MpicErrors : public Mpic {
protected:
    void SetUp() override
    {
        Mpic::SetUp();
        load("mpic", 0x00400401);
        m = start();
        ASSERT_NE(m, nullptr);
        // Only looks the mapping up: the driver maps and requests source 16 itself while it
        // starts, so 0 here would mean that the error set-up did not happen.
        summary = orvek::irq_find_mapping(m->domain, 16);
    }
    unsigned request_error(unsigned index, line_state* s)
    {
        // Kind 1 with an index names one error behind source 16. It translates to that error's own
        // vector, not to 16, so every error gets a separate virtual interrupt.
        const u32 intspec[4] = {16, 2, 1, index};
        unsigned long hw = 0;
        unsigned type = 0;
        EXPECT_EQ(m->domain->ops->xlate(m->domain, m->node, intspec, 4, &hw, &type), 0);
        EXPECT_EQ(hw, m->error_vectors[index]);
        return map_and_request(m, hw, s);
    }
    // Takes the summary interrupt as the external-interrupt path does.
    void take_interrupt()
    {
        unsigned virq = orvek::mpic_get_irq();
        ASSERT_EQ(virq, summary);
        orvek::generic_handle_irq(virq);
    }
    orvek::mpic* m = nullptr;
    unsigned summary = 0;
};

TEST_F(MpicErrors, BankSetUpWithEveryErrorMasked)
{
    EXPECT_TRUE(m->flags & orvek::MPIC_ERROR_MASK_PRESENT);
    // The 32 error vectors end right below the timers: 0x7d3 + 31 = 0x7f2. Index 32, tried at the
    // end, is the first one out of range.
    EXPECT_EQ(m->error_vectors[31], 0x7f2u);
    EXPECT_EQ(m->error_vectors[0], 0x7d3u);
    EXPECT_EQ(model.eimr, 0xffffffffu);
    ASSERT_NE(summary, 0u);
    EXPECT_NE(orvek::irq_to_desc(summary)->action, nullptr);
    EXPECT_EQ(model.vp[16] & 0x80000000u, 0u) << "the summary interrupt is requested";
    const u32 intspec[4] = {16, 2, 1, 32};
    unsigned long hw;
    unsigned type;
    EXPECT_EQ(m->domain->ops->xlate(m->domain, m->node, intspec, 4, &hw, &type), -EINVAL);
}

TEST_F(MpicErrors, RequestUnmasksOneErrorAndFreeMasksIt)
{
    line_state s;
    unsigned virq = request_error(3, &s);
    // Errors are numbered from the most significant bit: error 3 is 0x80000000 >> 3 = 0x10000000,
    // and clearing it in an all-ones mask leaves 0xefffffff.
    EXPECT_EQ(model.eimr, 0xefffffffu);
    orvek::free_irq(virq, &s);
    EXPECT_EQ(model.eimr, 0xffffffffu) << "masking error 3 sets 0x10000000";
}

TEST_F(MpicErrors, MostSignificantErrorDispatchedFirst)
{
    std::vector<int> order;
    line_state e0, e31;
    e0.order = e31.order = &order;
    e0.id = 0;
    e31.id = 31;
    // Requested in the opposite order to the expected one, so the result cannot come from the
    // order of requests. The reported value 0x80000001 has the bits of errors 0 and 31, and one
    // summary interrupt serves both.
    request_error(31, &e31);
    request_error(0, &e0);
    orvek::host_mpic_report_errors(&model, 0x80000001);
    take_interrupt();
    EXPECT_EQ(order, (std::vector<int>{0, 31}));
    EXPECT_EQ(model.nr_in_service, 0u);
}

TEST_F(MpicErrors, OnlyMaskedErrorsAreNotHandled)
{
    line_state e31;
    request_error(31, &e31);
    model.eimr = 0xffffffff;       // error 31 masked behind the driver's back
    model.eisr = 0x00000001;
    // The summary is entered directly, without an acknowledge, since only the handling matters
    // here. The one reported bit is also set in the mask, so nothing is left to dispatch and the
    // handler of error 31 must not run.
    orvek::generic_handle_irq(summary);
    EXPECT_EQ(e31.calls, 0);
}

TEST_F(MpicErrors, UnmappedErrorIsMaskedWithAWarning)
{
    model.eimr = 0;  // error 7 unmasked although nobody asked for it
    orvek::host_mpic_report_errors(&model, 0x01000000);
    log.clear();
    take_interrupt();
    // Error 7 is 0x80000000 >> 7 = 0x01000000. Only that bit is set in the mask, so an error
    // without a mapping cannot raise the summary again while the other errors stay as they were.
    EXPECT_EQ(model.eimr, 0x01000000u);
    EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
}

}  // namespace
