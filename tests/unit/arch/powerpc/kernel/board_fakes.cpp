// The boot-time device mapping the console code asks for, for the host:
// early mappings fail (the link routes early_ioremap here), so udbg stays
// silent, as on a board whose early map fails. Permanent mappings are the
// host platform's own.
#include <orvek/types.h>

extern "C" void* __wrap__ZN5orvek13early_ioremapEjm(orvek::phys_addr_t, unsigned long) { return nullptr; }
