// TODO(interim): the module settings the base sysctl table shows, until the
// module loader and its requests exist.
#include <orvek/kmod.h>
#include <orvek/module.h>

namespace orvek {

char modprobe_command[KMOD_PATH_LEN] = "/sbin/modprobe";
int modules_disabled;

}  // namespace orvek
