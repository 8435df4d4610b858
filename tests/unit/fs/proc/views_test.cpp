// The memory views of a process, read from the test's own /proc directory:
// "maps" lines with their padding and names, "mem" reads, writes and seeks,
// the write-force policy, "cmdline" of a process that rewrote its title,
// "environ" and "auxv".
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/sched.h>
#include <orvek/sched/mm.h>

#include "internal.h"
#include "pid_support.h"

namespace {

using namespace orvek;
using namespace pid_support;

constexpr unsigned long HEAP = 0x20000000;
constexpr unsigned long DATA = 0x20010000;  // two pages, then a hole
constexpr unsigned long HOLE = DATA + 2 * PAGE_SIZE;
constexpr unsigned long VDSO = 0x30000000;
constexpr unsigned long STACK = 0x7ff00000;
constexpr unsigned long ARGS = 0x7ff00100;

const vm_special_mapping vdso_mapping = {"[vdso]", nullptr, nullptr, nullptr};

class ProcViews : public ProcFixture {
protected:
    void SetUp() override
    {
        ProcFixture::SetUp();
        map(HEAP, PAGE_SIZE);
        map(DATA, 2 * PAGE_SIZE);
        map(STACK, 2 * PAGE_SIZE);
        mm_->brk_start = HEAP;
        mm_->brk = HEAP + 0x800;
        mm_->stack_start = STACK + PAGE_SIZE + 0x10;
        mmap_write_lock(mm_);
        vm_area_struct* v = _install_special_mapping(mm_, VDSO, PAGE_SIZE, VM_READ | VM_EXEC, &vdso_mapping);
        mmap_write_unlock(mm_);
        ASSERT_FALSE(IS_ERR_OR_NULL(v));
        self = std::to_string(tgid_of(current));
        saved_policy = proc_mem_force_override;
    }
    void TearDown() override
    {
        proc_mem_force_override = saved_policy;
        ProcFixture::TearDown();
    }

    // Sets the argument and environment areas (args then env, adjacent).
    void set_args(const std::string& args, const std::string& env)
    {
        put(ARGS, args + env);
        mm_->args_start = ARGS;
        mm_->args_end = ARGS + args.size();
        mm_->env_start = mm_->args_end;
        mm_->env_end = mm_->env_start + env.size();
    }

    file* open_mem(int flags = O_RDWR)
    {
        file* f = open_at(m, self + "/mem", flags);
        EXPECT_FALSE(IS_ERR(f));
        return f;
    }

    std::string self;
    int saved_policy = 0;
};

// Fields and padding fill 48 columns; a space separates the name.
TEST_F(ProcViews, MapsLinesArePaddedToTheNameColumn)
{
    std::string text = read(self + "/maps");
    const std::string want =
        "10000000-10001000 rw-p 00000000 00:00 0 \n"
        "20000000-20001000 rw-p 00000000 00:00 0          [heap]\n"
        "20010000-20012000 rw-p 00000000 00:00 0 \n"
        "30000000-30001000 r-xp 00000000 00:00 0          [vdso]\n"
        "7ff00000-7ff02000 rw-p 00000000 00:00 0          [stack]\n";
    EXPECT_EQ(text, want);
    for (size_t at = 0; (at = text.find('[', at)) != std::string::npos; at++)
        EXPECT_EQ(at - (text.rfind('\n', at) + 1), 49u) << text.substr(at, 8);
}

TEST_F(ProcViews, MapsReadInSmallPiecesIsTheSameText)
{
    std::string whole = read(self + "/maps");
    EXPECT_EQ(read(self + "/maps", nullptr, 7), whole);
}

TEST_F(ProcViews, MapsAndAuxvOfAKernelThreadAreEmpty)
{
    kernel_sleeper k;
    EXPECT_EQ(read(k.dir() + "/maps"), "");
    EXPECT_EQ(read(k.dir() + "/auxv"), "");
    EXPECT_EQ(read(k.dir() + "/environ"), "");
}

TEST_F(ProcViews, MemReadsUpToAHoleAndFailsAtIt)
{
    put(DATA + 2 * PAGE_SIZE - 4, "WXYZ");
    file* f = open_mem(O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = loff_t(HOLE - 4);
    EXPECT_EQ(vfs_read(f, ustr(BASE), 16, &pos), 4);
    EXPECT_EQ(get(BASE, 4), "WXYZ");
    EXPECT_EQ(pos, loff_t(HOLE));
    EXPECT_EQ(vfs_read(f, ustr(BASE), 16, &pos), -EIO);
    EXPECT_EQ(pos, loff_t(HOLE));
    // A read larger than one bounce page crosses pages.
    put(DATA + PAGE_SIZE - 1, "ab");
    pos = loff_t(DATA + PAGE_SIZE - 1);
    EXPECT_EQ(vfs_read(f, ustr(BASE), 2, &pos), 2);
    EXPECT_EQ(get(BASE, 2), "ab");
    fput(f);
}

TEST_F(ProcViews, MemWritesTheTarget)
{
    file* f = open_mem();
    ASSERT_FALSE(IS_ERR(f));
    put(BASE, "hello");
    loff_t pos = loff_t(DATA + 100);
    EXPECT_EQ(vfs_write(f, ustr(BASE), 5, &pos), 5);
    EXPECT_EQ(get(DATA + 100, 5), "hello");
    pos = loff_t(HOLE);
    EXPECT_EQ(vfs_write(f, ustr(BASE), 5, &pos), -EIO);
    fput(f);
}

TEST_F(ProcViews, MemSeeksToUpperHalfAddressesAsSuccess)
{
    file* f = open_mem(O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_TRUE(f->f_mode & FMODE_UNSIGNED_OFFSET);
    current->ti.flags &= ~TIF_NOERROR;
    EXPECT_EQ(vfs_llseek(f, 0xF0000000, SEEK_SET), loff_t(0xF0000000));
    EXPECT_TRUE(current->ti.flags & TIF_NOERROR);
    current->ti.flags &= ~TIF_NOERROR;
    EXPECT_EQ(vfs_llseek(f, 0x10, SEEK_CUR), loff_t(0xF0000010));
    EXPECT_EQ(vfs_llseek(f, 0, SEEK_END), -EINVAL);
    EXPECT_EQ(f->f_pos, loff_t(0xF0000010));
    fput(f);
}

TEST_F(ProcViews, ForceOverrideBootOption)
{
    struct {
        const char* word;
        int start;
        int ret;
        int after;
    } cases[] = {
        {"always", PROC_MEM_FORCE_NEVER, 0, PROC_MEM_FORCE_ALWAYS},
        {"ptrace", PROC_MEM_FORCE_ALWAYS, 0, PROC_MEM_FORCE_PTRACE},
        {"never", PROC_MEM_FORCE_ALWAYS, 0, PROC_MEM_FORCE_NEVER},
        {"sometimes", PROC_MEM_FORCE_PTRACE, 0, PROC_MEM_FORCE_PTRACE},
        {"", PROC_MEM_FORCE_NEVER, 0, PROC_MEM_FORCE_NEVER},
        {nullptr, PROC_MEM_FORCE_PTRACE, -EINVAL, PROC_MEM_FORCE_PTRACE},
    };
    for (const auto& c : cases) {
        proc_mem_force_override = c.start;
        std::string w = c.word ? c.word : "";
        EXPECT_EQ(early_proc_mem_force_override(c.word ? w.data() : nullptr), c.ret) << w;
        EXPECT_EQ(proc_mem_force_override, c.after) << w;
    }
}

// A write into a read-only mapping is forced through by policy only: the
// test is no tracer of itself, so "ptrace" refuses like "never".
TEST_F(ProcViews, ForcedWritesOfAReadOnlyMappingFollowThePolicy)
{
    vm_area_struct* vma = find_vma(mm_, DATA);
    ASSERT_NE(vma, nullptr);
    struct {
        int policy;
        ssize_t ret;
    } cases[] = {
        {PROC_MEM_FORCE_NEVER, -EIO},
        {PROC_MEM_FORCE_PTRACE, -EIO},
        {PROC_MEM_FORCE_ALWAYS, 2},
    };
    put(BASE, "ok");
    for (const auto& c : cases) {
        mmap_write_lock(mm_);
        vma->vm_flags &= ~VM_WRITE;
        mmap_write_unlock(mm_);
        proc_mem_force_override = c.policy;
        file* f = open_mem();
        ASSERT_FALSE(IS_ERR(f));
        loff_t pos = loff_t(DATA + 8);
        EXPECT_EQ(vfs_write(f, ustr(BASE), 2, &pos), c.ret) << c.policy;
        fput(f);
    }
    EXPECT_EQ(get(DATA + 8, 2), "ok");
}

TEST_F(ProcViews, CmdlineAndEnviron)
{
    set_args(std::string("prog\0-v\0", 8), std::string("A=1\0B=22\0", 9));
    EXPECT_EQ(read(self + "/cmdline"), std::string("prog\0-v\0", 8));
    EXPECT_EQ(read(self + "/cmdline", nullptr, 3), std::string("prog\0-v\0", 8));
    // Separate areas: still only the arguments.
    mm_->env_start = ARGS + 100;
    mm_->env_end = ARGS + 109;
    EXPECT_EQ(read(self + "/cmdline"), std::string("prog\0-v\0", 8));
    set_args(std::string("prog\0-v\0", 8), std::string("A=1\0B=22\0", 9));
    EXPECT_EQ(read(self + "/environ"), std::string("A=1\0B=22\0", 9));

    // At an offset equal to the environment's size there is nothing left.
    file* f = open_at(m, self + "/environ", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 9;
    EXPECT_EQ(vfs_read(f, ustr(BASE), 100, &pos), 0);
    pos = 4;
    EXPECT_EQ(vfs_read(f, ustr(BASE), 100, &pos), 5);
    EXPECT_EQ(get(BASE, 5), std::string("B=22\0", 5));
    fput(f);
}

// An environment that runs into a hole reads up to the hole; the bytes
// already copied are the result.
TEST_F(ProcViews, EnvironEndingInAHoleKeepsWhatWasRead)
{
    put(HOLE - 6, std::string("K=abc\0", 6));
    mm_->env_start = HOLE - 6;
    mm_->env_end = HOLE + 10;
    file* f = open_at(m, self + "/environ", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 0;
    EXPECT_EQ(vfs_read(f, ustr(BASE), 100, &pos), 6);
    EXPECT_EQ(get(BASE, 6), std::string("K=abc\0", 6));
    EXPECT_EQ(pos, 6);
    EXPECT_EQ(vfs_read(f, ustr(BASE), 100, &pos), 0);
    fput(f);
}

// A process that wrote a longer title over its arguments (and on into its
// environment) without a NUL at the end of the argument area: the title up
// to its first NUL.
TEST_F(ProcViews, CmdlineOfARewrittenTitle)
{
    set_args(std::string("ab\0", 3), std::string("E=1\0F=2222222222222\0", 20));
    put(ARGS, std::string("daemon: idle\0zz", 15));
    EXPECT_EQ(read(self + "/cmdline"), std::string("daemon: idle\0", 13));
    EXPECT_EQ(read(self + "/cmdline", nullptr, 5), std::string("daemon: idle\0", 13));
    // Past the first page nothing is shown of a rewritten title.
    file* f = open_at(m, self + "/cmdline", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    loff_t pos = 20;
    EXPECT_EQ(vfs_read(f, ustr(BASE), 100, &pos), 0);
    fput(f);
    // Not yet set up by exec: empty.
    mm_->env_end = 0;
    EXPECT_EQ(read(self + "/cmdline"), "");
}

TEST_F(ProcViews, AuxvEndsWithTheTerminatingPair)
{
    mm_->saved_auxv[0] = 6;  // the page-size key
    mm_->saved_auxv[1] = PAGE_SIZE;
    mm_->saved_auxv[2] = 0;
    mm_->saved_auxv[3] = 0;
    std::string text = read(self + "/auxv");
    ASSERT_EQ(text.size(), 4 * sizeof(unsigned long));
    unsigned long words[4];
    std::memcpy(words, text.data(), sizeof words);
    EXPECT_EQ(words[0], 6u);
    EXPECT_EQ(words[1], PAGE_SIZE);
    EXPECT_EQ(words[2], 0u);
}

TEST_F(ProcViews, ViewsOfAnExitedProcessAreEmptyOrGone)
{
    user_proc p;
    const std::string dir = p.dir();
    file* maps = open_at(m, dir + "/maps", O_RDONLY);
    ASSERT_FALSE(IS_ERR(maps));
    p.release();
    loff_t pos = 0;
    EXPECT_EQ(vfs_read(maps, ustr(BASE), 100, &pos), -ESRCH);
    fput(maps);
}

}  // namespace
