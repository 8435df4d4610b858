// Resource limits, usage reports, times, sysinfo, umask and getcpu.
#include <orvek/errno.h>
#include <orvek/fs_struct.h>
#include <orvek/pid.h>
#include <orvek/resource.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/vmstat.h>

#include "sys_support.h"

namespace {

constexpr unsigned long NR_getrlimit = 190, NR_old_getrlimit = 76, NR_setrlimit = 75, NR_prlimit64 = 325,
                        NR_getrusage = 77, NR_times = 43, NR_sysinfo = 116, NR_umask = 60, NR_getcpu = 302;
constexpr orvek::u32 INF = 0xffffffff;
constexpr unsigned NOFILE = orvek::RLIMIT_NOFILE_INDEX;

TEST(Limits, InitialValues)
{
    const orvek::u32 expected[16][2] = {{INF, INF}, {INF, INF}, {INF, INF}, {8388608, INF}, {0, INF}, {INF, INF},
                                        {0, 0},     {1024, 4096}, {8388608, 8388608}, {INF, INF}, {INF, INF},
                                        {0, 0},     {819200, 819200}, {0, 0}, {0, 0}, {INF, INF}};
    for (int r = 0; r < 16; ++r) {
        if (r == 6 || r == 11)
            continue;  // set at boot from the thread maximum
        EXPECT_EQ(orvek::init_signals.rlimits[r][0], expected[r][0]) << r;
        EXPECT_EQ(orvek::init_signals.rlimits[r][1], expected[r][1]) << r;
    }
    EXPECT_EQ(orvek::init_signals.rlimits[6][0], orvek::u32(orvek::max_threads / 2));
}

TEST(Limits, DoPrlimitRules)
{
    struct {
        bool privileged;
        unsigned resource;
        orvek::rlimit start, change;
        int result;
    } const cases[] = {
        {true, 16, {1, 1}, {1, 1}, -EINVAL},
        {true, NOFILE, {1024, 4096}, {10, 5}, -EINVAL},         // soft above hard
        {true, NOFILE, {1024, 4096}, {1024, 1048577}, -EPERM},  // above nr_open
        {true, NOFILE, {1024, 4096}, {1024, 1048576}, 0},
        {false, NOFILE, {1024, 4096}, {1024, 4097}, -EPERM},  // raising the hard limit
        {false, NOFILE, {1024, 4096}, {4096, 4096}, 0},              // soft up to hard
        {false, NOFILE, {1024, 4096}, {100, 200}, 0},                // lowering the hard limit
        {false, 4, {0, INF}, {INF, INF}, 0},
    };
    orvek::u32* limits = orvek::current->signal->rlimits[0];
    orvek::u32 saved[16][2];
    std::memcpy(saved, limits, sizeof(saved));
    for (const auto& c : cases) {
        auto body = [&c] {
            orvek::task_struct* me = orvek::current;
            unsigned r = c.resource < 16 ? c.resource : 0;
            me->signal->rlimits[r][0] = c.start.rlim_cur;
            me->signal->rlimits[r][1] = c.start.rlim_max;
            orvek::rlimit old{};
            EXPECT_EQ(orvek::do_prlimit(me, c.resource, &c.change, &old), c.result) << c.resource;
            if (c.result == 0) {
                EXPECT_EQ(old.rlim_cur, c.start.rlim_cur);
                EXPECT_EQ(old.rlim_max, c.start.rlim_max);
                EXPECT_EQ(me->signal->rlimits[r][0], c.change.rlim_cur);
                EXPECT_EQ(me->signal->rlimits[r][1], c.change.rlim_max);
            } else {
                EXPECT_EQ(me->signal->rlimits[r][0], c.start.rlim_cur) << "unchanged";
                EXPECT_EQ(me->signal->rlimits[r][1], c.start.rlim_max) << "unchanged";
            }
        };
        if (c.privileged)
            sys_test::in_thread(body);
        else
            sys_test::as_user(1000, body);
    }
    std::memcpy(limits, saved, sizeof(saved));
}

TEST(Limits, UnprivilegedLowerHardLimitCannotGoBack)
{
    sys_test::as_user(1000, [] {
        orvek::u32 pair[2] = {100, 200};
        sys_test::put_bytes(sys_test::UBASE, pair, 8);
        EXPECT_EQ(sys_test::sc(NR_setrlimit, NOFILE, sys_test::UBASE), 0);
        pair[1] = 300;
        sys_test::put_bytes(sys_test::UBASE, pair, 8);
        EXPECT_EQ(sys_test::sc(NR_setrlimit, NOFILE, sys_test::UBASE), -EPERM);
        EXPECT_EQ(sys_test::sc(NR_getrlimit, NOFILE, sys_test::UBASE + 16), 0);
        EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE + 20), 200u);
        EXPECT_EQ(sys_test::sc(NR_setrlimit, NOFILE, 0xc0000000), -EFAULT);
        EXPECT_EQ(sys_test::sc(NR_getrlimit, 16, sys_test::UBASE), -EINVAL);
    });
}

TEST(Limits, OldGetrlimitClampsInfinity)
{
    sys_test::in_thread([] {
        EXPECT_EQ(sys_test::sc(NR_getrlimit, 0, sys_test::UBASE), 0);
        EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE), INF);
        EXPECT_EQ(sys_test::sc(NR_old_getrlimit, 0, sys_test::UBASE), 0);
        EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE), 0x7fffffffu);
        EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE + 4), 0x7fffffffu);
    });
}

TEST(Limits, Prlimit64ConvertsSixtyFourBitValues)
{
    sys_test::in_thread([] {
        orvek::task_struct* me = orvek::current;
        orvek::u32 saved[2] = {me->signal->rlimits[4][0], me->signal->rlimits[4][1]};
        orvek::u64 v[2] = {1ull << 32, 1ull << 32};
        sys_test::put_bytes(sys_test::UBASE, v, 16);
        ASSERT_EQ(sys_test::sc(NR_prlimit64, 0, 4, sys_test::UBASE, sys_test::UBASE + 32), 0);
        EXPECT_EQ(me->signal->rlimits[4][0], INF) << "2^32 is infinity";
        EXPECT_EQ(sys_test::get<orvek::u64>(sys_test::UBASE + 32), orvek::u64(saved[0]));
        v[0] = 77, v[1] = ~0ull;
        sys_test::put_bytes(sys_test::UBASE, v, 16);
        ASSERT_EQ(sys_test::sc(NR_prlimit64, 0, 4, sys_test::UBASE, sys_test::UBASE + 32), 0);
        EXPECT_EQ(me->signal->rlimits[4][0], 77u);
        EXPECT_EQ(sys_test::get<orvek::u64>(sys_test::UBASE + 32), ~0ull) << "infinity reads as all ones";
        EXPECT_EQ(sys_test::sc(NR_prlimit64, 99999, 4, 0, sys_test::UBASE), -ESRCH);
        me->signal->rlimits[4][0] = saved[0];
        me->signal->rlimits[4][1] = saved[1];
    });
}

TEST(Limits, Prlimit64OnAnotherUsersProcessNeedsPrivilegeEvenToRead)
{
    int target = 0;
    orvek::completion ready, release;
    orvek::init_completion(&ready);
    orvek::init_completion(&release);
    sys_test::thread other([&] {
        sys_test::set_creds(2000, false);
        target = orvek::__task_pid_nr_ns(orvek::current, orvek::PIDTYPE_PID, nullptr);
        orvek::complete(&ready);
        orvek::wait_for_completion(&release);
    });
    orvek::wait_for_completion(&ready);
    sys_test::as_user(1000, [&] {
        EXPECT_EQ(sys_test::sc(NR_prlimit64, (unsigned long)target, 4, 0, sys_test::UBASE), -EPERM);
    });
    EXPECT_EQ(sys_test::sc(NR_prlimit64, (unsigned long)target, 4, 0, sys_test::UBASE), 0) << "privileged";
    orvek::complete(&release);
    other.wait();
}

TEST(Usage, ChildrenAgainstSelf)
{
    sys_test::in_thread([] {
        orvek::signal_struct* sig = orvek::current->signal;
        sig->cmin_flt += 11;
        sig->cmaxrss = 50;
        sig->cutime += 3000000000ull;  // 3 s
        orvek::rusage r;
        orvek::getrusage(orvek::current, orvek::RUSAGE_CHILDREN, &r);
        EXPECT_EQ(r.ru_minflt, orvek::s32(sig->cmin_flt));
        EXPECT_EQ(r.ru_maxrss, 200) << "pages in KiB";
        EXPECT_GE(r.ru_utime.tv_sec, 3);
        orvek::getrusage(orvek::current, orvek::RUSAGE_SELF, &r);
        EXPECT_LT(r.ru_utime.tv_sec, 3) << "the children's time is not the process's";
        orvek::getrusage(orvek::current, orvek::RUSAGE_BOTH, &r);
        EXPECT_GE(r.ru_utime.tv_sec, 3);
        EXPECT_EQ(sys_test::sc(NR_getrusage, 2, sys_test::UBASE), -EINVAL);
        EXPECT_EQ(sys_test::sc(NR_getrusage, (unsigned long)-2, sys_test::UBASE), -EINVAL);
        EXPECT_EQ(sys_test::sc(NR_getrusage, (unsigned long)-1, sys_test::UBASE), 0);
        EXPECT_EQ(sys_test::get<orvek::s32>(sys_test::UBASE + 16), 200);
        EXPECT_EQ(sys_test::sc(NR_getrusage, 1, 0xc0000000), -EFAULT);
        sig->cmin_flt -= 11;
        sig->cmaxrss = 0;
        sig->cutime -= 3000000000ull;
    });
}

TEST(Usage, TimesReturnsTheTickCount)
{
    sys_test::in_thread([] {
        long ticks = sys_test::sc(NR_times, sys_test::UBASE);
        EXPECT_EQ(orvek::u32(ticks), orvek::u32(orvek::get_jiffies_64()));
        EXPECT_EQ(sys_test::sc(NR_times, 0xc0000000), -EFAULT);
        // A count that looks like an error number is still a count.
        orvek::u64 saved = orvek::jiffies_64;
        orvek::jiffies_64 = 0xfffffff0;
        EXPECT_EQ(orvek::u32(sys_test::sc(NR_times, 0)), 0xfffffff0u);
        orvek::jiffies_64 = saved;
    });
}

TEST(Usage, SysinfoInBytes)
{
    sys_test::in_thread([] {
        ASSERT_EQ(sys_test::sc(NR_sysinfo, sys_test::UBASE), 0);
        orvek::sysinfo_mem mem{};
        orvek::si_meminfo(&mem);
        EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE + 52), 1u) << "mem_unit";
        EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE + 16), orvek::u32(mem.totalram * 4096));
        EXPECT_GT(sys_test::get<orvek::u16>(sys_test::UBASE + 40), 1) << "procs";
        EXPECT_EQ(sys_test::sc(NR_sysinfo, 0xc0000000), -EFAULT);
    });
}

TEST(Misc, UmaskAndGetcpu)
{
    sys_test::in_thread([] {
        orvek::fs_struct fs{};
        fs.umask = 022;
        orvek::fs_struct* saved_fs = orvek::current->fs;
        orvek::current->fs = &fs;
        EXPECT_EQ(sys_test::sc(NR_umask, 01777), 022);
        EXPECT_EQ(sys_test::sc(NR_umask, 022), 0777);
        orvek::u32 junk = 0xdeadbeef;
        sys_test::put_bytes(sys_test::UBASE, &junk, 4);
        sys_test::put_bytes(sys_test::UBASE + 4, &junk, 4);
        EXPECT_EQ(sys_test::sc(NR_getcpu, sys_test::UBASE, sys_test::UBASE + 4, 12345), 0);
        EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE), 0u);
        EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE + 4), 0u);
        sys_test::put_bytes(sys_test::UBASE + 4, &junk, 4);
        EXPECT_EQ(sys_test::sc(NR_getcpu, 0xbffffffd, sys_test::UBASE + 4), -EFAULT);
        EXPECT_EQ(sys_test::get<orvek::u32>(sys_test::UBASE + 4), 0u) << "both writes are tried";
        EXPECT_EQ(sys_test::sc(NR_getcpu, 0, 0), 0);
        orvek::current->fs = saved_fs;
    });
}

}  // namespace
