// TODO(interim): there are no timer files yet, so a set clock or a resume
// has nothing to tell them.
#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
[[gnu::weak]] void timerfd_clock_was_set() {}
[[gnu::weak]] void timerfd_resume() {}
ORVEK_C_END

}  // namespace orvek
