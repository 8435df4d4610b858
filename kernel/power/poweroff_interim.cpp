// TODO(interim): the SysRq power-off key ('o', help text "poweroff(o)",
// action text "Power Off", enable bit 0x80) joins the SysRq table once the
// TTY layer's SysRq handler takes keys; until then start-up registers none.
#include <orvek/init.h>

namespace orvek {

namespace {

int pm_sysrq_init() { return 0; }
subsys_initcall(pm_sysrq_init);

}  // namespace

}  // namespace orvek
