// The speculation barrier: two instruction words that boot-time patching
// turns into isync; sync when bounds-check bypass is mitigated and leaves as
// no-ops otherwise. Every use records its address in the patch-site table.
#pragma once

#define ORVEK_BARRIER_NOSPEC_ASM                    \
    "99:\tnop\n\tnop\n"                             \
    "\t.pushsection __barrier_nospec_fixup,\"a\"\n" \
    "\t.balign 4\n"                                 \
    "\t.long 99b - .\n"                             \
    "\t.popsection\n"

namespace orvek {

// Keeps later instructions from running ahead on a mispredicted bounds
// check.
inline void barrier_nospec() { __asm__ __volatile__(ORVEK_BARRIER_NOSPEC_ASM ::: "memory"); }

}  // namespace orvek
