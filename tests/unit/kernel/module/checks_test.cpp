// The checks an image must pass: each damage done to a real module file
// (moda, as the compiler and the partial link made it) is refused with its
// message and error, and the refusal leaves no module and no memory behind.
#include <algorithm>

#include <orvek/elf.h>
#include <orvek/vmalloc.h>

#include "internal.h"
#include "module_support.h"

namespace {

// Edits of an image in the simulated board's byte order.
struct elf_image {
    // The accessors below return pointers into this vector. Changing bytes in place keeps them
    // valid, but an insert or resize may move the buffer, so an edit that grows the image must
    // fetch its pointers again.
    std::vector<char> bytes;

    orvek::Elf32_Ehdr* hdr() { return reinterpret_cast<orvek::Elf32_Ehdr*>(bytes.data()); }
    // e_shoff is read anew at each call. An edit that changes e_shoff therefore has to do its
    // section lookups first, or they would land on the wrong bytes.
    orvek::Elf32_Shdr* sh(unsigned i)
    {
        return reinterpret_cast<orvek::Elf32_Shdr*>(bytes.data() + hdr()->e_shoff) + i;
    }
    // A section's name is an offset into the section name table, whose own header is the one
    // numbered e_shstrndx. Changing e_shstrndx, or that table's offset, changes what find() sees
    // from then on.
    const char* secname(unsigned i) { return bytes.data() + sh(hdr()->e_shstrndx)->sh_offset + sh(i)->sh_name; }
    // Starts at 1 because section 0 is the reserved null entry, which also frees 0 to mean "not
    // found". A missing name is recorded as a test failure but does not stop the edit, which goes
    // on with section 0. When two sections share a name, as some edits arrange, the first one is
    // returned.
    unsigned find(const char* name)
    {
        for (unsigned i = 1; i < hdr()->e_shnum; ++i)
            if (!std::strcmp(secname(i), name))
                return i;
        ADD_FAILURE() << "no section " << name;
        return 0;
    }
    // Counts in whole symbol records from the start of .symtab, so its sh_offset must still be the
    // right one when this is called.
    orvek::Elf32_Sym* sym(unsigned i)
    {
        return reinterpret_cast<orvek::Elf32_Sym*>(bytes.data() + sh(find(".symtab"))->sh_offset) + i;
    }
    unsigned find_sym(const char* name)
    {
        const char* strtab = bytes.data() + sh(find(".strtab"))->sh_offset;
        // The number of symbols follows from the section's size, 16 bytes a record in 32-bit ELF:
        // 320 bytes would give 20 symbols. Symbol 0 is the reserved null symbol, so the search
        // starts at 1 and 0 can stand for "not found".
        unsigned n = sh(find(".symtab"))->sh_size / sizeof(orvek::Elf32_Sym);
        for (unsigned i = 1; i < n; ++i)
            if (!std::strcmp(strtab + sym(i)->st_name, name))
                return i;
        ADD_FAILURE() << "no symbol " << name;
        return 0;
    }
    // The sections are named ".rel" but their records are of the form with an addend, which is why
    // edits can set r_addend. Marking such a section as SHT_REL is itself one of the damages
    // below.
    orvek::Elf32_Rela* rela(const char* sec, unsigned i)
    {
        return reinterpret_cast<orvek::Elf32_Rela*>(bytes.data() + sh(find(sec))->sh_offset) + i;
    }
};

// The load of an image as the system call hands it over: a vmalloc copy
// the load frees.
long load(const std::vector<char>& bytes, size_t len, const char* args = "")
{
    // An empty image still gets one byte, so that there is an allocation to hand over.
    void* copy = orvek::vmalloc(len ? len : 1);
    // len may be less than the image, which is how a file cut short is made. It must not be more,
    // since len bytes are read from the vector.
    std::memcpy(copy, bytes.data(), len);
    // The other fields start at zero; the load works them out from the header pointer and the
    // length.
    orvek::load_context info = {};
    info.hdr = static_cast<orvek::Elf32_Ehdr*>(copy);
    info.len = len;
    // The arguments are read through a user pointer, so they are first placed in the simulated
    // user memory at UBASE, with their terminating zero. A further load overwrites them.
    EXPECT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(modtest::UBASE), args, std::strlen(args) + 1), 0u);
    return orvek::load_module(&info, reinterpret_cast<const char __user*>(modtest::UBASE), 0);
}

// One row of a table: an edit that spoils an otherwise good image, and the refusal it must lead
// to.
struct damage {
    const char* what;
    // Gets a private copy of the image, so it may change anything, including the size.
    std::function<void(elf_image&)> edit;
    size_t len;  // 0: the whole image
    long error;
    // Looked for anywhere in the captured log, so part of a message is enough. An empty string
    // matches any log and leaves the error code as the check; rows whose warning an earlier row
    // has already used up are written that way.
    std::string message;
};

// The section numbers in the messages are those of moda as built: 1 is .text, 2 .rel.text, 15
// .data, 17 .rel.gnu.linkonce.this_module and 19 .comment, out of 24 headers, so the highest valid
// index is 23. If the module's source or its link changes the list of sections, these numbers have
// to follow.
std::vector<damage> damages()
{
    using orvek::Elf32_Shdr;
    // An edit breaks one thing and leaves the rest valid, so that the check under test is the one
    // that refuses. The first row alone gives a length: 51 bytes, one less than the 52 of a 32-bit
    // ELF header.
    return {
        {"51 bytes", [](elf_image&) {}, 51, -ENOEXEC, "Invalid ELF header len 51"},
        {"magic", [](elf_image& e) { e.bytes[3] = 'G'; }, 0, -ENOEXEC, "Invalid ELF header magic: != \177ELF"},
        {"type", [](elf_image& e) { e.hdr()->e_type = 2; }, 0, -ENOEXEC, "Invalid ELF header type: 2 != 1"},
        {"machine", [](elf_image& e) { e.hdr()->e_machine = 20; }, 0, -ENOEXEC,
         "Invalid architecture in ELF header: 20"},
        {"header size", [](elf_image& e) { e.hdr()->e_shentsize = 39; }, 0, -ENOEXEC,
         "Invalid ELF section header size"},
        {"headers past the end", [](elf_image& e) { e.hdr()->e_shoff = orvek::u32(e.bytes.size()); }, 0, -ENOEXEC,
         "Invalid ELF section header overflow"},
        {"too many headers", [](elf_image& e) { e.hdr()->e_shnum = 0xffff; }, 0, -ENOEXEC,
         "Invalid ELF section header overflow"},
        {"misaligned headers", [](elf_image& e) { e.hdr()->e_shoff -= 2; }, 0, -ENOEXEC,
         "Invalid ELF section header alignment"},
        {"misaligned relocations", [](elf_image& e) { e.sh(e.find(".rel.text"))->sh_offset += 1; }, 0, -ENOEXEC,
         "module moda: misaligned section 2"},
        {"alignment 3", [](elf_image& e) { e.sh(e.find(".data"))->sh_addralign = 3; }, 0, -ENOEXEC,
         "module moda: section 15 has alignment 3"},
        {"alignment 2^31", [](elf_image& e) { e.sh(e.find(".text"))->sh_addralign = 0x80000000; }, 0, -ENOEXEC,
         "module moda: section 1 has alignment 2147483648"},
        {"name index 0", [](elf_image& e) { e.hdr()->e_shstrndx = 0; }, 0, -ENOEXEC,
         "Invalid ELF section name index: 0 || e_shstrndx (0) >= e_shnum (24)"},
        {"name table outside",
         [](elf_image& e) { e.sh(e.hdr()->e_shstrndx)->sh_size = orvek::u32(e.bytes.size()); }, 0, -ENOEXEC,
         "Invalid ELF section hdr(type 3)"},
        {"name table empty", [](elf_image& e) { e.sh(e.hdr()->e_shstrndx)->sh_size = 0; }, 0, -ENOEXEC,
         "empty section name table"},
        {"name table unterminated", [](elf_image& e) { e.sh(e.hdr()->e_shstrndx)->sh_size -= 1; }, 0, -ENOEXEC,
         "ELF Spec violation: section name table isn't null terminated"},
        {"section 0", [](elf_image& e) { e.sh(0)->sh_type = 1; }, 0, -ENOEXEC,
         "ELF Spec violation: section 0 type(1)!=SH_NULL or non-zero len or addr"},
        {"symtab link 0", [](elf_image& e) { e.sh(e.find(".symtab"))->sh_link = 0; }, 0, -ENOEXEC,
         "Invalid ELF sh_link!=SHN_UNDEF(0) or (sh_link(0) >= hdr->e_shnum(24)"},
        {"section outside",
         [](elf_image& e) { e.sh(e.find(".data"))->sh_offset = orvek::u32(e.bytes.size()); }, 0, -ENOEXEC,
         "Invalid ELF section in module (section 15 type 1)"},
        {"null section to be loaded",
         [](elf_image& e) {
             // The section keeps its flag to be loaded while its type says that it has no
             // contents. The large size makes the contradiction matter: space would be laid out
             // for bytes that the file does not vouch for.
             e.sh(e.find(".data"))->sh_type = orvek::SHT_NULL;
             e.sh(e.find(".data"))->sh_size = 0x80000;
         },
         0, -ENOEXEC, "Invalid ELF section in module (section 15 type 0)"},
        {"allocated section name outside", [](elf_image& e) { e.sh(e.find(".data"))->sh_name = 0x10000; }, 0,
         -ENOEXEC, "Invalid ELF section name in module (section 15 type 1)"},
        {"two modinfo", [](elf_image& e) { e.sh(e.find(".data"))->sh_name = e.sh(e.find(".modinfo"))->sh_name; },
         0, -ENOEXEC, "Only one .modinfo section must exist."},
        {"two symbol tables",
         [](elf_image& e) {
             Elf32_Shdr* s = e.sh(e.find(".comment"));
             // Now two sections have the symbol table type. The link is pointed at the real string
             // table as well, because a bad link has a check of its own, tried by the "symtab link
             // 0" row, and would hide the one meant here.
             s->sh_type = orvek::SHT_SYMTAB;
             s->sh_link = e.find(".strtab");
         },
         0, -ENOEXEC, "moda: module has no symbols (stripped?)"},
        {"two records",
         [](elf_image& e) {
             // Copies the name's offset, not its text, so both headers refer to the same string
             // and the name table stays as it was.
             e.sh(e.find(".data"))->sh_name = e.sh(e.find(".gnu.linkonce.this_module"))->sh_name;
         },
         0, -ENOEXEC, "module moda: Only one .gnu.linkonce.this_module section must exist."},
        {"record without bytes",
         [](elf_image& e) { e.sh(e.find(".gnu.linkonce.this_module"))->sh_type = orvek::SHT_NOBITS; }, 0,
         -ENOEXEC, "module moda: Only one .gnu.linkonce.this_module section must exist."},
        {"record not loaded",
         [](elf_image& e) { e.sh(e.find(".gnu.linkonce.this_module"))->sh_flags &= ~orvek::SHF_ALLOC; }, 0,
         -ENOEXEC, "module moda: .gnu.linkonce.this_module must occupy memory during process execution"},
        {"record of 383 bytes", [](elf_image& e) { e.sh(e.find(".gnu.linkonce.this_module"))->sh_size = 383; },
         0, -ENOEXEC,
         "module moda: .gnu.linkonce.this_module section size must match the kernel's built struct module size "
         "at run time"},
        {"record of 385 bytes", [](elf_image& e) { e.sh(e.find(".gnu.linkonce.this_module"))->sh_size = 385; },
         0, -ENOEXEC, "section size must match"},
        {"writable text", [](elf_image& e) { e.sh(e.find(".text"))->sh_flags |= orvek::SHF_WRITE; }, 0, -ENOEXEC,
         "moda: section .text (index 1) has invalid WRITE|EXEC flags"},
        {"writable code never loaded", [](elf_image& e) { e.sh(e.find(".comment"))->sh_flags |= 0x5; }, 0,
         -ENOEXEC, "moda: section .comment (index 19) has invalid WRITE|EXEC flags"},
        {"REL relocations", [](elf_image& e) { e.sh(e.find(".rel.text"))->sh_type = orvek::SHT_REL; }, 0,
         -ENOEXEC, "module moda: REL relocation unsupported"},
        {"symbol name outside", [](elf_image& e) { e.sym(e.find_sym("moda_add"))->st_name = 0x7fffffff; }, 0,
         -ENOEXEC, "moda: invalid symbol name offset 2147483647"},
        {"symbol table of broken records", [](elf_image& e) { e.sh(e.find(".symtab"))->sh_size -= 1; }, 0,
         -ENOEXEC, "moda: invalid symbol table"},
        {"symbol table over the section headers",
         [](elf_image& e) {
             // Two records read from section header 0: names at offset 0
             // pass, but the layout would write addresses into them.
             Elf32_Shdr* s = e.sh(e.find(".symtab"));
             // Two symbol records are 32 bytes and a section header is 40, so the whole table fits
             // inside header 0, which is all zeros. That gives symbols that look harmless, and it
             // is the overlap alone that has to be refused.
             s->sh_offset = e.hdr()->e_shoff;
             s->sh_size = 2 * sizeof(orvek::Elf32_Sym);
         },
         0, -ENOEXEC, "moda: invalid symbol table"},
        {"relocation symbol outside", [](elf_image& e) { e.rela(".rel.text", 0)->r_info += 0x100000; }, 0,
         -ENOEXEC, "moda: invalid relocation 0 of section 2"},
        {"relocation offset outside", [](elf_image& e) { e.rela(".rel.text", 0)->r_offset = 0x100000; }, 0,
         -ENOEXEC, "moda: invalid relocation 0 of section 2"},
        {"relocation of the record's list",
         [](elf_image& e) { e.rela(".rel.gnu.linkonce.this_module", 0)->r_offset = 4; }, 0, -ENOEXEC,
         "moda: invalid relocation 0 of section 17"},
        {"relocations of the symbol table", [](elf_image& e) { e.sh(e.find(".rel.text"))->sh_info = e.find(".symtab"); },
         0, -ENOEXEC, "moda: invalid relocation section 2"},
        {"export without a name",
         [](elf_image& e) {
             // Record 1 fills in the name pointer of the first export. The low 8 bits of r_info
             // are the relocation type and the rest is the symbol index, so the mask keeps a valid
             // type and selects symbol 0.
             orvek::Elf32_Rela* r = e.rela(".rel__ksymtab", 1);
             r->r_info &= 0xff;  // symbol 0: the name pointer stays 0
             // The addend is added to the symbol's value, so it must be 0 as well for the pointer
             // to come out null.
             r->r_addend = 0;
         },
         0, -ENOEXEC, "moda: export 0 has no name"},
        {"relocation table of broken records", [](elf_image& e) { e.sh(e.find(".rel.text"))->sh_size = 13; }, 0,
         -ENOEXEC, "moda: invalid relocation section 2"},
        {"symbol section outside", [](elf_image& e) { e.sym(e.find_sym("moda_add"))->st_shndx = 100; }, 0,
         -ENOEXEC, "moda: Symbol moda_add has an invalid section index 100 (max 23)"},
        {"common symbol", [](elf_image& e) { e.sym(e.find_sym("level"))->st_shndx = orvek::SHN_COMMON; }, 0,
         -ENOEXEC, "moda: please compile with -fno-common"},
        {"area offset of 2^28", [](elf_image& e) { e.sh(e.find(".bss"))->sh_size = 0x10000000; }, 0, -ENOEXEC,
         "moda: section offset"},
        // The warning is given once, by the case above.
        {"section wrapping its area's size",
         [](elf_image& e) {
             // Placed at 2^27, it would end at 2^32 + 8: an area of 8 bytes.
             e.sh(e.find(".bss"))->sh_addralign = 0x8000000;
             e.sh(e.find(".bss"))->sh_size = 0xf8000008;
         },
         0, -ENOEXEC, ""},
        // The symbol and string tables are placed in the init data like any
        // section: with one init section before them, a string table aligned
        // to 2^27 after the table would start at 2^28, which the placement
        // field cannot hold (it would land on the table at offset 0).
        {"string table placed at 2^28",
         [](elf_image& e) {
             // The new name counts .data among the init sections, so offset 0 of the init data is
             // occupied. The symbol table then moves up to 0x8000000 and the string table, which
             // follows it, to 0x10000000.
             e.sh(e.find(".data"))->sh_name = e.sh(e.find(".init.text"))->sh_name;
             e.sh(e.find(".symtab"))->sh_addralign = 0x8000000;
             e.sh(e.find(".strtab"))->sh_addralign = 0x8000000;
         },
         0, -ENOEXEC, ""},
        // 70,000 kept symbols sharing one 4 KB name: their copies in the core
        // data would take 287 MB, past what an area holds (and, with more,
        // past what the area's size can count).
        {"kept names past an area",
         [](elf_image& e) {
             const unsigned kept = e.find_sym("moda_add");
             // A copy and not a pointer, since the image is resized further down.
             orvek::Elf32_Sym sym = *e.sym(kept);
             // Both tables are copied out, extended and appended at the end of the image. Growing
             // them in place would shift whatever lies behind them and make the offsets in the
             // headers wrong.
             std::vector<char> strtab(e.bytes.data() + e.sh(e.find(".strtab"))->sh_offset,
                                      e.bytes.data() + e.sh(e.find(".strtab"))->sh_offset +
                                          e.sh(e.find(".strtab"))->sh_size);
             std::vector<char> symtab(e.bytes.data() + e.sh(e.find(".symtab"))->sh_offset,
                                      e.bytes.data() + e.sh(e.find(".symtab"))->sh_offset +
                                          e.sh(e.find(".symtab"))->sh_size);
             // The old size of the string table is the offset at which the new name will start.
             sym.st_name = orvek::u32(strtab.size());
             // 4095 letters and the terminating zero make a name of 4096 bytes.
             strtab.insert(strtab.end(), 4095, 'n');
             strtab.push_back('\0');
             // In the file the symbols are cheap, 70,000 times 16 bytes or about 1.1 MB, because
             // they share one string. Copied one by one, the names come to 70,000 times 4096, or
             // 286,720,000 bytes.
             for (int i = 0; i < 70000; ++i)
                 symtab.insert(symtab.end(), reinterpret_cast<char*>(&sym), reinterpret_cast<char*>(&sym + 1));
             // Rounds the size up to a multiple of 4, so 1001 would become 1004. The appended
             // tables have to be aligned, or they could be refused for that instead.
             e.bytes.resize((e.bytes.size() + 3) & ~size_t(3));
             const orvek::u32 stroff = orvek::u32(e.bytes.size());
             e.bytes.insert(e.bytes.end(), strtab.begin(), strtab.end());
             e.bytes.resize((e.bytes.size() + 3) & ~size_t(3));
             const orvek::u32 symoff = orvek::u32(e.bytes.size());
             e.bytes.insert(e.bytes.end(), symtab.begin(), symtab.end());
             // The headers are changed last and looked up again, because the inserts may have
             // moved the buffer. Their place in the image is the same, as bytes were added only at
             // the end.
             e.sh(e.find(".strtab"))->sh_offset = stroff;
             e.sh(e.find(".strtab"))->sh_size = orvek::u32(strtab.size());
             e.sh(e.find(".symtab"))->sh_offset = symoff;
             e.sh(e.find(".symtab"))->sh_size = orvek::u32(symtab.size());
         },
         0, -ENOEXEC, "moda: kept symbol table of 0x"},
        {"unknown relocation", [](elf_image& e) { e.rela(".rel.text", 0)->r_info = (e.rela(".rel.text", 0)->r_info & ~0xffu) | 9; },
         0, -ENOEXEC, "moda: unknown relocation: 9"},
        {"relocations over the record",
         [](elf_image& e) {
             // The record is 384 bytes long, as the rows for 383 and 385 show, so offset 0x100
             // (256) lies inside it. The relocations would then be read from bytes that the loader
             // itself writes to.
             e.sh(e.find(".rel.text"))->sh_offset = e.sh(e.find(".gnu.linkonce.this_module"))->sh_offset + 0x100;
         },
         0, -ENOEXEC, "moda: invalid relocation section 2"},
        {"record over the ELF header",
         [](elf_image& e) { e.sh(e.find(".gnu.linkonce.this_module"))->sh_offset = 0x2c; }, 0, -ENOEXEC,
         "module moda: .gnu.linkonce.this_module shares bytes with the ELF header"},
        {"record over the section headers",
         [](elf_image& e) { e.sh(e.find(".gnu.linkonce.this_module"))->sh_offset = e.hdr()->e_shoff; }, 0, -ENOEXEC,
         "module moda: .gnu.linkonce.this_module shares bytes with the section headers"},
        // The parameter record's relocations: name, module, operations and
        // argument, in that order.
        {"parameter name outside", [](elf_image& e) { e.rela(".rel__param", 0)->r_addend = 0x100000; }, 0,
         -ENOEXEC, "moda: parameter 0 has no name"},
        {"parameter of another module", [](elf_image& e) { e.rela(".rel__param", 1)->r_addend = 4; }, 0, -ENOEXEC,
         "moda: parameter level belongs to another module"},
        {"parameter operations beside the kernel's", [](elf_image& e) { e.rela(".rel__param", 2)->r_addend = 4; },
         0, -ENOEXEC, "moda: parameter level has invalid operations"},
        {"parameter operations an imported function",
         [](elf_image& e) {
             // Just the symbol index is replaced; the type stays, so the relocation can be
             // applied. The result is a real kernel address, but of a function and not of a set of
             // parameter operations.
             orvek::Elf32_Rela* r = e.rela(".rel__param", 2);
             r->r_info = (e.find_sym("modtest_event") << 8) | (r->r_info & 0xff);
         },
         0, -ENOEXEC, "moda: parameter level has invalid operations"},
        {"parameter argument outside", [](elf_image& e) { e.rela(".rel__param", 3)->r_addend = 0x100000; }, 0,
         -ENOEXEC, "moda: parameter level has an invalid argument"},
        {"parameter argument in read-only data",
         [](elf_image& e) {
             // The value the parser would store lands on the name strings.
             orvek::Elf32_Rela* r = e.rela(".rel__param", 3);
             // Takes the symbol that the parameter's name refers to and keeps the type of the
             // argument's own relocation, so the address is inside the module and properly formed.
             // Being inside the module is not enough: the argument must also be writable.
             r->r_info = (e.rela(".rel__param", 0)->r_info & ~0xffu) | (r->r_info & 0xff);
             r->r_addend = 0;
         },
         0, -ENOEXEC, "moda: parameter level has an invalid argument"},
        {"parameter argument in the module record",
         [](elf_image& e) {
             // The parser's store would land on the record's list links.
             orvek::Elf32_Rela* r = e.rela(".rel__param", 3);
             // The relocation of the parameter's module pointer resolves to the start of the
             // record. Borrowing its symbol and addend and adding 4 gives an address 4 bytes into
             // the record, which is writable memory of the module and still has to be refused.
             const orvek::Elf32_Rela* owner = e.rela(".rel__param", 1);
             r->r_info = (owner->r_info & ~0xffu) | (r->r_info & 0xff);
             r->r_addend = owner->r_addend + 4;
         },
         0, -ENOEXEC, "moda: parameter level has an invalid argument"},
    };
}

// Damage to modparm's records of its own: its own operations (".rodata" 0)
// and its string buffer's description (".rodata" 16); the parameters are
// own, buf, who and count, in that order.
std::vector<damage> modparm_damages()
{
    // A parameter takes four relocations in .rel__param, so parameter n starts at record 4n: own
    // has 0 to 3, buf 4 to 7, who 8 to 11. The argument is the last of the four, which makes 7 the
    // argument of buf and 11 that of who.
    return {
        {"own operations not code",
         [](elf_image& e) {
             // Turns a function pointer in the module's own operations into the address of the
             // variable own, which is data. Calling it to parse the argument would run the
             // variable's bytes as code.
             orvek::Elf32_Rela* r = e.rela(".rel.rodata", 0);
             r->r_info = (e.find_sym("own") << 8) | (r->r_info & 0xff);
         },
         0, -ENOEXEC, "modparm: parameter own has invalid operations"},
        {"string buffer outside", [](elf_image& e) { e.rela(".rel.rodata", 1)->r_addend = 0x100000; }, 0, -ENOEXEC,
         "modparm: parameter buf has an invalid argument"},
        {"string longer than the area",
         [](elf_image& e) {
             // The 4 bytes at offset 16 are the buffer's length. 0x100000 is 1 MB, more than the
             // area that holds the buffer, so a long argument could be copied past its end. The
             // next row sets the same field to 0, which leaves no room even for the terminating
             // zero.
             orvek::u32 big = 0x100000;
             std::memcpy(e.bytes.data() + e.sh(e.find(".rodata"))->sh_offset + 16, &big, 4);
         },
         0, -ENOEXEC, "modparm: parameter buf has an invalid argument"},
        {"string of no bytes",
         [](elf_image& e) { std::memset(e.bytes.data() + e.sh(e.find(".rodata"))->sh_offset + 16, 0, 4); }, 0,
         -ENOEXEC, "modparm: parameter buf has an invalid argument"},
        {"string description misaligned", [](elf_image& e) { e.rela(".rel__param", 7)->r_addend += 1; }, 0,
         -ENOEXEC, "modparm: parameter buf has an invalid argument"},
        {"string pointer outside", [](elf_image& e) { e.rela(".rel__param", 11)->r_addend = 0x100000; }, 0, -ENOEXEC,
         "modparm: parameter who has an invalid argument"},
    };
}

// The event list and the loaded modules outlive a test. A test that loads a module therefore
// deletes it again, or a later load of the same name would meet a module already there.
struct Checks : ::testing::Test {
    // The events earlier cases' modules recorded are theirs.
    void SetUp() override { modtest::events.clear(); }
    libtest::log_capture log;

    // Each damage of the image refused with its message, leaving nothing;
    // the arguments name every parameter, so a record that passed would be
    // followed at once.
    void expect_refused(const char* name, const std::vector<char>& image, const std::vector<damage>& list,
                        const char* args)
    {
        // With a module of this name already loaded, the refusals could have another cause and the
        // checks for leftovers would fail, so the rows are not tried at all.
        ASSERT_EQ(orvek::find_module(name), nullptr);
        for (const damage& d : list) {
            // Adds the row's name to any failure inside the loop; the checks there are EXPECTs, so
            // the remaining rows still run.
            SCOPED_TRACE(d.what);
            // Starts from the undamaged image for each row, so damages do not add up.
            elf_image e{image};
            d.edit(e);
            // Emptied so that the message found below was logged by this load.
            log.clear();
            // Taken before load() makes its vmalloc copy, so an equal count afterwards shows that
            // the copy was freed along with whatever the loader had allocated.
            unsigned long pages = orvek::vmalloc_nr_pages();
            // The size is taken after the edit, so an image that has grown is passed in full.
            EXPECT_EQ(load(e.bytes, d.len ? d.len : e.bytes.size(), args), d.error) << log.text();
            EXPECT_NE(log.text().find(d.message), std::string::npos) << log.text();
            EXPECT_EQ(orvek::find_module(name), nullptr);
            EXPECT_EQ(orvek::sysfs_path_mode((std::string("/sys/module/") + name).c_str()), 0);
            EXPECT_EQ(orvek::vmalloc_nr_pages(), pages) << "module memory and image freed";
            EXPECT_TRUE(modtest::events.empty()) << "init never ran";
        }
    }
};

TEST_F(Checks, EachDamageIsRefusedWithItsMessageAndLeavesNothing)
{
    expect_refused("moda", MODFIX(moda), damages(), "level=3");
}

TEST_F(Checks, DamagedParameterRecordsOfEachKindAreRefused)
{
    expect_refused("modparm", MODFIX(modparm), modparm_damages(), "own=Z buf=hey who=me count=3");
}

TEST_F(Checks, ParametersOfEachKindTakeTheirArguments)
{
    modtest::events.clear();
    ASSERT_EQ(load(MODFIX(modparm), MODFIX(modparm).size(), "own=Z buf=hey who=me count=3"), 0) << log.text();
    using modtest::event;
    // The events come in the reverse of the order of the parameters, count first and own last. For
    // the strings the value recorded is the first letter: 'm' from "me" and 'h' from "hey".
    std::vector<event> want = {{"modparm", "count", 3}, {"modparm", "who", 'm'}, {"modparm", "buf", 'h'},
                               {"modparm", "own", 'Z'}};
    EXPECT_EQ(modtest::events, want);
    EXPECT_EQ(modtest::delete_module("modparm"), 0);
    modtest::events.clear();
}

// The kernel's array operations are offered to modules like the scalar ones.
TEST_F(Checks, AnArrayParameterOfTheKernelsOperationsLoads)
{
    modtest::events.clear();
    ASSERT_EQ(load(MODFIX(modarray), MODFIX(modarray).size(), "vals=1,2"), 0) << log.text();
    using modtest::event;
    // Two elements were given, so count is 2, and 1 + 2 makes the sum 3.
    EXPECT_EQ(modtest::events, (std::vector<event>{{"modarray", "count", 2}, {"modarray", "sum", 3}}));
    char text[32] = {};
    orvek::ssize_t n = orvek::sysfs_read_file("/sys/module/modarray/parameters/vals", text, sizeof text - 1);
    // A negative n is an error code. Raising it to 0 gives an empty string and a plain mismatch,
    // where the bare conversion to size_t would give an enormous length.
    EXPECT_EQ(std::string(text, size_t(std::max<orvek::ssize_t>(n, 0))), "1,2\n");
    EXPECT_EQ(modtest::delete_module("modarray"), 0);
    modtest::events.clear();
}

// Only loaded note sections, those with bytes, get a file under "notes",
// named as in "sections" and holding the section's bytes.
TEST_F(Checks, NoteFilesAreMadeForLoadedNoteSectionsOnly)
{
    modtest::events.clear();
    elf_image e{MODFIX(moda)};
    orvek::Elf32_Shdr* empty = e.sh(e.find(".note.GNU-stack"));
    // Guards the test's premise: if a rebuilt module put bytes in this section, the test would no
    // longer cover the empty case.
    ASSERT_EQ(empty->sh_size, 0u);
    // Both sections get the same type and flags, so their size is the one thing that can decide
    // which of them has a file.
    empty->sh_type = orvek::SHT_NOTE;
    empty->sh_flags = orvek::SHF_ALLOC;
    orvek::Elf32_Shdr* note = e.sh(e.find(".comment"));
    ASSERT_GT(note->sh_size, 0u);
    note->sh_type = orvek::SHT_NOTE;
    note->sh_flags = orvek::SHF_ALLOC;
    // Taken from the image before the load, to compare with what the file returns. The buffer
    // below holds 256 bytes, so the section has to fit in that.
    const std::string bytes(e.bytes.data() + note->sh_offset, note->sh_size);
    ASSERT_EQ(load(e.bytes, e.bytes.size()), 0) << log.text();

    EXPECT_EQ(orvek::sysfs_path_mode("/sys/module/moda/notes/.comment"), 0444);
    char text[256] = {};
    orvek::ssize_t n = orvek::sysfs_read_file("/sys/module/moda/notes/.comment", text, sizeof text);
    EXPECT_EQ(std::string(text, size_t(std::max<orvek::ssize_t>(n, 0))), bytes);
    char names[256] = {};
    orvek::ssize_t len = orvek::sysfs_list_dir("/sys/module/moda/notes", names, sizeof names - 1);
    EXPECT_EQ(std::string(names, size_t(std::max<orvek::ssize_t>(len, 0))), ".comment\n") << "the empty note has none";
    EXPECT_EQ(modtest::delete_module("moda"), 0);
    modtest::events.clear();
}

// The counterpart of the refusals: the same helper loads the same image when nothing is edited, so
// the errors above are due to the edits and not to the way the image is handed over.
TEST_F(Checks, AnUndamagedImageLoadsThroughTheSameCall)
{
    modtest::events.clear();
    elf_image e{MODFIX(moda)};
    ASSERT_EQ(load(e.bytes, e.bytes.size()), 0) << log.text();
    EXPECT_EQ(modtest::delete_module("moda"), 0);
    modtest::events.clear();
}

TEST_F(Checks, WhatTheFileHoldsInTheLoadersFieldsOfTheRecordIsCleared)
{
    // Every byte of the record but the name and the init and exit pointers
    // set: lists, attribute records, taints, areas, arguments.
    elf_image e{MODFIX(moda)};
    char* rec = e.bytes.data() + e.sh(e.find(".gnu.linkonce.this_module"))->sh_offset;
    // Goes through the record byte by byte and skips what the file rightly supplies: the name
    // array and the two 4-byte pointers. The pointers are filled by relocations, and the name must
    // stay readable.
    for (size_t i = 0; i < sizeof(orvek::module); ++i) {
        bool file_field = (i >= offsetof(orvek::module, name) && i < offsetof(orvek::module, name) + orvek::MODULE_NAME_LEN) ||
                          (i >= offsetof(orvek::module, init) && i < offsetof(orvek::module, init) + 4) ||
                          (i >= offsetof(orvek::module, exit) && i < offsetof(orvek::module, exit) + 4);
        if (!file_field)
            rec[i] = char(0xa5);
    }
    modtest::events.clear();
    ASSERT_EQ(load(e.bytes, e.bytes.size(), "level=4"), 0) << log.text();
    EXPECT_EQ(modtest::events, (std::vector<modtest::event>{{"moda", "init", 4}}));
    char taint[16];
    orvek::ssize_t n = orvek::sysfs_read_file("/sys/module/moda/taint", taint, sizeof taint);
    // Had the filler 0xa5 survived in the taint field, its set bits would show up as letters
    // before the newline.
    EXPECT_EQ(std::string(taint, size_t(n > 0 ? n : 0)), "\n") << "no taint marks";
    EXPECT_EQ(modtest::delete_module("moda"), 0);
    modtest::events.clear();
}

TEST_F(Checks, ASectionNotLoadedMayHaveANameOutsideTheTable)
{
    elf_image e{MODFIX(moda)};
    // Far outside the name table. The same damage to .data, which is loaded, is refused in the
    // table above. Further calls of find() could run into this offset while scanning, so the edit
    // comes last.
    e.sh(e.find(".comment"))->sh_name = 0x7ffffff0;
    modtest::events.clear();
    ASSERT_EQ(load(e.bytes, e.bytes.size()), 0) << log.text();
    EXPECT_EQ(modtest::delete_module("moda"), 0);
    modtest::events.clear();
}

TEST_F(Checks, WithoutANameEntryTheRecordNamesTheModule)
{
    // "name=" becomes "nome=": the record's name is used.
    elf_image e{MODFIX(moda)};
    char* info = e.bytes.data() + e.sh(e.find(".modinfo"))->sh_offset;
    size_t size = e.sh(e.find(".modinfo"))->sh_size;
    // The length 9 leaves out the terminating zero. memmem is used because .modinfo is a run of
    // zero-terminated strings, and strstr would stop at the end of the first.
    char* at = static_cast<char*>(memmem(info, size, "name=moda", 9));
    ASSERT_NE(at, nullptr);
    // One letter is replaced by another, so the entry keeps its length and the strings after it
    // are still found.
    at[1] = 'o';
    // The wrong size gets the load refused at the check of the record, whose message starts with
    // the module's name. With no name entry, that place is taken by the text expected below where
    // "module moda" would otherwise stand.
    e.sh(e.find(".gnu.linkonce.this_module"))->sh_size = 100;
    EXPECT_EQ(load(e.bytes, e.bytes.size()), -ENOEXEC);
    EXPECT_NE(log.text().find("module (missing .modinfo section or name field): .gnu.linkonce.this_module section "
                              "size must match"),
              std::string::npos)
        << log.text();
}

}  // namespace
