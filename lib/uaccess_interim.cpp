// TODO(interim): until the board's user-copy primitives exist, user memory is
// unreachable there: every copy reports all its bytes as not done. The
// architecture's own definitions replace these weak ones.
#include <orvek/uaccess.h>

namespace orvek {

[[gnu::weak]] unsigned long raw_copy_from_user(void*, const void __user*, unsigned long n) { return n; }
[[gnu::weak]] unsigned long raw_copy_to_user(void __user*, const void*, unsigned long n) { return n; }
[[gnu::weak]] unsigned long __arch_clear_user(void __user*, unsigned long n) { return n; }

}  // namespace orvek
