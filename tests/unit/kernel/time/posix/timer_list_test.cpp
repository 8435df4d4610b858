// The timer-list report in the kernel log: its header, the eight clock
// bases with their queued timers, the timer state and the tick device.
#include <string>

#include <orvek/timer_list.h>

#include "lib/test_support.h"
#include "posix_support.h"

namespace {

using TimerList = posix_test::PosixTest;

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

TEST_F(TimerList, TheReportShowsEveryBaseTheQueuedTimersAndTheTickDevice)
{
    libtest::log_capture log;
    orvek::sysrq_timer_list_show();
    const std::string& t = log.text();
    EXPECT_EQ(t.rfind("Timer List Version: v0.9\nHRTIMER_MAX_CLOCK_BASES: 8\nnow at ", 0), 0u) << t;
    EXPECT_NE(t.find(" nsecs\n\ncpu: 0\n clock 0:\n  .base:       "), std::string::npos);
    for (int i = 0; i < 8; ++i)
        EXPECT_NE(t.find(" clock " + std::to_string(i) + ":\n"), std::string::npos) << i;
    EXPECT_EQ(count_of(t, "active timers:\n"), 8u);
    EXPECT_EQ(count_of(t, "  .resolution: 1 nsecs\n"), 8u);
    // The tick is queued on the monotonic base; the real-time base is empty.
    size_t mono = t.find(" clock 0:\n");
    size_t real = t.find(" clock 1:\n");
    std::string mono_part = t.substr(mono, real - mono);
    EXPECT_NE(mono_part.find("active timers:\n #0: <"), std::string::npos) << mono_part;
    EXPECT_NE(mono_part.find(", S:01\n # expires at "), std::string::npos) << mono_part;
    std::string real_part = t.substr(real, t.find(" clock 2:\n") - real);
    EXPECT_NE(real_part.find("active timers:\n"), std::string::npos);
    EXPECT_EQ(real_part.find(" #0: <"), std::string::npos);
    EXPECT_NE(t.find("  .hres_active    : 1\n"), std::string::npos);
    EXPECT_NE(t.find("  .expires_next   : "), std::string::npos);
    // The tick never stops: the stopped-tick state stays at zero.
    EXPECT_NE(t.find("  .last_tick      : 0 nsecs\n  .tick_stopped   : 0\n"), std::string::npos) << t;
    EXPECT_NE(t.find("jiffies: "), std::string::npos);
    EXPECT_NE(t.find("Tick Device: mode:     1\nPer CPU device: 0\nClock Event Device: decrementer\n"),
              std::string::npos)
        << t;
    EXPECT_NE(t.find(" shutdown:       "), std::string::npos);
    EXPECT_EQ(t.find(" periodic:       "), std::string::npos) << "the decrementer has no periodic mode";
    EXPECT_NE(t.find("\n retries:        "), std::string::npos);
    EXPECT_EQ(orvek::init_timer_list_procfs(), 0);
}

}  // namespace
