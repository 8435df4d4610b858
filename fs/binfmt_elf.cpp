// The ELF program loader: 32-bit big-endian PowerPC executables, fixed or
// position-independent, with or without a program interpreter. It decides
// whether a file is its own, commits the exec, maps the segments and the
// interpreter, and builds the initial stack with the auxiliary vector.
#include <orvek/binfmts.h>
#include <orvek/byteorder.h>
#include <orvek/cred.h>
#include <orvek/elf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/thread_state.h>
#include <orvek/uaccess.h>
#include <orvek/uidgid.h>

#include <orvek/arch/elf.h>

#include "coredump_internal.h"

namespace orvek {

namespace {

// Turns an ELF file into a running process image. load_elf_binary checks the header, reads the
// program headers and opens the interpreter, all while the old program can still get an error
// back; begin_new_exec then discards that program. After it, elf_load and elf_map place the
// segments, load_elf_interp places the interpreter, create_elf_tables fills the stack, and
// start_thread sets the first instruction and stack pointer. Addresses and negative error codes
// travel in the same unsigned long, and bad_addr tells them apart. elf_load_state owns the buffers
// and the interpreter file across the early returns.
constexpr unsigned long ELF_TASK_SIZE = 0xC0000000;
constexpr unsigned long ELF_STACK_TOP = 0xC0000000;
// Used twice: as the base of position-independent programs that have an interpreter, and as the
// heap start of those that have none.
constexpr unsigned long ELF_ET_DYN_BASE = 0x400000;
// Longest argument or environment string accepted, its terminating null included.
constexpr unsigned long ELF_MAX_ARG_STRLEN = 0x20000;
// One character and the terminating null.
constexpr size_t ELF_MIN_INTERP = 2;
constexpr size_t ELF_MAX_INTERP = 4096;
// At 32 bytes an entry this allows 128 program headers.
constexpr size_t ELF_MAX_PHDRS_BYTES = 4096;
constexpr unsigned ELF_CLKTCK = 100;
constexpr unsigned long MAP_PRIVATE_FIXED = MAP_PRIVATE | MAP_FIXED;

constexpr unsigned int PER_READ_IMPLIES_EXEC = 0x400000;
constexpr unsigned int PER_MMAP_PAGE_ZERO = 0x100000;

// Auxiliary vector types.
enum : u32 {
    // These numbers are part of the binary interface that C libraries and dynamic linkers read, so
    // they cannot be renumbered.
    AT_NULL = 0,
    AT_EXECFD = 2,
    AT_PHDR = 3,
    AT_PHENT = 4,
    AT_PHNUM = 5,
    AT_PAGESZ = 6,
    AT_BASE = 7,
    AT_FLAGS = 8,
    AT_ENTRY = 9,
    AT_UID = 11,
    AT_EUID = 12,
    AT_GID = 13,
    AT_EGID = 14,
    AT_PLATFORM = 15,
    AT_HWCAP = 16,
    AT_CLKTCK = 17,
    AT_DCACHEBSIZE = 19,
    AT_ICACHEBSIZE = 20,
    AT_UCACHEBSIZE = 21,
    AT_IGNOREPPC = 22,
    AT_SECURE = 23,
    AT_BASE_PLATFORM = 24,
    AT_RANDOM = 25,
    AT_HWCAP2 = 26,
    AT_EXECFN = 31,
    AT_SYSINFO_EHDR = 33,
    AT_MINSIGSTKSZ = 51,
};

// With 4 KiB pages, 0x10123 has page start 0x10000, offset 0x123 and rounds up to 0x11000. A value
// already on a page boundary is left as it is by rounding.
inline unsigned long elf_pagestart(unsigned long v) { return v & PAGE_MASK; }
inline unsigned long elf_pageoffset(unsigned long v) { return v & ~PAGE_MASK; }
inline unsigned long elf_pagealign(unsigned long v) { return (v + PAGE_SIZE - 1) & PAGE_MASK; }
// Error values and addresses outside the user range alike.
inline bool bad_addr(unsigned long v) { return v >= ELF_TASK_SIZE; }

// The file header from its big-endian bytes (the identification is copied
// as it is).
void elf_decode_header(const void* raw, Elf32_Ehdr* ex)
{
    // raw must hold the full 52 bytes but needs no alignment. Nothing is validated here; callers
    // test the magic and the machine on the decoded copy.
    const unsigned char* b = static_cast<const unsigned char*>(raw);
    memcpy(ex->e_ident, b, sizeof(ex->e_ident));
    ex->e_type = get_unaligned_be16(b + 16);
    ex->e_machine = get_unaligned_be16(b + 18);
    ex->e_version = get_unaligned_be32(b + 20);
    ex->e_entry = get_unaligned_be32(b + 24);
    ex->e_phoff = get_unaligned_be32(b + 28);
    ex->e_shoff = get_unaligned_be32(b + 32);
    ex->e_flags = get_unaligned_be32(b + 36);
    ex->e_ehsize = get_unaligned_be16(b + 40);
    ex->e_phentsize = get_unaligned_be16(b + 42);
    ex->e_phnum = get_unaligned_be16(b + 44);
    ex->e_shentsize = get_unaligned_be16(b + 46);
    ex->e_shnum = get_unaligned_be16(b + 48);
    ex->e_shstrndx = get_unaligned_be16(b + 50);
}

bool elf_check_magic(const Elf32_Ehdr* ex)
{
    return ex->e_ident[0] == 0x7f && ex->e_ident[1] == 'E' && ex->e_ident[2] == 'L' && ex->e_ident[3] == 'F';
}

bool elf_check_arch(const Elf32_Ehdr* ex) { return ex->e_machine == EM_PPC; }

// Segments are mapped rather than read, so a file without an mmap operation cannot be loaded.
bool elf_file_mappable(const file* f) { return f->f_op && f->f_op->mmap; }

// The program-header table of ex read from f, decoded; null when the table
// has a bad entry size or length, cannot be read whole or no memory is left.
Elf32_Phdr* load_elf_phdrs(const Elf32_Ehdr* ex, file* f)
{
    // e_phnum has 16 bits, so the product is at most 65535 * 32 and cannot overflow. The entry
    // size must match exactly because the decoding loop steps through the table by that size.
    size_t size = size_t(ex->e_phnum) * sizeof(Elf32_Phdr);
    if (ex->e_phentsize != sizeof(Elf32_Phdr) || size == 0 || size > ELF_MAX_PHDRS_BYTES)
        return nullptr;
    unsigned char* raw = static_cast<unsigned char*>(kmalloc(size, GFP_KERNEL));
    Elf32_Phdr* phdrs = static_cast<Elf32_Phdr*>(kmalloc(size, GFP_KERNEL));
    loff_t pos = ex->e_phoff;
    // Both allocations are tested together, which works because kfree accepts null. A short read
    // counts as a failure too, so no entry is decoded from bytes that were not read.
    if (!raw || !phdrs || kernel_read(f, raw, size, &pos) != ssize_t(size)) {
        kfree(raw);
        kfree(phdrs);
        return nullptr;
    }
    for (unsigned i = 0; i < ex->e_phnum; ++i) {
        const unsigned char* b = raw + i * sizeof(Elf32_Phdr);
        Elf32_Phdr& ph = phdrs[i];
        ph.p_type = get_unaligned_be32(b);
        ph.p_offset = get_unaligned_be32(b + 4);
        ph.p_vaddr = get_unaligned_be32(b + 8);
        ph.p_paddr = get_unaligned_be32(b + 12);
        ph.p_filesz = get_unaligned_be32(b + 16);
        ph.p_memsz = get_unaligned_be32(b + 20);
        ph.p_flags = get_unaligned_be32(b + 24);
        ph.p_align = get_unaligned_be32(b + 28);
    }
    // Only the raw bytes are released; the decoded table passes to the caller, who frees it with
    // kfree.
    kfree(raw);
    return phdrs;
}

// The bits must be translated one by one, since the two sets differ in value: PF_R is 4 while
// PROT_READ is 1, and PF_X is 1 while PROT_EXEC is 4.
unsigned long make_prot(u32 p_flags)
{
    unsigned long prot = 0;
    if (p_flags & PF_R)
        prot |= PROT_READ;
    if (p_flags & PF_W)
        prot |= PROT_WRITE;
    if (p_flags & PF_X)
        prot |= PROT_EXEC;
    return prot;
}

// The span of all loadable segments, from the page of the lowest to the end
// of the highest; 0 without any.
unsigned long total_mapping_size(const Elf32_Phdr* ph, unsigned nr)
{
    // Segments at 0x10000 with 0x1234 bytes and at 0x21f00 with 0x300 bytes give 0x22200 - 0x10000
    // = 0x12200. The end is not rounded, so users of the result page-align it themselves.
    unsigned long min_addr = ~0ul, max_addr = 0;
    bool found = false;
    for (unsigned i = 0; i < nr; ++i) {
        if (ph[i].p_type != PT_LOAD)
            continue;
        found = true;
        if (elf_pagestart(ph[i].p_vaddr) < min_addr)
            min_addr = elf_pagestart(ph[i].p_vaddr);
        if (ph[i].p_vaddr + ph[i].p_memsz > max_addr)
            max_addr = ph[i].p_vaddr + ph[i].p_memsz;
    }
    return found ? max_addr - min_addr : 0;
}

// The largest power-of-two segment alignment, at least a page; 0 when no
// loadable segment gives one.
unsigned long maximum_alignment(const Elf32_Phdr* ph, unsigned nr)
{
    unsigned long alignment = 0;
    for (unsigned i = 0; i < nr; ++i) {
        if (ph[i].p_type != PT_LOAD)
            continue;
        unsigned long a = ph[i].p_align;
        // A power of two shares no bit with the number below it. 0x3000 & 0x2fff leaves 0x2000, so
        // that alignment is skipped; 0 passes the test but cannot exceed the starting 0.
        if (a & (a - 1))
            continue;
        if (a > alignment)
            alignment = a;
    }
    return alignment ? elf_pagealign(alignment) : 0;
}

// Clears the rest of the page after address, the tail of the file bytes.
int padzero(unsigned long address)
{
    // For 0x10012345 and 4 KiB pages the offset is 0x345, so 0xcbb bytes are cleared, up to
    // 0x10013000. An address on a page boundary clears nothing, as the page that starts there may
    // not be mapped.
    unsigned long nbyte = elf_pageoffset(address);
    if (nbyte) {
        nbyte = PAGE_SIZE - nbyte;
        if (clear_user(reinterpret_cast<void __user*>(address), nbyte))
            return -EFAULT;
    }
    return 0;
}

unsigned long elf_map(file* filep, unsigned long addr, const Elf32_Phdr* ph, unsigned long prot, unsigned long type,
                      unsigned long total_size)
{
    // Mappings start on page boundaries in memory and in the file, so both starts move down by the
    // address's page offset and the size grows by it. With p_vaddr 0x10001f00, p_offset 0xf00 and
    // p_filesz 0x300, the mapping is 0x2000 bytes at 0x10001000 from file offset 0. This relies on
    // address and file offset being equal within a page.
    unsigned long size = ph->p_filesz + elf_pageoffset(ph->p_vaddr);
    unsigned long off = ph->p_offset - elf_pageoffset(ph->p_vaddr);
    addr = elf_pagestart(addr);
    size = elf_pagealign(size);
    // No file bytes and a page-aligned address leave nothing to map, which is not an error.
    if (!size)
        return addr;

    unsigned long map_addr;
    // The whole image is reserved at once with the first segment, so the
    // later ones land at fixed places inside it.
    if (total_size) {
        // For a span of 0x12200 and a first segment of 0x2000 bytes, 0x13000 bytes are mapped and
        // the last 0x11000 are unmapped again. What remains is a start address known to have had
        // room for the whole image.
        total_size = elf_pagealign(total_size);
        map_addr = vm_mmap(filep, addr, total_size, prot, type, off);
        if (!bad_addr(map_addr))
            vm_munmap(map_addr + size, total_size - size);
    } else {
        map_addr = vm_mmap(filep, addr, size, prot, type, off);
    }
    // This only logs the clash; the error value is still returned and the caller's bad_addr test
    // catches it.
    if ((type & MAP_FIXED_NOREPLACE) && long(map_addr) == -EEXIST)
        pr_info("%d (%s): Uhuuh, elf segment at %px requested but the memory is mapped already\n", current->pid,
                current->comm, reinterpret_cast<void*>(addr));
    return map_addr;
}

// Maps a segment's file bytes and the zero memory after them.
unsigned long elf_load(file* filep, unsigned long addr, const Elf32_Phdr* ph, unsigned long prot, unsigned long type,
                       unsigned long total_size)
{
    unsigned long zero_start, zero_end, map_addr;
    if (ph->p_filesz) {
        map_addr = elf_map(filep, addr, ph, prot, type, total_size);
        if (bad_addr(map_addr))
            return map_addr;
        // Both ends are worked out from map_addr, not from addr, because without a fixed flag the
        // mapping may land elsewhere.
        zero_start = map_addr + elf_pageoffset(ph->p_vaddr) + ph->p_filesz;
        zero_end = map_addr + elf_pageoffset(ph->p_vaddr) + ph->p_memsz;
        // The tail of the last file page belongs to the zero memory.
        if (ph->p_memsz > ph->p_filesz)
            (void)padzero(zero_start);
    } else {
        // A segment with no file bytes has nothing to map from the file, so its zero memory starts
        // at the page of addr and covers the offset within that page too.
        map_addr = zero_start = elf_pagestart(addr);
        zero_end = zero_start + elf_pageoffset(ph->p_vaddr) + ph->p_memsz;
    }
    if (ph->p_memsz > ph->p_filesz) {
        // File bytes ending at 0x10022200 and memory ending at 0x10025010 give fresh pages from
        // 0x10023000 to 0x10026000. When both ends round to the same page, the last file page
        // already holds all of the zero memory and nothing is added.
        zero_start = elf_pagealign(zero_start);
        zero_end = elf_pagealign(zero_end);
        if (zero_end > zero_start) {
            int error = vm_brk_flags(zero_start, zero_end - zero_start, (prot & PROT_EXEC) ? VM_EXEC : 0);
            // The error takes the place of the address, so one bad_addr test at the caller covers
            // both steps.
            if (error)
                map_addr = (unsigned long)(long)error;
        }
    }
    return map_addr;
}

// Maps the interpreter; its load address (0 for a fixed-address one) or an
// error value.
unsigned long load_elf_interp(const Elf32_Ehdr* ex, file* interpreter, unsigned long no_base,
                              const Elf32_Phdr* phdrs)
{
    if ((ex->e_type != ET_EXEC && ex->e_type != ET_DYN) || !elf_check_arch(ex) || !elf_file_mappable(interpreter))
        return (unsigned long)(long)-EPERM;
    unsigned long total_size = total_mapping_size(phdrs, ex->e_phnum);
    if (!total_size)
        return (unsigned long)(long)-EINVAL;

    unsigned long load_addr = 0, elf_bss = 0, last_bss = 0, bss_prot = 0;
    bool load_addr_set = false;
    for (unsigned i = 0; i < ex->e_phnum; ++i) {
        const Elf32_Phdr* ph = &phdrs[i];
        if (ph->p_type != PT_LOAD)
            continue;
        unsigned long prot = make_prot(ph->p_flags);
        unsigned long type = MAP_PRIVATE;
        unsigned long vaddr = ph->p_vaddr;
        // A fixed-address interpreter goes exactly where its headers say, as do the later segments
        // of a movable one once the base is known. For the first segment of a movable one, a
        // nonzero no_base makes load_addr + vaddr come to 0, which leaves the choice of place to
        // vm_mmap.
        if (ex->e_type == ET_EXEC || load_addr_set)
            type |= MAP_FIXED;
        else if (no_base && ex->e_type == ET_DYN)
            load_addr = 0 - vaddr;
        unsigned long map_addr = elf_map(interpreter, load_addr + vaddr, ph, prot, type, total_size);
        // The first call has reserved the full span; later segments map just their own size inside
        // it.
        total_size = 0;
        if (bad_addr(map_addr))
            return map_addr;
        if (!load_addr_set && ex->e_type == ET_DYN) {
            // If the first segment has vaddr 0x1000 and lands at 0x6f001000, the base is
            // 0x6f000000, and adding it to an address from the file gives the real one.
            load_addr = map_addr - elf_pagestart(vaddr);
            load_addr_set = true;
        }
        unsigned long k = load_addr + ph->p_vaddr;
        // The end is tested by subtraction because k + p_memsz could wrap. With k 0xbffff000 and
        // p_memsz 0x2000 the limit is 0xbfffe000, below k, so the segment is refused.
        if (bad_addr(k) || ph->p_filesz > ph->p_memsz || ph->p_memsz > ELF_TASK_SIZE ||
            ELF_TASK_SIZE - ph->p_memsz < k)
            return (unsigned long)(long)-ENOMEM;
        // elf_bss collects the highest end of file bytes and last_bss the highest end of memory.
        // The single zero area between them takes its execute right from the segment that reaches
        // highest.
        k = load_addr + ph->p_vaddr + ph->p_filesz;
        if (k > elf_bss)
            elf_bss = k;
        k = load_addr + ph->p_vaddr + ph->p_memsz;
        if (k > last_bss) {
            last_bss = k;
            bss_prot = prot;
        }
    }
    // The rest of the last file page is cleared first, then whole pages are added from the next
    // boundary up to last_bss.
    if (padzero(elf_bss))
        return (unsigned long)(long)-EFAULT;
    elf_bss = elf_pagealign(elf_bss);
    last_bss = elf_pagealign(last_bss);
    if (last_bss > elf_bss) {
        int error = vm_brk_flags(elf_bss, last_bss - elf_bss, (bss_prot & PROT_EXEC) ? VM_EXEC : 0);
        if (error)
            return (unsigned long)(long)error;
    }
    return load_addr;
}

// The auxiliary vector into the address space's saved copy, and the
// argument, environment and vector words onto the new stack.
int create_elf_tables(bprm* b, const Elf32_Ehdr* ex, unsigned long interp_load_addr, unsigned long e_entry,
                      unsigned long phdr_addr)
{
    mm_struct* mm = current->mm;
    // p moves down from here: what is copied goes below the strings already on the stack, and its
    // address is kept for the vector.
    unsigned long p = arch_align_stack(b->arg_pos);
    elf_platform_info info{};
    arch_elf_platform_info(&info);

    unsigned long u_platform = 0, u_base_platform = 0;
    if (info.platform) {
        size_t len = strlen(info.platform) + 1;
        u_platform = p -= len;
        if (copy_to_user(reinterpret_cast<void __user*>(u_platform), info.platform, len))
            return -EFAULT;
    }
    if (info.base_platform) {
        size_t len = strlen(info.base_platform) + 1;
        u_base_platform = p -= len;
        if (copy_to_user(reinterpret_cast<void __user*>(u_base_platform), info.base_platform, len))
            return -EFAULT;
    }
    // The program receives 16 random bytes on its stack, and AT_RANDOM carries just their address.
    unsigned char k_rand_bytes[16];
    get_random_bytes(k_rand_bytes, sizeof(k_rand_bytes));
    unsigned long u_rand_bytes = p -= sizeof(k_rand_bytes);
    if (copy_to_user(reinterpret_cast<void __user*>(u_rand_bytes), k_rand_bytes, sizeof(k_rand_bytes)))
        return -EFAULT;

    const cred* c = current_cred();
    // The vector is built in the saved copy and copied to the stack at the end. ei counts words,
    // two to an entry, so an added entry needs room in saved_auxv and in the words array below.
    unsigned long* elf_info = mm->saved_auxv;
    unsigned ei = 0;
    auto aux = [&](u32 id, unsigned long val) {
        elf_info[ei++] = id;
        elf_info[ei++] = val;
    };
    aux(AT_IGNOREPPC, AT_IGNOREPPC);
    aux(AT_IGNOREPPC, AT_IGNOREPPC);
    aux(AT_DCACHEBSIZE, info.dcache_bsize);
    aux(AT_ICACHEBSIZE, info.icache_bsize);
    aux(AT_UCACHEBSIZE, 0);
    aux(AT_SYSINFO_EHDR, mm->arch_context.vdso);
    aux(AT_MINSIGSTKSZ, info.minsigstksz);
    aux(AT_HWCAP, info.hwcap);
    aux(AT_PAGESZ, PAGE_SIZE);
    aux(AT_CLKTCK, ELF_CLKTCK);
    aux(AT_PHDR, phdr_addr);
    aux(AT_PHENT, sizeof(Elf32_Phdr));
    aux(AT_PHNUM, ex->e_phnum);
    aux(AT_BASE, interp_load_addr);
    aux(AT_FLAGS, 0);
    aux(AT_ENTRY, e_entry);
    // Ids are given as the program's user namespace sees them; one without a mapping there becomes
    // the overflow id.
    aux(AT_UID, from_kuid_munged(c->user_ns, c->uid));
    aux(AT_EUID, from_kuid_munged(c->user_ns, c->euid));
    aux(AT_GID, from_kgid_munged(c->user_ns, c->gid));
    aux(AT_EGID, from_kgid_munged(c->user_ns, c->egid));
    aux(AT_SECURE, b->secure_exec);
    aux(AT_RANDOM, u_rand_bytes);
    aux(AT_HWCAP2, info.hwcap2);
    aux(AT_EXECFN, b->execfn_pos);
    if (info.platform)
        aux(AT_PLATFORM, u_platform);
    if (info.base_platform)
        aux(AT_BASE_PLATFORM, u_base_platform);
    if (b->pass_execfd)
        aux(AT_EXECFD, unsigned(b->exec_fd));
    // The end entry, and zeroes over whatever an earlier program left.
    memset(&elf_info[ei], 0, sizeof(mm->saved_auxv) - ei * sizeof(elf_info[0]));
    // The zeroed pair that ends the vector has to be counted, or it would not be copied to the
    // stack.
    ei += 2;

    // The 3 stands for the argc word and the null that ends each pointer list. With argc 2 and
    // envc 3 that is 8 words; with 54 vector words and p at 0xbffff7d4, 248 bytes come off, giving
    // 0xbffff6dc, which rounds down to 0xbffff6d0 for the 16-byte stack alignment.
    unsigned long items = unsigned(b->argc) + unsigned(b->envc) + 3;
    unsigned long sp = (p - ei * sizeof(u32) - items * sizeof(u32)) & ~15ul;
    b->arg_pos = sp;

    // Extending the stack area changes the address space and so needs the write lock. It is
    // dropped before the writes below, since they may fault and the fault handler takes the same
    // lock.
    if (mmap_write_lock_killable(mm))
        return -EINTR;
    vm_area_struct* vma = find_extend_vma_locked(mm, sp);
    mmap_write_unlock(mm);
    if (!vma)
        return -EFAULT;

    // From sp upwards the program finds argc, the argument pointers, a null, the environment
    // pointers, a null and then the vector.
    u32 __user* usp = reinterpret_cast<u32 __user*>(sp);
    if (put_user(u32(b->argc), usp++))
        return -EFAULT;
    // Walks a vector's strings from pos, storing their addresses; pos moves
    // past the last one.
    auto put_strings = [&](int count, unsigned long& pos) -> int {
        for (int i = 0; i < count; ++i) {
            if (put_user(u32(pos), usp++))
                return -EFAULT;
            // The strings lie back to back and the length includes the null, so "ls" at 0xbffffe00
            // puts the next string at 0xbffffe03. A length of 0 means the memory could not be
            // read, and one above the limit means no null was found in time.
            long len = strnlen_user(reinterpret_cast<const char __user*>(pos), ELF_MAX_ARG_STRLEN);
            if (!len || len > long(ELF_MAX_ARG_STRLEN))
                return -EINVAL;
            pos += len;
        }
        return put_user(u32(0), usp++) ? -EFAULT : 0;
    };
    unsigned long pos = mm->args_end = mm->args_start;
    int err = put_strings(b->argc, pos);
    if (err)
        return err;
    // The environment strings begin where the argument strings end, so the second walk continues
    // from the same pos.
    mm->args_end = mm->env_start = mm->env_end = pos;
    err = put_strings(b->envc, pos);
    if (err)
        return err;
    mm->env_end = pos;

    u32 words[AT_VECTOR_SIZE];
    for (unsigned i = 0; i < ei; ++i)
        words[i] = u32(elf_info[i]);
    if (copy_to_user(usp, words, ei * sizeof(u32)))
        return -EFAULT;
    return 0;
}

// Declared ahead because elf_format points to the loader and the loader passes elf_format to
// set_binfmt.
int load_elf_binary(bprm* b);

binfmt elf_format = {
    .lh = {},
    .load_binary = load_elf_binary,
    .core_dump = elf_core_dump,
    .min_coredump = PAGE_SIZE,
};

// What the loader holds until it returns: freed on every path.
struct elf_load_state {
    Elf32_Phdr* phdrs = nullptr;
    Elf32_Phdr* interp_phdrs = nullptr;
    Elf32_Ehdr* interp_ex = nullptr;
    char* interp_path = nullptr;
    file* interpreter = nullptr;

    ~elf_load_state()
    {
        kfree(phdrs);
        kfree(interp_phdrs);
        kfree(interp_ex);
        kfree(interp_path);
        if (interpreter) {
            // open_exec denies writing to the file while it is held; raising the count lifts that,
            // and it must happen before fput gives up the reference.
            atomic_inc(&file_inode(interpreter)->i_writecount);
            fput(interpreter);
        }
    }
};

// Reads the interpreter's path from ph, opens the interpreter and reads
// its file header (st gets each as it is made): 0 or an error.
int elf_read_interpreter(bprm* b, const Elf32_Phdr* ph, elf_load_state* st)
{
    if (ph->p_filesz > ELF_MAX_INTERP || ph->p_filesz < ELF_MIN_INTERP)
        return -ENOEXEC;
    st->interp_path = static_cast<char*>(kmalloc(ph->p_filesz, GFP_KERNEL));
    if (!st->interp_path)
        return -ENOMEM;
    loff_t pos = ph->p_offset;
    ssize_t got = kernel_read(b->file, st->interp_path, ph->p_filesz, &pos);
    if (got != ssize_t(ph->p_filesz))
        return got < 0 ? int(got) : -EIO;
    // The path must end inside the buffer, as open_exec reads it as a string.
    if (st->interp_path[ph->p_filesz - 1] != '\0')
        return -ENOEXEC;
    file* f = open_exec(st->interp_path);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    // Stored before anything else can fail, so that the destructor of st releases the file on the
    // later error returns.
    st->interpreter = f;
    would_dump(b, f);

    unsigned char raw[sizeof(Elf32_Ehdr)];
    st->interp_ex = static_cast<Elf32_Ehdr*>(kmalloc(sizeof(Elf32_Ehdr), GFP_KERNEL));
    if (!st->interp_ex)
        return -ENOMEM;
    pos = 0;
    got = kernel_read(f, raw, sizeof(raw), &pos);
    if (got != ssize_t(sizeof(raw)))
        return got < 0 ? int(got) : -EIO;
    elf_decode_header(raw, st->interp_ex);
    return 0;
}

int load_elf_binary(bprm* b)
{
    Elf32_Ehdr ex_storage;
    Elf32_Ehdr* ex = &ex_storage;
    elf_decode_header(b->head, ex);
    // -ENOEXEC tells the exec code that this format does not fit, so another registered one may be
    // tried.
    if (!elf_check_magic(ex) || (ex->e_type != ET_EXEC && ex->e_type != ET_DYN) || !elf_check_arch(ex) ||
        !elf_file_mappable(b->file))
        return -ENOEXEC;

    elf_load_state st;
    st.phdrs = load_elf_phdrs(ex, b->file);
    if (!st.phdrs)
        return -ENOEXEC;
    const Elf32_Phdr* phdrs = st.phdrs;

    for (unsigned i = 0; i < ex->e_phnum; ++i) {
        if (phdrs[i].p_type != PT_INTERP)
            continue;
        int err = elf_read_interpreter(b, &phdrs[i], &st);
        if (err)
            return err;
        // The first interpreter entry counts; further ones are ignored.
        break;
    }

    int executable_stack = EXSTACK_DEFAULT;
    // Without a break the last PT_GNU_STACK entry decides. With no such entry the default stays,
    // which further down also makes readable memory executable.
    for (unsigned i = 0; i < ex->e_phnum; ++i)
        if (phdrs[i].p_type == PT_GNU_STACK)
            executable_stack = (phdrs[i].p_flags & PF_X) ? EXSTACK_ENABLE_X : EXSTACK_DISABLE_X;

    // Checked before begin_new_exec, so that a broken interpreter still gives the calling program
    // an error instead of ending it.
    if (st.interpreter) {
        if (!elf_check_magic(st.interp_ex) || !elf_check_arch(st.interp_ex))
            return -ELIBBAD;
        st.interp_phdrs = load_elf_phdrs(st.interp_ex, st.interpreter);
        if (!st.interp_phdrs)
            return -ELIBBAD;
    }

    int retval = begin_new_exec(b);
    if (retval)
        return retval;
    // From here on every failure ends the process.

    current->personality &= ~0xffu;
    if (executable_stack == EXSTACK_DEFAULT)
        current->personality |= PER_READ_IMPLIES_EXEC;
    // Read once, because the setting can change during an exec and the heap placement below must
    // follow the same value.
    const int snapshot_randomize_va_space = randomize_va_space;
    if (!(current->personality & ADDR_NO_RANDOMIZE) && snapshot_randomize_va_space)
        current->flags |= PF_RANDOMIZE;

    setup_new_exec(b);
    retval = setup_arg_pages(b, randomize_stack_top(ELF_STACK_TOP), executable_stack);
    if (retval)
        return retval;

    // The code start looks for a minimum and so begins at the highest value, while the others look
    // for maxima from 0. Until load_bias is added after the loop, they hold addresses as the file
    // gives them.
    unsigned long elf_brk = 0, start_code = ~0ul, end_code = 0, start_data = 0, end_data = 0;
    unsigned long load_bias = 0, phdr_addr = 0, total_size = 0;
    bool first_pt_load = true;
    for (unsigned i = 0; i < ex->e_phnum; ++i) {
        const Elf32_Phdr* ph = &phdrs[i];
        if (ph->p_type != PT_LOAD)
            continue;
        unsigned long elf_prot = make_prot(ph->p_flags);
        unsigned long elf_flags = MAP_PRIVATE;
        unsigned long vaddr = ph->p_vaddr;

        if (!first_pt_load) {
            elf_flags = MAP_PRIVATE_FIXED;
        } else if (ex->e_type == ET_EXEC) {
            // A fixed-address program may not replace anything already mapped, such as the stack;
            // a clash fails with -EEXIST.
            elf_flags |= MAP_FIXED_NOREPLACE;
        } else {
            total_size = total_mapping_size(phdrs, ex->e_phnum);
            if (!total_size)
                return -EINVAL;
            unsigned long alignment = maximum_alignment(phdrs, ex->e_phnum);
            if (st.interpreter) {
                // Programs run through an interpreter start at a fixed
                // base, away from where the interpreter will be mapped.
                load_bias = ELF_ET_DYN_BASE;
                if (current->flags & PF_RANDOMIZE)
                    load_bias += arch_mmap_rnd();
                // Rounds down to the alignment: 0x12745000 with 0x10000 becomes 0x12740000.
                if (alignment)
                    load_bias &= ~(alignment - 1);
                elf_flags |= MAP_FIXED_NOREPLACE;
            } else if (alignment > PAGE_SIZE) {
                // Learn where the mapping service puts the whole image,
                // then place it there at the alignment it asks for.
                unsigned long probe = elf_load(b->file, 0, ph, elf_prot, MAP_PRIVATE, total_size);
                if (bad_addr(probe))
                    return IS_ERR_VALUE(probe) ? int(long(probe)) : -EINVAL;
                vm_munmap(probe, elf_pagealign(total_size));
                // A probe at 0x6fe73000 with alignment 0x10000 gives 0x6fe70000. As this can reach
                // below the probed range, MAP_FIXED_NOREPLACE makes an overlap there an error.
                load_bias = probe & ~(alignment - 1);
                elf_flags |= MAP_FIXED_NOREPLACE;
            } else {
                load_bias = 0;
            }
            // Turns the wanted base into a difference. With base 0x400000 and first address
            // 0x10000 the bias is 0x3f0000, so an entry at 0x10400 ends up at 0x400400.
            load_bias = elf_pagestart(load_bias - vaddr);
        }

        unsigned long error = elf_load(b->file, load_bias + vaddr, ph, elf_prot, elf_flags, total_size);
        // An error code is passed on as it is; an address beyond the user range becomes -EINVAL.
        if (bad_addr(error))
            return IS_ERR_VALUE(error) ? int(long(error)) : -EINVAL;
        // The first segment shows where the image really is. If the place was left open, the
        // request was page 0, so the whole mapped address is added to the bias; at a fixed place
        // the difference is 0.
        if (first_pt_load) {
            first_pt_load = false;
            if (ex->e_type == ET_DYN)
                load_bias += error - elf_pagestart(load_bias + vaddr);
        }
        // Finds the segment whose file bytes contain the header table. With p_offset 0, e_phoff 52
        // and p_vaddr 0x10000000 the table is at 0x10000034 in memory, which AT_PHDR reports after
        // the bias is added.
        if (ph->p_offset <= ex->e_phoff && ex->e_phoff < ph->p_offset + ph->p_filesz)
            phdr_addr = ex->e_phoff - ph->p_offset + ph->p_vaddr;

        unsigned long k = ph->p_vaddr;
        if ((ph->p_flags & PF_X) && k < start_code)
            start_code = k;
        if (start_data < k)
            start_data = k;
        if (bad_addr(k) || ph->p_filesz > ph->p_memsz || ph->p_memsz > ELF_TASK_SIZE ||
            ELF_TASK_SIZE - ph->p_memsz < k)
            return -EINVAL;
        k = ph->p_vaddr + ph->p_filesz;
        if ((ph->p_flags & PF_X) && end_code < k)
            end_code = k;
        if (end_data < k)
            end_data = k;
        k = ph->p_vaddr + ph->p_memsz;
        if (k > elf_brk)
            elf_brk = k;
    }

    // For a fixed-address program load_bias is still 0 and these additions change nothing.
    unsigned long e_entry = ex->e_entry + load_bias;
    phdr_addr += load_bias;
    elf_brk += load_bias;
    start_code += load_bias;
    end_code += load_bias;
    start_data += load_bias;
    end_data += load_bias;

    unsigned long elf_entry, interp_load_addr = 0;
    if (st.interpreter) {
        elf_entry = load_elf_interp(st.interp_ex, st.interpreter, load_bias, st.interp_phdrs);
        // The entry offset may be added only to a real address; on an error value it could wrap
        // into something that looks valid. The program itself starts in the interpreter, which
        // learns the program's own entry from AT_ENTRY.
        if (!IS_ERR_VALUE(elf_entry)) {
            interp_load_addr = elf_entry;
            elf_entry += st.interp_ex->e_entry;
        }
        if (bad_addr(elf_entry))
            return IS_ERR_VALUE(elf_entry) ? int(long(elf_entry)) : -EINVAL;
        atomic_inc(&file_inode(st.interpreter)->i_writecount);
        fput(st.interpreter);
        // Cleared so that the destructor does not release the file a second time. interp_ex stays
        // set, and the code below uses it to tell whether there was an interpreter.
        st.interpreter = nullptr;
    } else {
        elf_entry = e_entry;
        if (bad_addr(elf_entry))
            return -EINVAL;
    }

    set_binfmt(&elf_format);
    retval = arch_setup_additional_pages(b, st.interp_ex ? 1 : 0);
    if (retval)
        return retval;
    retval = create_elf_tables(b, ex, interp_load_addr, e_entry, phdr_addr);
    if (retval)
        return retval;

    mm_struct* mm = current->mm;
    mm->code_start = start_code;
    mm->code_end = end_code;
    mm->data_start = start_data;
    mm->data_end = end_data;
    mm->stack_start = b->arg_pos;

    bool brk_moved = false;
    // A position-independent program without an interpreter, such as a dynamic linker run
    // directly, gets its heap at the fixed base instead of right behind its image.
    if (ex->e_type == ET_DYN && !st.interp_ex) {
        elf_brk = ELF_ET_DYN_BASE;
        brk_moved = true;
    }
    mm->brk_start = mm->brk = PAGE_ALIGN(elf_brk);
    // Only settings above 1 move the heap as well. A heap that follows the image first gets one
    // page of distance from it.
    if ((current->flags & PF_RANDOMIZE) && snapshot_randomize_va_space > 1) {
        if (!brk_moved)
            mm->brk_start = mm->brk = mm->brk + PAGE_SIZE;
        mm->brk_start = mm->brk = arch_randomize_brk(mm);
    }

    if (current->personality & PER_MMAP_PAGE_ZERO) {
        // Programs that expect to read a page at address zero.
        unsigned long zero = vm_mmap(nullptr, 0, PAGE_SIZE, PROT_READ | PROT_EXEC, MAP_PRIVATE_FIXED, 0);
        if (bad_addr(zero))
            return IS_ERR_VALUE(zero) ? int(long(zero)) : -EINVAL;
    }

    finalize_exec(b);
    // start_thread rewrites the saved user registers, so the return to user mode enters the new
    // program. Without a user frame this step is left out and the load still succeeds.
    if (pt_regs* regs = reinterpret_cast<pt_regs*>(current->thread.user_frame))
        start_thread(regs, elf_entry, b->arg_pos);
    return 0;
}

}  // namespace

__init int init_elf_binfmt()
{
    register_binfmt(&elf_format);
    return 0;
}
core_initcall(init_elf_binfmt);

}  // namespace orvek
