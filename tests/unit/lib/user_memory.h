// A user address space for the library tests: one mapped, writable page at
// user_memory::BASE, with the page after it missing, so a copy that runs over
// the end faults there.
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

class user_memory : public ::testing::Test {
public:
    static constexpr unsigned long BASE = 0x10000000;
    static constexpr unsigned long END = BASE + orvek::PAGE_SIZE;  // first missing address

protected:
    void SetUp() override
    {
        constexpr orvek::pte_t rw = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;
        pgdir_ = orvek::host_pgdir_alloc();
        ASSERT_EQ(orvek::host_user_map(pgdir_, BASE, orvek::PAGE_SIZE, rw), 0);
        orvek::get_current()->thread.page_dir = pgdir_;
    }
    void TearDown() override
    {
        orvek::get_current()->thread.page_dir = 0;
        orvek::local_flush_tlb_all();
    }

    static void __user* uptr(unsigned long addr) { return reinterpret_cast<void __user*>(addr); }
    static char __user* ustr(unsigned long addr) { return reinterpret_cast<char __user*>(addr); }

    // Stores text at addr (which must lie in the mapped page, whole).
    static void put(unsigned long addr, const std::string& text)
    {
        ASSERT_EQ(orvek::copy_to_user(uptr(addr), text.data(), text.size()), 0u);
    }
    // Stores text so that it ends exactly at the missing page.
    static unsigned long put_at_end(const std::string& text)
    {
        unsigned long addr = END - text.size();
        put(addr, text);
        return addr;
    }
    static std::string get(unsigned long addr, size_t n)
    {
        std::string out(n, '\0');
        EXPECT_EQ(orvek::copy_from_user(out.data(), uptr(addr), n), 0u);
        return out;
    }

private:
    unsigned long pgdir_ = 0;
};

}  // namespace libtest
