// The self-test entry point. No self-tests are built in this system: every
// algorithm is accepted as it registers, and the manager's two parameters
// are kept for the command line and sysfs alone.
#include <orvek/crypto/algapi.h>
#include <orvek/export.h>
#include <orvek/moduleparam.h>

#include "internal.h"

namespace orvek {

bool cryptomgr_notests;
bool cryptomgr_panic_on_fail;

module_param_prefixed("cryptomgr.", notests, cryptomgr_notests, bool, 0644);
module_param_prefixed("cryptomgr.", panic_on_fail, cryptomgr_panic_on_fail, bool, 0444);

int alg_test(const char*, const char*, u32, u32) { return 0; }

EXPORT_SYMBOL(alg_test);

}  // namespace orvek
