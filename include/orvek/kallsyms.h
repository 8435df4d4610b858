// The kernel's own symbol table: code addresses to names for "%pS", "%ps",
// "%pB", oops reports and stack dumps, and names to addresses. The table is
// made at build time from the linked image and read only.
#pragma once

#include <orvek/compiler.h>
#include <orvek/module.h>
#include <orvek/types.h>

namespace orvek {

struct bpf_iter_meta;
struct cred;
struct seq_file;

constexpr int KSYM_NAME_LEN = 512;
// The longest text a sprint_* call writes: name, "+0x.../0x...", and
// " [module build-id]".
constexpr int KSYM_SYMBOL_LEN = KSYM_NAME_LEN + 2 * 19 + 56 + 64 + 4;

// The state of one reader of /proc/kallsyms.
struct kallsym_iter {
    loff_t pos;
    loff_t pos_mod_end;
    loff_t pos_ftrace_mod_end;
    loff_t pos_bpf_end;
    unsigned long value;
    unsigned int nameoff;  // offset of the next kernel record
    char type;
    char name[KSYM_NAME_LEN];
    char module_name[MODULE_NAME_LEN];
    int exported;
    int show_value;
};

ORVEK_C_BEGIN
// The address of the kernel symbol name (the lowest-numbered of equal
// names), or 0.
unsigned long kallsyms_lookup_name(const char* name);
// The name of the symbol containing addr, copied into namebuf (512 bytes),
// with its size and addr's offset in it; null when addr is no kernel code.
// *modname and *modbuildid are null for kernel symbols.
const char* kallsyms_lookup_buildid(unsigned long addr, unsigned long* symbolsize, unsigned long* offset,
                                    const char** modname, const unsigned char** modbuildid, char* namebuf);
// The name of the symbol at or containing addr: 0, or -ERANGE.
int lookup_symbol_name(unsigned long addr, char* symname);
// "name+0x1c/0x80" (with " [module]" for module code), or "0x%lx" when no
// symbol contains the address. The length written.
int sprint_symbol(char* buffer, unsigned long address);
int sprint_symbol_build_id(char* buffer, unsigned long address);
// "name" (with " [module]"), or "0x%lx".
int sprint_symbol_no_offset(char* buffer, unsigned long address);
// For a return address: the symbol of the call before it, the offset from
// the address given.
int sprint_backtrace(char* buffer, unsigned long address);
int sprint_backtrace_build_id(char* buffer, unsigned long address);
// Whether kernel addresses may be shown to the holder of these credentials.
bool kallsyms_show_value(const cred* c);
// The program signature of the "ksym" iterator target; returns 0.
int bpf_iter_ksym(bpf_iter_meta* meta, kallsym_iter* ksym);
// Puts a reader at the first symbol; show_value from the opener's
// credentials.
void kallsyms_iter_init(kallsym_iter* iter, const cred* c);
// Creates /proc/kallsyms.
int kallsyms_init();
// Registers the BPF iterator target "ksym", which walks the symbols as
// /proc/kallsyms lists them.
int bpf_ksym_iter_register();
ORVEK_C_END

}  // namespace orvek
