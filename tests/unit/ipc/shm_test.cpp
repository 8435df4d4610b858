// System V shared memory: segments attached into a real address space,
// their attach counts through fork, splits, munmap and shmdt, destruction
// by IPC_RMID and by kernel.shm_rmid_forced, and the shmctl records.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/maple_tree.h>
#include <orvek/mm.h>
#include <orvek/rmap.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/shmem_fs.h>

#include "ipc_support.h"
#include "kernel/sysctl_support.h"
#include "shm.h"
#include "shmem_internal.h"

namespace shm_test {
namespace {

using ipc_test::IpcTest;
using ipc_test::uptr;
using orvek::IS_ERR_VALUE;

// PG also goes to do_shmat as the attach alignment, so it is the unit that SHM_RND rounds an
// address down to.
constexpr unsigned long PG = 4096;
// user_space maps this page at a fixed address, and the shmctl records are written to it and then
// copied out. Each call overwrites the record before it, so a result has to be copied out before
// the next call.
constexpr unsigned long BUF = 0x10000000;  // an anonymous page for records
constexpr int SHM_RDONLY = 0x1000, SHM_RND = 0x2000, SHM_REMAP = 0x4000;

// The calling thread runs in an address space of its own.
struct user_space {
    orvek::mm_struct* mm;
    orvek::mm_struct* saved_mm;
    orvek::mm_struct* saved_active;
    unsigned long saved_dir;
    // The constructor copies sizeof(saved_rlim) bytes out of signal->rlimits and the destructor
    // copies the same number back, so these dimensions must match the layout of that array.
    orvek::u32 saved_rlim[16][2];
    user_space()
    {
        // The static flag keeps these three set-up calls to one run per program, however many
        // tests build a user_space.
        static bool ready;
        if (!ready) {
            orvek::maple_tree_init();
            orvek::anon_vma_init();
            orvek::init_zero_pfn();
            ready = true;
        }
        orvek::proc_caches_init();
        // Segments are backed by shmem files, so shmem has to be mounted before the first shmget.
        // An existing mount is kept.
        if (!orvek::shmem_internal_mount())
            orvek::shmem_init();
        mm = orvek::mm_alloc();
        // The layout of the new address space is filled in by hand. The base 0x40000000 lies above
        // both BUF and 0x20000000, the address one test attaches at explicitly.
        mm->map_base = 0x40000000;
        mm->get_area = orvek::arch_get_unmapped_area;
        // Room for the mappings the tests make.
        std::memcpy(saved_rlim, orvek::current->signal->rlimits, sizeof(saved_rlim));
        // Both values of these limits go to the highest 32-bit number. They sit in the thread's
        // signal struct, not in the new mm, so they would outlast this object if the destructor
        // did not put the old ones back.
        for (int index : {2, 8, 9}) {
            orvek::current->signal->rlimits[index][0] = 0xffffffffu;
            orvek::current->signal->rlimits[index][1] = 0xffffffffu;
        }
        // The old values have to be read before enter() overwrites all three.
        saved_mm = orvek::current->mm;
        saved_active = orvek::current->active_mm;
        saved_dir = orvek::current->thread.page_dir;
        enter(mm);
        // The mapping goes into current->mm, so this has to follow enter(). MAP_FIXED makes BUF
        // the only acceptable result.
        unsigned long a = orvek::vm_mmap_pgoff(nullptr, BUF, PG, orvek::PROT_READ | orvek::PROT_WRITE,
                                               orvek::MAP_PRIVATE | orvek::MAP_ANONYMOUS | orvek::MAP_FIXED, 0);
        EXPECT_EQ(a, BUF);
    }
    ~user_space()
    {
        // The thread leaves the address space before mmput drops the reference from mm_alloc. In
        // the other order it would still be running on page tables that are being torn down.
        orvek::current->mm = saved_mm;
        orvek::current->active_mm = saved_active;
        orvek::current->thread.page_dir = saved_dir;
        orvek::local_flush_tlb_all();
        orvek::mmput(mm);
        std::memcpy(orvek::current->signal->rlimits, saved_rlim, sizeof(saved_rlim));
    }
    static void enter(orvek::mm_struct* m)
    {
        // mm, active_mm and the thread's page directory must name the same address space. The
        // flush then drops translations cached from the previous one, which could otherwise still
        // answer for the same addresses.
        orvek::current->mm = m;
        orvek::current->active_mm = m;
        orvek::current->thread.page_dir = reinterpret_cast<unsigned long>(m->pgd);
        orvek::local_flush_tlb_all();
    }
};

// Returns the attach address, or the negative error cast to unsigned long. Callers therefore test
// with IS_ERR_VALUE or compare with a cast such as (unsigned long)-EINVAL.
unsigned long attach(int id, unsigned long at = 0, int flags = 0)
{
    unsigned long raddr = 0;
    long err = orvek::do_shmat(id, reinterpret_cast<char __user*>(at), flags, &raddr, PG);
    return err ? (unsigned long)err : raddr;
}

long detach(unsigned long at) { return orvek::ksys_shmdt(reinterpret_cast<char __user*>(at)); }

// Reads a segment's record through BUF, so a user_space must be alive. Without ret, an error fails
// the test; with ret, the error is handed to the caller, which is how tests check that an id is
// gone. After an error the result is all zeros and BUF is not read, so an older record cannot pass
// for a new one.
orvek::shmid64_ds stat(int id, long* ret = nullptr)
{
    orvek::shmid64_ds ds{};
    long r = orvek::ksys_shmctl(id, orvek::IPC_STAT, uptr(BUF), orvek::IPC_64);
    if (ret)
        *ret = r;
    else
        EXPECT_EQ(r, 0);
    if (r == 0) {
        EXPECT_EQ(orvek::copy_from_user(&ds, uptr(BUF), sizeof(ds)), 0u);
    }
    return ds;
}

long rmid(int id) { return orvek::ksys_shmctl(id, orvek::IPC_RMID, nullptr, orvek::IPC_64); }

TEST_F(IpcTest, AttachSharesPagesAndCountsAttaches)
{
    run_ipc([] {
        user_space us;
        orvek::ipc_namespace* ns = orvek::current->nsproxy->ipc_ns;
        // The size is one byte on purpose: shm_tot counts whole pages and becomes 1, while
        // shm_segsz keeps the requested 1.
        int id = int(orvek::ksys_shmget(orvek::IPC_PRIVATE, 1, 0600));
        ASSERT_GE(id, 0);
        EXPECT_EQ(ns->shm_tot, 1u) << "one page";
        orvek::shmid64_ds ds = stat(id);
        EXPECT_EQ(ds.shm_segsz, 1u);
        EXPECT_EQ(ds.shm_nattch, 0u);
        EXPECT_EQ(ds.shm_cpid, orvek::current->tgid);
        unsigned long a = attach(id);
        ASSERT_FALSE(IS_ERR_VALUE(a));
        unsigned long b = attach(id);
        ASSERT_FALSE(IS_ERR_VALUE(b));
        EXPECT_NE(a, b);
        EXPECT_EQ(stat(id).shm_nattch, 2u);
        // Both attaches see one page.
        char c = 'z';
        // The write goes through the first mapping and the read through the second, at the same
        // offset of 100, so 'z' can only arrive through a shared page.
        ASSERT_EQ(orvek::copy_to_user(uptr(a + 100), &c, 1), 0u);
        char back = 0;
        ASSERT_EQ(orvek::copy_from_user(&back, uptr(b + 100), 1), 0u);
        EXPECT_EQ(back, 'z');
        // The mapping's inode number is the id.
        orvek::vm_area_struct* vma = orvek::find_vma(us.mm, a);
        ASSERT_NE(vma, nullptr);
        EXPECT_EQ(orvek::file_inode(vma->vm_file)->i_ino, unsigned(id));
        EXPECT_EQ(detach(a), 0);
        EXPECT_EQ(stat(id).shm_nattch, 1u);
        EXPECT_EQ(detach(a), -EINVAL) << "nothing starts there any more";
        // The refused call must leave the attach at b in place, which the successful detach on the
        // next line shows.
        EXPECT_EQ(detach(b + 1), -EINVAL) << "misaligned";
        EXPECT_EQ(detach(b), 0);
        EXPECT_EQ(stat(id).shm_nattch, 0u);
        EXPECT_EQ(rmid(id), 0);
        // With no attaches left, IPC_RMID destroys the segment at once and its page leaves the
        // total.
        EXPECT_EQ(ns->shm_tot, 0u);
    });
}

TEST_F(IpcTest, AttachAddressRules)
{
    run_ipc([] {
        user_space us;
        int id = int(orvek::ksys_shmget(orvek::IPC_PRIVATE, 2 * PG, 0600));
        ASSERT_GE(id, 0);
        constexpr unsigned long A = 0x20000000;
        EXPECT_EQ(attach(id, A + 1), (unsigned long)-EINVAL) << "misaligned without SHM_RND";
        // 0x20000001 is rounded down to 0x20000000, so the result is A itself.
        EXPECT_EQ(attach(id, A + 1, SHM_RND), A);
        // The segment is two pages long and covers A up to A + 0x2000, so A + PG falls on its
        // second page. Without SHM_REMAP an occupied range is refused.
        EXPECT_EQ(attach(id, A + PG), (unsigned long)-EINVAL) << "overlaps the first attach";
        // SHM_REMAP needs an explicit address. The next case passes 1, which SHM_RND rounds down
        // to 0, so it is refused as well.
        EXPECT_EQ(attach(id, 0, SHM_REMAP), (unsigned long)-EINVAL);
        EXPECT_EQ(attach(id, 1, SHM_RND | SHM_REMAP), (unsigned long)-EINVAL);
        EXPECT_EQ(detach(A + PG), -EINVAL) << "inside the segment, not its start";
        // Read-only attaches need read permission only.
        unsigned long r = attach(id, 0, SHM_RDONLY);
        ASSERT_FALSE(IS_ERR_VALUE(r));
        char c = 1;
        // copy_to_user returns the number of bytes it could not copy, so a non-zero result means
        // the write was stopped.
        EXPECT_NE(orvek::copy_to_user(uptr(r), &c, 1), 0u) << "the mapping is read-only";
        EXPECT_EQ(detach(r), 0);
        EXPECT_EQ(detach(A), 0);
        EXPECT_EQ(attach(-1), (unsigned long)-EINVAL);
        EXPECT_EQ(attach(id + 1), (unsigned long)-EINVAL);
        // The change of user comes last because everything after it runs as uid 1000. Mode 0600
        // grants nothing to users other than the owner, and a plain attach asks for both read and
        // write.
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        EXPECT_EQ(attach(id), (unsigned long)-EACCES);
    });
}

TEST_F(IpcTest, ForkSplitAndMunmapKeepTheCount)
{
    run_ipc([] {
        user_space us;
        int id = int(orvek::ksys_shmget(orvek::IPC_PRIVATE, 3 * PG, 0600));
        ASSERT_GE(id, 0);
        unsigned long a = attach(id);
        ASSERT_FALSE(IS_ERR_VALUE(a));
        // A forked child inherits the attach.
        orvek::mm_struct* child = orvek::dup_mm(orvek::current, us.mm);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(stat(id).shm_nattch, 2u);
        orvek::mmput(child);
        EXPECT_EQ(stat(id).shm_nattch, 1u);
        // Unmapping the middle page splits the area in two.
        EXPECT_EQ(orvek::vm_munmap(a + PG, PG), 0);
        // The count follows mapped areas, not shmat calls. One area of three pages has become two
        // of one page each, at a and at a + 2 * PG.
        EXPECT_EQ(stat(id).shm_nattch, 2u);
        // shmdt takes both pieces.
        EXPECT_EQ(detach(a), 0);
        // detach was given only the start address, yet it also had to find the piece beyond the
        // hole. The next check looks over the whole original range for leftovers.
        EXPECT_EQ(stat(id).shm_nattch, 0u);
        EXPECT_EQ(orvek::find_vma_intersection(us.mm, a, a + 3 * PG), nullptr);
        // munmap of a whole attach counts as a detach.
        a = attach(id);
        EXPECT_EQ(orvek::vm_munmap(a, 3 * PG), 0);
        EXPECT_EQ(stat(id).shm_nattch, 0u);
    });
}

TEST_F(IpcTest, RemovalWhileAttachedFreesTheKey)
{
    run_ipc([] {
        user_space us;
        int id = int(orvek::ksys_shmget(0x51, PG, orvek::IPC_CREAT | 0600));
        ASSERT_GE(id, 0);
        unsigned long a = attach(id);
        ASSERT_FALSE(IS_ERR_VALUE(a));
        // With one attach outstanding, removal only marks the segment and clears its key; the id
        // keeps working until the last detach.
        EXPECT_EQ(rmid(id), 0);
        orvek::shmid64_ds ds = stat(id);
        EXPECT_EQ(ds.shm_perm.mode & orvek::SHM_DEST, orvek::SHM_DEST) << "still there, marked";
        EXPECT_EQ(ds.shm_perm.key, 0);
        char c = 5;
        EXPECT_EQ(orvek::copy_to_user(uptr(a), &c, 1), 0u) << "still usable";
        // IPC_CREAT without an exclusive flag would return the existing segment if the key still
        // led to it. A different id proves that 0x51 was released.
        long other = orvek::ksys_shmget(0x51, PG, orvek::IPC_CREAT | 0600);
        EXPECT_GE(other, 0);
        EXPECT_NE(other, id);
        EXPECT_EQ(detach(a), 0);
        long ret = 0;
        stat(id, &ret);
        EXPECT_EQ(ret, -EINVAL) << "destroyed at its last detach";
    });
}

TEST_F(IpcTest, OrphansGoWithShmRmidForced)
{
    run_ipc([] {
        user_space us;
        orvek::ipc_namespace* ns = orvek::current->nsproxy->ipc_ns;
        int made = -1;
        // The child creates the segment and exits, leaving it without a creator and with no
        // attaches. The id comes back through the captured variable, which is read only after
        // reap.
        int nr = ipc_test::spawn_child([&] {
            made = int(orvek::ksys_shmget(orvek::IPC_PRIVATE, PG, 0600));
            return 0;
        });
        ipc_test::reap(nr);
        ASSERT_GE(made, 0);
        stat(made);
        EXPECT_EQ(ns->shm_tot, 1u) << "an orphan stays while shm_rmid_forced is 0";
        orvek::ctl_table* t = nullptr;
        // The table ends at an entry whose procname is null.
        for (orvek::ctl_table* e = ns->ipc_sysctls->ctl_table; e->procname; ++e)
            if (std::string(e->procname) == "shm_rmid_forced")
                t = e;
        ASSERT_NE(t, nullptr);
        // The write itself clears out existing orphans; no later exit or detach is needed before
        // the id stops working.
        EXPECT_EQ(sysctl_test::write_entry(t, "1"), 0);
        long ret = 0;
        stat(made, &ret);
        EXPECT_EQ(ret, -EINVAL) << "destroyed at once";
        EXPECT_EQ(ns->shm_tot, 0u);
        // With the setting, an unattached segment goes when its creator
        // exits.
        nr = ipc_test::spawn_child([&] {
            made = int(orvek::ksys_shmget(orvek::IPC_PRIVATE, PG, 0600));
            return 0;
        });
        ipc_test::reap(nr);
        stat(made, &ret);
        EXPECT_EQ(ret, -EINVAL);
    });
}

TEST_F(IpcTest, SegmentGetAndControlRules)
{
    run_ipc([] {
        user_space us;
        orvek::ipc_namespace* ns = orvek::current->nsproxy->ipc_ns;
        EXPECT_EQ(orvek::ksys_shmget(orvek::IPC_PRIVATE, 0, 0600), -EINVAL);
        // 0xff000000 is exactly one more than shmmax, which is 0xfeffffff.
        EXPECT_EQ(orvek::ksys_shmget(orvek::IPC_PRIVATE, 0xff000000u, 0600), -EINVAL) << "above shmmax";
        EXPECT_EQ(orvek::ksys_shmget(orvek::IPC_PRIVATE, PG, 0600 | 0x800), -EINVAL) << "no huge pages";
        long id = orvek::ksys_shmget(0x61, 2 * PG, orvek::IPC_CREAT | 0640);
        ASSERT_GE(id, 0);
        EXPECT_EQ(orvek::ksys_shmget(0x61, 3 * PG, 0), -EINVAL) << "smaller than asked";
        // Asking for less than the existing size is fine, and the same id comes back.
        EXPECT_EQ(orvek::ksys_shmget(0x61, PG, 0), id);
        // The segment above already holds 2 pages, so 2 more would make 4, over the limit of 3.
        // The limit is put back for the calls that follow.
        ns->shm_ctlall = 3;
        EXPECT_EQ(orvek::ksys_shmget(orvek::IPC_PRIVATE, 2 * PG, 0600), -ENOSPC);
        ns->shm_ctlall = orvek::SHMALL;
        // SHM_LOCK twice locks once; SHM_UNLOCK of an unlocked one is 0.
        EXPECT_EQ(orvek::ksys_shmctl(int(id), 12, nullptr, orvek::IPC_64), 0);
        EXPECT_EQ(orvek::ksys_shmctl(int(id), 11, nullptr, orvek::IPC_64), 0);
        EXPECT_EQ(orvek::ksys_shmctl(int(id), 11, nullptr, orvek::IPC_64), 0);
        EXPECT_EQ(stat(int(id)).shm_perm.mode & orvek::SHM_LOCKED, orvek::SHM_LOCKED);
        // One unlock after two locks clears the mark, so locks do not nest.
        EXPECT_EQ(orvek::ksys_shmctl(int(id), 12, nullptr, orvek::IPC_64), 0);
        EXPECT_EQ(stat(int(id)).shm_perm.mode & orvek::SHM_LOCKED, 0u);
        // The records and the info answers.
        ASSERT_EQ(orvek::ksys_shmctl(int(id), orvek::IPC_STAT, uptr(BUF), 0), 0);
        orvek::shmid_ds old{};
        ASSERT_EQ(orvek::copy_from_user(&old, uptr(BUF), sizeof(old)), 0u);
        EXPECT_EQ(old.shm_segsz, 2 * PG);
        // The exact comparison also shows that no lock or removal mark is left among the mode
        // bits.
        EXPECT_EQ(old.shm_perm.mode, 0640u);
        // The first argument is a slot index here, not an id, and the return value is the full id
        // of the segment in that slot.
        EXPECT_EQ(orvek::ksys_shmctl(0, 13, uptr(BUF), orvek::IPC_64), id) << "SHM_STAT by index";
        EXPECT_EQ(orvek::ksys_shmctl(0, orvek::IPC_INFO, uptr(BUF), orvek::IPC_64), 0);
        orvek::shminfo64 info{};
        ASSERT_EQ(orvek::copy_from_user(&info, uptr(BUF), sizeof(info)), 0u);
        EXPECT_EQ(info.shmmax, 0xfeffffffu);
        EXPECT_EQ(info.shmmni, 4096u);
        EXPECT_EQ(orvek::ksys_shmctl(0, orvek::IPC_INFO, uptr(BUF), 0), 0);
        orvek::shminfo oldinfo{};
        ASSERT_EQ(orvek::copy_from_user(&oldinfo, uptr(BUF), sizeof(oldinfo)), 0u);
        // The same limit came back whole as 0xfeffffff in the IPC_64 record; the old record caps
        // it.
        EXPECT_EQ(oldinfo.shmmax, 0x7fffffffu) << "shown as 2^31 - 1";
        EXPECT_EQ(orvek::ksys_shmctl(0, 14, uptr(BUF), orvek::IPC_64), 0);
        orvek::shm_info si{};
        ASSERT_EQ(orvek::copy_from_user(&si, uptr(BUF), sizeof(si)), 0u);
        EXPECT_EQ(si.used_ids, 1);
        EXPECT_EQ(si.shm_tot, 2u);
        EXPECT_EQ(si.shm_swp, 0u);
        // Pages out on swap are counted too.
        auto* seg = container_of(orvek::ipc_obtain_object_check(&ns->ids[orvek::IPC_SHM_IDS], int(id)),
                                 orvek::shm_segment, shm_perm);
        // No page is really swapped: the inode's counter is raised by hand and must be lowered by
        // the same 3 afterwards, or the inode would keep a count with no swapped pages behind it.
        orvek::SHMEM_I(orvek::file_inode(seg->shm_file))->swapped += 3;
        EXPECT_EQ(orvek::ksys_shmctl(0, 14, uptr(BUF), orvek::IPC_64), 0);
        ASSERT_EQ(orvek::copy_from_user(&si, uptr(BUF), sizeof(si)), 0u);
        EXPECT_EQ(si.shm_swp, 3u);
        orvek::SHMEM_I(orvek::file_inode(seg->shm_file))->swapped -= 3;
        EXPECT_EQ(orvek::ksys_shmctl(int(id), 99, uptr(BUF), orvek::IPC_64), -EINVAL);
        ns_test::set_creds(1000, 1000, 1000, 1000, false);
        // Locking and removal depend on ownership, not on the mode bits, so the refusal is -EPERM
        // rather than the -EACCES an attach gets.
        EXPECT_EQ(orvek::ksys_shmctl(int(id), 11, nullptr, orvek::IPC_64), -EPERM);
        EXPECT_EQ(orvek::ksys_shmctl(int(id), orvek::IPC_RMID, nullptr, orvek::IPC_64), -EPERM);
    });
}

}  // namespace
}  // namespace shm_test
