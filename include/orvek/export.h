// The kernel's export table: the symbols modules may bind to. Each
// EXPORT_SYMBOL* places one export_entry in a section named after the
// symbol ("__ksym_name", "__ksymgpl_name"); the link gathers the sections
// sorted by name into the two arrays __ksymtab and __ksymtab_gpl, so lookups
// are binary searches. The section names are identifiers, so that address
// sanitizers leave the entries unpadded, as for every table bounded by
// start and stop symbols. Exported names are plain (C linkage on the board); a build check
// of the image verifies that both arrays are sorted and unique and that
// each name is the symbol's own. An export is written in the source file
// that defines its symbol (the board's architecture code keeps one list,
// arch/powerpc/kernel/exports.cpp), so that it is linked exactly when its
// definition is.
#pragma once

#include <orvek/compiler.h>
#include <orvek/module.h>

// The address conversion is no constant expression, but GCC places the
// entry statically (the board image's check refuses any dynamic
// initialisation); a host build with another compiler may fill it before
// main instead.
#define __ORVEK_EXPORT(sym, sec, ns)                                                                     \
    [[gnu::used, gnu::section(sec #sym), gnu::aligned(4)]] const ::orvek::export_entry             \
        ORVEK_CONCAT(__ksymtab_, sym) = {reinterpret_cast<unsigned long>(&sym), #sym, ns}

#define EXPORT_SYMBOL(sym) __ORVEK_EXPORT(sym, "__ksym_", "")
#define EXPORT_SYMBOL_GPL(sym) __ORVEK_EXPORT(sym, "__ksymgpl_", "")
#define EXPORT_SYMBOL_NS(sym, ns) __ORVEK_EXPORT(sym, "__ksym_", #ns)
#define EXPORT_SYMBOL_NS_GPL(sym, ns) __ORVEK_EXPORT(sym, "__ksymgpl_", #ns)
