// User address spaces for the library tests.
//
// user_space: an empty address space for the running task, with map() to
// add pages at chosen addresses and holes wherever nothing is mapped.
// user_memory: one mapped, writable page at user_memory::BASE, with the page
// after it missing, so a copy that runs over the end faults there.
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
inline T __user* user_ptr(unsigned long addr)
{
    return reinterpret_cast<T __user*>(addr);
}

class user_space : public ::testing::Test {
protected:
    void SetUp() override
    {
        pgdir_ = orvek::host_pgdir_alloc();
        orvek::current->thread.page_dir = pgdir_;
    }
    void TearDown() override
    {
        orvek::current->thread.page_dir = 0;
        orvek::host_page_fault_handler = nullptr;
        orvek::local_flush_tlb_all();
    }
    // Maps fresh zeroed pages over [addr, addr + size), page-aligned.
    void map(unsigned long addr, unsigned long size)
    {
        ASSERT_EQ(orvek::host_user_map(pgdir_, addr, size, USER_RW), 0);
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
