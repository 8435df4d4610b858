// The network-namespace core's own state that its tests look at.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct work_struct;
struct workqueue;

ORVEK_C_BEGIN
// The length in words of newly allocated generic tables: 13 at first, raised
// to id + 1 when a registration gets an id beyond it.
extern unsigned int net_generic_slots;
// The ordered "netns" workqueue and the one work item that runs a cleanup
// batch on it.
extern workqueue* netns_workqueue;
extern work_struct netns_cleanup_work;
ORVEK_C_END

}  // namespace orvek
