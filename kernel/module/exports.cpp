// The lookup of the kernel's export table. Each export is written in the
// source file that defines its symbol (EXPORT_SYMBOL* of <orvek/export.h>;
// the board's in arch/powerpc/kernel/exports.cpp, beside the assembly that
// defines some of them), and the link gathers the entries by their sections
// into the two sorted arrays read here. An export is linked with its
// definition and never pulls anything in of its own: a host program that
// takes from the kernel library only what it calls holds the exports of
// what it holds, and the board image and the programs that hold the whole
// library hold them all.
#include "internal.h"

namespace orvek {

// The kernel's table, placed by the link: each array sorted by name.
extern "C" {
[[gnu::weak]] extern const export_entry __start___ksymtab[];
[[gnu::weak]] extern const export_entry __stop___ksymtab[];
[[gnu::weak]] extern const export_entry __start___ksymtab_gpl[];
[[gnu::weak]] extern const export_entry __stop___ksymtab_gpl[];
}

export_table kernel_exports(bool gpl)
{
    return gpl ? export_table{__start___ksymtab_gpl, __stop___ksymtab_gpl}
               : export_table{__start___ksymtab, __stop___ksymtab};
}

}  // namespace orvek
