// TODO(interim): no core dump is written until the ELF core writer exists;
// the dying group exits as if the dump had been declined.
#include <orvek/coredump.h>

namespace orvek {

void do_coredump(const kernel_siginfo*) {}

}  // namespace orvek
