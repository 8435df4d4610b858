// The CPU hotplug states the booted board has registered: each fixed state
// of the boot's table is taken, so a second registration of it is refused.
// ("base/cacheinfo:online" is left out: the platform describes no cache
// levels, so its start-up fails, and a failed start-up frees the state.)
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>

#include "sys_support.h"

namespace {

int no_callback(unsigned) { return 0; }

TEST(HotplugStatesAtBoot, EveryFixedStateOfTheTableIsTaken)
{
    struct {
        int state;
        const char* name;
    } const table[] = {
        {12, "slub:dead"},         {14, "mm/writeback:dead"},   {17, "softirq:dead"},
        {23, "block/softirq:dead"}, {24, "block/bio:dead"},      {27, "block/mq:dead"},
        {28, "fs/buffer:dead"},     {29, "printk:dead"},         {32, "lib/radix:dead"},
        {33, "mm/page_alloc:pcp"},  {34, "net/dev:dead"},        {159, "block/mq:online"},
    };
    for (const auto& row : table)
        EXPECT_EQ(orvek::__cpuhp_setup_state(row.state, "test:again", false, no_callback, nullptr, false), -EBUSY)
            << row.state << " " << row.name;
}

}  // namespace
