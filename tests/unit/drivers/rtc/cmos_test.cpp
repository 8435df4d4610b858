// The MC146818 library and the "rtc_cmos" driver on the clock model of the
// board's ports (host/mc146818_model.h): BCD times and two-digit years, the
// SET and divider bits around a write, a clock stuck in its update, the
// probe's checks and messages, alarms through the class and the interrupt,
// the alarm range by the alarm registers, alarm registers that say "any",
// and the /proc lines.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/base64.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/host/mc146818_model.h>
#include <orvek/ioport.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/mc146818rtc.h>
#include <orvek/platform_device.h>
#include <orvek/rtc.h>
#include <orvek/seq_file.h>
#include <orvek/timekeeping.h>

#include "rtc-cmos.h"
#include "support/console_capture.h"

namespace {

using namespace orvek;

// In January and at a whole hour, so the year cases below can expect month 0, and an alarm ten
// seconds on is 08:00:10, with no carry into minutes or hours.
constexpr s64 CMOS_T0 = 1800000000;  // 2027-01-15 08:00:00

rtc_time tm_of(s64 secs)
{
    rtc_time tm;
    rtc_time64_to_tm(secs, &tm);
    return tm;
}

// Each case gets a fresh model started at CMOS_T0. The index into model.regs is the chip's
// register number: 1, 3 and 5 are the alarm's seconds, minutes and hours, 9 is the year, 10 and 11
// are control registers A and B, and 12 holds the interrupt flags.
class Mc146818 : public ::testing::Test {
protected:
    host_mc146818 model{};
    void SetUp() override { host_mc146818_init(&model, CMOS_T0); }
    void TearDown() override { host_mc146818_exit(&model); }
};

TEST_F(Mc146818, GetTimeReadsBcdAndTwoDigitYears)
{
    rtc_time tm;
    ASSERT_EQ(mc146818_get_time(&tm, 1000), 0);
    EXPECT_EQ(rtc_tm_to_time64(&tm), CMOS_T0);
    // The chip keeps two digits, so the library picks the century: below 70 is 20xx, the rest
    // 19xx. tm_year counts from 1900, so 0x69 gives 169 (2069) and 0x70 gives 70 (1970), the two
    // sides of the split.
    struct {
        u8 year;
        int tm_year;
    } years[] = {{0x69, 169}, {0x70, 70}, {0x00, 100}, {0x99, 99}};
    for (auto& c : years) {
        model.regs[11] |= RTC_SET;  // hold the clock while the year is put in
        model.running = false;
        model.regs[9] = c.year;
        ASSERT_EQ(mc146818_get_time(&tm, 1000), 0);
        // The cast makes a failure print the year byte as a number; a u8 would be streamed as a
        // character.
        EXPECT_EQ(tm.tm_year, c.tm_year) << int(c.year);
        EXPECT_EQ(tm.tm_mon, 0);
    }
}

TEST_F(Mc146818, SetTimeHoldsTheClockAndRestoresItsRegisters)
{
    // Beyond the 32-bit signed range of seconds, yet still before 2070, so its year 65 reads back
    // as 2065.
    rtc_time tm = tm_of(3000000000LL);  // 2065-01-24
    ASSERT_EQ(mc146818_set_time(&tm), 0);
    EXPECT_EQ(model.regs[10], 0x26) << "divider restored";
    EXPECT_EQ(model.regs[11], 0x02) << "SET cleared";
    EXPECT_EQ(host_mc146818_now(&model), 3000000000LL);
    usleep_range(2000000, 2000000);
    EXPECT_EQ(host_mc146818_now(&model), 3000000002LL) << "running again";
    // 2070 would be stored as 70, which reads back as 1970, so the library refuses it. The clock
    // still showing the earlier time proves that the refusal comes before the registers are
    // touched.
    tm.tm_year = 170;  // 2070
    EXPECT_EQ(mc146818_set_time(&tm), -EINVAL);
    EXPECT_EQ(host_mc146818_now(&model), 3000000002LL);
}

TEST_F(Mc146818, AClockStuckInItsUpdateTimesOutAfterASecond)
{
    model.uip_stuck = true;
    // Filled with a real time first, so that the all-zero comparison below can only pass if the
    // failing call cleared it.
    rtc_time tm = tm_of(CMOS_T0);
    s64 start = ktime_get();
    EXPECT_EQ(mc146818_get_time(&tm, 1000), -ETIMEDOUT);
    // The timeout of 1000 is in milliseconds: the call must wait the full second before giving up,
    // but not a second one.
    EXPECT_GE(ktime_get() - start, NSEC_PER_SEC);
    EXPECT_LT(ktime_get() - start, 2 * NSEC_PER_SEC);
    rtc_time zero = {};
    EXPECT_EQ(memcmp(&tm, &zero, sizeof tm), 0) << "the time is zeroed";
    EXPECT_FALSE(mc146818_does_rtc_work());

}

// The driver on a platform device with the two ports and, when given, an
// interrupt line the test delivers.
class RtcCmos : public Mc146818 {
protected:
    platform_device* pdev = nullptr;
    resource ports{};
    int irq = -1;
    hrtimer line{};
    // A timer callback is a plain function pointer, so the lambda in SetUp cannot capture the
    // fixture and finds it here. SetUp sets it again for each case.
    static RtcCmos* self;

    // Registers only the device and starts the line; the cases call cmos_do_probe themselves, so
    // they can choose the ports, the interrupt and the state of the model first.
    void SetUp() override
    {
        Mc146818::SetUp();
        self = this;
        ports = {};
        ports.start = 0x70;
        ports.end = 0x71;
        ports.flags = IORESOURCE_IO;
        pdev = platform_device_register_simple("rtc_cmos", PLATFORM_ID_AUTO, nullptr, 0);
        ASSERT_FALSE(IS_ERR_OR_NULL(pdev));
        // The line: each millisecond the model is brought up to date, and
        // a raised IRQF is delivered.
        hrtimer_init(&line, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
        line.callback = [](hrtimer* t) {
            host_mc146818_sync(&self->model);
            // With irq at -1 the model still advances but nothing is delivered, which is how the
            // cases without an interrupt run.
            if (self->irq >= 0 && (self->model.regs[12] & RTC_IRQF))
                generic_handle_irq(unsigned(self->irq));
            hrtimer_forward(t, ktime_get(), NSEC_PER_MSEC);
            return HRTIMER_RESTART;
        };
        hrtimer_start(&line, NSEC_PER_MSEC, HRTIMER_MODE_REL);
    }
    void TearDown() override
    {
        // The timer goes first because its callback uses the model and may call into the driver's
        // handler. The driver is removed only if a probe left driver data behind, and the model
        // goes last, after everything that reads its ports.
        hrtimer_cancel(&line);
        if (pdev && dev_get_drvdata(&pdev->dev))
            cmos_do_remove(&pdev->dev);
        devres_release_all(&pdev->dev);
        platform_device_unregister(pdev);
        Mc146818::TearDown();
    }
    // Allocates one interrupt number from 1 up, gives it a chip that does nothing and clears
    // IRQ_NOREQUEST so that the driver can request it. Call it before the probe, which takes the
    // number as an argument.
    void with_irq()
    {
        irq = irq_alloc_descs(-1, 1, 1, 0);
        ASSERT_GT(irq, 0);
        irq_set_chip_and_handler(unsigned(irq), &dummy_irq_chip, handle_simple_irq);
        irq_clear_status_flags(unsigned(irq), IRQ_NOREQUEST);
    }
    // The clock registered below the device.
    rtc_device* rtc()
    {
        device* d = class_find_device(rtc_class, nullptr, &pdev->dev,
                                      [](device* dev, const void* parent) { return int(dev->parent == parent); });
        if (!d)
            return nullptr;
        put_device(d);  // the device holds it
        return to_rtc_device(d);
    }
};
RtcCmos* RtcCmos::self;

TEST_F(RtcCmos, WithoutAnInterruptTheClockHasNoAlarms)
{
    test_support::console_capture console;
    ASSERT_EQ(cmos_do_probe(&pdev->dev, &ports, -1), 0);
    EXPECT_TRUE(console.has("no alarms, 114 bytes nvram")) << test_support::console_text;
    rtc_device* r = rtc();
    EXPECT_FALSE(test_bit(RTC_FEATURE_ALARM, &r->features));
    EXPECT_EQ(r->irq_freq, 1024);
    // The low four bits select the periodic rate: 6 gives 32768 >> 5 = 1024 Hz, the irq_freq
    // checked above.
    EXPECT_EQ(model.regs[10], 0x26);
    EXPECT_EQ(r->set_offset_nsec, NSEC_PER_SEC / 2);
    // The alarm registers hold only a time of day, so the furthest moment that is not ambiguous is
    // one second short of a day: 24 * 3600 - 1.
    EXPECT_EQ(r->alarm_offset_max, 86399u);

    // Reads follow the clock; a set time reads back.
    rtc_time tm;
    ASSERT_EQ(rtc_read_time(r, &tm), 0);
    EXPECT_EQ(rtc_tm_to_time64(&tm), host_mc146818_now(&model));
    usleep_range(3000000, 3000000);
    ASSERT_EQ(rtc_read_time(r, &tm), 0);
    EXPECT_EQ(rtc_tm_to_time64(&tm), host_mc146818_now(&model));
    tm = tm_of(CMOS_T0 + 86400 * 365);
    ASSERT_EQ(rtc_set_time(r, &tm), 0);
    ASSERT_EQ(rtc_read_time(r, &tm), 0);
    EXPECT_EQ(rtc_tm_to_time64(&tm), CMOS_T0 + 86400 * 365);
    // Ten seconds ahead of the time just set, so the refusal cannot come from an alarm in the
    // past.
    rtc_wkalrm alarm = {.enabled = 1, .pending = 0, .time = tm_of(CMOS_T0 + 86400 * 365 + 10)};
    EXPECT_EQ(rtc_set_alarm(r, &alarm), -EINVAL) << "no alarm feature";
    EXPECT_EQ(rtc_update_irq_enable(r, 1), -EINVAL);

    // One clock only, on ports nobody else holds.
    platform_device* other = platform_device_register_simple("rtc_cmos", PLATFORM_ID_AUTO, nullptr, 0);
    EXPECT_EQ(cmos_do_probe(&other->dev, &ports, -1), -EBUSY);
    platform_device_unregister(other);
    EXPECT_EQ(request_region(0x70, 2, "other"), nullptr) << "the ports are claimed";
}

TEST_F(RtcCmos, ProbeRefusesMissingBrokenOr12HourClocks)
{
    EXPECT_EQ(cmos_do_probe(&pdev->dev, nullptr, -1), -ENODEV);
    test_support::console_capture console;
    model.no_answer = true;
    EXPECT_EQ(cmos_do_probe(&pdev->dev, &ports, -1), -ENXIO);
    EXPECT_TRUE(console.has("broken or not accessible")) << test_support::console_text;
    model.no_answer = false;
    // The failed probe left the ports and the instance free.
    with_irq();
    model.regs[11] = 0x00;  // 12-hour mode
    EXPECT_EQ(cmos_do_probe(&pdev->dev, &ports, irq), -ENXIO);
    EXPECT_TRUE(console.has("only 24-hr supported")) << test_support::console_text;
    model.regs[11] = 0x02;
    // The same device, ports and interrupt that were just refused now succeed, so the 12-hour
    // refusal must also have given back whatever it had claimed.
    ASSERT_EQ(cmos_do_probe(&pdev->dev, &ports, irq), 0);
    EXPECT_TRUE(console.has("alarms up to one day")) << test_support::console_text;
}

TEST_F(RtcCmos, AnAlarmFiresThroughTheInterruptOnce)
{
    with_irq();
    ASSERT_EQ(cmos_do_probe(&pdev->dev, &ports, irq), 0);
    rtc_device* r = rtc();
    EXPECT_TRUE(test_bit(RTC_FEATURE_ALARM, &r->features));
    EXPECT_EQ(model.regs[11] & (RTC_PIE | RTC_AIE | RTC_UIE), 0) << "the probe clears the enables";

    s64 now = host_mc146818_now(&model);
    rtc_wkalrm alarm = {.enabled = 1, .pending = 0, .time = tm_of(now + 10)};
    r->irq_data = 0;
    ASSERT_EQ(rtc_set_alarm(r, &alarm), 0);
    EXPECT_TRUE(model.regs[11] & RTC_AIE);
    rtc_time want = tm_of(now + 10);
    // The registers are in BCD: for 08:00:10 they hold 0x10, 0x00 and 0x08.
    EXPECT_EQ(model.regs[1], _bin2bcd(unsigned(want.tm_sec)));
    EXPECT_EQ(model.regs[3], _bin2bcd(unsigned(want.tm_min)));
    EXPECT_EQ(model.regs[5], _bin2bcd(unsigned(want.tm_hour)));
    // Nine seconds stop short of the alarm, and the next 1.5 bring the total to 10.5, past it. The
    // flushes are needed because the event word is filled in by the clock's work item, not by the
    // interrupt itself.
    usleep_range(9000000, 9000000);
    flush_work(&r->irqwork);
    EXPECT_EQ(r->irq_data, 0ul) << "not yet";
    usleep_range(1500000, 1500000);
    flush_work(&r->irqwork);
    // The event word has the number of events from bit 8 up and the flags in the low byte, so this
    // is one alarm event.
    EXPECT_EQ(r->irq_data, (1ul << 8) | RTC_IRQF | RTC_AF);
    EXPECT_FALSE(model.regs[11] & RTC_AIE) << "one shot";

    // Update events come from the alarm registers once a second.
    r->irq_data = 0;
    ASSERT_EQ(rtc_update_irq_enable(r, 1), 0);
    usleep_range(3000000, 3000000);
    flush_work(&r->irqwork);
    EXPECT_EQ(r->irq_data >> 8, 3ul);
    // The flag is UF although the chip raises alarm interrupts, so the reader sees ordinary update
    // events. The count above is 3 for three seconds.
    EXPECT_EQ(r->irq_data & 0xff, RTC_IRQF | RTC_UF);
    ASSERT_EQ(rtc_update_irq_enable(r, 0), 0);
}

TEST_F(RtcCmos, TheAlarmRangeFollowsTheAlarmRegisters)
{
    with_irq();
    ASSERT_EQ(cmos_do_probe(&pdev->dev, &ports, irq), 0);
    rtc_device* r = rtc();
    test_support::console_capture console;
    s64 now = host_mc146818_now(&model);
    // 25 hours are 90000 seconds, over the limit of 86399 that is tried next.
    rtc_wkalrm alarm = {.enabled = 1, .pending = 0, .time = tm_of(now + 25 * 3600)};
    EXPECT_EQ(rtc_set_alarm(r, &alarm), -EINVAL);
    EXPECT_TRUE(console.has("Alarms can be up to one day in the future")) << test_support::console_text;
    alarm.time = tm_of(now + 86399);
    EXPECT_EQ(rtc_set_alarm(r, &alarm), 0);
}

TEST_F(RtcCmos, AlarmRegistersSayingAnyAreCompletedByTheClass)
{
    with_irq();
    model.regs[1] = 0xff;
    model.regs[3] = 0xff;
    model.regs[5] = 0xff;
    ASSERT_EQ(cmos_do_probe(&pdev->dev, &ports, irq), 0);
    rtc_device* r = rtc();
    // Every field from now: not after now, so the next day.
    s64 now = host_mc146818_now(&model);
    EXPECT_FALSE(r->aie_timer.enabled);
    // The wildcards are filled in from the current time, which makes the alarm equal to now. At
    // 08:00:00 on the 15th that means 08:00:00 on the 16th. It is known to the class but not
    // armed, as the probe found no enabled alarm.
    EXPECT_EQ(r->aie_timer.node.expires, (now + 86400) * NSEC_PER_SEC);
}

TEST_F(RtcCmos, ProcLinesShowTheRegisters)
{
    with_irq();
    ASSERT_EQ(cmos_do_probe(&pdev->dev, &ports, irq), 0);
    rtc_device* r = rtc();
    seq_file sf{};
    // The driver's hook is called directly with a hand-made seq_file, so the text is exactly what
    // it printed, without the lines the class adds.
    std::vector<char> buf(4096);
    sf.buf = buf.data();
    sf.size = buf.size();
    ASSERT_NE(r->ops->proc, nullptr);
    r->ops->proc(&pdev->dev, &sf);
    EXPECT_EQ(std::string(sf.buf, sf.count), "periodic_IRQ\t: no\n"
                                             "update_IRQ\t: no\n"
                                             "HPET_emulated\t: no\n"
                                             "BCD\t\t: yes\n"
                                             "DST_enable\t: no\n"
                                             "periodic_freq\t: 1024\n"
                                             "batt_status\t: okay\n");
}

}  // namespace
