// The version banner printed first at start-up.
#include <orvek/start.h>

#ifndef ORVEK_BUILD_DATE
#define ORVEK_BUILD_DATE "unknown date"
#endif

namespace orvek {

const char orvek_banner[] = "Orvek version 6.6.159 (" ORVEK_BUILD_HOST ") (gcc " __VERSION__
                            ") #1 " ORVEK_BUILD_DATE "\n";

// The image's own notes, after the linker's build id in the note section:
// the link-time optimisation word (0: none) and the build salt (empty), 24
// bytes each, as a module carries them.
asm(".section .note.Orvek,\"a\",@note\n.balign 4\n"
    ".long 6, 4, 0x101\n.asciz \"Orvek\"\n.balign 4\n.long 0\n"
    ".long 6, 1, 0x100\n.asciz \"Orvek\"\n.balign 4\n.byte 0\n.balign 4\n.previous");

}  // namespace orvek
