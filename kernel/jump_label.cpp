// Static keys change by a plain store: this kernel patches no code for
// them. Start-up sets static_key_initialized once keys may change (the
// board's machine_init; the host test platform before any test runs).
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/jump_label.h>

namespace orvek {

bool static_key_initialized;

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

namespace orvek {

void static_key_enable(static_key* key)
{
    WARN(!static_key_initialized, "%s(): static key '%pS' used before call to jump_label_init()\n",
         "static_key_enable", static_cast<void*>(key));
    // An enabled key stays as it is, and must be held once only.
    int v = atomic_read(&key->enabled);
    if (v > 0) {
        WARN_ON_ONCE(v != 1);
        return;
    }
    atomic_set(&key->enabled, 1);
}

EXPORT_SYMBOL(static_key_initialized);

}  // namespace orvek
