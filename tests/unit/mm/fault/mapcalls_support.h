// The running task's address space for the tests of the calls that change
// or inspect existing mappings (mprotect, mincore, msync, the reverse-map
// walks, driver mappings): the limits a new process has, the system calls
// by number, and a file mapping whose page cache and mmap_tree the test
// fills by hand.
#pragma once

#include <cstring>

#include <orvek/fs.h>
#include <orvek/user_namespace.h>
#include <orvek/host/platform.h>
#include <orvek/mman.h>
#include <orvek/rmap.h>
#include <orvek/sched/signal.h>

#include "fault_support.h"
#include "vma_internal.h"

namespace fault_test {

constexpr unsigned long NR_MPROTECT = 125;
constexpr unsigned long NR_MSYNC = 144;
constexpr unsigned long NR_MINCORE = 206;
constexpr unsigned long NR_PKEY_MPROTECT = 386;

// The fsync of a mapped_file counts the data syncs it is asked for.
inline int mapped_file_datasyncs;
inline int mapped_file_fsync(orvek::file*, orvek::loff_t, orvek::loff_t, int datasync)
{
    if (datasync)
        mapped_file_datasyncs++;
    return 0;
}
inline const orvek::file_operations mapped_file_fops = {.fsync = mapped_file_fsync};

// A file whose mapping's mmap_tree and page cache the test fills: VMAs
// are linked to it with link(), folios entered with cache().
struct mapped_file {
    mapped_file()
    {
        std::memset(static_cast<void*>(&mapping), 0, sizeof(mapping));
        std::memset(static_cast<void*>(&sb), 0, sizeof(sb));
        std::memset(static_cast<void*>(&ino), 0, sizeof(ino));
        std::memset(static_cast<void*>(&dent), 0, sizeof(dent));
        std::memset(static_cast<void*>(&f), 0, sizeof(f));
        orvek::init_rwsem(&mapping.i_mmap_rwsem);
        orvek::xa_init_flags(&mapping.folios, orvek::XA_FLAGS_LOCK_IRQ | orvek::XA_FLAGS_ACCOUNT);
        mapping.host = &ino;
        mapping.gfp_mask = orvek::GFP_HIGHUSER_MOVABLE;
        sb.s_user_ns = &orvek::init_user_ns;
        ino.i_sb = &sb;
        ino.i_mode = 0100644;
        ino.i_mapping = &mapping;
        dent.d_inode = &ino;
        f.f_path = {nullptr, &dent};
        f.f_inode = &ino;
        f.f_mapping = &mapping;
        f.f_op = &mapped_file_fops;
        f.f_mode = orvek::FMODE_READ | orvek::FMODE_WRITE;
        orvek::atomic_set(&f.f_count, 1);
    }
    // Makes vma a mapping of this file (its reverse-map walks find it).
    void link(orvek::vm_area_struct* vma)
    {
        vma->vm_file = &f;
        orvek::atomic_inc(&f.f_count);
        orvek::i_mmap_lock_write(&mapping);
        orvek::__vma_link_file(vma, &mapping);
        orvek::i_mmap_unlock_write(&mapping);
    }

    orvek::superblock sb;
    orvek::address_space mapping;
    orvek::inode ino;
    orvek::dentry dent;
    orvek::file f;
};

class MapCallsTest : public FaultTest {
protected:
    void SetUp() override
    {
        FaultTest::SetUp();
        std::memcpy(saved_rlim_, orvek::current->signal->rlimits, sizeof(saved_rlim_));
        saved_personality_ = orvek::current->personality;
        for (int index : {2, 8, 9}) {
            orvek::current->signal->rlimits[index][0] = 0xffffffffu;
            orvek::current->signal->rlimits[index][1] = 0xffffffffu;
        }
        mm->map_base = 0x40000000;
        mm->get_area = orvek::arch_get_unmapped_area;
    }
    void TearDown() override
    {
        // The backer's pages leave the test's mapping before they are freed.
        for (orvek::page* p : file.pages)
            if (p) {
                p->mapping = nullptr;
                orvek::clear_page_flag(p, orvek::PG_mlocked);
            }
        std::memcpy(orvek::current->signal->rlimits, saved_rlim_, sizeof(saved_rlim_));
        orvek::current->personality = saved_personality_;
        FaultTest::TearDown();
    }

    static long mprotect(unsigned long start, unsigned long len, unsigned long prot)
    {
        return orvek::host_syscall(NR_MPROTECT, start, len, prot);
    }
    static long msync(unsigned long start, unsigned long len, unsigned long flags)
    {
        return orvek::host_syscall(NR_MSYNC, start, len, flags);
    }
    static long mincore(unsigned long start, unsigned long len, unsigned long vec)
    {
        return orvek::host_syscall(NR_MINCORE, start, len, vec);
    }

    // The VMAs of the address space as (start, end, flags).
    struct span {
        unsigned long start, end, flags;
        bool operator==(const span&) const = default;
    };
    std::vector<span> layout() const
    {
        std::vector<span> out;
        VMA_ITERATOR(vmi, mm, 0);
        orvek::vm_area_struct* vma;
        for_each_vma(vmi, vma) out.push_back({vma->vm_start, vma->vm_end, vma->vm_flags});
        return out;
    }

    // A member, so that it outlives the address space torn down in TearDown.
    mapped_file mfile;

private:
    orvek::u32 saved_rlim_[16][2] = {};
    unsigned int saved_personality_ = 0;
};

}  // namespace fault_test
