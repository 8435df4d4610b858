// Linkage and section placement of kernel code on the simulated board.
#pragma once

// The kernel's named interface keeps C++ linkage inside namespace orvek, so
// the kernel's memcpy, snprintf or abort never collide with the host C
// library's.
#define ORVEK_C_BEGIN
#define ORVEK_C_END

// Start-up code and data stay resident. The names exist only in kernel
// sources: the host C library uses the same name for a record field, so a
// host-platform source includes its system headers before kernel headers.
#if defined(ORVEK_KERNEL)
#define __init
#define __initdata
#define __initconst
#endif

#define ORVEK_INIT_TASK_DATA

// The assembler name of a kernel symbol of the named interface: its mangled
// C++ name.
#define ORVEK_ASM_NAME(plain, mangled) #mangled
