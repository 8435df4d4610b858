// The device-number map: ranges of device numbers registered by their owners,
// each with a callback that produces the object serving a number. A lookup
// asks the owner of the narrowest registered range that covers the number.
// The character-device registry keeps the one map of the system.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct kobject;
struct kobj_map;
struct module;
struct mutex;

// Produces the object for dev; *index is dev's offset in the range. Null
// when the owner has none (the lookup may then try a narrower range).
using kobj_probe_t = kobject* (*)(dev_t dev, int* index, void* data);
// Pins the owner's data for a get; a negative result skips the range.
using kobj_lock_t = int (*)(dev_t dev, void* data);

ORVEK_C_BEGIN
// A map whose numbers without a registered owner go to base_probe; every
// chain change and walk holds lock. Null when memory is short.
struct kobj_map* kobj_map_init(kobj_probe_t base_probe, mutex* lock);
// Registers [dev, dev + range) for the owner: 0 or -ENOMEM. Among ranges of
// equal width the newest is asked first.
int kobj_map(struct kobj_map* domain, dev_t dev, unsigned long range, module* owner, kobj_probe_t probe,
             kobj_lock_t lock, void* data);
// Removes the registration of exactly [dev, dev + range); none: no change.
void kobj_unmap(struct kobj_map* domain, dev_t dev, unsigned long range);
// The object for dev from the narrowest covering range whose owner has one,
// with dev's offset in that range at *index; null when none has.
kobject* kobj_lookup(struct kobj_map* domain, dev_t dev, int* index);
ORVEK_C_END

}  // namespace orvek
