// memfd_create through its system call and the seals of the files it makes:
// the flag table and the exec policy, names at their length limit, each
// seal's refusals, the write seal against writable shared mappings and
// pinned pages, and the exec seal of an executable file.
#include <algorithm>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/memfd.h>
#include <orvek/mm.h>
#include <orvek/mman.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/pagemap.h>
#include <orvek/pid_namespace.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/shmem_fs.h>
#include <orvek/task_work.h>
#include <orvek/uaccess.h>

#include "fs/walkfs.h"
#include "lib/test_support.h"
#include "shmem_internal.h"

namespace {

using namespace orvek;

// Exercises memfd_create by its system call number, with names placed in simulated user memory,
// and then works on the kernel file behind each descriptor. The fixture gives the running task a
// page directory with two user pages and closes the recorded descriptors at the end of each test.
// Seals are added and read through memfd_fcntl, while size and mode changes go through
// notify_change to see whether a seal refuses them. Tests that need real mappings borrow a whole
// address space for a while, and they must create their file before doing so.
constexpr unsigned long NR_MEMFD_CREATE = 360;

class Memfd : public ::testing::Test {
protected:
    static constexpr unsigned long BASE = 0x10000000;
    static constexpr unsigned long NAME = BASE;
    // The last bytes of the mapped pages: a name put here runs into the hole.
    static constexpr unsigned long END = BASE + 2 * PAGE_SIZE;

    unsigned long saved_dir = 0;
    // Holds the descriptors create_at obtained. They stay open until TearDown, which is what keeps
    // the pointers from file_of usable during a test.
    std::vector<unsigned> fds;

    void SetUp() override
    {
        // The tmpfs mount is shared by all tests of the process, so it is set up at most once, and
        // not at all if one already exists.
        static bool booted = false;
        if (!booted) {
            if (!shmem_internal_mount())
                shmem_init();
            booted = true;
        }
        ASSERT_NE(current->files, nullptr);
        saved_dir = current->thread.page_dir;
        unsigned long pgdir = host_pgdir_alloc();
        ASSERT_EQ(host_user_map(pgdir, BASE, 2 * PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED),
                  0);
        current->thread.page_dir = pgdir;
        // Translations cached from the previous directory could still answer for these addresses,
        // so they are dropped after the switch.
        local_flush_tlb_all();
    }
    void TearDown() override
    {
        // The files are closed first and their deferred release is run by settle. The exec policy
        // is reset here and not in the test that sets it, so it is undone even when an ASSERT ends
        // that test early.
        for (unsigned fd : fds)
            EXPECT_EQ(close_fd(fd), 0);
        settle();
        init_pid_ns.memfd_noexec_scope = 0;
        current->thread.page_dir = saved_dir;
        local_flush_tlb_all();
    }
    static void settle()
    {
        // Queued task work runs before the grace period is waited for, so what that work leaves to
        // RCU is covered by the wait as well.
        task_work_run();
        synchronize_rcu();
    }
    void put_name(unsigned long at, const std::string& s, bool terminate = true)
    {
        // Without the terminator, a name can fill the mapped pages to their last byte; copying a
        // NUL as well would itself fault at END. A failed ASSERT leaves only this helper, not the
        // calling test.
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), s.c_str(), s.size() + (terminate ? 1 : 0)), 0u);
    }
    long create(const std::string& name, unsigned flags)
    {
        put_name(NAME, name);
        return create_at(NAME, flags);
    }
    long create_at(unsigned long uname, unsigned flags)
    {
        // Takes a raw address so that a test can pass one that is not mapped. Errors come back as
        // negative values and are not recorded for closing.
        long fd = host_syscall(NR_MEMFD_CREATE, uname, flags);
        if (fd >= 0)
            fds.push_back(unsigned(fd));
        return fd;
    }
    // The file behind a descriptor made here (the table keeps its reference).
    static file* file_of(long fd)
    {
        // The extra reference is dropped at once, so the pointer is borrowed and must not be used
        // after the descriptor is closed.
        file* f = fget(unsigned(fd));
        EXPECT_NE(f, nullptr);
        if (f)
            fput(f);
        return f;
    }
    // An error would turn into a large unsigned value here and fail the comparison in the caller.
    static u32 seals_of(long fd) { return u32(memfd_fcntl(file_of(fd), F_GET_SEALS, 0)); }
    static umode_t mode_of(long fd) { return file_inode(file_of(fd))->i_mode; }
    // The descriptor the next reservation would get.
    static int next_fd()
    {
        // Reserves a descriptor and gives it straight back. Equal results before and after a
        // refused call show that the call left no descriptor in use.
        int fd = get_unused_fd_flags(0);
        if (fd >= 0)
            put_unused_fd(unsigned(fd));
        return fd;
    }
    static int change(long fd, unsigned valid, loff_t size, umode_t mode = 0)
    {
        // Changes the size or the mode as the kernel does for a system call. The valid mask
        // decides which of the filled-in fields count, so a mode change may pass 0 as the size.
        file* f = file_of(fd);
        iattr attr{};
        attr.ia_valid = valid;
        attr.ia_size = size;
        attr.ia_mode = mode;
        inode* ino = file_inode(f);
        // notify_change expects its caller to hold the inode lock.
        inode_lock(ino);
        int err = notify_change(&nop_mnt_idmap, f->f_path.dentry, &attr, nullptr);
        inode_unlock(ino);
        return err;
    }
};

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // The search moves on by one character, so overlapping matches count too: "aa" occurs twice in
    // "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Runs first: the warning is printed once per boot.
TEST_F(Memfd, NoExecFlagWarnsOnceAndGivesAnExecutableUnsealableFile)
{
    libtest::log_capture log;
    long fd = create("a", 0);
    ASSERT_GE(fd, 0);
    ASSERT_GE(create("b", 0), 0);
    // Two flagless calls were made above, yet the log may hold the line only once.
    EXPECT_EQ(count_of(log.text(), "]: memfd_create() called without MFD_EXEC or MFD_NOEXEC_SEAL set\n"), 1u)
        << log.text();
    EXPECT_NE(log.text().find(std::string(current->comm) + "[" + std::to_string(current->pid) + "]"),
              std::string::npos);
    EXPECT_EQ(mode_of(fd), S_IFREG | 0777);
    // A file made without MFD_ALLOW_SEALING starts with the seal that forbids further seals. The
    // attempt to add one fails and leaves the set as it was.
    EXPECT_EQ(seals_of(fd), F_SEAL_SEAL);
    EXPECT_EQ(memfd_fcntl(file_of(fd), F_ADD_SEALS, F_SEAL_GROW), -EPERM);
    EXPECT_EQ(seals_of(fd), F_SEAL_SEAL);
}

// One row of the flag table. The mode and seals columns are read only when error is 0.
struct flag_case {
    const char* what;
    unsigned flags;
    long error;  // 0: a descriptor
    umode_t mode;
    u32 seals;
};

TEST_F(Memfd, FlagTable)
{
    // MFD_NOEXEC_SEAL makes the file sealable by itself, so adding MFD_ALLOW_SEALING changes
    // nothing. Invalid combinations are refused before huge pages are: MFD_HUGETLB with an unknown
    // bit gives -EINVAL, not -ENOSYS. The size bits are valid only together with MFD_HUGETLB.
    const flag_case cases[] = {
        {"exec", MFD_EXEC, 0, 0777, F_SEAL_SEAL},
        {"close on exec", MFD_EXEC | MFD_CLOEXEC, 0, 0777, F_SEAL_SEAL},
        {"sealable", MFD_EXEC | MFD_ALLOW_SEALING, 0, 0777, 0},
        {"sealable, no exec flag", MFD_ALLOW_SEALING, 0, 0777, 0},
        {"no exec", MFD_NOEXEC_SEAL, 0, 0666, F_SEAL_EXEC},
        {"no exec, sealable", MFD_NOEXEC_SEAL | MFD_ALLOW_SEALING, 0, 0666, F_SEAL_EXEC},
        {"both exec flags", MFD_EXEC | MFD_NOEXEC_SEAL, -EINVAL, 0, 0},
        {"unknown bit", 0x20, -EINVAL, 0, 0},
        {"size bits without huge pages", 21u << 26, -EINVAL, 0, 0},
        {"huge pages", MFD_HUGETLB, -ENOSYS, 0, 0},
        {"huge pages of a size", MFD_HUGETLB | MFD_EXEC | (21u << 26), -ENOSYS, 0, 0},
        {"huge pages, unknown bit", MFD_HUGETLB | 0x20, -EINVAL, 0, 0},
        {"huge pages, both exec flags", MFD_HUGETLB | MFD_EXEC | MFD_NOEXEC_SEAL, -EINVAL, 0, 0},
    };
    for (const auto& c : cases) {
        int before = next_fd();
        long fd = create("t", c.flags);
        if (c.error) {
            EXPECT_EQ(fd, c.error) << c.what;
            EXPECT_EQ(next_fd(), before) << c.what << ": no descriptor is left behind";
            continue;
        }
        // The call must return exactly the descriptor that was free before it, so nothing else was
        // reserved on the way.
        ASSERT_EQ(fd, before) << c.what;
        file* f = file_of(fd);
        EXPECT_EQ(mode_of(fd), S_IFREG | c.mode) << c.what;
        EXPECT_EQ(seals_of(fd), c.seals) << c.what;
        EXPECT_EQ(f->f_mode & (FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE),
                  FMODE_READ | FMODE_WRITE | FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE)
            << c.what;
        EXPECT_TRUE(f->f_flags & O_LARGEFILE) << c.what;
        EXPECT_EQ(file_inode(f)->i_size, 0) << c.what;
    }
}

TEST_F(Memfd, ExecPolicyOfTheNamespace)
{
    libtest::log_capture log;
    // At 1 the policy only changes the default: a call with neither exec flag gets a sealed,
    // non-executable file, while an explicit MFD_EXEC still works.
    init_pid_ns.memfd_noexec_scope = 1;
    long fd = create("p", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mode_of(fd), S_IFREG | 0666);
    EXPECT_EQ(seals_of(fd), F_SEAL_EXEC);
    fd = create("p", MFD_EXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mode_of(fd), S_IFREG | 0777);

    // At 2 an explicit MFD_EXEC is refused with -EACCES and a log line. A call with neither flag
    // still succeeds, because it falls back to the non-executable form.
    init_pid_ns.memfd_noexec_scope = 2;
    int before = next_fd();
    EXPECT_EQ(create("p", MFD_EXEC), -EACCES);
    EXPECT_EQ(next_fd(), before);
    EXPECT_NE(log.text().find("]: memfd_create() requires MFD_NOEXEC_SEAL with vm.memfd_noexec=2\n"),
              std::string::npos)
        << log.text();
    fd = create("p", 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(mode_of(fd), S_IFREG | 0666);
    EXPECT_EQ(seals_of(fd), F_SEAL_EXEC);
    fd = create("p", MFD_NOEXEC_SEAL);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(seals_of(fd), F_SEAL_EXEC);
}

TEST_F(Memfd, NamesUpToTheLimit)
{
    // The prefix "memfd:" takes 6 characters and 249 more make 255, the longest file name
    // component. One more character gives -EINVAL.
    std::string longest(249, 'n');
    long fd = create(longest, MFD_EXEC);
    ASSERT_GE(fd, 0);
    dentry* d = file_of(fd)->f_path.dentry;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->d_name.name), d->d_name.len), "memfd:" + longest);

    int before = next_fd();
    EXPECT_EQ(create(std::string(250, 'n'), MFD_EXEC), -EINVAL);
    EXPECT_EQ(next_fd(), before);

    fd = create("", MFD_EXEC);
    ASSERT_GE(fd, 0);
    d = file_of(fd)->f_path.dentry;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d->d_name.name), d->d_name.len), "memfd:");

    // A name outside user memory, and one that runs into the hole.
    before = next_fd();
    EXPECT_EQ(create_at(END + PAGE_SIZE, MFD_EXEC), -EFAULT);
    // The ten characters fill the last mapped bytes, so the search for the terminator reads on at
    // END, where nothing is mapped.
    put_name(END - 10, std::string(10, 'x'), false);
    EXPECT_EQ(create_at(END - 10, MFD_EXEC), -EFAULT);
    EXPECT_EQ(next_fd(), before);
}

TEST_F(Memfd, SealsRefuseWhatTheyForbid)
{
    long fd = create("s", MFD_EXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    file* f = file_of(fd);
    // Three pages leave room to try both a smaller and a larger size.
    ASSERT_EQ(change(fd, ATTR_SIZE, 3 * 4096), 0);

    // The bit lies outside the six seals, which together make 0x3F. The call after it uses a
    // command that memfd_fcntl does not handle.
    EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, 0x40), -EINVAL);
    EXPECT_EQ(memfd_fcntl(f, 1035, 0), -EINVAL);

    ASSERT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_SHRINK), 0);
    EXPECT_EQ(change(fd, ATTR_SIZE, 4096), -EPERM);
    EXPECT_EQ(change(fd, ATTR_SIZE, 4 * 4096), 0);
    EXPECT_EQ(file_inode(f)->i_size, 4 * 4096);

    // Seals add up: with shrinking already forbidden, the size is now fixed at four pages.
    ASSERT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_GROW), 0);
    EXPECT_EQ(change(fd, ATTR_SIZE, 5 * 4096), -EPERM);
    EXPECT_EQ(change(fd, ATTR_SIZE, 4 * 4096), 0);  // the same size is no change
    EXPECT_EQ(seals_of(fd), F_SEAL_SHRINK | F_SEAL_GROW);

    ASSERT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_EXEC), 0);
    // The new mode would drop the execute bits, which the exec seal forbids, so the file keeps
    // 0777.
    EXPECT_EQ(change(fd, ATTR_MODE, 0, S_IFREG | 0644), -EPERM);
    EXPECT_EQ(mode_of(fd) & 07777, 0777);
    // An executable file's exec seal also seals writes.
    EXPECT_EQ(seals_of(fd), F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_EXEC | F_SEAL_WRITE | F_SEAL_FUTURE_WRITE);
    EXPECT_LT(atomic_read(&f->f_mapping->writable_mmaps), 0) << "writable shared mappings are kept out";

    ASSERT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_SEAL), 0);
    // Once F_SEAL_SEAL is set, even a seal already present or an empty set is refused.
    EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_SHRINK), -EPERM);
    EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, 0), -EPERM);
    EXPECT_EQ(seals_of(fd), 0x3Fu);
}

TEST_F(Memfd, SealsNeedAWritableTmpfsFile)
{
    long fd = create("r", MFD_EXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    file* f = file_of(fd);
    // The mode is put back below because the same file stays open until TearDown.
    unsigned mode = f->f_mode;
    f->f_mode &= ~FMODE_WRITE;  // as a read-only reopening would be
    EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_GROW), -EPERM);
    EXPECT_EQ(memfd_fcntl(f, F_GET_SEALS, 0), 0);
    f->f_mode = mode;

    // A file of another file system.
    walkfs::instance inst;
    vfsmount* m = walkfs::mount_instance(&inst);
    ASSERT_FALSE(IS_ERR(m));
    inode* ino = new_inode(m->mnt_sb);
    ino->i_mode = S_IFREG | 0644;
    // Built by hand with just the fields set here. It is marked writable so that the refusal comes
    // from the file system it belongs to and not from a missing write mode.
    file other{};
    other.f_mode = FMODE_READ | FMODE_WRITE;
    other.f_inode = ino;
    other.f_mapping = ino->i_mapping;
    EXPECT_EQ(memfd_fcntl(&other, F_GET_SEALS, 0), -EINVAL);
    EXPECT_EQ(memfd_fcntl(&other, F_ADD_SEALS, F_SEAL_GROW), -EINVAL);
    EXPECT_EQ(memfd_file_seals_ptr(&other), nullptr);
    EXPECT_NE(memfd_file_seals_ptr(f), nullptr);
    // The inode belongs to the mount's superblock, so it is released before the mount. The
    // instance lives on the stack, so the teardown is settled before it goes out of scope.
    iput(ino);
    mntput(m);
    walkfs::settle();
}

TEST_F(Memfd, WriteSealWaitsForNoWritableSharedMapping)
{
    long fd = create("w", MFD_EXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    file* f = file_of(fd);
    address_space* mapping = f->f_mapping;
    // A writable shared mapping counts itself as the mapping layer does.
    atomic_inc(&mapping->writable_mmaps);
    // The counter is positive while writable shared mappings exist and negative while they are
    // forbidden. The write seal has to take it from 0 to -1, which a count of 1 prevents. The grow
    // seal asked for in the same call is not added either.
    EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW), -EBUSY);
    EXPECT_EQ(seals_of(fd), 0u) << "a failed seal adds nothing";
    EXPECT_EQ(atomic_read(&mapping->writable_mmaps), 1);
    // The future-write seal leaves existing mappings alone.
    EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
    EXPECT_EQ(atomic_read(&mapping->writable_mmaps), 1);

    atomic_dec(&mapping->writable_mmaps);  // the mapping is gone
    EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE), 0);
    EXPECT_EQ(atomic_read(&mapping->writable_mmaps), -1);
    // Sealing again does not count twice.
    EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE), 0);
    // A second decrement would leave -2.
    EXPECT_EQ(atomic_read(&mapping->writable_mmaps), -1);
    EXPECT_EQ(seals_of(fd), F_SEAL_FUTURE_WRITE | F_SEAL_WRITE);
}

TEST_F(Memfd, WriteSealWaitsForPinnedPagesThenGivesUp)
{
    long fd = create("pin", MFD_EXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    file* f = file_of(fd);
    inode* ino = file_inode(f);
    address_space* mapping = f->f_mapping;
    ASSERT_EQ(change(fd, ATTR_SIZE, 4 * 4096), 0);
    folio* pages[3];
    for (unsigned long i = 0; i < 3; ++i) {
        // Each folio comes back locked and with a reference for the caller. The lock is released
        // at once, but the reference is kept.
        ASSERT_EQ(shmem_get_folio(ino, i, &pages[i], SHMEM_GET_WRITE), 0);
        ASSERT_NE(pages[i], nullptr);
        folio_unlock(pages[i]);
    }
    // Page 0: only the cache's own reference. Page 1: mapped once, with the
    // mapping's reference. Page 2: pinned by an extra reference.
    folio_put(pages[0]);
    // The scan looks for references that neither the cache nor a mapping explains. Page 1 has two
    // references, one for the cache and one for its mapping, so nothing is left over. Page 2 also
    // has two but no mapping, so one is unexplained and blocks the seal.
    atomic_inc(&pages[1]->pg._mapcount);

    unsigned long start = jiffies;
    EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE), -EBUSY);
    // Sleeps of 1, 2, 4 and 8 ticks lie between the scans.
    EXPECT_GE(long(jiffies - start), 15);
    EXPECT_EQ(seals_of(fd), 0u);
    // The ban on writable mappings taken for the attempt must be undone when it fails, or later
    // shared mappings would be refused without a seal.
    EXPECT_EQ(atomic_read(&mapping->writable_mmaps), 0);
    EXPECT_FALSE(xa_marked(&mapping->folios, PAGECACHE_TAG_TOWRITE)) << "no tag is left behind";

    // With the extra reference gone only the cache holds page 2, so the same call now succeeds.
    folio_put(pages[2]);
    EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE), 0);
    EXPECT_EQ(seals_of(fd), F_SEAL_WRITE);
    EXPECT_EQ(atomic_read(&mapping->writable_mmaps), -1);
    EXPECT_FALSE(xa_marked(&mapping->folios, PAGECACHE_TAG_TOWRITE));

    // Takes back the pretended mapping and its reference before TearDown releases the file.
    atomic_dec(&pages[1]->pg._mapcount);
    folio_put(pages[1]);
}

// The running task as a user process with an address space of its own,
// for as long as it lives.
class user_address_space {
public:
    user_address_space()
    {
        mm_ = mm_alloc();
        EXPECT_NE(mm_, nullptr);
        // The start address and the search function are set by hand, so that a mapping request
        // without an address can find a free range.
        mm_->map_base = 0x40000000;
        mm_->get_area = arch_get_unmapped_area;
        std::memcpy(saved_rlim_, current->signal->rlimits, sizeof(saved_rlim_));
        // Both values of these three limits are raised to the 32-bit maximum while the object
        // lives. The limits belong to the running task's signal state, so the whole table is saved
        // first.
        for (int index : {2, 8, 9}) {
            current->signal->rlimits[index][0] = 0xffffffffu;
            current->signal->rlimits[index][1] = 0xffffffffu;
        }
        saved_mm_ = current->mm;
        saved_active_ = current->active_mm;
        saved_dir_ = current->thread.page_dir;
        saved_flags_ = current->flags;
        // While this flag is set the task counts as a kernel thread, which has no user memory of
        // its own.
        current->flags &= ~PF_KTHREAD;
        current->mm = mm_;
        current->active_mm = mm_;
        // From here on the fixture's name pages are no longer visible, so create must not be
        // called while the object exists.
        current->thread.page_dir = reinterpret_cast<unsigned long>(mm_->pgd);
        local_flush_tlb_all();
    }
    ~user_address_space()
    {
        // The task is switched back before mmput, so that the address space is no longer in use
        // when its last reference goes. Mappings a test left behind are removed with it.
        current->mm = saved_mm_;
        current->active_mm = saved_active_;
        current->thread.page_dir = saved_dir_;
        current->flags = saved_flags_;
        local_flush_tlb_all();
        std::memcpy(current->signal->rlimits, saved_rlim_, sizeof(saved_rlim_));
        mmput(mm_);
    }
    mm_struct* mm() const { return mm_; }

private:
    mm_struct* mm_ = nullptr;
    mm_struct* saved_mm_ = nullptr;
    mm_struct* saved_active_ = nullptr;
    unsigned long saved_dir_ = 0;
    unsigned int saved_flags_ = 0;
    decltype(current->signal->rlimits) saved_rlim_{};
};

// tmpfs file operations that can map the file (no page is faulted in).
int map_file(file*, vm_area_struct* vma)
{
    // No seal is checked here, so the refusals and cleared flags the tests see come from the
    // mapping layer. The tests never touch the mapped memory.
    vma->vm_ops = &generic_file_vm_ops;
    return 0;
}

file_operations mappable_fops()
{
    // Only mmap is replaced. The file keeps a pointer to the table, so callers store the returned
    // copy in a static.
    file_operations fops = shmem_file_operations;
    fops.mmap = map_file;
    return fops;
}

TEST_F(Memfd, WriteSealAgainstRealSharedMappings)
{
    long fd = create("m", MFD_EXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    file* f = file_of(fd);
    ASSERT_EQ(change(fd, ATTR_SIZE, 2 * 4096), 0);
    static const file_operations fops = mappable_fops();
    const file_operations* saved_fops = f->f_op;
    f->f_op = &fops;
    {
        user_address_space as;
        long shared = long(vm_mmap_pgoff(f, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 0));
        ASSERT_GT(shared, 0);
        // The shared mapping above raised the writable count, so the seal has to wait until the
        // range is unmapped.
        EXPECT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE), -EBUSY);
        EXPECT_EQ(seals_of(fd), 0u);
        ASSERT_EQ(vm_munmap(static_cast<unsigned long>(shared), 4096), 0);

        // A private writable mapping never writes to the file.
        long priv = long(vm_mmap_pgoff(f, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0));
        ASSERT_GT(priv, 0);
        // The private mapping is still in place and does not stand in the way, since its writes go
        // to copies of the pages.
        ASSERT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_WRITE), 0);
        ASSERT_EQ(vm_munmap(static_cast<unsigned long>(priv), 4096), 0);

        EXPECT_EQ(long(vm_mmap_pgoff(f, 0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, 0)), -EPERM);
        priv = long(vm_mmap_pgoff(f, 0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, 0));
        EXPECT_GT(priv, 0);
        // A read-only shared view may never be made writable.
        long view = long(vm_mmap_pgoff(f, 0, 4096, PROT_READ, MAP_SHARED, 0));
        ASSERT_GT(view, 0);
        vm_area_struct* vma = find_vma(as.mm(), static_cast<unsigned long>(view));
        ASSERT_NE(vma, nullptr);
        // Without VM_MAYWRITE a later protection change cannot add write access, which would
        // otherwise get round the seal.
        EXPECT_FALSE(vma->vm_flags & VM_MAYWRITE);
        EXPECT_TRUE(vma->vm_flags & VM_SHARED);
    }
    // The block has ended by now, so the mappings made with the replaced table are gone before the
    // old one returns.
    f->f_op = saved_fops;
}

TEST_F(Memfd, FutureWriteSealKeepsReadOnlyViewsReadOnly)
{
    long fd = create("fw", MFD_EXEC | MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    file* f = file_of(fd);
    ASSERT_EQ(change(fd, ATTR_SIZE, 4096), 0);
    static const file_operations fops = mappable_fops();
    const file_operations* saved_fops = f->f_op;
    f->f_op = &fops;
    {
        user_address_space as;
        long before = long(vm_mmap_pgoff(f, 0, 4096, PROT_READ, MAP_SHARED, 0));
        ASSERT_GT(before, 0);
        // Succeeds although a shared view exists, because this seal affects only mappings made
        // after it.
        ASSERT_EQ(memfd_fcntl(f, F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);
        long view = long(vm_mmap_pgoff(f, 0, 4096, PROT_READ, MAP_SHARED, 0));
        ASSERT_GT(view, 0);
        // The older view keeps the right to become writable, while the one made after the seal has
        // lost it.
        EXPECT_TRUE(find_vma(as.mm(), static_cast<unsigned long>(before))->vm_flags & VM_MAYWRITE);
        EXPECT_FALSE(find_vma(as.mm(), static_cast<unsigned long>(view))->vm_flags & VM_MAYWRITE);
    }
    f->f_op = saved_fops;
}

// Pairs a file mode with the full seal set expected after F_SEAL_EXEC alone is added.
struct exec_case {
    umode_t mode;
    u32 seals;
};

TEST_F(Memfd, ExecSealOfAnExecutableFileSealsWritesToo)
{
    // 0x1E joins the shrink, grow, write and future-write seals: 2 + 4 + 8 + 16. The owner's
    // execute bit in 0700 is enough to bring them in, while 0644 has no execute bit and gets the
    // exec seal alone.
    const exec_case cases[] = {
        {0755, F_SEAL_EXEC | 0x1E},
        {0700, F_SEAL_EXEC | 0x1E},
        {0644, F_SEAL_EXEC},
    };
    for (const auto& c : cases) {
        long fd = create("x", MFD_EXEC | MFD_ALLOW_SEALING);
        ASSERT_GE(fd, 0);
        // The mode has to be set before sealing, since the exec seal then refuses changes to the
        // execute bits.
        ASSERT_EQ(change(fd, ATTR_MODE, 0, S_IFREG | c.mode), 0);
        EXPECT_EQ(memfd_fcntl(file_of(fd), F_ADD_SEALS, F_SEAL_EXEC), 0);
        EXPECT_EQ(seals_of(fd), c.seals) << std::oct << c.mode;
    }
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Runs only after InitGoogleTest has taken its own options out of argv, so that test filters
    // apply.
    return walkfs::run_all_tests();
}
