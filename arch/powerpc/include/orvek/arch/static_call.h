// Patchable calls through eight-word trampolines in the kernel text.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
// Points the trampoline at func (null: return at once; __static_call_return0:
// return 0). Panics when the text cannot be patched.
void arch_static_call_transform(void* site, void* tramp, void* func, bool tail);
unsigned long __static_call_return0();
// The get-irq call of the external-interrupt path.
unsigned int __SCT__ppc_get_irq();
ORVEK_C_END

}  // namespace orvek
