// Notifier records: callbacks registered on a chain and called with an event.
//
// TODO(interim): the record only; the notifier chains come with the kernel
// core services.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct notifier_block;
using notifier_fn_t = int (*)(notifier_block* nb, unsigned long action, void* data);

struct notifier_block {
    notifier_fn_t notifier_call;
    notifier_block* next;
    int priority;
};

}  // namespace orvek
