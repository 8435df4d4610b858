// TODO(interim): the SysRq enable mask alone; no key runs anything until the
// TTY layer's SysRq handler exists.
#include <orvek/sysrq.h>

namespace orvek {

namespace {

// Every function enabled, the built-in default.
constinit int sysrq_enabled = 1;

}  // namespace

int sysrq_mask() { return sysrq_enabled; }

int sysrq_toggle_support(int enable_mask)
{
    sysrq_enabled = enable_mask;
    return 0;
}

}  // namespace orvek
