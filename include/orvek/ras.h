// Reliability services: whether a user-space error collector is attached
// (it holds the debugfs file ras/daemon_active open), and the release of
// records that embed a kobject followed by a completion.
#pragma once

#include <orvek/compiler.h>
#include <orvek/completion.h>
#include <orvek/kobject.h>

namespace orvek {

// A kobject whose last reference signals the completion after it, so that
// the record's owner may wait and then free it.
struct dm_kobject_holder {
    kobject kobj;
    struct completion completion;
};

ORVEK_C_BEGIN

// The number of openers of ras/daemon_active.
int ras_userspace_consumers();
// The kobject release of a dm_kobject_holder.
void dm_kobject_release(kobject* kobj);

ORVEK_C_END

}  // namespace orvek
