// "rtc_cmos": an MC146818-compatible clock behind the ISA ports 0x70/0x71,
// with its alarm (one day, one month or one year ahead, by the alarm
// registers the board has), its interrupt and the /proc lines of its
// registers.
#include <orvek/base64.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/ioport.h>
#include <orvek/irqflags.h>
#include <orvek/mc146818rtc.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/rtc.h>
#include <orvek/seq_file.h>
#include <orvek/start.h>
#include <orvek/string.h>

#include "rtc-cmos.h"

namespace orvek {

namespace {

// Drives an MC146818-compatible clock for the RTC class through one shared cmos_rtc_state, which
// probing fills and cleanup or removal zeroes. Time requests go straight to the mc146818 helpers,
// while alarms are range-checked, turned into BCD and written by a callback inside an update-free
// window. Reading the interrupt flags clears them in the chip, so cmos_checkintr and
// cmos_interrupt forward those of enabled sources to rtc_update_irq. A register access is an index
// write followed by a data access, so the code here keeps local interrupts off around it. The
// class device must be allocated before any interrupt source is touched, because flags are
// reported to it.
struct cmos_rtc {
    rtc_device* rtc;
    device* dev;
    // Negative when the clock has no interrupt; alarms are then refused.
    int irq;
    resource* iomem;
    time64_t alarm_expires;  // seconds of the last alarm set, 0 none
    void (*wake_on)(device*);
    void (*wake_off)(device*);
    u8 enabled_wake;
    u8 suspend_ctrl;
    u8 day_alrm;  // register indexes, 0 absent
    u8 mon_alrm;
    u8 century;
};

constinit cmos_rtc cmos_rtc_state = {};

bool is_valid_irq(int irq) { return irq >= 0; }

// The summary bit survives the callers' masking even when no enabled source is pending, so a
// source bit is required as well.
bool is_intr(u8 rtc_intr) { return (rtc_intr & RTC_IRQF) && (rtc_intr & (RTC_PF | RTC_AF | RTC_UF)); }

// Interrupt flags that are pending for the enabled sources go to the class.
void cmos_checkintr(cmos_rtc* cmos, u8 rtc_control)
{
    u8 rtc_intr = CMOS_READ(RTC_INTR_FLAGS);
    // Each enable bit of the control register sits at the same position as its flag, so the enable
    // bits serve directly as a mask: with only RTC_AIE set, a pending update flag is dropped and a
    // pending alarm flag stays.
    rtc_intr &= (rtc_control & (RTC_PIE | RTC_AIE | RTC_UIE)) | RTC_IRQF;
    if (is_intr(rtc_intr))
        rtc_update_irq(cmos->rtc, 1, rtc_intr);
}

// Callers keep local interrupts off, since the control register is read, changed and written back
// and cmos_interrupt changes it too.
void cmos_irq_enable(cmos_rtc* cmos, u8 mask)
{
    u8 rtc_control = CMOS_READ(RTC_CONTROL);
    // Reading the flags with the old enable bits delivers what is already due and clears a stale
    // flag of the source about to be enabled, which would otherwise fire at once.
    cmos_checkintr(cmos, rtc_control);
    rtc_control |= mask;
    CMOS_WRITE(rtc_control, RTC_CONTROL);
    cmos_checkintr(cmos, rtc_control);
}

void cmos_irq_disable(cmos_rtc* cmos, u8 mask)
{
    u8 rtc_control = CMOS_READ(RTC_CONTROL);
    rtc_control &= u8(~mask);
    CMOS_WRITE(rtc_control, RTC_CONTROL);
    // The reduced mask is used here, so a flag of a source just turned off is cleared without
    // being reported.
    cmos_checkintr(cmos, rtc_control);
}

int cmos_read_time(device* dev, rtc_time* t)
{
    // The limit of 1000 allows 10000 attempts, with 100 microseconds of waiting after each one
    // that meets an update: about a second at worst.
    int ret = mc146818_get_time(t, 1000);
    if (ret < 0) {
        // The limiter is static and so shared by all calls; it thins out the message only, and the
        // error is returned every time.
        static ratelimit rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};
        if (__ratelimit(&rs))
            dev_err(dev, "unable to read current time\n");
        return ret;
    }
    return 0;
}

int cmos_set_time(device*, rtc_time* t) { return mc146818_set_time(t); }

struct cmos_read_alarm_state {
    cmos_rtc* cmos;
    rtc_time* time;
    u8 rtc_control;
};

// Runs with local interrupts off and may run again when an update began meanwhile. It stores raw
// register values, which cmos_read_alarm decodes once the window is known to have held.
void cmos_read_alarm_callback(unsigned char, void* param)
{
    auto* p = static_cast<cmos_read_alarm_state*>(param);
    rtc_time* time = p->time;
    time->tm_sec = CMOS_READ(RTC_SECONDS_ALARM);
    time->tm_min = CMOS_READ(RTC_MINUTES_ALARM);
    time->tm_hour = CMOS_READ(RTC_HOURS_ALARM);
    if (p->cmos->day_alrm) {
        // Only the low six bits hold the day; 0 is "any".
        time->tm_mday = CMOS_READ(p->cmos->day_alrm) & 0x3f;
        if (!time->tm_mday)
            time->tm_mday = -1;
        if (p->cmos->mon_alrm) {
            time->tm_mon = CMOS_READ(p->cmos->mon_alrm);
            if (!time->tm_mon)
                time->tm_mon = -1;
        }
    }
    p->rtc_control = CMOS_READ(RTC_CONTROL);
}

int cmos_read_alarm(device* dev, rtc_wkalrm* t)
{
    cmos_rtc* cmos = static_cast<cmos_rtc*>(dev_get_drvdata(dev));
    // Without an interrupt no alarm can be delivered, so the registers are not even read.
    if (!is_valid_irq(cmos->irq))
        return -ETIMEDOUT;

    // The class preset every field to -1: what the registers lack stays so.
    cmos_read_alarm_state p = {.cmos = cmos, .time = &t->time, .rtc_control = 0};
    if (!mc146818_avoid_UIP(cmos_read_alarm_callback, 10, &p))
        return -EIO;

    // BCD values in range; anything larger (0xff is "any") is missing.
    rtc_time& tm = t->time;
    // The range test is made on the BCD value: 0x59 becomes 59, while 0xff lies above 0x60 and
    // becomes -1. The cast to unsigned also sends a negative value to -1.
    tm.tm_sec = unsigned(tm.tm_sec) < 0x60 ? int(_bcd2bin(u8(tm.tm_sec))) : -1;
    tm.tm_min = unsigned(tm.tm_min) < 0x60 ? int(_bcd2bin(u8(tm.tm_min))) : -1;
    tm.tm_hour = unsigned(tm.tm_hour) < 0x24 ? int(_bcd2bin(u8(tm.tm_hour))) : -1;
    if (cmos->day_alrm) {
        // A day already set to -1 is left alone. A register of 0xff was masked to 0x3f, which is
        // above 0x31 and so also ends as -1.
        if (tm.tm_mday >= 0)
            tm.tm_mday = tm.tm_mday <= 0x31 ? int(_bcd2bin(u8(tm.tm_mday))) : -1;
        // The register counts months from 1 and tm_mon from 0: 0x12 decodes to 12 and is stored as
        // 11, December.
        if (cmos->mon_alrm && tm.tm_mon >= 0)
            tm.tm_mon = tm.tm_mon <= 0x12 ? int(_bcd2bin(u8(tm.tm_mon))) - 1 : -1;
    }
    t->enabled = (p.rtc_control & RTC_AIE) != 0;
    t->pending = 0;
    return 0;
}

// The alarm must lie within what the alarm registers can name.
int cmos_validate_alarm(device* dev, rtc_wkalrm* t)
{
    // Only an upper limit is checked, so an alarm in the past passes; cmos_platform_shutdown
    // relies on that to cancel one.
    cmos_rtc* cmos = static_cast<cmos_rtc*>(dev_get_drvdata(dev));
    rtc_time now;
    int err = cmos_read_time(dev, &now);
    if (err)
        return err;
    time64_t t_now = rtc_tm_to_time64(&now);
    time64_t t_alrm = rtc_tm_to_time64(&t->time);
    time64_t t_max;

    if (!cmos->day_alrm) {
        // Only the time of day can be matched. At 10:00:00 the latest alarm is 09:59:59 tomorrow,
        // because a full day ahead would look the same as now.
        t_max = t_now + (24 * 60 * 60 - 1);
        if (t_alrm > t_max) {
            dev_err(dev, "Alarms can be up to one day in the future\n");
            return -EINVAL;
        }
    } else if (!cmos->mon_alrm) {
        // Before the same day of the next month, clamped to its length.
        rtc_time max_date = now;
        int max_mday;
        // December rolls over into January of the next year, so the month length below is looked
        // up for the right year.
        if (max_date.tm_mon == 11) {
            max_date.tm_mon = 0;
            max_date.tm_year += 1;
        } else {
            max_date.tm_mon += 1;
        }
        max_mday = rtc_month_days(unsigned(max_date.tm_mon), max_date.tm_year + 1900);
        // On 31 January 2023 the next month has 28 days, so the limit is 28 February at the same
        // time of day, less one second.
        if (max_date.tm_mday > max_mday)
            max_date.tm_mday = max_mday;
        t_max = rtc_tm_to_time64(&max_date) - 1;
        if (t_alrm > t_max) {
            dev_err(dev, "Alarms can be up to one month in the future\n");
            return -EINVAL;
        }
    } else {
        rtc_time max_date = now;
        max_date.tm_year += 1;
        int max_mday = rtc_month_days(unsigned(max_date.tm_mon), max_date.tm_year + 1900);
        // This matters on a leap day only: from 29 February 2024 the limit falls on 28 February
        // 2025, less one second.
        if (max_date.tm_mday > max_mday)
            max_date.tm_mday = max_mday;
        t_max = rtc_tm_to_time64(&max_date) - 1;
        if (t_alrm > t_max) {
            dev_err(dev, "Alarms can be up to one year in the future\n");
            return -EINVAL;
        }
    }
    return 0;
}

// Everything the callback writes is converted beforehand, which keeps the time with interrupts off
// short.
struct cmos_set_alarm_state {
    cmos_rtc* cmos;
    u8 mon, mday, hrs, min, sec;
    bool enabled;
};

// Can run more than once for one request, when an update or a new second spoils the window. Every
// run starts by disabling the alarm and writes the same values, so repeating it does no harm.
void cmos_set_alarm_callback(unsigned char, void* param)
{
    auto* p = static_cast<cmos_set_alarm_state*>(param);
    // The alarm is off while its registers change.
    cmos_irq_disable(p->cmos, RTC_AIE);
    CMOS_WRITE(p->hrs, RTC_HOURS_ALARM);
    CMOS_WRITE(p->min, RTC_MINUTES_ALARM);
    CMOS_WRITE(p->sec, RTC_SECONDS_ALARM);
    if (p->cmos->day_alrm) {
        CMOS_WRITE(p->mday, p->cmos->day_alrm);
        if (p->cmos->mon_alrm)
            CMOS_WRITE(p->mon, p->cmos->mon_alrm);
    }
    // Enabling comes last, so that a half-written mixture of old and new registers cannot match.
    if (p->enabled)
        cmos_irq_enable(p->cmos, RTC_AIE);
}

// Fields outside lo..hi become 0xff, which the alarm registers treat as "any": 23 gives 0x23 and
// -1 gives 0xff.
u8 bcd_or_any(int v, int lo, int hi) { return v >= lo && v <= hi ? _bin2bcd(unsigned(v)) : 0xff; }

int cmos_set_alarm(device* dev, rtc_wkalrm* t)
{
    cmos_rtc* cmos = static_cast<cmos_rtc*>(dev_get_drvdata(dev));
    if (!is_valid_irq(cmos->irq))
        return -EIO;
    int ret = cmos_validate_alarm(dev, t);
    if (ret < 0)
        return ret;

    cmos_set_alarm_state p = {};
    p.cmos = cmos;
    p.enabled = t->enabled != 0;
    // An unset month of -1 becomes 0 here, falls below 1 and is written as "any".
    p.mon = bcd_or_any(t->time.tm_mon + 1, 1, 12);
    p.mday = bcd_or_any(t->time.tm_mday, 1, 31);
    p.hrs = bcd_or_any(t->time.tm_hour, 0, 23);
    p.min = bcd_or_any(t->time.tm_min, 0, 59);
    p.sec = bcd_or_any(t->time.tm_sec, 0, 59);
    // The limit of 10 means at most 100 attempts, about 10 milliseconds of waiting for updates.
    if (!mc146818_avoid_UIP(cmos_set_alarm_callback, 10, &p))
        return -ETIMEDOUT;
    // Recorded only after the registers were written, and also for a disabled alarm;
    // cmos_platform_shutdown compares it with the current time.
    cmos->alarm_expires = rtc_tm_to_time64(&t->time);
    return 0;
}

int cmos_alarm_irq_enable(device* dev, unsigned int enabled)
{
    cmos_rtc* cmos = static_cast<cmos_rtc*>(dev_get_drvdata(dev));
    unsigned long flags = local_irq_save();
    if (enabled)
        cmos_irq_enable(cmos, RTC_AIE);
    else
        cmos_irq_disable(cmos, RTC_AIE);
    local_irq_restore(flags);
    return 0;
}

int cmos_procfs(device* dev, seq_file* seq)
{
    // The device must be the one whose driver data cmos_do_probe set.
    cmos_rtc* cmos = static_cast<cmos_rtc*>(dev_get_drvdata(dev));
    unsigned long flags = local_irq_save();
    u8 rtc_control = CMOS_READ(RTC_CONTROL);
    u8 valid = CMOS_READ(RTC_VALID);
    local_irq_restore(flags);
    // The BCD line reports the mode bit alone; time and alarm values are decoded as BCD in either
    // mode.
    seq_printf(seq,
               "periodic_IRQ\t: %s\n"
               "update_IRQ\t: %s\n"
               "HPET_emulated\t: %s\n"
               "BCD\t\t: %s\n"
               "DST_enable\t: %s\n"
               "periodic_freq\t: %d\n"
               "batt_status\t: %s\n",
               str_yes_no(rtc_control & RTC_PIE), str_yes_no(rtc_control & RTC_UIE), "no",
               str_yes_no(!(rtc_control & RTC_DM_BINARY)), str_yes_no(rtc_control & RTC_DST_EN), cmos->rtc->irq_freq,
               (valid & RTC_VRT) ? "okay" : "dead");
    return 0;
}

const rtc_class_ops cmos_rtc_ops = {
    .read_time = cmos_read_time,
    .set_time = cmos_set_time,
    .read_alarm = cmos_read_alarm,
    .set_alarm = cmos_set_alarm,
    .proc = cmos_procfs,
    .alarm_irq_enable = cmos_alarm_irq_enable,
};

}  // namespace

// The cookie is the state given to request_irq. The handler answers IRQ_RET_NONE when no enabled
// source is pending, so that an interrupt raised by something else is not claimed.
irqreturn_t cmos_interrupt(int, void* p)
{
    cmos_rtc* cmos = static_cast<cmos_rtc*>(p);
    unsigned long flags = local_irq_save();
    u8 irqstat = CMOS_READ(RTC_INTR_FLAGS);
    u8 rtc_control = CMOS_READ(RTC_CONTROL);
    irqstat &= (rtc_control & (RTC_PIE | RTC_AIE | RTC_UIE)) | RTC_IRQF;
    // The alarm fires once: it is turned off until set again.
    if (irqstat & RTC_AIE) {
        rtc_control &= u8(~RTC_AIE);
        CMOS_WRITE(rtc_control, RTC_CONTROL);
        // Read for its side effect: it clears an alarm flag raised again before the enable bit
        // went off. The value in irqstat still carries the first one to the class.
        CMOS_READ(RTC_INTR_FLAGS);
    }
    local_irq_restore(flags);
    if (is_intr(irqstat)) {
        // The class is called after the saved interrupt state is restored, with the flags taken
        // above.
        rtc_update_irq(cmos->rtc, 1, irqstat);
        return IRQ_RET_HANDLED;
    }
    return IRQ_RET_NONE;
}

namespace {

// Undoes a partly finished probe. An interrupt already requested must be freed by the caller
// first, as its handler uses the state zeroed here.
void cmos_do_probe_cleanup(cmos_rtc* cmos, resource* ports)
{
    if (cmos->iomem)
        release_region(ports->start, resource_size(ports));
    if (cmos->dev)
        dev_set_drvdata(cmos->dev, nullptr);
    cmos_rtc_state = {};
}

}  // namespace

int cmos_do_probe(device* dev, resource* ports, int rtc_irq)
{
    cmos_rtc* cmos = &cmos_rtc_state;
    if (!ports)
        return -ENODEV;
    // There is one state for the whole driver, and a set dev marks it as taken: a second device is
    // turned away before it can overwrite anything.
    if (cmos->dev)
        return -EBUSY;

    resource* region = request_region(ports->start, resource_size(ports), "rtc_cmos");
    if (!region) {
        dev_dbg(dev, "i/o registers already in use\n");
        return -EBUSY;
    }
    cmos->irq = rtc_irq;
    cmos->iomem = region;
    cmos->dev = dev;
    dev_set_drvdata(dev, cmos);

    // The CMOS bytes, and what the board says about its alarm and century
    // registers.
    int address_space = resource_size(ports) > 2 ? 256 : 128;
    auto* info = static_cast<cmos_rtc_board_info*>(dev->platform_data);
    if (info) {
        if (info->address_space)
            address_space = info->address_space;
        // Index 0 stands for an absent register, and indexes of 128 and above are treated the same
        // way.
        cmos->day_alrm = info->rtc_day_alarm < 128 ? info->rtc_day_alarm : 0;
        // A month register counts only together with a day register. The checks of mon_alrm before
        // day_alrm below depend on this.
        if (cmos->day_alrm && info->rtc_mon_alarm < 128)
            cmos->mon_alrm = info->rtc_mon_alarm;
        cmos->century = info->rtc_century < 128 ? info->rtc_century : 0;
        cmos->wake_on = info->wake_on;
        cmos->wake_off = info->wake_off;
    }

    cmos->rtc = devm_rtc_allocate_device(dev);
    if (IS_ERR(cmos->rtc)) {
        int err = int(PTR_ERR(cmos->rtc));
        cmos_do_probe_cleanup(cmos, ports);
        return err;
    }
    // Fixed limits that hold from any date: 28 days is the shortest step cmos_validate_alarm
    // allows for a month, and 365 days the shortest for a year.
    if (cmos->mon_alrm)
        cmos->rtc->alarm_offset_max = 365ull * 86400 - 1;
    else if (cmos->day_alrm)
        cmos->rtc->alarm_offset_max = 28ull * 86400 - 1;
    else
        cmos->rtc->alarm_offset_max = 86400 - 1;
    region->name = dev_name(&cmos->rtc->dev);

    // Tested before the first register write below; an absent chip that reads as 0xff shows the
    // update bit set forever and runs into the time limit.
    if (!mc146818_does_rtc_work()) {
        dev_warn(dev, "broken or not accessible\n");
        cmos_do_probe_cleanup(cmos, ports);
        return -ENXIO;
    }

    unsigned long flags = local_irq_save();
    if (!(info && (info->flags & CMOS_RTC_FLAGS_NOFREQ))) {
        // A 32.768 kHz time base and a 1024 Hz periodic rate.
        cmos->rtc->irq_freq = 1024;
        CMOS_WRITE(RTC_REF_CLCK_32KHZ | 0x06, RTC_FREQ_SELECT);
    }
    // With all three sources masked, the flag check inside clears what is pending and reports
    // nothing to a class device that is not registered yet.
    if (is_valid_irq(rtc_irq))
        cmos_irq_disable(cmos, RTC_PIE | RTC_AIE | RTC_UIE);
    u8 rtc_control = CMOS_READ(RTC_CONTROL);
    local_irq_restore(flags);

    // Hours are decoded as plain 24-hour BCD, with no handling of a PM bit, so 12-hour mode is
    // refused here.
    if (is_valid_irq(rtc_irq) && !(rtc_control & RTC_24H)) {
        dev_warn(dev, "only 24-hr supported\n");
        cmos_do_probe_cleanup(cmos, ports);
        return -ENXIO;
    }

    if (is_valid_irq(rtc_irq)) {
        // Requested only now, when cmos->rtc is set and the sources are quiet, because the handler
        // uses both the state and the class device.
        int err = request_irq(unsigned(rtc_irq), cmos_interrupt, 0, dev_name(&cmos->rtc->dev), cmos);
        if (err < 0) {
            dev_dbg(dev, "IRQ %d is already in use\n", rtc_irq);
            cmos_do_probe_cleanup(cmos, ports);
            return err;
        }
    } else {
        // The class is told that alarms are missing, in line with the alarm operations refusing to
        // work without an interrupt.
        clear_bit(RTC_FEATURE_ALARM, &cmos->rtc->features);
    }

    cmos->rtc->ops = &cmos_rtc_ops;
    int err = __devm_rtc_register_device(nullptr, cmos->rtc);
    if (err) {
        // The interrupt goes before the state, in the reverse order of setting up.
        if (is_valid_irq(rtc_irq))
            free_irq(unsigned(rtc_irq), cmos);
        cmos_do_probe_cleanup(cmos, ports);
        return err;
    }
    // The clock counts from the half second after a write.
    cmos->rtc->set_offset_nsec = NSEC_PER_SEC / 2;

    const char* alarms = !is_valid_irq(rtc_irq) ? "no alarms"
                         : cmos->mon_alrm      ? "alarms up to one year"
                         : cmos->day_alrm      ? "alarms up to one month"
                                               : "alarms up to one day";
    // The first 14 bytes are the clock and control registers, so 128 bytes leave 114 for storage.
    dev_info(dev, "%s%s, %d bytes nvram%s\n", alarms, cmos->century ? ", y3k" : "", address_space - 14, "");
    return 0;
}

namespace {

void cmos_do_shutdown(int rtc_irq)
{
    unsigned long flags = local_irq_save();
    if (is_valid_irq(rtc_irq))
        cmos_irq_disable(&cmos_rtc_state, RTC_PIE | RTC_AIE | RTC_UIE);
    local_irq_restore(flags);
}

}  // namespace

void cmos_do_remove(device* dev)
{
    cmos_rtc* cmos = static_cast<cmos_rtc*>(dev_get_drvdata(dev));
    // The sources are silenced before the handler is freed, and the state is zeroed last because
    // the interrupt number and region are still read from it.
    cmos_do_shutdown(cmos->irq);
    if (is_valid_irq(cmos->irq))
        free_irq(unsigned(cmos->irq), cmos);
    release_region(cmos->iomem->start, resource_size(cmos->iomem));
    cmos->iomem = nullptr;
    cmos->rtc = nullptr;
    cmos->dev = nullptr;
    cmos_rtc_state = {};
}

namespace {

// Control and frequency register values from the device tree.
void cmos_of_init(platform_device* pdev)
{
    device_node* node = pdev->dev.of_node;
    if (!node)
        return;
    u32 val;
    unsigned long flags;
    // Both properties are optional: a missing one leaves its register as it was. Only the low
    // eight bits of a value are written.
    if (of_property_read_u32(node, "ctrl-reg", &val) == 0) {
        flags = local_irq_save();
        CMOS_WRITE(u8(val), RTC_CONTROL);
        local_irq_restore(flags);
    }
    if (of_property_read_u32(node, "freq-reg", &val) == 0) {
        flags = local_irq_save();
        CMOS_WRITE(u8(val), RTC_FREQ_SELECT);
        local_irq_restore(flags);
    }
}

int cmos_platform_probe(platform_device* pdev)
{
    // Comes before cmos_do_probe, so that its 24-hour check sees the control value from the device
    // tree.
    cmos_of_init(pdev);
    resource* resource = platform_get_resource(pdev, IORESOURCE_IO, 0);
    int irq = platform_get_irq_optional(pdev, 0);
    // Any error counts as having no interrupt, and the clock is then driven without alarms.
    if (irq < 0)
        irq = -1;
    return cmos_do_probe(&pdev->dev, resource, irq);
}

void cmos_platform_remove(platform_device* pdev) { cmos_do_remove(&pdev->dev); }

}  // namespace

void cmos_platform_shutdown(platform_device* pdev)
{
    cmos_rtc* cmos = static_cast<cmos_rtc*>(dev_get_drvdata(&pdev->dev));
    // Nothing is bound, so there is no register to touch.
    if (!cmos || !cmos->dev)
        return;
    // An alarm due in the very next second when powering off would be lost
    // half-way: it is cancelled by a disabled one a second in the past.
    if (system_state == SYSTEM_POWER_OFF && cmos->alarm_expires) {
        unsigned long flags = local_irq_save();
        u8 rtc_control = CMOS_READ(RTC_CONTROL);
        local_irq_restore(flags);
        rtc_time now;
        // An alarm whose interrupt is still enabled is left as it is; the time is read only when
        // the enable bit is clear.
        if (!(rtc_control & RTC_AIE) && cmos_read_time(&pdev->dev, &now) == 0) {
            time64_t t_now = rtc_tm_to_time64(&now);
            if (cmos->alarm_expires == t_now + 1) {
                rtc_wkalrm alarm = {};
                // With the clock at 12:00:00 and the alarm at 12:00:01, 11:59:59 is written, a
                // time of day that has just gone by.
                rtc_time64_to_tm(t_now - 1, &alarm.time);
                alarm.enabled = 0;
                cmos_set_alarm(&pdev->dev, &alarm);
            }
        }
    }
    cmos_do_shutdown(cmos->irq);
}

namespace {

// The empty entry ends the table.
const of_device_id of_cmos_match[] = {{.compatible = "motorola,mc146818"}, {}};

platform_driver cmos_platform_driver = {
    .remove_void = cmos_platform_remove,
    .shutdown = cmos_platform_shutdown,
    .driver = {.name = "rtc_cmos", .of_match_table = of_cmos_match},
};

__init int cmos_init()
{
    // The probe function is passed here and is not a member of cmos_platform_driver.
    return platform_driver_probe(&cmos_platform_driver, cmos_platform_probe);
}

}  // namespace

device_initcall(cmos_init);

}  // namespace orvek
