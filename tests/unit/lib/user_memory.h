// User address spaces for the library tests.
//
// user_space: an empty address space for the running task, with map() to
// add anonymous memory, made present, at chosen addresses and holes wherever
// nothing is mapped. Accesses fault through the memory-mapping layer as
// user accesses do.
// user_memory: one mapped, writable page at user_memory::BASE, with the page
// after it missing, so a copy that runs over the end faults there.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <orvek/arch/mmu_context.h>
#include <orvek/arch/page.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/host/platform.h>
#include <orvek/maple_tree.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/task.h>
#include <orvek/swap.h>
#include <orvek/uaccess.h>

namespace libtest {

constexpr orvek::pte_t USER_RW = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;

template <typename T = void>
inline T __user* user_ptr(unsigned long addr)
{
    return reinterpret_cast<T __user*>(addr);
}

// The caches address spaces need, unless start-up made them.
inline void make_address_space_caches()
{
    if (!orvek::vm_area_cachep) {
        orvek::maple_tree_init();
        orvek::proc_caches_init();
    }
    orvek::anon_vma_init();
    orvek::init_zero_pfn();
}

class user_space : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_address_space_caches();
        mm_ = orvek::mm_alloc();
        ASSERT_NE(mm_, nullptr);
        saved_mm_ = orvek::current->mm;
        saved_active_mm_ = orvek::current->active_mm;
        orvek::current->mm = mm_;
        orvek::current->active_mm = mm_;
        pgdir_ = reinterpret_cast<unsigned long>(mm_->pgd);
        orvek::current->thread.page_dir = pgdir_;
        orvek::local_flush_tlb_all();
    }
    void TearDown() override
    {
        orvek::current->thread.page_dir = 0;
        orvek::current->mm = saved_mm_;
        orvek::current->active_mm = saved_active_mm_;
        orvek::local_flush_tlb_all();
        if (mm_)
            orvek::mmput(mm_);
        mm_ = nullptr;
    }
    // Maps zeroed anonymous memory over [addr, addr + size), page-aligned,
    // readable and writable, and makes it present.
    void map(unsigned long addr, unsigned long size)
    {
        orvek::vm_area_struct* vma = orvek::vm_area_alloc(mm_);
        ASSERT_NE(vma, nullptr);
        vma->vm_start = addr;
        vma->vm_end = addr + size;
        vma->vm_flags = orvek::VM_READ | orvek::VM_WRITE | orvek::VM_MAYREAD | orvek::VM_MAYWRITE;
        vma->vm_ops = nullptr;
        vma->vm_page_prot = orvek::vm_get_page_prot(vma->vm_flags);
        orvek::mmap_write_lock(mm_);
        int err = orvek::insert_vm_struct(mm_, vma);
        if (!err)
            orvek::vm_stat_account(mm_, vma->vm_flags, long(orvek::vma_pages(vma)));
        orvek::mmap_write_unlock(mm_);
        ASSERT_EQ(err, 0);
        ASSERT_EQ(orvek::__mm_populate(addr, size, 0), 0);
        orvek::lru_add_drain();
    }

    // Stores bytes at addr (the whole range must be mapped).
    static void put(unsigned long addr, const std::string& bytes)
    {
        ASSERT_EQ(orvek::copy_to_user(user_ptr(addr), bytes.data(), bytes.size()), 0u);
    }
    static std::string get(unsigned long addr, size_t n)
    {
        std::string out(n, '\0');
        EXPECT_EQ(orvek::copy_from_user(out.data(), user_ptr(addr), n), 0u);
        return out;
    }

    unsigned long pgdir_ = 0;
    orvek::mm_struct* mm_ = nullptr;

private:
    orvek::mm_struct* saved_mm_ = nullptr;
    orvek::mm_struct* saved_active_mm_ = nullptr;
};

class user_memory : public user_space {
public:
    static constexpr unsigned long BASE = 0x10000000;
    static constexpr unsigned long END = BASE + orvek::PAGE_SIZE;  // first missing address

protected:
    void SetUp() override
    {
        user_space::SetUp();
        map(BASE, orvek::PAGE_SIZE);
    }

    static void __user* uptr(unsigned long addr) { return user_ptr(addr); }
    static char __user* ustr(unsigned long addr) { return user_ptr<char>(addr); }

    // Stores text so that it ends exactly at the missing page.
    static unsigned long put_at_end(const std::string& text)
    {
        unsigned long addr = END - text.size();
        put(addr, text);
        return addr;
    }
};

}  // namespace libtest
