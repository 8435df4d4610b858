// TODO(interim): user copies, until the board's user-copy primitives exist.
// No user memory is mapped yet: nothing is copied.
#include <orvek/uaccess.h>

namespace orvek {

[[gnu::weak]] unsigned long raw_copy_to_user(void __user*, const void*, unsigned long n) { return n; }

}  // namespace orvek
