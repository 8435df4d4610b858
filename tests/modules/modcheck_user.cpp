// The test module modcheck_user: binds modcheck's export, so modcheck
// cannot be unloaded while it is loaded.
#include <orvek/module.h>
#include <orvek/printk.h>

#include "modcheck.h"

namespace orvek {

namespace {

int modcheck_user_init()
{
    pr_info("modcheck_user: modcheck_add(2, 3) = %d\n", modcheck_add(2, 3));
    return 0;
}

void modcheck_user_exit() { pr_info("modcheck_user: exit\n"); }

}  // namespace

module_init(modcheck_user_init)
module_exit(modcheck_user_exit)

}  // namespace orvek
