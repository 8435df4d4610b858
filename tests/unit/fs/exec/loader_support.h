// Program execution on a tmpfs root: files written into it, kernel_execve
// from a first address space, and the new image read back through the
// simulated board's page-table walk.
#pragma once

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/binfmts.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/signal.h>
#include <orvek/thread_state.h>

#include "fs/open/tmpfs_root.h"
#include "lib/test_support.h"
#include "lib/user_memory.h"
#include "support/read_rest.h"

namespace loadertest {

using namespace orvek;

// A fixture file's bytes.
inline std::string fixture_bytes(const std::string& name)
{
    std::ifstream in(std::string(ORVEK_EXEC_FIXTURES) + "/" + name, std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return test_support::read_rest<std::string>(in);
}

// Registers the script and ELF loaders once for the whole test program.
inline void register_builtin_formats()
{
    static bool registered = false;
    if (!registered) {
        init_script_binfmt();
        init_elf_binfmt();
        registered = true;
    }
}

class LoaderTest : public opentest::TmpfsRoot {
protected:
    pt_regs regs{};

    void SetUp() override
    {
        TmpfsRoot::SetUp();
        libtest::make_address_space_caches();
        register_builtin_formats();
        saved_mm_ = current->mm;
        saved_active_mm_ = current->active_mm;
        saved_flags_ = current->flags;
        saved_personality_ = current->personality;
        saved_regs_ = current->thread.user_frame;
        saved_comm_ = current->comm;
        saved_group_flags_ = current->signal->group_flags;
        mm_struct* first = mm_alloc();
        ASSERT_NE(first, nullptr);
        current->mm = current->active_mm = first;
        current->flags &= ~PF_KTHREAD;
        // A layout without randomness, so that placements can be known.
        current->personality = ADDR_NO_RANDOMIZE;
        current->thread.user_frame = reinterpret_cast<unsigned long>(&regs);
        ASSERT_EQ(mkdir("/lib"), 0);
    }

    void TearDown() override
    {
        mm_struct* mm = current->mm;
        current->mm = saved_mm_;
        current->active_mm = saved_active_mm_;
        if (mm)
            mmput(mm);
        current->flags = saved_flags_;
        current->personality = saved_personality_;
        current->thread.user_frame = saved_regs_;
        __set_task_comm(current, saved_comm_.c_str(), false);
        clear_signals();
        // A forced signal takes away the process's immunity as init.
        current->signal->group_flags = saved_group_flags_;
        TmpfsRoot::TearDown();
    }

    // Whether a SIGSEGV is pending; then no signal is.
    static bool take_sigsegv()
    {
        bool segv = sigismember(&current->pending.signal, SIGSEGV);
        clear_signals();
        return segv;
    }
    static void clear_signals()
    {
        flush_signals(current);
    }

    static std::string fixture(const std::string& name) { return fixture_bytes(name); }

    // Writes a file of the tmpfs root with these bytes and mode.
    static void put_file(const std::string& name, const std::string& bytes, umode_t mode = 0755)
    {
        ASSERT_EQ(creat(name, mode), 0) << name;
        int err = 0;
        file* f = open(name, O_WRONLY, &err);
        ASSERT_NE(f, nullptr) << name << " " << err;
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(f, bytes.data(), bytes.size(), &pos), ssize_t(bytes.size()));
        fput(f);
        settle();
    }

    static int exec(const std::string& name, const std::vector<std::string>& argv,
                    const std::vector<std::string>& envp)
    {
        std::vector<const char*> a, e;
        for (const auto& s : argv)
            a.push_back(s.c_str());
        a.push_back(nullptr);
        for (const auto& s : envp)
            e.push_back(s.c_str());
        e.push_back(nullptr);
        int ret = kernel_execve(name.c_str(), a.data(), e.data());
        settle();
        return ret;
    }

    // ---- The new image, read as the program would ----
    static u32 peek(unsigned long addr)
    {
        u32 v = 0;
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(addr), 4), 0u) << std::hex << addr;
        return v;
    }
    static std::string peek_bytes(unsigned long addr, size_t n)
    {
        std::string s(n, '\0');
        EXPECT_EQ(copy_from_user(s.data(), reinterpret_cast<const void __user*>(addr), n), 0u) << std::hex << addr;
        return s;
    }
    static std::string peek_str(unsigned long addr)
    {
        std::string s;
        for (;;) {
            char c = 0;
            if (copy_from_user(&c, reinterpret_cast<const void __user*>(addr + s.size()), 1) || !c)
                return s;
            s.push_back(c);
        }
    }

    // The initial stack as the program finds it at its stack pointer.
    struct initial_stack {
        std::vector<std::string> argv, envp;
        std::vector<std::pair<u32, u32>> auxv;  // up to and with the end entry
        u32 aux(u32 type) const
        {
            for (auto& [t, v] : auxv)
                if (t == type)
                    return v;
            ADD_FAILURE() << "no auxiliary entry " << type;
            return 0;
        }
    };
    static initial_stack read_stack(unsigned long sp)
    {
        initial_stack st;
        u32 argc = peek(sp);
        unsigned long p = sp + 4;
        for (u32 i = 0; i < argc; ++i, p += 4)
            st.argv.push_back(peek_str(peek(p)));
        EXPECT_EQ(peek(p), 0u) << "argv ends with a null pointer";
        for (p += 4; peek(p); p += 4)
            st.envp.push_back(peek_str(peek(p)));
        for (p += 4;; p += 8) {
            st.auxv.emplace_back(peek(p), peek(p + 4));
            if (!st.auxv.back().first || st.auxv.size() > 40)
                break;
        }
        return st;
    }

private:
    mm_struct* saved_mm_ = nullptr;
    mm_struct* saved_active_mm_ = nullptr;
    unsigned int saved_flags_ = 0;
    unsigned int saved_personality_ = 0;
    unsigned long saved_regs_ = 0;
    std::string saved_comm_;
    decltype(signal_struct::group_flags) saved_group_flags_{};
};

}  // namespace loadertest
