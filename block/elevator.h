// TODO(interim): the scheduler records the I/O-context code reads (a
// queue's scheduler instance, its type's io_cq cache and the io_cq hooks),
// until the scheduler framework defines them in full.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct io_cq;
struct kmem_cache;

struct elevator_mq_ops {
    void (*init_icq)(io_cq* icq);
    void (*exit_icq)(io_cq* icq);
};

struct elevator_type {
    kmem_cache* icq_cache;  // the scheduler's io_cq records, or null
    elevator_mq_ops ops;
    unsigned int icq_size;
    unsigned int icq_align;
};

struct elevator_queue {
    elevator_type* type;
    void* elevator_data;
};

}  // namespace orvek
