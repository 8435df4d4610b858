// The test module modcheck_permanent: an init function and no exit
// function, so it can never be unloaded; not marked in-tree.
#include <orvek/module.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

int modcheck_permanent_init()
{
    pr_info("modcheck_permanent: init\n");
    return 0;
}

}  // namespace

module_init(modcheck_permanent_init)

}  // namespace orvek
