// /proc/driver/rtc: the time, the alarm and the event settings of "rtc0",
// followed by the driver's own lines.
#include <orvek/proc_fs.h>
#include <orvek/rtc.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "rtc_core.h"

namespace orvek {

namespace {

// Publishes one clock through a single proc entry. Adding and removing a device go through the
// same test of its id, so only the clock numbered 0 creates or removes the entry. The device
// pointer handed over at creation comes back as the seq_file's private data, and every read of the
// entry queries that clock afresh.
bool is_rtc_hctosys(const rtc_device* rtc)
{
    char name[10];
    int size = snprintf(name, sizeof(name), "rtc%d", rtc->id);
    // snprintf returns the untruncated length: a seven-digit id gives 10, which leaves no room for
    // the terminator.
    if (size >= int(sizeof(name)))
        return false;
    return strcmp(name, "rtc0") == 0;
}

int rtc_proc_show(seq_file* seq, void*)
{
    rtc_device* rtc = static_cast<rtc_device*>(seq->private_);
    rtc_time tm;
    if (rtc_read_time(rtc, &tm) == 0)
        seq_printf(seq, "rtc_time\t: %ptRt\nrtc_date\t: %ptRd\n", &tm, &tm);

    rtc_wkalrm alarm;
    // When the alarm cannot be read, the interrupt and frequency lines are left out with it, and
    // the rest is still shown.
    if (rtc_read_alarm(rtc, &alarm) == 0) {
        seq_printf(seq, "alrm_time\t: %ptRt\n", &alarm.time);
        seq_printf(seq, "alrm_date\t: %ptRd\n", &alarm.time);
        seq_printf(seq, "alarm_IRQ\t: %s\n", str_yes_no(alarm.enabled));
        seq_printf(seq, "alrm_pending\t: %s\n", str_yes_no(alarm.pending));
        seq_printf(seq, "update IRQ enabled\t: %s\n", str_yes_no(rtc->uie_rtctimer.enabled));
        seq_printf(seq, "periodic IRQ enabled\t: %s\n", str_yes_no(rtc->pie_enabled));
        seq_printf(seq, "periodic IRQ frequency\t: %d\n", rtc->irq_freq);
        seq_printf(seq, "max user IRQ frequency\t: %d\n", rtc->max_user_freq);
    }
    seq_puts(seq, "24hr\t\t: yes\n");
    if (rtc->ops && rtc->ops->proc)
        rtc->ops->proc(rtc->dev.parent, seq);
    return 0;
}

}  // namespace

void rtc_proc_add_device(rtc_device* rtc)
{
    if (is_rtc_hctosys(rtc))
        proc_create_single_data("driver/rtc", 0444, nullptr, rtc_proc_show, rtc);
}

void rtc_proc_del_device(rtc_device* rtc)
{
    if (is_rtc_hctosys(rtc))
        remove_proc_entry("driver/rtc", nullptr);
}

}  // namespace orvek
