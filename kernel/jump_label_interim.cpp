// TODO(interim): disabling a static key is a plain store while no code is
// patched; there is nothing to initialise first.
#include <orvek/bug.h>
#include <orvek/jump_label.h>

namespace orvek {

bool static_key_initialized = true;

void static_key_disable(static_key* key)
{
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()\n",
         "static_key_disable", static_cast<void*>(key));
    int v = atomic_read(&key->enabled);
    if (v == 1)
        atomic_set(&key->enabled, 0);
    else
        WARN_ON_ONCE(v != 0);
}

}  // namespace orvek
