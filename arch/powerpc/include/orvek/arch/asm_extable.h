// Exception-table records written from inline assembly: a fault at the
// instruction labelled `insn` resumes at the label `fixup` (local labels
// such as "1b", both stored relative to the record).
#pragma once

#define ORVEK_ASM_EX_TABLE(insn, fixup) \
    "  .section __ex_table,\"a\"\n"     \
    "  .balign 4\n"                     \
    "  .long " insn " - .\n"            \
    "  .long " fixup " - .\n"           \
    "  .previous\n"
