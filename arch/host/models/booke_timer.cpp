// Model of the e500 core's watchdog timer: see <orvek/host/booke_timer_model.h>.
#include <orvek/arch/booke_timer.h>
#include <orvek/arch/time.h>
#include <orvek/host/booke_timer_model.h>
#include <orvek/host/platform.h>

namespace orvek {

namespace {

host_booke_timer model;

// The first timebase value after t at which the watched bit of period p
// goes from 0 to 1; ~0 when there is none.
u64 next_expiry(unsigned p, u64 t)
{
    if (p == 0)
        return t < (1ull << 63) ? 1ull << 63 : ~0ull;
    u64 offset = 1ull << (63 - p);
    u64 interval = 1ull << (64 - p);
    if (t < offset)
        return offset;
    u64 k = (t - offset) / interval + 1;
    if (k > (~0ull - offset) / interval)
        return ~0ull;
    return offset + k * interval;
}

void expire(u64 at)
{
    model.expiries++;
    if (!(model.tsr & BOOKE_TSR_ENW)) {
        model.tsr |= BOOKE_TSR_ENW;
    } else if (!(model.tsr & BOOKE_TSR_WIS)) {
        model.tsr |= BOOKE_TSR_WIS;
        if (model.tcr & BOOKE_TCR_WIE)
            model.interrupts++;
    } else if (model.tcr & BOOKE_TCR_WRC) {
        model.resets++;
        model.reset_wrc = (model.tcr & BOOKE_TCR_WRC) >> 28;
        model.reset_tb = at;
        model.tcr = 0;
        model.tsr = 0;
    }
}

void sync()
{
    u64 now = get_tb();
    while (model.synced_tb < now) {
        // Nothing changes once both bits are set and no reset is selected.
        if ((model.tsr & (BOOKE_TSR_ENW | BOOKE_TSR_WIS)) == (BOOKE_TSR_ENW | BOOKE_TSR_WIS) &&
            !(model.tcr & BOOKE_TCR_WRC))
            break;
        u64 at = next_expiry(booke_tcr_period(model.tcr), model.synced_tb);
        if (at > now)
            break;
        model.synced_tb = at;
        expire(at);
    }
    model.synced_tb = now;
}

}  // namespace

host_booke_timer* host_booke_timer_state()
{
    sync();
    return &model;
}

void host_booke_timer_reset()
{
    model = {};
    model.synced_tb = get_tb();
}

u32 booke_tcr_read()
{
    sync();
    return model.tcr;
}

void booke_tcr_write(u32 v)
{
    sync();
    model.tcr = v;
}

void booke_tsr_clear(u32 bits)
{
    sync();
    model.tsr &= ~bits;
}

unsigned long booke_timebase_freq() { return HOST_TB_FREQ; }

u32 booke_cpu_pvr_value() { return host_cpu_pvr; }

}  // namespace orvek
