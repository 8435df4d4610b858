// Static keys: enable counters that guarded code tests on every pass.
//
// This kernel patches no code for static keys: a guarded branch tests the
// key's counter each time it is reached.
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>

namespace orvek {

struct static_key {
    atomic_t enabled;  // > 0: the guarded code runs
};

ORVEK_C_BEGIN
// True once the key machinery may be used.
extern bool static_key_initialized;
// Turns a key that is enabled once (count 1) off for good.
void static_key_disable(static_key* key);
// Turns a key on (count 1) if it is off.
void static_key_enable(static_key* key);
ORVEK_C_END

inline bool static_key_enabled(static_key* key) { return atomic_read(&key->enabled) > 0; }

}  // namespace orvek
