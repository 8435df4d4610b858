// The data page as user code reads it: the image's algorithm (sequence
// retry, timebase delta times the multiplier plus the shifted base, shifted
// down, whole seconds carried out) written again here over the kernel's
// page, against the time core's own clocks at the same virtual instant.
#include "kernel/time/system/time_support.h"

#include <random>

#include <orvek/arch/cputable.h>
#include <orvek/arch/vdso.h>
#include <orvek/time.h>

namespace orvek {
// The test program supplies these three symbols itself. Nothing here gives the pointer a value, so
// it starts out null, and the two fixup functions ignore the ranges they are handed.
cpu_spec* cur_cpu_spec;
void do_feature_fixups(u32, void*, void*) {}
void do_lwsync_fixups(u32, void*, void*) {}
}  // namespace orvek

namespace {

using namespace orvek;

// Bit n stands for clock id n. These five ids are read from the timebase, while the two coarse ids
// below take the stored base time alone.
constexpr u32 HRES_CLOCKS = 1u << 0 | 1u << 1 | 1u << 4 | 1u << 7 | 1u << 11;
constexpr u32 COARSE_CLOCKS = 1u << 5 | 1u << 6;

struct reading {
    bool answered;  // false: the image makes the system call
    u64 sec;
    u64 nsec;
};

reading vdso_clock(unsigned clk)
{
    // The range test has to come first, because shifting a 32-bit value by 32 or more is
    // undefined. Id 1000 stops there; id 12 passes it but has no bit in either mask.
    if (clk > 15 || !((HRES_CLOCKS | COARSE_CLOCKS) & (1u << clk)))
        return {false, 0, 0};
    // The raw clock reads record 1 and the other answered clocks share record 0.
    const vdso_time_data* vd = &vdso_data->data[clk == CLOCK_MONOTONIC_RAW ? 1 : 0];
    u32 seq;
    u64 sec, ns;
    do {
        // An odd count means an update is under way. The same count must be seen again after the
        // fields are read, otherwise seconds and nanoseconds could come from different updates.
        while ((seq = READ_ONCE(vd->seq)) & 1) {
        }
        sec = vd->basetime[clk].sec;
        ns = vd->basetime[clk].nsec;
        // For these clocks the stored nsec is already shifted left, so the delta is added before
        // shifting down. With shift 8, mult 5120, a stored 128000 and 10 ticks, (51200 + 128000)
        // >> 8 gives 700 ns.
        if (HRES_CLOCKS & (1u << clk))
            ns = ((get_tb() - vd->cycle_last) * vd->mult + ns) >> vd->shift;
    } while (READ_ONCE(vd->seq) != seq);
    while (ns >= NSEC_PER_SEC) {
        ns -= NSEC_PER_SEC;
        ++sec;
    }
    return {true, sec, ns};
}

timespec64 kernel_clock(unsigned clk)
{
    timespec64 ts;
    switch (clk) {
    case CLOCK_REALTIME: ktime_get_real_ts64(&ts); break;
    case CLOCK_MONOTONIC: ktime_get_ts64(&ts); break;
    case CLOCK_MONOTONIC_RAW: ktime_get_raw_ts64(&ts); break;
    case CLOCK_REALTIME_COARSE: ktime_get_coarse_real_ts64(&ts); break;
    case CLOCK_MONOTONIC_COARSE: ktime_get_coarse_ts64(&ts); break;
    case CLOCK_BOOTTIME: ts = ns_to_timespec64(ktime_get_boottime()); break;
    case CLOCK_TAI: ts = ns_to_timespec64(ktime_get_clocktai()); break;
    default: ADD_FAILURE() << clk;
    }
    return ts;
}

class VdsoDataPage : public time_test::TimeCore {
protected:
    void SetUp() override
    {
        ASSERT_EQ(vdso_time_records, vdso_data->data);
        TimeCore::SetUp();
        // A tick rewrites the whole page.
        host_time_advance_ns(10 * NSEC_PER_MSEC);
    }
};

TEST_F(VdsoDataPage, ClocksAgreeWithTheTimeCoreAcrossTime)
{
    // The wall clock starts 1000 ns short of a full second, so a small step already needs the
    // carry.
    timespec64 wall = {1700000000, 999999000};
    ASSERT_EQ(do_settimeofday64(&wall), 0);
    std::mt19937 rng(207);
    std::uniform_int_distribution<unsigned long long> step(1, 3ull * NSEC_PER_SEC);
    for (int round = 0; round < 40; ++round) {
        host_time_advance_ns(step(rng));
        EXPECT_EQ(vdso_data->data[0].seq % 2, 0u);
        for (unsigned clk : {0u, 1u, 4u, 5u, 6u, 7u, 11u}) {
            reading r = vdso_clock(clk);
            timespec64 k = kernel_clock(clk);
            ASSERT_TRUE(r.answered) << clk;
            ASSERT_LT(r.nsec, NSEC_PER_SEC) << clk;
            s64 user_ns = s64(r.sec) * s64(NSEC_PER_SEC) + s64(r.nsec);
            s64 kernel_ns = timespec64_to_ns(&k);
            EXPECT_NEAR(double(user_ns), double(kernel_ns), 1.0) << "clock " << clk << " round " << round;
        }
    }
}

TEST_F(VdsoDataPage, OtherClocksFallBackToTheSystemCall)
{
    // The ids up to 15 fail on the masks, those from 16 on fail on the range.
    for (unsigned clk : {2u, 3u, 8u, 9u, 10u, 12u, 13u, 14u, 15u, 16u, 1000u, 0xffffffffu})
        EXPECT_FALSE(vdso_clock(clk).answered) << clk;
}

TEST_F(VdsoDataPage, ResolutionAndTimeZoneWords)
{
    EXPECT_EQ(vdso_data->data[0].hrtimer_res, hrtimer_resolution);
    sys_tz.tz_minuteswest = -120;
    sys_tz.tz_dsttime = 0;
    update_vsyscall_tz();
    EXPECT_EQ(vdso_data->data[0].tz_minuteswest, -120);
    EXPECT_EQ(vdso_data->data[0].tz_dsttime, 0);
}

}  // namespace
