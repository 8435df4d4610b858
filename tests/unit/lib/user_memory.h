// A user address space for library tests: pages mapped at chosen addresses
// of the running task, with holes where a test wants a fault.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <orvek/arch/page.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>

namespace libtest {

constexpr orvek::pte_t USER_RW = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;

template <typename T = void>
inline T __user* uptr(unsigned long a)
{
    return reinterpret_cast<T __user*>(a);
}

class user_memory : public ::testing::Test {
protected:
    void SetUp() override
    {
        pgdir_ = orvek::host_pgdir_alloc();
        orvek::get_current()->thread.page_dir = pgdir_;
    }
    void TearDown() override
    {
        orvek::get_current()->thread.page_dir = 0;
        orvek::host_page_fault_handler = nullptr;
        orvek::local_flush_tlb_all();
    }
    void map(unsigned long addr, unsigned long size)
    {
        ASSERT_EQ(orvek::host_user_map(pgdir_, addr, size, USER_RW), 0);
    }
    // Writes bytes into mapped user memory (the whole range must be mapped).
    void put(unsigned long addr, const std::string& bytes)
    {
        ASSERT_EQ(orvek::copy_to_user(uptr(addr), bytes.data(), bytes.size()), 0u);
    }
    std::string get(unsigned long addr, size_t n)
    {
        std::string s(n, '\0');
        EXPECT_EQ(orvek::copy_from_user(s.data(), uptr(addr), n), 0u);
        return s;
    }
    unsigned long pgdir_ = 0;
};

}  // namespace libtest
