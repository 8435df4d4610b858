// The console log levels: console, default message, minimum console and
// default console level.
//
// TODO(interim): the words the boot options set; the printk code owns them
// and decides what reaches the console.
#include <orvek/printk.h>

namespace orvek {

ORVEK_C_BEGIN
[[gnu::weak]] int console_printk[4] = {7, 4, 1, 7};
ORVEK_C_END

}  // namespace orvek
