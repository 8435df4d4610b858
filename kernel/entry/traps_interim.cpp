// TODO(interim): the services of neighbouring layers that the fault paths
// call, in the least form they need until their owners define them: no
// modules, and no reads of user memory that cannot fault.
#include <orvek/errno.h>
#include <orvek/traps.h>

namespace orvek {

[[gnu::weak]] void print_modules() {}
[[gnu::weak]] long copy_from_user_nofault(void*, const void*, unsigned long) { return -EFAULT; }

}  // namespace orvek
