// TODO(interim): the tick counter, advanced by the time subsystem once it
// exists.
#include <orvek/jiffies.h>

namespace orvek {

volatile unsigned long jiffies;

}  // namespace orvek
