// A registration waiting for the shrinker list ends a running pass after the
// shrinker at work, so that reclaim never starves it.
#include <orvek/shrinker.h>

#include "../../kernel/sched/sched_support.h"

namespace {

class RegistrationTest : public sched_test::SchedTest {
public:
    using SchedTest::spawn;
};

struct counted {
    orvek::shrinker s{};
    int scans = 0;
};
counted first_cache, second_cache, late_cache;
orvek::task_struct* reclaimer;
RegistrationTest* fixture;

unsigned long count_some(orvek::shrinker*, orvek::shrink_control*) { return 1000; }
unsigned long scan_second(orvek::shrinker*, orvek::shrink_control* sc)
{
    second_cache.scans++;
    return sc->nr_to_scan;
}

// While the first shrinker works, a task asks to register another and waits
// for the list; the reclaimer sleeps until that task has queued itself.
unsigned long scan_first(orvek::shrinker*, orvek::shrink_control* sc)
{
    if (first_cache.scans++ == 0) {
        fixture->spawn([] {
            orvek::wake_up_process(reclaimer);
            EXPECT_EQ(orvek::register_shrinker(&late_cache.s, "late"), 0);
        });
        sched_test::sleep_in(orvek::TASK_UNINTERRUPTIBLE);
    }
    return sc->nr_to_scan;
}

TEST_F(RegistrationTest, AWaitingRegistrationEndsThePassAfterTheCurrentShrinker)
{
    fixture = this;
    // Each run starts with shrinkers not yet registered and nothing scanned.
    for (counted* c : {&first_cache, &second_cache, &late_cache})
        *c = counted{};
    first_cache.s.count_objects = count_some;
    first_cache.s.scan_objects = scan_first;
    first_cache.s.seeks = orvek::DEFAULT_SEEKS;
    second_cache.s.count_objects = count_some;
    second_cache.s.scan_objects = scan_second;
    second_cache.s.seeks = orvek::DEFAULT_SEEKS;
    late_cache.s.count_objects = count_some;
    late_cache.s.scan_objects = scan_second;
    ASSERT_EQ(orvek::register_shrinker(&first_cache.s, "first"), 0);
    ASSERT_EQ(orvek::register_shrinker(&second_cache.s, "second"), 0);
    unsigned long freed = 0;
    reclaimer = spawn([&] { freed = orvek::shrink_slab(orvek::GFP_KERNEL, 0, 0); });
    run_until_idle();
    EXPECT_GT(first_cache.scans, 1) << "the first shrinker finished its share";
    EXPECT_EQ(second_cache.scans, 0) << "the pass ended before the next shrinker";
    EXPECT_GE(freed, 1u);
    EXPECT_TRUE(late_cache.s.flags & orvek::SHRINKER_REGISTERED) << "the registration went through afterwards";
    for (counted* c : {&first_cache, &second_cache, &late_cache})
        orvek::unregister_shrinker(&c->s);
}

}  // namespace
