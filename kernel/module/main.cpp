// Loading a module: the checks an image must pass, the layout of its
// sections into the seven areas, allocation and copy, relocation, the
// formation that makes it visible, its init function and the deferred
// release of its init memory, and the unwinding of a load that fails.
//
// Ordering: a load takes module_mutex only to check for a module of the
// same name, to add the unformed record to module_list and to form it; the
// rest of the load (allocation, relocation, argument parsing) runs without
// it. Every failure after the record is listed unlinks it under the mutex,
// wakes module_wq and waits for a grace period before the areas are freed.
#include <orvek/async.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/extable.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/kernel.h>
#include <orvek/kernel_read_file.h>
#include <orvek/kstrtox.h>
#include <orvek/llist.h>
#include <orvek/mm.h>
#include <orvek/moduleloader.h>
#include <orvek/moduleparam.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/spinlock.h>
#include <orvek/stacktrace.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include <initializer_list>

#include <orvek/arch/module.h>

#include "internal.h"

namespace orvek {

DEFINE_MUTEX(module_mutex);
LIST_HEAD(module_list);
DECLARE_WAIT_QUEUE_HEAD(module_wq);
// Starts as an empty range, so the first area added replaces both ends.
module_bounds_t module_bounds = {~0ul, 0};
int modules_disabled;

namespace {

BLOCKING_NOTIFIER_HEAD(module_notify_list);

char* module_blacklist;
bool async_probe;

constexpr const char* NO_NAME = "(missing .modinfo section or name field)";

// ---- The image --------------------------------------------------------------

bool section_inside(const load_context* info, const Elf32_Shdr* s)
{
    // The sum is checked for wrapping: offset 0xfffffff0 with size 0x20 would come out as 0x10 and
    // look as if it were inside the image.
    u32 end;
    return !__builtin_add_overflow(s->sh_offset, s->sh_size, &end) && end <= info->len;
}

const char* name_or_none(const load_context* info) { return info->name ? info->name : NO_NAME; }

// The checks of an image, in order; each refusal is ENOEXEC with its message.
int elf_validity_check(load_context* info)
{
    if (info->len < sizeof(Elf32_Ehdr)) {
        pr_err("Invalid ELF header len %lu\n", info->len);
        return -ENOEXEC;
    }
    Elf32_Ehdr* hdr = info->hdr;
    // The message names the magic the header lacks, not the image's bytes.
    if (memcmp(hdr->e_ident, "\177ELF", 4)) {
        pr_err("Invalid ELF header magic: != %s\n", "\177ELF");
        return -ENOEXEC;
    }
    if (hdr->e_type != ET_REL) {
        pr_err("Invalid ELF header type: %u != %u\n", hdr->e_type, ET_REL);
        return -ENOEXEC;
    }
    if (hdr->e_machine != ELF_MODULE_MACHINE) {
        pr_err("Invalid architecture in ELF header: %u\n", hdr->e_machine);
        return -ENOEXEC;
    }
    if (hdr->e_shentsize != sizeof(Elf32_Shdr)) {
        pr_err("Invalid ELF section header size\n");
        return -ENOEXEC;
    }
    // The first test keeps the subtraction from wrapping, and the product is taken in 64 bits. For
    // a 1000-byte image with headers at 900, three headers need 120 bytes where 100 remain, so it
    // is refused.
    if (hdr->e_shoff >= info->len || u64(hdr->e_shnum) * sizeof(Elf32_Shdr) > info->len - hdr->e_shoff) {
        pr_err("Invalid ELF section header overflow\n");
        return -ENOEXEC;
    }
    if (hdr->e_shoff % alignof(Elf32_Shdr)) {
        pr_err("Invalid ELF section header alignment\n");
        return -ENOEXEC;
    }
    info->sechdrs = reinterpret_cast<Elf32_Shdr*>(reinterpret_cast<char*>(hdr) + hdr->e_shoff);
    if (hdr->e_shstrndx == 0 || hdr->e_shstrndx >= hdr->e_shnum) {
        pr_err("Invalid ELF section name index: %d || e_shstrndx (%d) >= e_shnum (%d)\n", hdr->e_shstrndx,
               hdr->e_shstrndx, hdr->e_shnum);
        return -ENOEXEC;
    }
    const Elf32_Shdr* strhdr = &info->sechdrs[hdr->e_shstrndx];
    if (!section_inside(info, strhdr)) {
        pr_err("Invalid ELF section hdr(type %u)\n", strhdr->sh_type);
        return -ENOEXEC;
    }
    info->secstrings = reinterpret_cast<char*>(hdr) + strhdr->sh_offset;
    if (strhdr->sh_size == 0) {
        pr_err("empty section name table\n");
        return -ENOEXEC;
    }
    // With a final NUL, a name that starts inside the table also ends inside it, so the string
    // functions can be used on names without a length.
    if (info->secstrings[strhdr->sh_size - 1] != '\0') {
        pr_err("ELF Spec violation: section name table isn't null terminated\n");
        return -ENOEXEC;
    }
    // find_sec returns 0 for a missing section and section_objs then reads header 0, so that
    // header has to describe an empty section at address 0.
    const Elf32_Shdr* s0 = &info->sechdrs[0];
    if (s0->sh_type != SHT_NULL || s0->sh_size != 0 || s0->sh_addr != 0) {
        pr_err("ELF Spec violation: section 0 type(%d)!=SH_NULL or non-zero len or addr\n", int(s0->sh_type));
        return -ENOEXEC;
    }
    if (hdr->e_shnum < 2) {
        pr_warn("%s: module has no symbols (stripped?)\n", NO_NAME);
        return -ENOEXEC;
    }
    // The first section and null sections hold no bytes: one marked to be
    // loaded would be copied from wherever its offset points.
    for (unsigned i = 0; i < hdr->e_shnum; ++i) {
        const Elf32_Shdr* s = &info->sechdrs[i];
        if ((s->sh_flags & SHF_ALLOC) && (i == 0 || s->sh_type == SHT_NULL)) {
            pr_err("Invalid ELF section in module (section %u type %u)\n", i, s->sh_type);
            return -ENOEXEC;
        }
    }
    unsigned num_sym_secs = 0, num_mod_secs = 0, num_info_secs = 0;
    unsigned mod_idx = 0, info_idx = 0, sym_idx = 0;
    for (unsigned i = 1; i < hdr->e_shnum; ++i) {
        const Elf32_Shdr* s = &info->sechdrs[i];
        // These have no bytes in the file, so their offsets and sizes are not held against the
        // image length.
        if (s->sh_type == SHT_NULL || s->sh_type == SHT_NOBITS)
            continue;
        if (s->sh_type == SHT_SYMTAB) {
            // sh_link becomes the index of the string table below and must name a real section
            // before it is used to index the headers.
            if (s->sh_link == SHN_UNDEF || s->sh_link >= hdr->e_shnum) {
                pr_err("Invalid ELF sh_link!=SHN_UNDEF(%d) or (sh_link(%d) >= hdr->e_shnum(%d)\n",
                       int(s->sh_link), int(s->sh_link), hdr->e_shnum);
                return -ENOEXEC;
            }
            num_sym_secs++;
            sym_idx = i;
        }
        if (!section_inside(info, s)) {
            pr_err("Invalid ELF section in module (section %u type %u)\n", i, s->sh_type);
            return -ENOEXEC;
        }
        bool named = s->sh_name < strhdr->sh_size;
        if (named && !strcmp(info->secstrings + s->sh_name, ".gnu.linkonce.this_module")) {
            num_mod_secs++;
            mod_idx = i;
        } else if (named && !strcmp(info->secstrings + s->sh_name, ".modinfo")) {
            num_info_secs++;
            info_idx = i;
        }
        if ((s->sh_flags & SHF_ALLOC) && !named) {
            pr_err("Invalid ELF section name in module (section %u type %u)\n", i, s->sh_type);
            return -ENOEXEC;
        }
    }
    // A section whose name lies outside the name table (allowed when it is
    // not loaded) is nameless from here on: every later reader of names
    // finds the table's final NUL.
    for (unsigned i = 0; i < hdr->e_shnum; ++i)
        if (info->sechdrs[i].sh_name >= strhdr->sh_size)
            info->sechdrs[i].sh_name = strhdr->sh_size - 1;
    if (num_info_secs > 1) {
        pr_err("Only one .modinfo section must exist.\n");
        return -ENOEXEC;
    }
    if (num_info_secs == 1) {
        // Set before the call, because get_next_modinfo finds the section through this index and
        // takes 0 to mean there is none. The name stays null when the key is missing.
        info->index.info = info_idx;
        info->name = get_modinfo(info, "name");
    }
    if (num_sym_secs != 1) {
        pr_warn("%s: module has no symbols (stripped?)\n", name_or_none(info));
        return -ENOEXEC;
    }
    info->index.sym = sym_idx;
    info->index.str = info->sechdrs[sym_idx].sh_link;
    // The string table is checked with the symbol table; until then no
    // pointer is made from an offset outside the image.
    const Elf32_Shdr* strsec = &info->sechdrs[info->index.str];
    info->strtab = section_inside(info, strsec) ? reinterpret_cast<char*>(hdr) + strsec->sh_offset : nullptr;
    if (num_mod_secs != 1) {
        pr_err("module %s: Only one .gnu.linkonce.this_module section must exist.\n", name_or_none(info));
        return -ENOEXEC;
    }
    const Elf32_Shdr* ms = &info->sechdrs[mod_idx];
    if (ms->sh_type == SHT_NOBITS) {
        pr_err("module %s: .gnu.linkonce.this_module section must have a size set\n", name_or_none(info));
        return -ENOEXEC;
    }
    if (!(ms->sh_flags & SHF_ALLOC)) {
        pr_err("module %s: .gnu.linkonce.this_module must occupy memory during process execution\n",
               name_or_none(info));
        return -ENOEXEC;
    }
    // The loader writes the record while the image is made read-only
    // around it: a record in a read-only section would fault.
    if (!(ms->sh_flags & SHF_WRITE)) {
        pr_err("module %s: .gnu.linkonce.this_module must be writable\n", name_or_none(info));
        return -ENOEXEC;
    }
    // The bytes are used directly as a module record, so a different size means a different layout
    // and the fields would be read at the wrong offsets.
    if (ms->sh_size != sizeof(module)) {
        pr_err("module %s: .gnu.linkonce.this_module section size must match the kernel's built struct module "
               "size at run time\n",
               name_or_none(info));
        return -ENOEXEC;
    }
    // The records read in place must be aligned as their types are, and a
    // section's own alignment must be a power of two that placement can
    // honour without wrapping (anything else would overlap sections).
    for (unsigned i = 1; i < hdr->e_shnum; ++i) {
        const Elf32_Shdr* s = &info->sechdrs[i];
        // Alignments 0 and 1 pass and count as no alignment. 12 is refused, since 12 & 11 is 8,
        // and so is 2^28 or more, which the offset field cannot express.
        if ((s->sh_addralign & (s->sh_addralign - 1)) || s->sh_addralign >= (1u << SH_ENTSIZE_TYPE_SHIFT)) {
            pr_err("module %s: section %u has alignment %u\n", name_or_none(info), i, s->sh_addralign);
            return -ENOEXEC;
        }
        bool read_in_place = i == mod_idx || s->sh_type == SHT_SYMTAB || s->sh_type == SHT_RELA;
        if (read_in_place && s->sh_type != SHT_NOBITS && s->sh_offset % 4) {
            pr_err("module %s: misaligned section %u\n", name_or_none(info), i);
            return -ENOEXEC;
        }
    }
    info->index.mod = mod_idx;
    // Points into the image. layout_and_allocate uses this record to collect the area sizes and
    // returns the copy that the rest of the load works on.
    info->mod = reinterpret_cast<module*>(reinterpret_cast<char*>(hdr) + ms->sh_offset);
    if (!info->name) {
        // The record's name must be terminated inside its field.
        if (!memchr(info->mod->name, '\0', MODULE_NAME_LEN)) {
            pr_err("module %s: the record's name is not terminated\n", NO_NAME);
            return -ENOEXEC;
        }
        info->name = info->mod->name;
    }
    return 0;
}

// Whether two byte ranges of the image share a byte.
bool ranges_meet(u32 a, u32 a_len, u32 b, u32 b_len)
{
    // Ranges are half open and an empty one meets nothing. 0x10 bytes at 0x100 and a range
    // starting at 0x110 touch but do not meet. The sums are 64 bits wide so that a range near the
    // top cannot wrap.
    return a_len && b_len && a < u64(b) + b_len && b < u64(a) + a_len;
}

// Whether a section shares bytes of the image with the section header table
// or with a section that is loaded: the loader writes into both (section
// addresses, the module record) while it lays out, after the symbol table
// and its names were checked.
bool shares_written_bytes(const load_context* info, unsigned idx)
{
    const Elf32_Shdr* s = &info->sechdrs[idx];
    if (s->sh_type == SHT_NOBITS)
        return false;
    if (ranges_meet(s->sh_offset, s->sh_size, info->hdr->e_shoff, u32(info->hdr->e_shnum) * sizeof(Elf32_Shdr)))
        return true;
    for (unsigned i = 1; i < info->hdr->e_shnum; ++i) {
        const Elf32_Shdr* o = &info->sechdrs[i];
        // Only sections already marked as loaded count here. The symbol and string tables get that
        // mark later, in layout_symtab.
        if (i != idx && (o->sh_flags & SHF_ALLOC) && o->sh_type != SHT_NOBITS &&
            ranges_meet(s->sh_offset, s->sh_size, o->sh_offset, o->sh_size))
            return true;
    }
    return false;
}

// The loader writes the record in place during layout, while it still reads
// the file header (the section count) and the section headers: the record
// must share bytes with neither.
int check_record_placement(const load_context* info)
{
    const Elf32_Shdr* ms = &info->sechdrs[info->index.mod];
    if (ranges_meet(ms->sh_offset, ms->sh_size, 0, sizeof(Elf32_Ehdr))) {
        pr_err("module %s: .gnu.linkonce.this_module shares bytes with the ELF header\n", info->name);
        return -ENOEXEC;
    }
    if (ranges_meet(ms->sh_offset, ms->sh_size, info->hdr->e_shoff, u32(info->hdr->e_shnum) * sizeof(Elf32_Shdr))) {
        pr_err("module %s: .gnu.linkonce.this_module shares bytes with the section headers\n", info->name);
        return -ENOEXEC;
    }
    return 0;
}

// The symbol table and its names must describe themselves inside the
// image: whole records, names terminated inside the string table, neither
// sharing bytes with what the loader writes (which would change names and
// values after they were checked).
int check_symbol_table(const load_context* info)
{
    const Elf32_Shdr* symsec = &info->sechdrs[info->index.sym];
    const Elf32_Shdr* strsec = &info->sechdrs[info->index.str];
    // The order of the tests matters: the last byte of the string table is read only once the
    // table is known to have file bytes, to lie inside the image and not to be empty.
    if (symsec->sh_size % sizeof(Elf32_Sym) || strsec->sh_type == SHT_NOBITS || !section_inside(info, strsec) ||
        strsec->sh_size == 0 || shares_written_bytes(info, info->index.sym) ||
        shares_written_bytes(info, info->index.str) ||
        reinterpret_cast<const char*>(info->hdr)[strsec->sh_offset + strsec->sh_size - 1] != '\0') {
        pr_err("%s: invalid symbol table\n", info->name);
        return -ENOEXEC;
    }
    const auto* sym = reinterpret_cast<const Elf32_Sym*>(reinterpret_cast<const char*>(info->hdr) + symsec->sh_offset);
    for (unsigned i = 0; i < symsec->sh_size / sizeof(Elf32_Sym); ++i)
        if (sym[i].st_name >= strsec->sh_size) {
            pr_err("%s: invalid symbol name offset %u\n", info->name, sym[i].st_name);
            return -ENOEXEC;
        }
    return 0;
}

// Relocation sections must hold whole records whose symbol indexes are in
// the table and whose offsets lie inside the section they patch, in bytes
// layout does not write (it would change them after this check); none may
// patch the symbol tables (loaded as init data), and in the module record
// only the init and exit pointers are filled in by relocation.
int check_relocation_sections(const load_context* info)
{
    const Elf32_Ehdr* hdr = info->hdr;
    unsigned nsyms = info->sechdrs[info->index.sym].sh_size / sizeof(Elf32_Sym);
    for (unsigned i = 1; i < hdr->e_shnum; ++i) {
        const Elf32_Shdr* s = &info->sechdrs[i];
        // Sections passed over here are also passed over by apply_relocations or, when of type
        // SHT_REL with a loaded target, refused there.
        if (s->sh_type != SHT_RELA || s->sh_info >= hdr->e_shnum || (s->sh_flags & SHF_RELA_LIVEPATCH))
            continue;
        const Elf32_Shdr* target = &info->sechdrs[s->sh_info];
        // The symbol tables are tested by index because they may not be marked as loaded yet.
        // layout_symtab marks them later, and a relocation against them would then be applied.
        bool symbols = s->sh_info == info->index.sym || s->sh_info == info->index.str;
        if (!(target->sh_flags & SHF_ALLOC) && !symbols)
            continue;
        if (symbols || s->sh_size % sizeof(Elf32_Rela) || s->sh_link != info->index.sym ||
            shares_written_bytes(info, i)) {
            pr_err("%s: invalid relocation section %u\n", info->name, i);
            return -ENOEXEC;
        }
        const auto* rela = reinterpret_cast<const Elf32_Rela*>(reinterpret_cast<const char*>(hdr) + s->sh_offset);
        for (unsigned j = 0; j < s->sh_size / sizeof(Elf32_Rela); ++j) {
            bool record_field = rela[j].r_offset == offsetof(module, init) || rela[j].r_offset == offsetof(module, exit);
            // A patch is taken as four bytes wide. The size is tested first so that the
            // subtraction cannot wrap. For a target of 0x20 bytes the highest offset accepted is
            // 0x1c.
            if (ELF32_R_SYM(rela[j].r_info) >= nsyms || target->sh_size < 4 ||
                rela[j].r_offset > target->sh_size - 4 || (s->sh_info == info->index.mod && !record_field)) {
                pr_err("%s: invalid relocation %u of section %u\n", info->name, j, i);
                return -ENOEXEC;
            }
        }
    }
    return 0;
}

}  // namespace

// Starts at 1, which leaves 0 free to mean not found. The answer depends on the flags at the time:
// once rewrite_section_headers has cleared SHF_ALLOC on "__versions" and ".modinfo", they can no
// longer be found here.
unsigned int find_sec(const load_context* info, const char* name)
{
    for (unsigned i = 1; i < info->hdr->e_shnum; ++i) {
        const Elf32_Shdr* s = &info->sechdrs[i];
        if ((s->sh_flags & SHF_ALLOC) && !strcmp(info->secstrings + s->sh_name, name))
            return i;
    }
    return 0;
}

// Walks NUL-separated "key=value" strings in the image, staying within the section. In
// "license=GPL", "name=foo" the tag "name" fails on the first string and yields "foo" from the
// second. The result points into the image and lives only as long as it does.
char* get_next_modinfo(const load_context* info, const char* tag, char* prev)
{
    if (!info->index.info)
        return nullptr;
    const Elf32_Shdr* infosec = &info->sechdrs[info->index.info];
    char* start = reinterpret_cast<char*>(info->hdr) + infosec->sh_offset;
    char* end = start + infosec->sh_size;
    size_t taglen = strlen(tag);
    char* p = start;
    if (prev) {
        // Past the string holding the previous value.
        p = prev;
        while (p < end && *p)
            ++p;
    }
    while (p < end) {
        while (p < end && !*p)
            ++p;
        if (p >= end)
            break;
        size_t left = size_t(end - p);
        size_t len = strnlen(p, left);
        // The '=' test keeps a tag from matching a longer key that begins with it. A last string
        // that runs to the end of the section without a NUL yields null, as callers treat the
        // value as a C string.
        if (len > taglen && !strncmp(p, tag, taglen) && p[taglen] == '=')
            return len < left ? p + taglen + 1 : nullptr;
        p += len;
    }
    return nullptr;
}

namespace {

// ---- Layout -----------------------------------------------------------------

bool module_init_section(const char* name) { return mod_strstarts(name, ".init"); }

// Appends a section to an area and returns its offset. With 0x13 bytes used, alignment 8 and size
// 0x20, the offset is 0x18 and the area grows to 0x38.
long get_offset(module* mod, unsigned int* size, Elf32_Shdr* s)
{
    unsigned align = s->sh_addralign > 1 ? s->sh_addralign : 1;
    unsigned off = ALIGN(*size, align);
    *size = off + s->sh_size;
    return off;
}

}  // namespace

// The area has already grown when the limits are tested, so a failure must end the load. On
// success kind and offset share one word: kind 2 at offset 0x140 is stored as 0x20000140.
int module_get_offset_and_type(module* mod, int kind, Elf32_Shdr* s, u32* entsize)
{
    long off = get_offset(mod, &mod->areas[kind].size, s);
    if (off >= long(1u << SH_ENTSIZE_TYPE_SHIFT) || mod->areas[kind].size >= (1u << SH_ENTSIZE_TYPE_SHIFT) ||
        s->sh_size >= (1u << SH_ENTSIZE_TYPE_SHIFT)) {
        // The 28-bit field cannot hold it (a larger section would also
        // wrap the area's size): the sections would overlap.
        WARN_ONCE(true, "%s: section offset 0x%lx does not fit the placement field\n", mod->name, off);
        return -ENOEXEC;
    }
    *entsize = (u32(kind) << SH_ENTSIZE_TYPE_SHIFT) | u32(off);
    return 0;
}

namespace {

// Takes the groups in order, and the first match places a section because its sh_entsize then no
// longer reads as unplaced. That is why code comes first: ".text" also fits the read-only group.
// Within a group, sections keep the order of the file.
int __layout_sections(module* mod, load_context* info, bool is_init)
{
    static constexpr struct {
        u32 required, excluded;
        int core, init;
    } groups[] = {
        {SHF_EXECINSTR | SHF_ALLOC, 0, MODAREA_TEXT, MODAREA_INIT_TEXT},
        {SHF_ALLOC, SHF_WRITE, MODAREA_RODATA, MODAREA_INIT_RODATA},
        {SHF_RO_AFTER_INIT | SHF_ALLOC, 0, MODAREA_RO_AFTER_INIT, -1},
        {SHF_WRITE | SHF_ALLOC, 0, MODAREA_DATA, MODAREA_INIT_DATA},
        {SHF_ALLOC, 0, MODAREA_DATA, MODAREA_INIT_DATA},
    };
    for (const auto& g : groups) {
        for (unsigned i = 0; i < info->hdr->e_shnum; ++i) {
            Elf32_Shdr* s = &info->sechdrs[i];
            const char* sname = info->secstrings + s->sh_name;
            if ((s->sh_flags & g.required) != g.required || (s->sh_flags & g.excluded) ||
                s->sh_entsize != SH_ENTSIZE_UNPLACED || module_init_section(sname) != is_init)
                continue;
            int kind = is_init ? g.init : g.core;
            // There is no area for init data that turns read-only later. The section stays
            // unplaced in this group, and the writable data group below picks it up if it is
            // writable.
            if (kind < 0) {
                WARN_ONCE(true, "%s: init section %s is read-only after init\n", mod->name, sname);
                continue;
            }
            if (int err = module_get_offset_and_type(mod, kind, s, &s->sh_entsize))
                return err;
        }
    }
    return 0;
}

// All marks are reset first, since the file's own sh_entsize values would otherwise be taken for
// placements. Core and init sections go to separate areas so that init memory can be released
// alone.
int layout_sections(module* mod, load_context* info)
{
    for (unsigned i = 0; i < info->hdr->e_shnum; ++i)
        info->sechdrs[i].sh_entsize = SH_ENTSIZE_UNPLACED;
    if (int err = __layout_sections(mod, info, false))
        return err;
    return __layout_sections(mod, info, true);
}

// Protection is set for whole areas, and no area is both writable and executable, so a section
// asking for both cannot be placed.
int module_enforce_rwx_sections(const load_context* info, const char* name)
{
    for (unsigned i = 0; i < info->hdr->e_shnum; ++i) {
        const Elf32_Shdr* s = &info->sechdrs[i];
        if ((s->sh_flags & (SHF_WRITE | SHF_EXECINSTR)) == (SHF_WRITE | SHF_EXECINSTR)) {
            pr_err("%s: section %s (index %d) has invalid WRITE|EXEC flags\n", name, info->secstrings + s->sh_name,
                   int(i));
            return -ENOEXEC;
        }
    }
    return 0;
}

// Must run before layout_sections, which reads this flag to choose the area. Sections that are
// missing are skipped.
void mark_ro_after_init(load_context* info)
{
    for (const char* name : {".data..ro_after_init", "__jump_table"})
        if (unsigned i = find_sec(info, name))
            info->sechdrs[i].sh_flags |= SHF_RO_AFTER_INIT;
}

// Makes sh_addr the address of the section's bytes in the image, from which move_module copies.
// Sections that are not loaded keep that address.
void rewrite_section_headers(load_context* info, int flags)
{
    // Keeps the address null for records of a missing section, which section_objs looks up through
    // header 0.
    info->sechdrs[0].sh_addr = 0;
    for (unsigned i = 1; i < info->hdr->e_shnum; ++i)
        info->sechdrs[i].sh_addr = u32(reinterpret_cast<uintptr_t>(info->hdr) + info->sechdrs[i].sh_offset);
    // Sections read as arrays of records are placed aligned for them,
    // whatever alignment the file gives.
    auto at_least = [](Elf32_Shdr* s, u32 align) { s->sh_addralign = max(s->sh_addralign, align); };
    at_least(&info->sechdrs[info->index.mod], alignof(module));
    at_least(&info->sechdrs[info->index.sym], alignof(Elf32_Sym));
    for (const char* name : {"__param", "__ksymtab", "__ksymtab_gpl", "__kcrctab", "__kcrctab_gpl", "__ex_table",
                             "__bug_table"})
        if (unsigned i = find_sec(info, name))
            at_least(&info->sechdrs[i], 4);
    // These two are read from the image through their saved indexes, so they are not copied into
    // the module. get_next_modinfo works from sh_offset and is not affected by the cleared flag.
    if (info->index.vers)
        info->sechdrs[info->index.vers].sh_flags &= ~SHF_ALLOC;
    if (info->index.info)
        info->sechdrs[info->index.info].sh_flags &= ~SHF_ALLOC;
}

// ---- Allocation and copy ------------------------------------------------------

void free_areas_from(module* mod, int highest)
{
    for (int kind = highest; kind >= 0; --kind) {
        if (kind == MODAREA_DATA)
            continue;
        module_memfree(mod->areas[kind].base);
    }
    if (highest >= MODAREA_DATA)
        module_memfree(mod->areas[MODAREA_DATA].base);
}

// Allocates all areas before copying any section. The record is itself one of the sections, so its
// copy carries the final bases and sizes. On failure it frees what it allocated.
int move_module(module* mod, load_context* info)
{
    for (int kind = 0; kind < MODAREA_COUNT; ++kind) {
        module_area& a = mod->areas[kind];
        if (!a.size) {
            a.base = nullptr;
            continue;
        }
        // Protection works on whole pages, so no two areas may share one. With 4 KiB pages a size
        // of 0x1234 becomes 0x2000.
        a.size = PAGE_ALIGN(a.size);
        a.base = module_alloc(a.size);
        if (!a.base) {
            free_areas_from(mod, kind - 1);
            return -ENOMEM;
        }
        // Clears the padding and gives sections without file bytes their zeros, since the copy
        // below skips those.
        memset(a.base, 0, a.size);
    }
    for (unsigned i = 0; i < info->hdr->e_shnum; ++i) {
        Elf32_Shdr* s = &info->sechdrs[i];
        if (!(s->sh_flags & SHF_ALLOC))
            continue;
        int kind = int(s->sh_entsize >> SH_ENTSIZE_TYPE_SHIFT);
        char* dest = static_cast<char*>(mod->areas[kind].base) + (s->sh_entsize & SH_ENTSIZE_OFFSET_MASK);
        if (i == info->index.mod && WARN_ON_ONCE(s->sh_size != sizeof(module))) {
            free_areas_from(mod, MODAREA_COUNT - 1);
            return -ENOEXEC;
        }
        if (s->sh_type != SHT_NOBITS && s->sh_size)
            memcpy(dest, reinterpret_cast<char*>(uintptr_t(s->sh_addr)), s->sh_size);
        // From here on the header gives the section's final address, which relocation,
        // section_objs and add_kallsyms rely on.
        s->sh_addr = u32(reinterpret_cast<uintptr_t>(dest));
    }
    return 0;
}

// Every field of the record but its name and its init and exit functions is
// the loader's to fill in: a file holds zeros there, and whatever else a
// damaged one holds is cleared before any of it is read.
void clear_loader_fields(module* mod)
{
    // Name, init and exit are held aside because the memset covers the whole record. The name is
    // copied as raw bytes, so nothing here depends on its terminator.
    char name[MODULE_NAME_LEN];
    memcpy(name, mod->name, sizeof name);
    int (*init)() = mod->init;
    void (*exit)() = mod->exit;
    memset(static_cast<void*>(mod), 0, sizeof *mod);
    memcpy(mod->name, name, sizeof name);
    mod->init = init;
    mod->exit = exit;
}

// Runs the layout on the record inside the image and returns the copy in allocated memory, or an
// ERR_PTR. No area is left allocated on failure, so the caller has only the image to free.
module* layout_and_allocate(load_context* info, int flags)
{
    module* mod = info->mod;  // the record inside the image, for the sizes
    clear_loader_fields(mod);
    if (int err = module_frob_arch_sections(info->hdr, info->sechdrs, info->secstrings, mod))
        return static_cast<module*>(ERR_PTR(err));
    if (int err = module_enforce_rwx_sections(info, info->name))
        return static_cast<module*>(ERR_PTR(err));
    mark_ro_after_init(info);
    for (module_area& a : mod->areas)
        a = {nullptr, 0};
    // Sections come first, then the symbol tables, which depend on the placements and extend the
    // same areas, and then allocation, which fixes the sizes.
    if (int err = layout_sections(mod, info))
        return static_cast<module*>(ERR_PTR(err));
    if (int err = layout_symtab(mod, info))
        return static_cast<module*>(ERR_PTR(err));
    if (int err = move_module(mod, info))
        return static_cast<module*>(ERR_PTR(err));
    // The record is now the copy in the data area.
    return reinterpret_cast<module*>(uintptr_t(info->sechdrs[info->index.mod].sh_addr));
}

template <typename T>
T* section_objs(const load_context* info, const char* name, size_t object_size, unsigned int* num)
{
    // A missing section gives index 0, whose size and address are 0, so the result is a null
    // pointer and a count of 0. Bytes left over after the last whole record are not counted.
    unsigned i = find_sec(info, name);
    *num = info->sechdrs[i].sh_size / unsigned(object_size);
    return reinterpret_cast<T*>(uintptr_t(info->sechdrs[i].sh_addr));
}

// Records where the tables lie in the module's own memory, so it needs the addresses move_module
// stored. It takes only addresses and counts, because the contents are not relocated yet.
void find_module_sections(module* mod, load_context* info)
{
    unsigned n;
    mod->params = section_objs<kernel_param>(info, "__param", sizeof(kernel_param), &mod->num_params);
    mod->exports = section_objs<const export_entry>(info, "__ksymtab", sizeof(export_entry), &mod->num_exports);
    mod->crcs = section_objs<const u32>(info, "__kcrctab", sizeof(u32), &n);
    mod->exports2 =
        section_objs<const export_entry>(info, "__ksymtab_gpl", sizeof(export_entry), &mod->num_exports2);
    mod->crcs2 = section_objs<const u32>(info, "__kcrctab_gpl", sizeof(u32), &n);
    mod->noinstr_text_start = section_objs<void>(info, ".noinstr.text", 1, &mod->noinstr_text_size);
    mod->extable = section_objs<const ex_table_entry>(info, "__ex_table", sizeof(ex_table_entry), &mod->num_extable);
    if (find_sec(info, "__obsparm"))
        pr_warn("%s: Ignoring obsolete parameters\n", mod->name);
}

// sh_info names the section to patch. Those that are not loaded, debug sections for example, have
// no copy to patch and are skipped.
int apply_relocations(module* mod, const load_context* info)
{
    for (unsigned i = 1; i < info->hdr->e_shnum; ++i) {
        const Elf32_Shdr* s = &info->sechdrs[i];
        unsigned target = s->sh_info;
        if (target >= info->hdr->e_shnum || !(info->sechdrs[target].sh_flags & SHF_ALLOC))
            continue;
        if (s->sh_flags & SHF_RELA_LIVEPATCH)
            continue;
        if (s->sh_type == SHT_REL) {
            pr_err("module %s: REL relocation unsupported\n", mod->name);
            return -ENOEXEC;
        }
        if (s->sh_type != SHT_RELA)
            continue;
        if (int err = apply_relocate_add(info->sechdrs, info->strtab, info->index.sym, i, mod); err < 0)
            return err;
    }
    return 0;
}

// ---- Taints, duplicates, formation ---------------------------------------------

void add_module_taint(module* mod, unsigned flag) { mod->taints |= 1ul << flag; }

// Records each taint for the kernel and for the module. test_taint is asked before add_taint, so
// the out-of-tree and test warnings appear only while the kernel lacks that taint, whereas the
// staging warning is printed for each such module.
void module_augment_kernel_taints(module* mod, const load_context* info)
{
    if (!get_modinfo(info, "intree")) {
        if (!test_taint(TAINT_OOT_MODULE))
            pr_warn("%s: loading out-of-tree module taints kernel.\n", mod->name);
        add_taint(TAINT_OOT_MODULE, LOCKDEP_STILL_OK);
        add_module_taint(mod, TAINT_OOT_MODULE);
    }
    if (get_modinfo(info, "staging")) {
        add_taint(TAINT_CRAP, LOCKDEP_STILL_OK);
        add_module_taint(mod, TAINT_CRAP);
        pr_warn("%s: module is from the staging directory, the quality is unknown, you have been warned.\n",
                mod->name);
    }
    if (get_modinfo(info, "test")) {
        if (!test_taint(TAINT_TEST))
            pr_warn("%s: loading test module taints kernel.\n", mod->name);
        add_taint(TAINT_TEST, LOCKDEP_STILL_OK);
        add_module_taint(mod, TAINT_TEST);
    }
}

// Compares whole entries of the comma-separated list: "foo,bar" matches bar but not ba. After a
// trailing comma p stands at the final NUL and the loop ends.
bool blacklisted(const char* name)
{
    if (!module_blacklist)
        return false;
    size_t len = strlen(name);
    for (const char* p = module_blacklist; *p;) {
        const char* comma = strchr(p, ',');
        size_t n = comma ? size_t(comma - p) : strlen(p);
        if (n == len && !memcmp(p, name, len))
            return true;
        if (!comma)
            break;
        p = comma + 1;
    }
    return false;
}

// The wait condition of module_patient_check_exists. It takes module_mutex itself, so the waiter
// must have dropped it. A module that has disappeared counts as finished too.
bool finished_loading(const char* name)
{
    mutex_guard guard(&module_mutex);
    module* mod = find_module_all(name, strlen(name), true);
    return !mod || mod->state == MODSTATE_LIVE || mod->state == MODSTATE_GOING;
}

// With module_mutex held; may drop and retake it while waiting.
int module_patient_check_exists(const char* name)
{
    mutex_assert_held(&module_mutex);
    module* old = find_module_all(name, strlen(name), true);
    if (!old)
        return 0;
    if (old->state == MODSTATE_COMING || old->state == MODSTATE_UNFORMED) {
        mutex_unlock(&module_mutex);
        int err = wait_event_interruptible(module_wq, finished_loading(name));
        mutex_lock(&module_mutex);
        if (err)
            return err;
        // The old record may have been freed while the mutex was dropped, so the pointer is looked
        // up afresh rather than reused.
        old = find_module_all(name, strlen(name), true);
    }
    // The other load ended and its module is gone. This load still gives up with -EBUSY and does
    // not take its place.
    if (!old)
        return -EBUSY;
    return old->state == MODSTATE_LIVE ? -EEXIST : -EBUSY;
}

void mod_update_bounds(module* mod)
{
    for (const module_area& a : mod->areas) {
        if (!a.size)
            continue;
        unsigned long base = reinterpret_cast<unsigned long>(a.base);
        if (base < module_bounds.addr_min)
            module_bounds.addr_min = base;
        if (base + a.size > module_bounds.addr_max)
            module_bounds.addr_max = base + a.size;
    }
}

// Repeats the name check of load_module, which dropped the mutex in between. Here the last lookup
// and the insertion happen under one hold, so two loads of the same name cannot both be listed.
int add_unformed_module(module* mod)
{
    mod->state = MODSTATE_UNFORMED;
    mutex_guard guard(&module_mutex);
    if (int err = module_patient_check_exists(mod->name))
        return err;
    // The bounds are widened before the module is listed, so they cover the areas of each module
    // that can be found on the list.
    mod_update_bounds(mod);
    list_add_rcu(&mod->list, &module_list);
    return 0;
}

// Turns an unformed module into one that lookups can see. The checks that can refuse come first,
// while no protection has been applied, and the state changes last, when the areas are already
// protected.
int complete_formation(module* mod, load_context* info)
{
    mutex_guard guard(&module_mutex);
    if (int err = check_module_params(mod, info))
        return err;
    if (int err = verify_exported_symbols(mod))
        return err;
    module_bug_finalize(info->hdr, info->sechdrs, mod);
    module_enable_ro(mod, false);
    module_enable_nx(mod);
    module_enable_x(mod);
    mod->state = MODSTATE_COMING;
    return 0;
}

int prepare_coming_module(module* mod)
{
    // If a notifier refuses, the robust form sends MODSTATE_GOING to those already told of COMING.
    // That is why unwind_load does not call the chain again for this stage.
    int ret = blocking_notifier_call_chain_robust(&module_notify_list, MODSTATE_COMING, MODSTATE_GOING, mod);
    return notifier_to_errno(ret);
}

// Receives the arguments that match none of the module's own parameters. It returns 0 in each
// case, so an unknown argument is reported but does not fail the load.
int unknown_module_param_cb(char* param, char* val, const char* modname, void* arg)
{
    module* mod = static_cast<module*>(arg);
    if (!strcmp(param, "async_probe")) {
        // The bare word and a value that does not parse both mean true, while "async_probe=0"
        // gives false.
        bool v = true;
        if (val && kstrtobool(val, &v))
            v = true;
        mod->async_probe = v;
        return 0;
    }
    if (!strcmp(param, "dyndbg")) {
        pr_warn("dyndbg param is supported only in CONFIG_DYNAMIC_DEBUG builds\n");
        return 0;
    }
    pr_warn("%s: unknown parameter '%s' ignored\n", modname, param);
    return 0;
}

// ---- Init and the deferred release ----------------------------------------------

struct init_free_record {
    llist_node node;
    void* init_text;
    void* init_data;
    void* init_rodata;
};

LLIST_HEAD(init_free_list);

// Takes the whole list in one step, so one grace period serves all records on it. The wait lets
// RCU readers finish that may still be using an init symbol table or init addresses.
void do_free_init(work_struct*)
{
    llist_node* list = llist_del_all(&init_free_list);
    synchronize_rcu();
    while (list) {
        init_free_record* rec = container_of(list, init_free_record, node);
        // Read before kfree releases the record that holds the link.
        list = list->next;
        module_memfree(rec->init_text);
        module_memfree(rec->init_data);
        module_memfree(rec->init_rodata);
        kfree(rec);
    }
}

DECLARE_WORK(init_free_wq, do_free_init);

// Takes down a module that is already listed and formed, for which unwind_load no longer applies.
// The record is gone after free_module, so only then are the waiters for its name woken, and
// nothing below touches mod.
int do_init_module_failed(module* mod, init_free_record* freeinit, int ret)
{
    kfree(freeinit);
    mod->state = MODSTATE_GOING;
    synchronize_rcu();
    module_put(mod);
    blocking_notifier_call_chain(&module_notify_list, MODSTATE_GOING, mod);
    free_module(mod);
    wake_up_all(&module_wq);
    return ret;
}

int do_init_module(module* mod)
{
    // Allocated before the init function runs, so that once it has succeeded nothing is left that
    // could fail. If there is no memory, the module is taken down without being started.
    auto* freeinit = static_cast<init_free_record*>(kmalloc(sizeof(init_free_record), GFP_KERNEL));
    if (!freeinit)
        return do_init_module_failed(mod, nullptr, -ENOMEM);
    freeinit->init_text = mod->areas[MODAREA_INIT_TEXT].base;
    freeinit->init_data = mod->areas[MODAREA_INIT_DATA].base;
    freeinit->init_rodata = mod->areas[MODAREA_INIT_RODATA].base;

    int ret = 0;
    if (mod->init)
        ret = do_one_initcall(mod->init);
    if (ret < 0)
        return do_init_module_failed(mod, freeinit, ret);
    // A positive result is reported but counts as success; only negative ones undo the load.
    if (ret > 0) {
        pr_warn("%s: '%s'->init suspiciously returned %d, it should follow 0/-E convention\n"
                "%s: loading module anyway...\n",
                "do_init_module", mod->name, ret, "do_init_module");
        dump_stack();
    }

    mod->state = MODSTATE_LIVE;
    blocking_notifier_call_chain(&module_notify_list, MODSTATE_LIVE, mod);
    kobject_uevent(&mod->sysfs_obj.kobj, KOBJ_ADD);
    // Waits for asynchronous work started during init, unless the module asked for asynchronous
    // probing.
    if (!mod->async_probe)
        async_synchronize_full();

    {
        mutex_guard guard(&module_mutex);
        module_put(mod);
        // These steps remove the uses of init memory before it is queued for release: exception
        // entries for init code, the full symbol table, and the area records that address lookups
        // compare against.
        trim_init_extable(mod);
        mod->active_symbols = &mod->core_symbols;
        // Now that init has run, the data it was allowed to set up becomes read-only as well.
        module_enable_ro(mod, true);
        for (int kind = MODAREA_INIT_TEXT; kind <= MODAREA_INIT_RODATA; ++kind)
            mod->areas[kind] = {nullptr, 0};
        // llist_add reports whether the list was empty. If it was not, the work is already due and
        // will take this record along.
        if (llist_add(&freeinit->node, &init_free_list))
            schedule_work(&init_free_wq);
    }
    wake_up_all(&module_wq);
    return 0;
}

// ---- Unwinding -------------------------------------------------------------------

enum class load_stage {
    image,      // nothing allocated yet
    allocated,  // areas allocated, not listed
    listed,     // on module_list
    formed_dup, // formation refused (duplicate export)
    coming,     // notifier refused
    parsed,     // arguments or sysfs refused
};

// Undoes a load from the latest step back to the earliest and returns err unchanged. Each block
// covers its own stage and the later ones, so a load refused at parsed passes through all of them.
int unwind_load(module* mod, load_stage stage, int err)
{
    if (stage >= load_stage::parsed) {
        mod->state = MODSTATE_GOING;
        // Arguments parsed before the failure may already have set parameter values, so these are
        // released even when parsing itself failed.
        module_destroy_params(mod->params, mod->num_params);
        blocking_notifier_call_chain(&module_notify_list, MODSTATE_GOING, mod);
    }
    if (stage >= load_stage::coming) {
        // For later stages the first block has already set the state.
        if (stage == load_stage::coming)
            mod->state = MODSTATE_GOING;
        mutex_guard guard(&module_mutex);
        module_bug_cleanup(mod);
    }
    if (stage >= load_stage::formed_dup) {
        synchronize_rcu();
        // Failures at the listed stage come before the arguments were copied or when copying them
        // failed, so there is nothing to free for them.
        kfree(mod->args);
        mod->args = nullptr;
    }
    if (stage >= load_stage::listed) {
        module_sysfs_attrs_free(mod);
        module_unload_free(mod);
        {
            mutex_guard guard(&module_mutex);
            list_del_rcu(&mod->list);
            // Loads waiting for this name look it up again and now find it gone.
            wake_up_all(&module_wq);
        }
        // Readers walking the list under RCU may still hold the record, which lies in the memory
        // freed next.
        synchronize_rcu();
    }
    if (stage >= load_stage::allocated)
        module_free_areas(mod);
    return err;
}

}  // namespace

void module_free_areas(module* mod)
{
    // The record lives in the data area: read every base first.
    void* bases[MODAREA_COUNT];
    for (int kind = 0; kind < MODAREA_COUNT; ++kind)
        bases[kind] = mod->areas[kind].base;
    for (int kind = MODAREA_COUNT - 1; kind >= 0; --kind)
        if (kind != MODAREA_DATA)
            module_memfree(bases[kind]);
    module_memfree(bases[MODAREA_DATA]);
}

namespace {

void set_area_memory(const module* mod, int kind, module_memattr attr)
{
    const module_area& a = mod->areas[kind];
    // An empty area has no memory behind it.
    if (a.size)
        module_set_memory(a.base, a.size, attr);
}

}  // namespace

// Called twice: by complete_formation without after_init, so that the init function can still
// write its read-only-after-init data, and by do_init_module with it, to close that area too.
void module_enable_ro(const module* mod, bool after_init)
{
    if (!ro_protection_enabled)
        return;
    for (int kind : {MODAREA_TEXT, MODAREA_INIT_TEXT, MODAREA_RODATA, MODAREA_INIT_RODATA})
        set_area_memory(mod, kind, MODMEM_RO);
    if (after_init)
        set_area_memory(mod, MODAREA_RO_AFTER_INIT, MODMEM_RO);
}

// Takes execution away from all areas but the two that hold code; module_enable_x then grants it
// to those.
void module_enable_nx(const module* mod)
{
    for (int kind = 0; kind < MODAREA_COUNT; ++kind)
        if (kind != MODAREA_TEXT && kind != MODAREA_INIT_TEXT)
            set_area_memory(mod, kind, MODMEM_NX);
}

void module_enable_x(const module* mod)
{
    set_area_memory(mod, MODAREA_TEXT, MODMEM_X);
    set_area_memory(mod, MODAREA_INIT_TEXT, MODMEM_X);
}

// Runs a load from the raw image to the started module. It owns info->hdr from the first line and
// frees it on each path, so callers must not touch the image afterwards. Failures before the areas
// exist return directly; later ones go through unwind_load with the stage reached.
int load_module(load_context* info, const char __user* uargs, int flags)
{
    int err = elf_validity_check(info);
    if (!err)
        err = check_symbol_table(info);
    if (!err)
        err = check_relocation_sections(info);
    if (!err)
        err = check_record_placement(info);
    if (err) {
        vfree(info->hdr);
        return err;
    }
    // Must come before rewrite_section_headers, which hides this section from find_sec. Index 0
    // stands for no version table.
    info->index.vers = (flags & MODLOAD_IGNORE_VERSIONS) ? 0 : find_sec(info, "__versions");
    if (blacklisted(info->name)) {
        pr_err("Module %s is blacklisted\n", info->name);
        vfree(info->hdr);
        return -EPERM;
    }
    rewrite_section_headers(info, flags);
    if (get_modinfo(info, "livepatch")) {
        pr_err("%s: module is marked as livepatch module, but livepatch support is disabled\n", info->name);
        vfree(info->hdr);
        return -ENOEXEC;
    }
    {
        // An early check that spares a duplicate the allocation and relocation. It is not final,
        // because the mutex is released again; add_unformed_module decides.
        mutex_guard guard(&module_mutex);
        err = module_patient_check_exists(info->mod->name);
    }
    if (err) {
        vfree(info->hdr);
        return err;
    }

    module* mod = layout_and_allocate(info, flags);
    if (IS_ERR(mod)) {
        vfree(info->hdr);
        return int(PTR_ERR(mod));
    }
    load_stage stage = load_stage::allocated;
    if ((err = add_unformed_module(mod)))
        goto fail;
    stage = load_stage::listed;

    module_augment_kernel_taints(mod, info);
    module_unload_init(mod);
    mutex_init(&mod->param_lock);
    find_module_sections(mod, info);
    module_sysfs_attrs_setup(mod, info);

    // Symbols are resolved first because relocation computes its results from their values.
    if ((err = simplify_symbols(mod, info)))
        goto fail;
    if ((err = apply_relocations(mod, info)))
        goto fail;
    // Sorted after relocation: relocations address entries by their offset in the section, so
    // moving entries earlier would patch the wrong ones.
    sort_extable(const_cast<ex_table_entry*>(mod->extable), const_cast<ex_table_entry*>(mod->extable) + mod->num_extable);
    add_kallsyms(mod, info);
    if ((err = module_finalize(info->hdr, info->sechdrs, mod)))
        goto fail;
    // Code was written and patched as data, so the instruction cache has to be brought up to date
    // before any of it runs.
    for (const module_area& a : mod->areas)
        if (a.size)
            module_flush_icache(reinterpret_cast<unsigned long>(a.base), reinterpret_cast<unsigned long>(a.base) + a.size);

    mod->args = strndup_user(uargs, ~0u >> 1);
    if (IS_ERR(mod->args)) {
        err = int(PTR_ERR(mod->args));
        // Keeps an error pointer out of the record, where later code would take it for a string.
        mod->args = nullptr;
        goto fail;
    }

    if ((err = complete_formation(mod, info))) {
        stage = load_stage::formed_dup;
        goto fail;
    }
    if ((err = prepare_coming_module(mod))) {
        stage = load_stage::coming;
        goto fail;
    }
    // Set before parsing starts, because even a parse that fails halfway may leave values that
    // unwind_load has to release.
    stage = load_stage::parsed;
    // The global default goes in first, so an async_probe argument of this module can override it
    // during parsing.
    mod->async_probe = async_probe;
    {
        char* after = parse_args(mod->name, mod->args, mod->params, mod->num_params, -32768, 32767, mod,
                                 unknown_module_param_cb);
        if (IS_ERR(after)) {
            err = int(PTR_ERR(after));
            goto fail;
        }
        if (after)
            pr_warn("%s: parameters '%s' after `--' ignored\n", mod->name, after);
    }
    if ((err = mod_sysfs_setup(mod, info, mod->params, mod->num_params)))
        goto fail;

    // The image is dropped before init runs. What the module still needs has been copied into its
    // areas, and mod_sysfs_setup was the last step to read the headers.
    vfree(info->hdr);
    return do_init_module(mod);

fail:
    unwind_load(mod, stage, err);
    vfree(info->hdr);
    return err;
}

namespace {

// ---- The system calls ---------------------------------------------------------------

int may_init_module()
{
    if (!capable(CAP_SYS_MODULE) || modules_disabled)
        return -EPERM;
    return 0;
}

// Leaves the caller an image to hand on only when it returns 0; a copy that fails frees the buffer
// here. Images too short for a file header are refused before any allocation.
int copy_module_from_user(const void __user* umod, unsigned long len, load_context* info)
{
    info->len = len;
    if (len < sizeof(Elf32_Ehdr))
        return -ENOEXEC;
    info->hdr = static_cast<Elf32_Ehdr*>(__vmalloc(len, GFP_KERNEL | __GFP_NOWARN));
    if (!info->hdr)
        return -ENOMEM;
    const char __user* from = static_cast<const char __user*>(umod);
    char* to = reinterpret_cast<char*>(info->hdr);
    for (unsigned long done = 0; done < len;) {
        // Copies in pieces so that the loop can yield between them. 150000 bytes go as 65536,
        // 65536 and 18928.
        unsigned long n = min(len - done, 65536ul);
        if (copy_from_user(to + done, from + done, n)) {
            vfree(info->hdr);
            return -EFAULT;
        }
        done += n;
        cond_resched();
    }
    return 0;
}

}  // namespace

long __do_sys_init_module(void __user* umod, unsigned long len, const char __user* uargs)
{
    if (int err = may_init_module())
        return err;
    load_context info = {};
    if (int err = copy_module_from_user(umod, len, &info))
        return err;
    return load_module(&info, uargs, 0);
}

long sys_init_module(pt_regs* regs)
{
    return __do_sys_init_module(reinterpret_cast<void __user*>(syscall_arg(regs, 0)), syscall_arg(regs, 1),
                                reinterpret_cast<const char __user*>(syscall_arg(regs, 2)));
}

// Reads the whole file into a buffer that load_module then owns. For a compressed image it is
// released here, because load_module is not reached.
int init_module_from_file(file* f, const char __user* uargs, int flags)
{
    load_context info = {};
    void* buf = nullptr;
    ssize_t len = kernel_read_file(f, 0, &buf, 0x7fffffff, nullptr, READING_MODULE);
    if (len < 0)
        return int(len);
    if (flags & MODLOAD_COMPRESSED) {
        vfree(buf);
        return -EOPNOTSUPP;
    }
    info.hdr = static_cast<Elf32_Ehdr*>(buf);
    info.len = static_cast<unsigned long>(len);
    return load_module(&info, uargs, flags);
}

namespace {

// Loads of one file at a time: later callers for the same inode wait for
// the first and take its result.
struct finit_waiter {
    const void* key;
    hlist_node link;
    completion done;
    int result;
};

constexpr unsigned FINIT_BITS = 8;
hlist_head finit_inflight[1u << FINIT_BITS];
constinit spinlock_t finit_lock;

// Multiplies the pointer and keeps the top 8 bits, which gives a bucket from 0 to 255. Different
// inodes can share a bucket, so users of a list compare the key as well.
unsigned finit_bucket(const void* key)
{
    return u32(u32(reinterpret_cast<uintptr_t>(key)) * 0x61C88647u) >> (32 - FINIT_BITS);
}

// The first caller for an inode does the load, and its own entry stays listed for the whole time,
// which is how later callers recognise it. The file reference held by the caller keeps the inode,
// and so the key, valid.
int idempotent_init_module(file* f, const char __user* uargs, int flags)
{
    finit_waiter me = {};
    me.key = file_inode(f);
    // What an interrupted waiter returns, unless the loader has stored a real result by then.
    me.result = -EINTR;
    init_completion(&me.done);
    hlist_head* head = &finit_inflight[finit_bucket(me.key)];
    bool first = true;
    {
        // Looking for an earlier entry and adding this one happen under one hold of the lock;
        // otherwise two callers could both take themselves for the first.
        spin_guard guard(&finit_lock);
        for (hlist_node* n = head->first; n; n = n->next)
            if (container_of(n, finit_waiter, link)->key == me.key)
                first = false;
        hlist_add_head(&me.link, head);
    }
    if (first) {
        int ret = init_module_from_file(f, uargs, flags);
        spin_guard guard(&finit_lock);
        for (hlist_node *n = head->first, *next; n; n = next) {
            // Fetched before the entry is unlinked and its owner woken, since the owner may then
            // return and its stack entry disappear.
            next = n->next;
            finit_waiter* w = container_of(n, finit_waiter, link);
            if (w->key != me.key)
                continue;
            hlist_del_init(&w->link);
            // Stored before complete, because the woken thread reads it without taking the lock.
            w->result = ret;
            complete(&w->done);
        }
        return ret;
    }
    if (wait_for_completion_interruptible(&me.done)) {
        spin_guard guard(&finit_lock);
        // If the loader got here first, the entry is already unlinked and holds the result, which
        // is returned in spite of the interruption.
        if (!hlist_unhashed(&me.link))
            hlist_del_init(&me.link);
    }
    return me.result;
}

}  // namespace

// Permission and flags are checked before the descriptor is looked up. The file must be open for
// reading, and its reference is held until the load has ended, also while waiting for another
// caller's load.
long __do_sys_finit_module(int fd, const char __user* uargs, int flags)
{
    if (int err = may_init_module())
        return err;
    if (flags & ~(MODLOAD_IGNORE_VERSIONS | MODLOAD_IGNORE_MAGIC | MODLOAD_COMPRESSED))
        return -EINVAL;
    ::orvek::fd f = fdget(unsigned(fd));
    file* filp = fd_file(f);
    if (fd_empty(f) || !(filp->f_mode & FMODE_READ)) {
        fdput(f);
        return -EBADF;
    }
    int ret = idempotent_init_module(filp, uargs, flags);
    fdput(f);
    return ret;
}

long sys_finit_module(pt_regs* regs)
{
    return __do_sys_finit_module(int(syscall_arg(regs, 0)), reinterpret_cast<const char __user*>(syscall_arg(regs, 1)),
                                 int(syscall_arg(regs, 2)));
}

int register_module_notifier(notifier_block* nb) { return blocking_notifier_chain_register(&module_notify_list, nb); }

int unregister_module_notifier(notifier_block* nb)
{
    return blocking_notifier_chain_unregister(&module_notify_list, nb);
}

// Called by the unload path: the notifier chain sees GOING for a formed
// module.
void module_notify_going(module* mod) { blocking_notifier_call_chain(&module_notify_list, MODSTATE_GOING, mod); }

// Waits until queued releases of init memory have run, for callers that need that memory to be
// really gone.
void flush_module_init_free_work() { flush_work(&init_free_wq); }

}  // namespace orvek

// A boolean integer: the bare word and true values switch module loading
// off, false values leave it on.
__module_param_call("", nomodule, &::orvek::param_ops_bint, &::orvek::modules_disabled, 0, -1, 0);
// A comma-separated list of names that load_module refuses with -EPERM.
__module_param_call("", module_blacklist, &::orvek::param_ops_charp, &::orvek::module_blacklist, 0400, -1, 0);
// Writable at run time. load_module copies it into each module as it loads, so a change affects
// later loads only.
__module_param_call("module.", async_probe, &::orvek::param_ops_bool, &::orvek::async_probe, 0644, -1, 0);
