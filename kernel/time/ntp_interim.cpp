// TODO(interim): the clock discipline is not built yet. Every tick is
// exactly 10 ms long, no leap second is ever pending and the adjustment call
// only reports the state of an unsynchronised clock.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/ktime.h>
#include <orvek/string.h>
#include <orvek/tick.h>
#include <orvek/timekeeping.h>

#include "time_internal.h"

namespace orvek {

namespace {
constexpr u32 STA_UNSYNC = 0x0040;
constexpr int TIME_ERROR = 5;
constexpr s64 MAXPHASE_ERROR_US = 16000000;
}  // namespace

u64 ntp_tick_length() { return u64(TICK_PERIOD_NS) << 32; }

void ntp_clear() {}

void ntp_init() {}

ktime_t ntp_get_next_leap() { return KTIME_MAX; }

int second_overflow(time64_t) { return 0; }

int do_adjtimex(timex* txc)
{
    if (txc->modes && !capable(CAP_SYS_TIME))
        return -EPERM;
    if (txc->modes)
        return -EOPNOTSUPP;
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    u32 modes = txc->modes;
    memset(txc, 0, sizeof(*txc));
    txc->modes = modes;
    txc->maxerror = MAXPHASE_ERROR_US;
    txc->esterror = MAXPHASE_ERROR_US;
    txc->status = STA_UNSYNC;
    txc->constant = 2;
    txc->precision = 1;
    txc->tolerance = 32768000;
    txc->tick = 10000;
    txc->time.tv_sec = ts.tv_sec;
    txc->time.tv_usec = ts.tv_nsec / 1000;
    return TIME_ERROR;
}

}  // namespace orvek
