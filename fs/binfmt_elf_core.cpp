// The ELF core writer: a core file of the crashed process with a file
// header, a note segment (process status and register sets per thread,
// process information, signal information, auxiliary vector, mapped files)
// and one loadable segment per VMA of the snapshot, from the next page
// boundary on. All of it goes through the dump_* primitives, so the same
// writer serves files (with holes for untouched pages) and pipes.
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/coredump.h>
#include <orvek/cred.h>
#include <orvek/elf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/ptrace.h>
#include <orvek/regset.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/time.h>
#include <orvek/uaccess.h>
#include <orvek/uidgid.h>
#include <orvek/vmalloc.h>

#include "coredump_internal.h"

namespace orvek {

namespace {

// Program-header count meaning "see the section header".
constexpr u32 PN_XNUM = 0xffff;

constexpr unsigned ELF_NGREG = 48;
constexpr unsigned ELF_PRARGSZ = 80;
// Bounds of the mapped-files note.
constexpr u32 MAX_FILE_NOTE_SIZE = 4 * 1024 * 1024;
// Entries beyond which the size estimate would not fit in 32 bits.
constexpr u32 MAX_FILE_NOTE_ENTRIES = 0x4000000;

// ---- On-file records, big-endian ----

struct core_ehdr {
    u8 e_ident[16];
    be16 e_type, e_machine;
    be32 e_version, e_entry, e_phoff, e_shoff, e_flags;
    be16 e_ehsize, e_phentsize, e_phnum, e_shentsize, e_shnum, e_shstrndx;
};
static_assert(sizeof(core_ehdr) == 52);

struct core_phdr {
    be32 p_type, p_offset, p_vaddr, p_paddr, p_filesz, p_memsz, p_flags, p_align;
};
static_assert(sizeof(core_phdr) == 32);

struct core_shdr {
    be32 sh_name, sh_type, sh_flags, sh_addr, sh_offset, sh_size, sh_link, sh_info, sh_addralign, sh_entsize;
};
static_assert(sizeof(core_shdr) == 40);
static_assert(__builtin_offsetof(core_shdr, sh_size) == 20 && __builtin_offsetof(core_shdr, sh_info) == 28);

struct core_timeval {
    be32 tv_sec, tv_usec;
};

struct elf_prstatus {
    be32 si_signo, si_code, si_errno;
    be16 pr_cursig;
    u16 pad0;
    be32 pr_sigpend, pr_sighold;
    be32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    core_timeval pr_utime, pr_stime, pr_cutime, pr_cstime;
    be32 pr_reg[ELF_NGREG];
    be32 pr_fpvalid;
};
static_assert(sizeof(elf_prstatus) == 268);
static_assert(__builtin_offsetof(elf_prstatus, pr_reg) == 72 && __builtin_offsetof(elf_prstatus, pr_utime) == 40);

struct elf_prpsinfo {
    u8 pr_state;
    char pr_sname;
    u8 pr_zomb;
    s8 pr_nice;
    be32 pr_flag;
    be32 pr_uid, pr_gid;
    be32 pr_pid, pr_ppid, pr_pgrp, pr_sid;
    char pr_fname[16];
    char pr_psargs[ELF_PRARGSZ];
};
static_assert(sizeof(elf_prpsinfo) == 128);
static_assert(__builtin_offsetof(elf_prpsinfo, pr_fname) == 32);

struct elf_note_header {
    be32 n_namesz, n_descsz, n_type;
};

// ---- Notes in memory ----

struct memelfnote {
    const char* name;
    u32 type;
    u32 datasz;
    void* data;
};

// One thread's notes: its status first, then its further register sets.
struct elf_thread_core_info {
    elf_thread_core_info* next;
    task_struct* task;
    elf_prstatus prstatus;
    memelfnote notes[];
};

struct elf_note_info {
    elf_thread_core_info* thread;
    memelfnote psinfo;
    memelfnote signote;
    memelfnote auxv;
    memelfnote files;
    u8 csigdata[128];
    size_t size;
    unsigned thread_notes;
};

constexpr u32 pad4(u32 n) { return (n + 3) & ~3u; }

u32 notesize(const memelfnote* en) { return u32(sizeof(elf_note_header)) + pad4(u32(strlen(en->name) + 1)) + pad4(en->datasz); }

int writenote(const memelfnote* men, core_dump_job* job)
{
    u32 namesz = u32(strlen(men->name) + 1);
    elf_note_header en = {cpu_to_be32(namesz), cpu_to_be32(men->datasz), cpu_to_be32(men->type)};
    return dump_emit(job, &en, sizeof(en)) && dump_emit(job, men->name, namesz) && dump_align(job, 4) &&
           dump_emit(job, men->data, men->datasz) && dump_align(job, 4);
}

void fill_note(memelfnote* note, const char* name, u32 type, u32 sz, void* data)
{
    note->name = name;
    note->type = type;
    note->datasz = sz;
    note->data = data;
}

// Register sets come in the machine's element order; the file holds them
// big-endian.
void regset_to_file_order(void* data, unsigned bytes, unsigned element)
{
    if (element == 8) {
        u64* w = static_cast<u64*>(data);
        for (unsigned i = 0; i < bytes / 8; i++)
            w[i] = u64(cpu_to_be64(w[i]));
    } else if (element == 4) {
        u32* w = static_cast<u32*>(data);
        for (unsigned i = 0; i < bytes / 4; i++)
            w[i] = u32(cpu_to_be32(w[i]));
    }
}

core_timeval to_core_timeval(u64 ns)
{
    kernel_old_timeval tv = ns_to_kernel_old_timeval(s64(ns));
    return {cpu_to_be32(u32(tv.tv_sec)), cpu_to_be32(u32(tv.tv_usec))};
}

void fill_prstatus(elf_prstatus* prstatus, task_struct* p, int signr)
{
    pid_namespace* ns = task_active_pid_ns(current);
    prstatus->si_signo = cpu_to_be32(u32(signr));
    prstatus->pr_cursig = cpu_to_be16(u16(signr));
    prstatus->pr_sigpend = cpu_to_be32(p->pending.signal.sig[0]);
    prstatus->pr_sighold = cpu_to_be32(p->blocked.sig[0]);
    prstatus->pr_pid = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDTYPE_PID, ns)));
    prstatus->pr_ppid = cpu_to_be32(u32(__task_pid_nr_ns(p->real_parent, PIDTYPE_TGID, ns)));
    prstatus->pr_pgrp = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDTYPE_PGID, ns)));
    prstatus->pr_sid = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDTYPE_SID, ns)));
    if (p == p->group_leader) {
        // The leader carries the time of the whole process.
        task_cputime cputime;
        thread_group_cputime(p, &cputime);
        prstatus->pr_utime = to_core_timeval(cputime.utime);
        prstatus->pr_stime = to_core_timeval(cputime.stime);
    } else {
        prstatus->pr_utime = to_core_timeval(p->utime);
        prstatus->pr_stime = to_core_timeval(p->stime);
    }
    prstatus->pr_cutime = to_core_timeval(p->signal->cutime);
    prstatus->pr_cstime = to_core_timeval(p->signal->cstime);
}

void fill_psinfo(elf_prpsinfo* psinfo, task_struct* p, mm_struct* mm)
{
    memset(psinfo, 0, sizeof(*psinfo));
    unsigned long len = mm->args_end - mm->args_start;
    if (len >= ELF_PRARGSZ)
        len = ELF_PRARGSZ - 1;
    if (copy_from_user(psinfo->pr_psargs, reinterpret_cast<const void __user*>(mm->args_start), len)) {
        memset(psinfo, 0, sizeof(*psinfo));
        return;
    }
    for (unsigned long i = 0; i < len; i++)
        if (psinfo->pr_psargs[i] == 0)
            psinfo->pr_psargs[i] = ' ';
    psinfo->pr_psargs[len] = 0;

    pid_namespace* ns = task_active_pid_ns(current);
    psinfo->pr_ppid = cpu_to_be32(u32(__task_pid_nr_ns(p->real_parent, PIDTYPE_TGID, ns)));
    psinfo->pr_pid = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDTYPE_TGID, ns)));
    psinfo->pr_pgrp = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDTYPE_PGID, ns)));
    psinfo->pr_sid = cpu_to_be32(u32(__task_pid_nr_ns(p, PIDTYPE_SID, ns)));

    unsigned long state = static_cast<unsigned long>(READ_ONCE(p->state));
    int i = state ? __builtin_ctzl(state) + 1 : 0;
    psinfo->pr_state = u8(i);
    psinfo->pr_sname = (i > 5) ? '.' : "RSDTZW"[i];
    psinfo->pr_zomb = psinfo->pr_sname == 'Z';
    psinfo->pr_nice = s8(p->static_prio - 120);
    psinfo->pr_flag = cpu_to_be32(p->flags);
    const cred* c = p->objective_cred;
    psinfo->pr_uid = cpu_to_be32(from_kuid_munged(c->user_ns, c->uid));
    psinfo->pr_gid = cpu_to_be32(from_kgid_munged(c->user_ns, c->gid));
    memcpy(psinfo->pr_fname, p->comm, sizeof(psinfo->pr_fname));
}

void fill_auxv_note(memelfnote* note, mm_struct* mm, u32* words)
{
    unsigned i = 0;
    do
        i += 2;
    while (mm->saved_auxv[i - 2] != 0 && i < AT_VECTOR_SIZE);
    for (unsigned k = 0; k < i; k++)
        words[k] = u32(cpu_to_be32(u32(mm->saved_auxv[k])));
    fill_note(note, "CORE", NT_AUXV, i * 4, words);
}

void fill_siginfo_note(memelfnote* note, u8* csigdata, const kernel_siginfo* siginfo)
{
    memset(csigdata, 0, 128);
    u32 words[sizeof(kernel_siginfo) / 4];
    memcpy(words, siginfo, sizeof(words));
    regset_to_file_order(words, sizeof(words), 4);
    memcpy(csigdata, words, sizeof(words));
    fill_note(note, "CORE", NT_SIGINFO, 128, csigdata);
}

// Word 0: entries, word 1: the page size, then (start, end, page offset) of
// every VMA that maps a file, then the files' paths in the same order.
int fill_files_note(memelfnote* note, core_dump_job* job)
{
    u32 count = job->vma_count;
    if (count >= MAX_FILE_NOTE_ENTRIES)
        return -EINVAL;
    u32 size = count * 64;
    u32 names_ofs = (2 + 3 * count) * 4;
    for (;;) {
        if (size >= MAX_FILE_NOTE_SIZE)
            return -EINVAL;
        size = ALIGN(size, u32(PAGE_SIZE));
        if (!size)
            return -ENOMEM;
        auto* data = static_cast<be32*>(kvmalloc(size, GFP_KERNEL));
        if (!data)
            return -ENOMEM;
        be32* start_end_ofs = data + 2;
        char* name_base = reinterpret_cast<char*>(data) + names_ofs;
        char* name_curpos = name_base;
        long remaining = long(size) - long(names_ofs);
        u32 files = 0;
        bool too_long = false;
        for (u32 i = 0; i < job->vma_count; i++) {
            core_vma_entry* m = &job->vma_table[i];
            if (!m->file)
                continue;
            char* filename = file_path(m->file, name_curpos, int(remaining));
            if (IS_ERR(filename)) {
                if (PTR_ERR(filename) == -ENAMETOOLONG) {
                    too_long = true;
                    break;
                }
                continue;
            }
            // file_path wrote at the end of the space: move it down.
            long n = (name_curpos + remaining) - filename;
            remaining = filename - name_curpos;
            memmove(name_curpos, filename, size_t(n));
            name_curpos += n;
            *start_end_ofs++ = cpu_to_be32(u32(m->start));
            *start_end_ofs++ = cpu_to_be32(u32(m->end));
            *start_end_ofs++ = cpu_to_be32(u32(m->pgoff));
            files++;
        }
        if (too_long) {
            kvfree(data);
            size = size * 5 / 4;
            continue;
        }
        data[0] = cpu_to_be32(files);
        data[1] = cpu_to_be32(u32(PAGE_SIZE));
        // Close the gap left by the VMAs without a file.
        u32 unused = count - files;
        if (unused) {
            u32 shift_bytes = unused * 3 * 4;
            memmove(name_base - shift_bytes, name_base, size_t(name_curpos - name_base));
            name_curpos -= shift_bytes;
        }
        fill_note(note, "CORE", NT_FILE, u32(name_curpos - reinterpret_cast<char*>(data)), data);
        return 0;
    }
}

bool fill_thread_core_info(elf_thread_core_info* t, const user_regset_view* view, int signr, elf_note_info* info)
{
    fill_prstatus(&t->prstatus, t->task, signr);
    const user_regset* gpr = &view->regsets[0];
    u32 regs[ELF_NGREG] = {};
    regset_get(t->task, gpr, sizeof(regs), regs);
    regset_to_file_order(regs, sizeof(regs), 4);
    memcpy(t->prstatus.pr_reg, regs, sizeof(regs));
    if (gpr->writeback)
        gpr->writeback(t->task, gpr, 1);
    fill_note(&t->notes[0], "CORE", NT_PRSTATUS, sizeof(t->prstatus), &t->prstatus);
    info->size += notesize(&t->notes[0]);

    unsigned note_iter = 1;
    for (unsigned i = 1; i < view->n; ++i) {
        const user_regset* regset = &view->regsets[i];
        if (regset->writeback)
            regset->writeback(t->task, regset, 1);
        if (!regset->core_note_type)
            continue;
        if (regset->active && regset->active(t->task, regset) <= 0)
            continue;
        void* data = nullptr;
        int ret = regset_get_alloc(t->task, regset, regset->n * regset->size, &data);
        if (ret < 0)
            continue;
        if (WARN_ON_ONCE(note_iter >= info->thread_notes)) {
            kvfree(data);
            break;
        }
        regset_to_file_order(data, unsigned(ret), regset->size);
        bool fpr = regset->core_note_type == NT_PRFPREG;
        if (fpr)
            t->prstatus.pr_fpvalid = cpu_to_be32(1);
        fill_note(&t->notes[note_iter], fpr ? "CORE" : "ORVEK", regset->core_note_type, u32(ret), data);
        info->size += notesize(&t->notes[note_iter]);
        note_iter++;
    }
    return true;
}

void free_note_info(elf_note_info* info)
{
    elf_thread_core_info* threads = info->thread;
    while (threads) {
        elf_thread_core_info* t = threads;
        threads = t->next;
        for (unsigned i = 1; i < info->thread_notes; ++i)
            kvfree(t->notes[i].data);
        kfree(t);
    }
    kfree(info->psinfo.data);
    kvfree(info->files.data);
}

bool fill_note_info(core_ehdr* elf, int phdrs, elf_note_info* info, core_dump_job* job, u32* auxv_words)
{
    task_struct* dump_task = current;
    auto* psinfo = static_cast<elf_prpsinfo*>(kmalloc(sizeof(elf_prpsinfo), GFP_KERNEL));
    if (!psinfo)
        return false;
    fill_note(&info->psinfo, "CORE", NT_PRPSINFO, sizeof(*psinfo), psinfo);

    const user_regset_view* view = task_user_regset_view(dump_task);
    info->thread_notes = 0;
    for (unsigned i = 0; i < view->n; ++i)
        if (view->regsets[i].core_note_type != 0)
            ++info->thread_notes;
    if (info->thread_notes == 0 || view->regsets[0].core_note_type != NT_PRSTATUS) {
        WARN_ON(1);
        return false;
    }

    memset(elf, 0, sizeof(*elf));
    elf->e_ident[0] = 0x7f;
    elf->e_ident[1] = 'E';
    elf->e_ident[2] = 'L';
    elf->e_ident[3] = 'F';
    elf->e_ident[4] = 1;  // 32-bit
    elf->e_ident[5] = 2;  // big-endian
    elf->e_ident[6] = 1;  // current version
    elf->e_ident[7] = view->ei_osabi;
    elf->e_type = cpu_to_be16(ET_CORE);
    elf->e_machine = cpu_to_be16(view->e_machine);
    elf->e_version = cpu_to_be32(1);
    elf->e_phoff = cpu_to_be32(sizeof(core_ehdr));
    elf->e_flags = cpu_to_be32(view->e_flags);
    elf->e_ehsize = cpu_to_be16(sizeof(core_ehdr));
    elf->e_phentsize = cpu_to_be16(sizeof(core_phdr));
    elf->e_phnum = cpu_to_be16(u16(phdrs));

    // The dumping thread first; each parked thread goes right after it.
    size_t record = sizeof(elf_thread_core_info) + info->thread_notes * sizeof(memelfnote);
    info->thread = static_cast<elf_thread_core_info*>(kzalloc(record, GFP_KERNEL));
    if (!info->thread)
        return false;
    info->thread->task = dump_task;
    for (core_dump_waiter* ct = dump_task->signal->core_dump_state->dumper.next; ct; ct = ct->next) {
        auto* t = static_cast<elf_thread_core_info*>(kzalloc(record, GFP_KERNEL));
        if (!t)
            return false;
        t->task = ct->task;
        t->next = info->thread->next;
        info->thread->next = t;
    }
    for (elf_thread_core_info* t = info->thread; t; t = t->next)
        if (!fill_thread_core_info(t, view, job->siginfo->si_signo, info))
            return false;

    fill_psinfo(psinfo, dump_task->group_leader, dump_task->mm);
    info->size += notesize(&info->psinfo);
    fill_siginfo_note(&info->signote, info->csigdata, job->siginfo);
    info->size += notesize(&info->signote);
    fill_auxv_note(&info->auxv, current->mm, auxv_words);
    info->size += notesize(&info->auxv);
    if (fill_files_note(&info->files, job) == 0)
        info->size += notesize(&info->files);
    return true;
}

bool write_note_info(elf_note_info* info, core_dump_job* job)
{
    bool first = true;
    for (elf_thread_core_info* t = info->thread; t; t = t->next) {
        if (!writenote(&t->notes[0], job))
            return false;
        if (first && !writenote(&info->psinfo, job))
            return false;
        if (first && !writenote(&info->signote, job))
            return false;
        if (first && !writenote(&info->auxv, job))
            return false;
        if (first && info->files.data && !writenote(&info->files, job))
            return false;
        for (unsigned i = 1; i < info->thread_notes; ++i)
            if (t->notes[i].data && !writenote(&t->notes[i], job))
                return false;
        first = false;
    }
    return true;
}

u32 vma_phdr_flags(unsigned long vm_flags)
{
    return ((vm_flags & VM_READ) ? PF_R : 0) | ((vm_flags & VM_WRITE) ? PF_W : 0) | ((vm_flags & VM_EXEC) ? PF_X : 0);
}

}  // namespace

int elf_core_dump(core_dump_job* job)
{
    elf_note_info info = {};
    core_ehdr elf;
    u32 auxv_words[AT_VECTOR_SIZE];
    int has_dumped = 0;
    u32 segs = job->vma_count + 1;
    u16 e_phnum = u16(segs > PN_XNUM ? PN_XNUM : segs);

    if (!fill_note_info(&elf, e_phnum, &info, job, auxv_words))
        goto end_coredump;
    has_dumped = 1;
    {
        u32 offset = u32(sizeof(core_ehdr)) + segs * u32(sizeof(core_phdr));
        core_phdr phdr4note = {};
        phdr4note.p_type = cpu_to_be32(PT_NOTE);
        phdr4note.p_offset = cpu_to_be32(offset);
        phdr4note.p_filesz = cpu_to_be32(u32(info.size));
        phdr4note.p_align = cpu_to_be32(4);
        offset += u32(info.size);
        u32 dataoff = offset = ALIGN(offset, u32(PAGE_SIZE));
        offset += job->vma_data_size;

        core_shdr shdr4extnum = {};
        if (e_phnum == PN_XNUM) {
            // Too many segments for the header: the real count is in the
            // one section header at the end.
            shdr4extnum.sh_size = cpu_to_be32(1);
            shdr4extnum.sh_info = cpu_to_be32(segs);
            elf.e_shoff = cpu_to_be32(offset);
            elf.e_shentsize = cpu_to_be16(sizeof(core_shdr));
            elf.e_shnum = cpu_to_be16(1);
        }

        if (!dump_emit(job, &elf, sizeof(elf)) || !dump_emit(job, &phdr4note, sizeof(phdr4note)))
            goto end_coredump;
        offset = dataoff;
        for (u32 i = 0; i < job->vma_count; i++) {
            core_vma_entry* m = &job->vma_table[i];
            core_phdr phdr = {};
            phdr.p_type = cpu_to_be32(PT_LOAD);
            phdr.p_offset = cpu_to_be32(offset);
            phdr.p_vaddr = cpu_to_be32(u32(m->start));
            phdr.p_filesz = cpu_to_be32(u32(m->dump_size));
            phdr.p_memsz = cpu_to_be32(u32(m->end - m->start));
            phdr.p_flags = cpu_to_be32(vma_phdr_flags(m->flags));
            phdr.p_align = cpu_to_be32(u32(PAGE_SIZE));
            offset += u32(m->dump_size);
            if (!dump_emit(job, &phdr, sizeof(phdr)))
                goto end_coredump;
        }
        if (!write_note_info(&info, job))
            goto end_coredump;
        dump_skip_to(job, dataoff);
        for (u32 i = 0; i < job->vma_count; i++) {
            core_vma_entry* m = &job->vma_table[i];
            if (!dump_user_range(job, m->start, m->dump_size))
                goto end_coredump;
        }
        if (e_phnum == PN_XNUM)
            dump_emit(job, &shdr4extnum, sizeof(shdr4extnum));
    }

end_coredump:
    free_note_info(&info);
    return has_dumped;
}

}  // namespace orvek
