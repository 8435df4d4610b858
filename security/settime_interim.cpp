// TODO(interim): the right to set the time is the set-time capability until
// the security hooks exist.
#include <orvek/capability.h>
#include <orvek/compiler.h>
#include <orvek/errno.h>
#include <orvek/time.h>

namespace orvek {

ORVEK_C_BEGIN
[[gnu::weak]] int cap_settime(const timespec64*, const struct timezone*) { return capable(25) ? 0 : -EPERM; }
ORVEK_C_END

}  // namespace orvek
