// A regular file of patterned bytes on a walkfs instance, mapped into an
// address space the running task works in: its file system reads folios
// (recording each request, failing or holding chosen pages), keeps a list
// of punched holes that read as zeroes, and can clean dirty folios; its
// mmap is the page cache's. User copies to the mappings fault through the
// memory-mapping layer as user accesses do.
#pragma once

#include <cstring>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/tlbflush.h>
#include <orvek/backing-dev.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/page_alloc.h>
#include <orvek/pagemap.h>
#include <orvek/pte.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>
#include <orvek/swap.h>
#include <orvek/uaccess.h>
#include <orvek/writeback.h>

#include "fs/walkfs.h"

namespace mapped {

constexpr unsigned long PG = 4096;

// The byte at position pos of the file, outside holes.
inline unsigned char pattern(long long pos) { return static_cast<unsigned char>((pos * 131 + (pos >> 12) * 7) >> 2 | 1); }

struct state {
    std::vector<std::pair<unsigned long, unsigned>> reads;  // (first page, pages) per request
    std::vector<unsigned long> fail;                         // pages whose reads fail
    std::vector<std::pair<long long, long long>> holes;      // punched byte ranges [start, end]
    std::vector<unsigned long> cleaned;                      // pages clean_folio wrote
    std::vector<std::pair<size_t, size_t>> invalidated;      // invalidate_folio (offset, length)
    int clean_result = 0;                                    // what clean_folio returns
};

inline state* state_of(orvek::address_space* m) { return static_cast<state*>(m->host->i_private); }

inline bool listed(const std::vector<unsigned long>& v, unsigned long index)
{
    for (unsigned long i : v)
        if (i == index)
            return true;
    return false;
}

inline bool in_hole(state* s, long long pos)
{
    for (auto& h : s->holes)
        if (pos >= h.first && pos <= h.second)
            return true;
    return false;
}

// The file's bytes as a reader sees them: the pattern below i_size outside
// holes, zero elsewhere.
inline unsigned char expected(state* s, long long size, long long pos)
{
    return pos < size && !in_hole(s, pos) ? pattern(pos) : 0;
}

inline void fill(orvek::folio* f)
{
    orvek::address_space* m = orvek::folio_mapping_raw(f);
    state* s = state_of(m);
    auto* p = static_cast<unsigned char*>(orvek::page_address(&f->pg));
    long long base = static_cast<long long>(orvek::folio_index(f)) * 4096;
    long long size = m->host->i_size;
    for (int i = 0; i < 4096; ++i)
        p[i] = expected(s, size, base + i);
    if (!listed(s->fail, orvek::folio_index(f)))
        orvek::folio_set_flag(f, orvek::PG_uptodate);
    orvek::folio_unlock(f);
}

inline int read_folio(orvek::file*, orvek::folio* f)
{
    state_of(orvek::folio_mapping_raw(f))->reads.push_back({orvek::folio_index(f), 1});
    fill(f);
    return 0;
}

inline void readahead(orvek::readahead_control* rac)
{
    state_of(rac->mapping)->reads.push_back({orvek::readahead_index(rac), orvek::readahead_count(rac)});
    while (orvek::folio* f = orvek::readahead_folio(rac))
        fill(f);
}

inline int clean_folio(orvek::folio* f)
{
    state* s = state_of(orvek::folio_mapping_raw(f));
    if (s->clean_result)
        return s->clean_result;
    s->cleaned.push_back(orvek::folio_index(f));
    orvek::folio_clear_flag(f, orvek::PG_dirty);
    return 0;
}

// Records the call; a whole folio's private data goes with it.
inline void invalidate_folio(orvek::folio* f, size_t offset, size_t length)
{
    state_of(orvek::folio_mapping_raw(f))->invalidated.push_back({offset, length});
    if (offset == 0 && length == 4096)
        orvek::folio_clear_flag(f, orvek::PG_private);
}

inline const orvek::address_space_operations aops = {
    .read_folio = read_folio,
    .dirty_folio = orvek::filemap_dirty_folio,
    .readahead = readahead,
    .invalidate_folio = invalidate_folio,
};
inline const orvek::address_space_operations cleaning_aops = {
    .read_folio = read_folio,
    .dirty_folio = orvek::filemap_dirty_folio,
    .readahead = readahead,
    .invalidate_folio = invalidate_folio,
    .clean_folio = clean_folio,
};
inline const orvek::address_space_operations no_read_aops = {};

inline const orvek::file_operations fops = {.mmap = orvek::generic_file_mmap};
inline const orvek::file_operations ro_fops = {.mmap = orvek::generic_file_readonly_mmap};

class MappedFile : public ::testing::Test {
protected:
    walkfs::instance inst;
    orvek::vfsmount* mnt = nullptr;
    orvek::inode* ino = nullptr;
    orvek::address_space* mapping = nullptr;
    orvek::dentry* dent = nullptr;
    orvek::backing_dev_info bdi = {.ra_pages = 32, .io_pages = 32};
    state st;
    orvek::file* filp = nullptr;
    orvek::mm_struct* mm = nullptr;

    void SetUp() override
    {
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(orvek::IS_ERR(mnt));
        mnt->mnt_sb->s_bdi = &bdi;
        ino = orvek::new_inode(mnt->mnt_sb);
        ino->i_mode = S_IFREG | 0644;
        ino->i_op = &walkfs::file_iops;
        ino->i_private = &st;
        orvek::set_nlink(ino, 1);
        mapping = ino->i_mapping;
        mapping->ops = &aops;
        dent = orvek::d_make_root(orvek::igrab(ino));
        ASSERT_NE(dent, nullptr);
        filp = open(&fops);

        mm = orvek::mm_alloc();
        ASSERT_NE(mm, nullptr);
        mm->map_base = 0x40000000;
        mm->get_area = orvek::arch_get_unmapped_area;
        std::memcpy(saved_rlim_, orvek::current->signal->rlimits, sizeof(saved_rlim_));
        for (int index : {2, 8, 9}) {
            orvek::current->signal->rlimits[index][0] = 0xffffffffu;
            orvek::current->signal->rlimits[index][1] = 0xffffffffu;
        }
        saved_mm_ = orvek::current->mm;
        saved_active_ = orvek::current->active_mm;
        saved_dir_ = orvek::current->thread.page_dir;
        saved_flags_ = orvek::current->flags;
        // A user task's view: its own address space, no kernel-thread mark.
        orvek::current->flags &= ~orvek::PF_KTHREAD;
        orvek::current->mm = mm;
        orvek::current->active_mm = mm;
        orvek::current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
        orvek::local_flush_tlb_all();
    }
    void TearDown() override
    {
        orvek::current->mm = saved_mm_;
        orvek::current->active_mm = saved_active_;
        orvek::current->thread.page_dir = saved_dir_;
        orvek::current->flags = saved_flags_;
        orvek::local_flush_tlb_all();
        std::memcpy(orvek::current->signal->rlimits, saved_rlim_, sizeof(saved_rlim_));
        if (mm)
            orvek::mmput(mm);
        for (orvek::file* f : files_)
            orvek::kfree(f);
        orvek::lru_add_drain();
        mnt->mnt_sb->s_bdi = &orvek::noop_backing_dev_info;
        orvek::dput(dent);
        // The last reference: eviction empties the page cache.
        orvek::iput(ino);
        orvek::mntput(mnt);
        walkfs::settle();
    }

    orvek::file* open(const orvek::file_operations* ops, unsigned mode = orvek::FMODE_READ | orvek::FMODE_WRITE)
    {
        auto* f = static_cast<orvek::file*>(orvek::kzalloc(sizeof(orvek::file), orvek::GFP_KERNEL));
        orvek::atomic_set(&f->f_count, 1);
        f->f_mode = mode;
        f->f_op = ops;
        f->f_path.mnt = mnt;
        f->f_path.dentry = dent;
        f->f_inode = ino;
        f->f_mapping = mapping;
        orvek::file_ra_state_init(&f->f_ra, mapping);
        files_.push_back(f);
        return f;
    }

    // Maps pages pages of f from page 0; the address or a negative error.
    long map(unsigned long pages, unsigned long prot = orvek::PROT_READ, unsigned long flags = orvek::MAP_SHARED,
             orvek::file* f = nullptr)
    {
        return long(orvek::vm_mmap_pgoff(f ? f : filp, 0, pages * PG, prot, flags, 0));
    }

    void set_size(long long bytes) { ino->i_size = bytes; }

    static int read_byte(unsigned long addr)
    {
        unsigned char v;
        if (orvek::copy_from_user(&v, reinterpret_cast<void __user*>(addr), 1))
            return -1;
        return v;
    }
    static bool write_byte(unsigned long addr, unsigned char v)
    {
        return orvek::copy_to_user(reinterpret_cast<void __user*>(addr), &v, 1) == 0;
    }
    // Reads [addr, addr + len) through the mapping; false on a fault that
    // was not resolved.
    static bool read_user(unsigned long addr, size_t len, std::vector<unsigned char>& out)
    {
        out.resize(len);
        return orvek::copy_from_user(out.data(), reinterpret_cast<void __user*>(addr), len) == 0;
    }

    orvek::pte_t pte(unsigned long addr)
    {
        orvek::pgd_t e = mm->pgd[orvek::pgd_index(addr)];
        if (!e)
            return 0;
        return *(reinterpret_cast<orvek::pte_t*>(uintptr_t(e)) + orvek::pte_index(addr));
    }
    bool present(unsigned long addr) { return orvek::pte_present(pte(addr)); }

    // handle_mm_fault as the board's handler calls it, with the lock taken;
    // the lock is released unless the result says it was or RETRY_NOWAIT
    // kept it (then *kept is set and the caller releases it).
    orvek::vm_fault_t fault(unsigned long addr, unsigned int flags, bool* kept = nullptr)
    {
        orvek::mmap_read_lock(mm);
        orvek::vm_area_struct* vma = orvek::vma_lookup(mm, addr);
        EXPECT_NE(vma, nullptr);
        orvek::vm_fault_t ret = orvek::handle_mm_fault(vma, addr, flags, nullptr);
        bool held = !(ret & (orvek::VM_FAULT_RETRY | orvek::VM_FAULT_COMPLETED)) || mmap_locked();
        if (kept)
            *kept = held && (ret & orvek::VM_FAULT_RETRY);
        if (held)
            orvek::mmap_read_unlock(mm);
        return ret;
    }
    bool mmap_locked()
    {
        if (!orvek::down_write_trylock(&mm->mmap_lock))
            return true;
        orvek::mmap_write_unlock(mm);
        return false;
    }

    // The cached folio at index (a reference held), or null.
    orvek::folio* cached(unsigned long index)
    {
        void* e = orvek::filemap_get_entry(mapping, index);
        if (!e || orvek::xa_is_value(e))
            return nullptr;
        return static_cast<orvek::folio*>(e);
    }
    bool is_cached(unsigned long index)
    {
        orvek::folio* f = cached(index);
        if (f)
            orvek::folio_put(f);
        return f != nullptr;
    }
    // Reads pages [first, first + n) into the cache, up to date.
    void populate(unsigned long first, unsigned long n)
    {
        for (unsigned long i = first; i < first + n; ++i) {
            orvek::folio* f = orvek::read_cache_folio(mapping, i, nullptr, filp);
            ASSERT_FALSE(orvek::IS_ERR(f));
            orvek::folio_put(f);
        }
        st.reads.clear();
    }
    std::vector<std::pair<unsigned long, unsigned>> take_reads() { return std::exchange(st.reads, {}); }

private:
    std::vector<orvek::file*> files_;
    orvek::mm_struct* saved_mm_ = nullptr;
    orvek::mm_struct* saved_active_ = nullptr;
    unsigned long saved_dir_ = 0;
    unsigned int saved_flags_ = 0;
    orvek::u32 saved_rlim_[16][2] = {};
};

}  // namespace mapped
