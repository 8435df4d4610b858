// Symbol lookup in the kernel's own table, then in the loaded modules'. The
// table lists the code symbols in address order; names are found through a
// name-sorted index, addresses by a binary search over the sorted offsets,
// and a record by skipping at most 255 records from the nearest marker.
// BPF images follow the modules in the lookups and the listing.
#include <orvek/arch/sections.h>
#include <orvek/bpf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/bpf_jit.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kallsyms.h>
#include <orvek/proc_fs.h>
#include <orvek/security.h>
#include <orvek/seq_file.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

// The table, made by the build between two links of the image. Weak: an
// image linked without one (a first link, most test programs) has none.
extern "C" {
[[gnu::weak]] extern const unsigned int kallsyms_num_syms;
[[gnu::weak]] extern const unsigned int kallsyms_relative_base;
[[gnu::weak]] extern const unsigned int kallsyms_offsets[];
[[gnu::weak]] extern const unsigned int kallsyms_markers[];
[[gnu::weak]] extern const u8 kallsyms_names[];
[[gnu::weak]] extern const u8 kallsyms_seqs_of_names[];
}

namespace {

unsigned int num_syms() { return &kallsyms_num_syms ? kallsyms_num_syms : 0; }

unsigned long sym_address(unsigned int idx) { return kallsyms_relative_base + kallsyms_offsets[idx]; }

// The record length field: one byte, or two when the first has bit 7 set.
unsigned int record_len(unsigned int off, unsigned int* field)
{
    unsigned int len = kallsyms_names[off];
    *field = 1;
    if (len & 0x80) {
        len = (len & 0x7f) | (unsigned(kallsyms_names[off + 1]) << 7);
        *field = 2;
    }
    return len;
}

// Copies the name of the record at off into result (maxlen bytes) and
// returns the offset of the next record; *type gets the type letter.
unsigned int kallsyms_expand_symbol(unsigned int off, char* result, size_t maxlen, char* type)
{
    unsigned int field;
    unsigned int len = record_len(off, &field);
    const u8* data = &kallsyms_names[off + field];
    if (type)
        *type = char(data[0]);
    size_t n = len ? len - 1 : 0;
    if (maxlen) {
        size_t copy = n < maxlen - 1 ? n : maxlen - 1;
        memcpy(result, data + 1, copy);
        result[copy] = '\0';
    }
    return off + field + len;
}

unsigned int get_symbol_offset(unsigned int pos)
{
    unsigned int off = kallsyms_markers[pos >> 8];
    for (unsigned int i = 0; i < (pos & 0xff); ++i) {
        unsigned int field;
        unsigned int len = record_len(off, &field);
        off += field + len;
    }
    return off;
}

unsigned int get_symbol_seq(unsigned int index)
{
    const u8* p = &kallsyms_seqs_of_names[index * 3];
    return (unsigned(p[0]) << 16) | (unsigned(p[1]) << 8) | p[2];
}

bool is_kernel_text(unsigned long addr) { return addr >= arch_text_start() && addr < arch_text_end(); }
bool is_kernel_inittext(unsigned long addr)
{
    return addr >= arch_inittext_start() && addr < arch_inittext_end();
}
bool is_ksym_addr(unsigned long addr) { return is_kernel_text(addr) || is_kernel_inittext(addr); }

unsigned int get_symbol_pos(unsigned long addr, unsigned long* symbolsize, unsigned long* offset)
{
    unsigned int n = num_syms();
    unsigned int low = 0, high = n;
    while (high - low > 1) {
        unsigned int mid = low + (high - low) / 2;
        if (sym_address(mid) <= addr)
            low = mid;
        else
            high = mid;
    }
    // The first of an alias group is the one reported.
    while (low > 0 && sym_address(low - 1) == sym_address(low))
        --low;
    unsigned long symbol_start = sym_address(low);
    unsigned long symbol_end = 0;
    for (unsigned int i = low + 1; i < n; ++i) {
        if (sym_address(i) > symbol_start) {
            symbol_end = sym_address(i);
            break;
        }
    }
    if (!symbol_end)
        symbol_end = is_kernel_inittext(addr) ? arch_inittext_end() : arch_text_end();
    if (symbolsize)
        *symbolsize = symbol_end - symbol_start;
    if (offset)
        *offset = addr - symbol_start;
    return low;
}

int kallsyms_lookup_names(const char* name, unsigned int* start)
{
    unsigned int n = num_syms();
    if (!n)
        return -ESRCH;
    char namebuf[KSYM_NAME_LEN];
    int low = 0, high = int(n) - 1, found = -1;
    while (low <= high) {
        int mid = low + (high - low) / 2;
        unsigned int seq = get_symbol_seq(unsigned(mid));
        kallsyms_expand_symbol(get_symbol_offset(seq), namebuf, sizeof(namebuf), nullptr);
        int ret = strcmp(name, namebuf);
        if (ret > 0) {
            low = mid + 1;
        } else if (ret < 0) {
            high = mid - 1;
        } else {
            found = mid;
            break;
        }
    }
    if (found < 0)
        return -ESRCH;
    // The first of equal names: the lowest symbol index.
    while (found > 0) {
        unsigned int seq = get_symbol_seq(unsigned(found - 1));
        kallsyms_expand_symbol(get_symbol_offset(seq), namebuf, sizeof(namebuf), nullptr);
        if (strcmp(name, namebuf))
            break;
        --found;
    }
    *start = unsigned(found);
    return 0;
}

}  // namespace

unsigned long kallsyms_lookup_name(const char* name)
{
    if (!*name)
        return 0;
    unsigned int i;
    if (!kallsyms_lookup_names(name, &i))
        return sym_address(get_symbol_seq(i));
    return module_kallsyms_lookup_name(name);
}

const char* kallsyms_lookup_buildid(unsigned long addr, unsigned long* symbolsize, unsigned long* offset,
                                    const char** modname, const unsigned char** modbuildid, char* namebuf)
{
    namebuf[KSYM_NAME_LEN - 1] = '\0';
    namebuf[0] = '\0';
    if (is_ksym_addr(addr) && num_syms()) {
        unsigned int pos = get_symbol_pos(addr, symbolsize, offset);
        kallsyms_expand_symbol(get_symbol_offset(pos), namebuf, KSYM_NAME_LEN, nullptr);
        if (modname)
            *modname = nullptr;
        if (modbuildid)
            *modbuildid = nullptr;
        return namebuf;
    }
    if (const char* ret = module_address_lookup(addr, symbolsize, offset, modname, modbuildid, namebuf))
        return ret;
    const char* ret = __bpf_address_lookup(addr, symbolsize, offset, namebuf);
    if (ret) {
        if (modname)
            *modname = nullptr;
        if (modbuildid)
            *modbuildid = nullptr;
    }
    return ret;
}

int lookup_symbol_name(unsigned long addr, char* symname)
{
    symname[0] = '\0';
    symname[KSYM_NAME_LEN - 1] = '\0';
    if (is_ksym_addr(addr) && num_syms()) {
        unsigned int pos = get_symbol_pos(addr, nullptr, nullptr);
        kallsyms_expand_symbol(get_symbol_offset(pos), symname, KSYM_NAME_LEN, nullptr);
        return 0;
    }
    return lookup_module_symbol_name(addr, symname);
}

namespace {

int __sprint_symbol(char* buffer, unsigned long address, int symbol_offset, bool add_offset)
{
    const char* modname;
    const unsigned char* buildid;
    unsigned long offset, size;
    address += static_cast<unsigned long>(symbol_offset);
    const char* name = kallsyms_lookup_buildid(address, &size, &offset, &modname, &buildid, buffer);
    if (!name)
        return sprintf(buffer, "0x%lx", address - static_cast<unsigned long>(symbol_offset));
    if (name != buffer)
        strcpy(buffer, name);
    int len = int(strlen(buffer));
    offset -= static_cast<unsigned long>(symbol_offset);
    if (add_offset)
        len += sprintf(buffer + len, "+%#lx/%#lx", offset, size);
    if (modname) {
        len += sprintf(buffer + len, " [%s", modname);
        len += sprintf(buffer + len, "]");
    }
    return len;
}

}  // namespace

int sprint_symbol(char* buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, true); }
int sprint_symbol_build_id(char* buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, true); }
int sprint_symbol_no_offset(char* buffer, unsigned long address) { return __sprint_symbol(buffer, address, 0, false); }
int sprint_backtrace(char* buffer, unsigned long address) { return __sprint_symbol(buffer, address, -1, true); }
int sprint_backtrace_build_id(char* buffer, unsigned long address)
{
    return __sprint_symbol(buffer, address, -1, true);
}

bool kallsyms_show_value(const cred* c)
{
    switch (kptr_restrict) {
    case 0:
    case 1:
        return cap_capable(c, &init_user_ns, CAP_SYSLOG, CAP_OPT_NOAUDIT) == 0;
    default:
        return false;
    }
}

// ---- /proc/kallsyms ----------------------------------------------------------

namespace {

void reset_iter(kallsym_iter* iter, loff_t new_pos)
{
    iter->name[0] = '\0';
    iter->nameoff = num_syms() ? get_symbol_offset(unsigned(new_pos)) : 0;
    iter->pos = new_pos;
    if (new_pos == 0) {
        iter->pos_mod_end = 0;
        iter->pos_ftrace_mod_end = 0;
        iter->pos_bpf_end = 0;
    }
}

// Reads the kernel symbol at the iterator and moves it on.
unsigned long get_ksymbol_core(kallsym_iter* iter)
{
    unsigned int off = iter->nameoff;
    iter->module_name[0] = '\0';
    iter->value = sym_address(unsigned(iter->pos));
    iter->nameoff = kallsyms_expand_symbol(off, iter->name, sizeof(iter->name), &iter->type);
    return iter->nameoff - off;
}

// The module symbol at the iterator's position, past the kernel's.
bool get_ksymbol_mod(kallsym_iter* iter)
{
    int ret = module_get_kallsym(unsigned(iter->pos - loff_t(num_syms())), &iter->value, &iter->type, iter->name,
                                 iter->module_name, &iter->exported);
    if (ret < 0) {
        iter->pos_mod_end = iter->pos;
        return false;
    }
    return true;
}

// The BPF symbol at the iterator's position, past the tracing ones.
bool get_ksymbol_bpf(kallsym_iter* iter)
{
    strscpy(iter->module_name, "bpf", MODULE_NAME_LEN);
    iter->exported = 0;
    int ret = bpf_get_kallsym(unsigned(iter->pos - iter->pos_ftrace_mod_end), &iter->value, &iter->type, iter->name);
    if (ret < 0) {
        iter->pos_bpf_end = iter->pos;
        return false;
    }
    return true;
}

// Whether the module symbols' end is still to be found. Ends are 0 until
// found, and every end lies at or past the kernel's symbols; only in an image
// without a kernel table can a found end be 0, and there a first module
// symbol tells the two apart.
bool mod_end_unknown(kallsym_iter* iter, loff_t pos)
{
    if (iter->pos_mod_end)
        return iter->pos_mod_end > pos;
    if (num_syms() || pos == 0)
        return true;
    return module_get_kallsym(0, &iter->value, &iter->type, iter->name, iter->module_name, &iter->exported) == 0;
}

// Module, tracing and BPF symbols follow the kernel's; this build has no
// tracing symbols, so that source ends where the modules' does.
bool update_iter_beyond_kernel(kallsym_iter* iter, loff_t pos)
{
    iter->pos = pos;
    if (mod_end_unknown(iter, pos) && get_ksymbol_mod(iter))
        return true;
    if (!iter->pos_ftrace_mod_end || iter->pos_ftrace_mod_end > pos)
        iter->pos_ftrace_mod_end = iter->pos_mod_end;
    if ((!iter->pos_bpf_end || iter->pos_bpf_end > pos) && get_ksymbol_bpf(iter))
        return true;
    strcpy(iter->module_name, "__builtin__kprobes");
    return false;
}

// The symbol at position pos: true when there is one.
bool update_iter(kallsym_iter* iter, loff_t pos)
{
    if (pos >= loff_t(num_syms()))
        return update_iter_beyond_kernel(iter, pos);
    if (pos != iter->pos)
        reset_iter(iter, pos);
    get_ksymbol_core(iter);
    iter->pos++;
    return true;
}

void* s_start(seq_file* m, loff_t* pos)
{
    auto* iter = static_cast<kallsym_iter*>(m->private_);
    if (!update_iter(iter, *pos))
        return nullptr;
    return iter;
}

void* s_next(seq_file* m, void*, loff_t* pos)
{
    ++*pos;
    auto* iter = static_cast<kallsym_iter*>(m->private_);
    if (!update_iter(iter, *pos))
        return nullptr;
    return iter;
}

void s_stop(seq_file*, void*) {}

int s_show(seq_file* m, void* p)
{
    auto* iter = static_cast<kallsym_iter*>(p);
    if (!iter->name[0])
        return 0;
    void* value = iter->show_value ? reinterpret_cast<void*>(iter->value) : nullptr;
    if (iter->module_name[0]) {
        char type = iter->exported ? char(toupper(iter->type)) : char(tolower(iter->type));
        seq_printf(m, "%px %c %s\t[%s]\n", value, type, iter->name, iter->module_name);
    } else {
        seq_printf(m, "%px %c %s\n", value, iter->type, iter->name);
    }
    return 0;
}

constexpr seq_operations kallsyms_op = {.start = s_start, .stop = s_stop, .next = s_next, .show = s_show};

// Whether addresses are shown is decided once, at open, by the opener's
// credentials (not by whoever reads the descriptor later).
int kallsyms_open(inode*, file* f)
{
    auto* iter = static_cast<kallsym_iter*>(__seq_open_private(f, &kallsyms_op, int(sizeof(kallsym_iter))));
    if (!iter)
        return -ENOMEM;
    kallsyms_iter_init(iter, f->f_cred);
    return 0;
}

constexpr proc_ops kallsyms_proc_ops = {
    .proc_flags = 0,
    .proc_open = kallsyms_open,
    .proc_read_iter = seq_read_iter,
    .proc_lseek = seq_lseek,
    .proc_release = seq_release_private,
};

}  // namespace

void kallsyms_iter_init(kallsym_iter* iter, const cred* c)
{
    memset(iter, 0, sizeof(*iter));
    reset_iter(iter, 0);
    iter->show_value = kallsyms_show_value(c);
}

int kallsyms_init()
{
    proc_create("kallsyms", 0444, nullptr, &kallsyms_proc_ops);
    return 0;
}
device_initcall(kallsyms_init);

// ---- The BPF iterator target "ksym" ------------------------------------------------

namespace {

// The program's context: the metadata and the reader's iterator (null at
// the final call), each in an 8-byte slot.
struct bpf_iter__ksym {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<kallsym_iter*> ksym;
};
static_assert(offsetof(bpf_iter__ksym, ksym) == 8 && sizeof(bpf_iter__ksym) == 16);

int ksym_prog_seq_show(seq_file* m, kallsym_iter* iter, bool in_stop)
{
    bpf_iter_meta meta{};
    meta.seq = m;
    bpf_prog* prog = bpf_iter_get_info(&meta, in_stop);
    if (!prog)
        return 0;
    bpf_iter__ksym ctx{};
    ctx.meta = &meta;
    ctx.ksym = iter;
    return bpf_iter_run_prog(prog, &ctx);
}

int bpf_iter_ksym_seq_show(seq_file* m, void* p) { return ksym_prog_seq_show(m, static_cast<kallsym_iter*>(p), false); }

void bpf_iter_ksym_seq_stop(seq_file* m, void* p)
{
    if (!p)
        (void)ksym_prog_seq_show(m, nullptr, true);
}

constexpr seq_operations bpf_iter_ksym_ops = {
    .start = s_start,
    .stop = bpf_iter_ksym_seq_stop,
    .next = s_next,
    .show = bpf_iter_ksym_seq_show,
};

// The walk starts at the first symbol; addresses are shown as the
// credentials of the task opening the iterator allow.
int bpf_iter_ksym_init(void* priv_data, bpf_iter_aux_info*)
{
    kallsyms_iter_init(static_cast<kallsym_iter*>(priv_data), current_cred());
    return 0;
}

const bpf_iter_seq_info ksym_iter_seq_info = {
    .seq_ops = &bpf_iter_ksym_ops,
    .init_seq_private = bpf_iter_ksym_init,
    .seq_priv_size = sizeof(kallsym_iter),
};

// The iterator: a BPF object that may be null (no type information is kept
// in this build, so its type id is 0).
const bpf_iter_reg ksym_iter_reg_info = {
    .target = "ksym",
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{offsetof(bpf_iter__ksym, ksym), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
    .seq_info = &ksym_iter_seq_info,
};

}  // namespace

// Names the program signature of the "ksym" target. Never called.
int bpf_iter_ksym(bpf_iter_meta*, kallsym_iter*) { return 0; }

int bpf_ksym_iter_register() { return bpf_iter_reg_target(&ksym_iter_reg_info); }
late_initcall(bpf_ksym_iter_register);

}  // namespace orvek
