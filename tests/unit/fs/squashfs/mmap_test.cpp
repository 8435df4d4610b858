// Files of a mounted image mapped into an address space of the running
// task: a private read-only mapping faults the pages in through the file's
// read operations and shows the bytes unsquashfs extracts; a shared
// writable mapping is refused.
#include <orvek/arch/tlbflush.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/uaccess.h>

#include "sqfs_support.h"

namespace {

using namespace orvek;
using namespace sqfs_test;

// The running task as a user task with an address space of its own.
class user_space {
public:
    user_space()
    {
        mm = mm_alloc();
        EXPECT_NE(mm, nullptr);
        mm->map_base = 0x40000000;
        mm->get_area = arch_get_unmapped_area;
        std::memcpy(saved_rlim_, current->signal->rlimits, sizeof(saved_rlim_));
        for (int index : {2, 8, 9}) {
            current->signal->rlimits[index][0] = 0xffffffffu;
            current->signal->rlimits[index][1] = 0xffffffffu;
        }
        saved_mm_ = current->mm;
        saved_active_ = current->active_mm;
        saved_dir_ = current->thread.page_dir;
        saved_flags_ = current->flags;
        current->flags &= ~PF_KTHREAD;
        current->mm = mm;
        current->active_mm = mm;
        current->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
        local_flush_tlb_all();
    }
    ~user_space()
    {
        current->mm = saved_mm_;
        current->active_mm = saved_active_;
        current->thread.page_dir = saved_dir_;
        current->flags = saved_flags_;
        local_flush_tlb_all();
        std::memcpy(current->signal->rlimits, saved_rlim_, sizeof(saved_rlim_));
        mmput(mm);
    }
    mm_struct* mm = nullptr;

private:
    mm_struct* saved_mm_ = nullptr;
    mm_struct* saved_active_ = nullptr;
    unsigned long saved_dir_ = 0;
    unsigned int saved_flags_ = 0;
    u32 saved_rlim_[16][2] = {};
};

TEST(SquashfsMmap, PrivateMappingShowsTheFile)
{
    for (const char* image : {"xz128k", "xz4k"}) {
        SCOPED_TRACE(image);
        mounted_image m(image);
        ASSERT_EQ(m.mount(), 0);
        std::string prefix = std::string(image) == "xz4k" ? "/tree" : "";
        for (std::string name : {"/files/f131073", "/files/sparse", "/files/f4095"}) {
            std::string want = read_all(m.at(prefix + name));
            file* f = filp_open(m.at(prefix + name).c_str(), O_RDONLY, 0);
            ASSERT_FALSE(IS_ERR(f));
            {
                user_space us;
                size_t len = (want.size() + 4095) & ~size_t(4095);
                long addr = long(vm_mmap_pgoff(f, 0, len, PROT_READ, MAP_PRIVATE, 0));
                ASSERT_GT(addr, 0) << name;
                std::string got(len, '\x55');
                // Pages in reverse order, each faulted on its own.
                for (size_t off = len; off;) {
                    off -= 4096;
                    ASSERT_EQ(copy_from_user(&got[off], reinterpret_cast<void __user*>(addr + long(off)), 4096), 0u)
                        << name << " page " << off / 4096;
                }
                EXPECT_TRUE(got.substr(0, want.size()) == want) << name;
                // Beyond the end of the file, the last page holds zeros.
                EXPECT_EQ(got.find_first_not_of('\0', want.size()), std::string::npos) << name;
                EXPECT_EQ(long(vm_mmap_pgoff(f, 0, len, PROT_READ | PROT_WRITE, MAP_SHARED, 0)), -EACCES);
            }
            disk_test::close_file(f);
        }
    }
}

}  // namespace
