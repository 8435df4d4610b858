// The user-access window: with user-access protection, user memory is
// reachable only while PID holds the running task's context, so each access
// to user memory from the kernel loads PID before and clears it after.
#pragma once

#include <orvek/arch/mmu.h>
#include <orvek/arch/mmu_pid.h>
#include <orvek/sched.h>
#include <orvek/uaccess.h>

namespace orvek {

inline bool user_window_guarded() { return mmu_has_feature(MMU_FTR_KUAP); }

inline void user_window_open()
{
    if (user_window_guarded())
        arch_write_pid(current->thread.user_pid);
}

inline void user_window_close()
{
    if (user_window_guarded())
        arch_write_pid(0);
}

// The window around several accesses to one user range (the accessors are
// in user_access.h): the range is checked once. False, with the window left
// closed, when the range is not user memory.
[[nodiscard]] inline bool user_access_begin(const void __user* p, unsigned long n)
{
    if (!access_ok(p, n))
        return false;
    user_window_open();
    return true;
}

inline void user_access_end() { user_window_close(); }

// Opens the window for the scope when the address is a user one.
class user_window_scope {
public:
    explicit user_window_scope(unsigned long addr) : open_(addr < 0xc0000000ul)
    {
        if (open_)
            user_window_open();
    }
    ~user_window_scope()
    {
        if (open_)
            user_window_close();
    }
    user_window_scope(const user_window_scope&) = delete;
    user_window_scope& operator=(const user_window_scope&) = delete;

private:
    bool open_;
};

}  // namespace orvek
