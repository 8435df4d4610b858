// TODO(interim): the MPIC's get-irq hook until the interrupt controller is
// built. No external interrupt is enabled yet, so there is never a source to
// report; 0 means "no interrupt".
#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
unsigned int mpic_get_irq();
ORVEK_C_END

unsigned int mpic_get_irq() { return 0; }

}  // namespace orvek
