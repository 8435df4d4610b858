// A scheduler for tests: requests leave in arrival order (FIFO), and are
// kept on the framework's back-merge hash and a sort tree so that bio and
// request merges go through the framework's helpers. Counts what it saw.
#pragma once

#include <deque>

#include <orvek/blk-mq.h>
#include <orvek/rbtree.h>

#include "elevator.h"

namespace test_sched {

struct fifo_data {
    std::deque<orvek::request*> fifo;
    orvek::rb_root sort{};
    unsigned inserted = 0, dispatched = 0, finished = 0, merged_away = 0, bio_merges = 0;
};

// The type, named "testfifo" (alias "tfifo"); register it once per test.
orvek::elevator_type* type();
// The scheduler data of the queue's instance, or null.
fifo_data* data_of(orvek::request_queue* q);

}  // namespace test_sched
