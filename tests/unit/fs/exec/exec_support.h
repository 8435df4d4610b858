// Program execution on the simulated board: a child process with an address
// space of its own calls execve through the system-call handler; the test
// formats registered here take files that start with their magic, commit the
// exec and set the new stack up, and record what the exec record held.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/tlbflush.h>
#include <orvek/binfmts.h>
#include <orvek/coredump.h>
#include <orvek/cred.h>
#include <orvek/host/platform.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mman.h>
#include <orvek/nsproxy.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/sysctl.h>
#include <orvek/thread_state.h>
#include <orvek/timer.h>
#include <orvek/uaccess.h>

#include "exec_internal.h"
#include "fs/open/tmpfs_root.h"
#include "support/kernel_log.h"

namespace exectest {

using namespace orvek;

constexpr unsigned long NR_EXECVE = 11;
constexpr unsigned long NR_GETPID = 20;
constexpr unsigned long NR_MMAP2 = 192;
constexpr unsigned long NR_EXECVEAT = 362;

// The child's user memory: names and vectors, and room for long strings.
constexpr unsigned long U = 0x20000000;
constexpr unsigned long U_SIZE = 0x40000;

// The file magics of the test formats (the first byte is not printable, so
// a file nobody takes leads to a module request).
inline const std::string TST_MAGIC = "\x7fTST";
inline const std::string RDR_MAGIC = "\x7fRDR";
// The fifth byte of a TST file: how the load goes.
constexpr char LOAD_PLAIN = '0';
constexpr char LOAD_FAIL_AFTER_COMMIT = 'F';
constexpr char LOAD_EXEC_STACK = 'X';
// Where the TST loader puts the stack top (the strings move down to it).
constexpr unsigned long TST_STACK_TOP = 0xbf000000;

// What the TST loader saw and made.
struct load_record {
    int loads = 0;
    std::string filename, interp_name;
    bool fd_path_set = false, comm_from_dentry = false;
    unsigned exec_flags = 0;
    int argc = 0, envc = 0;
    int unsafe_mask = 0;
    bool secure_exec = false;
    int commit_result = 1;
    int stack_result = 1;
    unsigned long arg_pos = 0, execfn_pos = 0;
    unsigned long stack_start = 0, stack_end = 0, stack_flags = 0;
};
inline load_record seen;

inline int tst_load(bprm* b)
{
    if (std::memcmp(b->head, TST_MAGIC.data(), 4) != 0)
        return -ENOEXEC;
    seen.loads++;
    seen.filename = b->filename;
    seen.interp_name = b->interp_name;
    seen.fd_path_set = b->fd_path != nullptr;
    seen.comm_from_dentry = b->comm_from_dentry;
    seen.exec_flags = b->exec_flags;
    seen.argc = b->argc;
    seen.envc = b->envc;
    seen.unsafe_mask = b->unsafe_mask;
    int ret = begin_new_exec(b);
    seen.commit_result = ret;
    seen.secure_exec = b->secure_exec;
    if (ret)
        return ret;
    if (b->head[4] == LOAD_FAIL_AFTER_COMMIT)
        return -ENOMEM;
    setup_new_exec(b);
    // The stack top is TST_STACK_TOP exactly: the random offset the
    // architecture takes off it (which moves the top a page down when it
    // lies within 16 bytes of a page) is the ELF loader's, tested there.
    const unsigned personality = current->personality;
    current->personality |= ADDR_NO_RANDOMIZE;
    ret = setup_arg_pages(b, TST_STACK_TOP, b->head[4] == LOAD_EXEC_STACK ? EXSTACK_ENABLE_X : EXSTACK_DEFAULT);
    current->personality = personality;
    seen.stack_result = ret;
    if (ret)
        return ret;
    seen.arg_pos = b->arg_pos;
    seen.execfn_pos = b->execfn_pos;
    vm_area_struct* vma = find_vma(current->mm, b->arg_pos);
    if (vma) {
        seen.stack_start = vma->vm_start;
        seen.stack_end = vma->vm_end;
        seen.stack_flags = vma->vm_flags;
    }
    finalize_exec(b);
    return 0;
}

// A file "\x7fRDR<path>" runs the program at path next, with the shape a
// "#!" line gives: argv[0] is replaced by the path, then the file's name.
inline int rdr_load(bprm* b)
{
    if (std::memcmp(b->head, RDR_MAGIC.data(), 4) != 0)
        return -ENOEXEC;
    // The name of a descriptor closed at exec would not exist for the
    // program to open again.
    if (b->exec_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
        return -ENOENT;
    std::string target(b->head + 4, ::strnlen(b->head + 4, BINPRM_BUF_SIZE - 4));
    if (int ret = remove_arg_zero(b))
        return ret;
    if (int ret = copy_string_kernel(b->interp_name, b))
        return ret;
    b->argc++;
    if (int ret = copy_string_kernel(target.c_str(), b))
        return ret;
    b->argc++;
    if (int ret = bprm_change_interp(target.c_str(), b))
        return ret;
    file* f = open_exec(target.c_str());
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    b->interpreter_file = f;
    return 0;
}

inline binfmt tst_format = {.lh = {}, .owner = nullptr, .load_binary = tst_load, .load_shlib = nullptr,
                            .core_dump = nullptr, .min_coredump = 0};
inline binfmt rdr_format = {.lh = {}, .owner = nullptr, .load_binary = rdr_load, .load_shlib = nullptr,
                            .core_dump = nullptr, .min_coredump = 0};

// The kernel log so far, as one text.
using test_support::kernel_log;

inline size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Runs a sysctl entry's handler as a read (write 0, the text in *out) or a
// write of text: the handler's result.
inline int sysctl_call(ctl_table* t, int write, std::string text, std::string* out = nullptr)
{
    char buf[256] = {};
    std::memcpy(buf, text.data(), std::min(text.size(), sizeof buf));
    size_t len = write ? std::min(text.size(), sizeof buf) : sizeof buf;
    loff_t pos = 0;
    int ret = t->proc_handler(t, write, buf, &len, &pos);
    if (out)
        *out = std::string(buf, len);
    return ret;
}

// ---- The child process ----

// Gives the running thread an address space of its own with U_SIZE bytes of
// user memory at U, as a user program has before it calls exec.
inline void enter_user_space()
{
    task_struct* self = current;
    mm_struct* mm = mm_alloc();
    ASSERT_NE(mm, nullptr);
    mm->map_base = 0x40000000;
    mm->get_area = arch_get_unmapped_area;
    mm->mm_flags = (mm->mm_flags & ~MMF_DUMP_MODE) | SUID_DUMP_USER;
    self->flags &= ~PF_KTHREAD;
    self->mm = mm;
    self->active_mm = mm;
    self->thread.page_dir = reinterpret_cast<unsigned long>(mm->pgd);
    local_flush_tlb_all();
    constexpr unsigned long anon = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED;
    ASSERT_EQ(host_syscall(NR_MMAP2, U, U_SIZE, PROT_READ | PROT_WRITE, anon, ~0ul, 0), long(U));
}

// Makes the running process one of user uid and group gid without
// capabilities, as setresuid and setresgid would.
inline void become_user(kuid_t uid, kgid_t gid)
{
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    c->uid = c->euid = c->suid = c->fsuid = uid;
    c->gid = c->egid = c->sgid = c->fsgid = gid;
    c->cap_effective = c->cap_permitted = c->cap_inheritable = 0;
    user_struct* u = alloc_uid(uid);
    ASSERT_NE(u, nullptr);
    free_uid(c->user);
    c->user = u;
    ASSERT_EQ(set_cred_ucounts(c), 0);
    commit_creds(c);
    set_dumpable(current->mm, int(SUID_DUMP_USER));
}

// Lays strings and a null-ended vector of their addresses out in user
// memory from *at; the vector's address.
inline unsigned long user_vector(const std::vector<std::string>& strings, unsigned long* at)
{
    std::vector<u32> ptrs;
    for (const std::string& s : strings) {
        EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(*at), s.c_str(), s.size() + 1), 0u);
        ptrs.push_back(u32(*at));
        *at += (s.size() + 4) & ~3ul;
    }
    ptrs.push_back(0);
    unsigned long vec = *at;
    EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(vec), ptrs.data(), ptrs.size() * 4), 0u);
    *at += ptrs.size() * 4;
    return vec;
}

inline unsigned long user_string(const std::string& s, unsigned long* at)
{
    unsigned long addr = *at;
    EXPECT_EQ(copy_to_user(reinterpret_cast<void __user*>(addr), s.c_str(), s.size() + 1), 0u);
    *at += (s.size() + 4) & ~3ul;
    return addr;
}

// The strings of the new stack from addr to the end of the string area.
inline std::vector<std::string> user_strings(unsigned long from, unsigned long to)
{
    std::vector<std::string> out;
    std::string cur;
    for (unsigned long a = from; a < to; ++a) {
        char c = 0;
        if (copy_from_user(&c, reinterpret_cast<const void __user*>(a), 1))
            break;
        if (c == '\0') {
            out.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return out;
}

// Runs body as a new process (a child of the caller) and waits for it: the
// wait status.
inline int run_process(std::function<void()> body, const char* name = "exectest")
{
    int nr = kernel_thread(
        [](void* arg) -> int {
            enter_user_space();
            (*static_cast<std::function<void()>*>(arg))();
            do_exit(0);
        },
        &body, name, SIGCHLD);
    EXPECT_GT(nr, 0);
    int status = -1;
    EXPECT_EQ(kernel_wait4(nr, &status, 0, nullptr), nr);
    return status;
}

// execve from the child: its result (on success the call returns into
// the new program, which is the rest of the child's body).
inline long execve(const std::string& path, const std::vector<std::string>* argv,
                   const std::vector<std::string>* envp, unsigned long* at)
{
    unsigned long name = user_string(path, at);
    unsigned long a = argv ? user_vector(*argv, at) : 0;
    unsigned long e = envp ? user_vector(*envp, at) : 0;
    return host_syscall(NR_EXECVE, name, a, e);
}
inline long execveat(int fd, const std::string& path, const std::vector<std::string>& argv, unsigned flags,
                     unsigned long* at)
{
    unsigned long name = user_string(path, at);
    unsigned long a = user_vector(argv, at);
    return host_syscall(NR_EXECVEAT, static_cast<unsigned long>(fd), name, a, 0, flags);
}


class ExecTest : public opentest::TmpfsRoot {
protected:
    void SetUp() override
    {
        TmpfsRoot::SetUp();
        uid_cache_init();  // the per-user records other users' processes need
        register_binfmt(&tst_format);
        register_binfmt(&rdr_format);
        seen = load_record{};
        saved_dumpable_ = suid_dumpable;
    }
    void TearDown() override
    {
        if (made_ns_) {
            current->nsproxy->mnt_ns = saved_ns_;
            free_mnt_ns(made_ns_);
            made_ns_ = nullptr;
        }
        real_mount(m)->mnt_ns_ = nullptr;
        unregister_binfmt(&rdr_format);
        unregister_binfmt(&tst_format);
        suid_dumpable = saved_dumpable_;
        TmpfsRoot::TearDown();
    }

    // A regular file with the given contents and mode.
    void write_file(const std::string& name, const std::string& contents, umode_t mode = 0755)
    {
        ASSERT_EQ(creat(name, mode), 0) << name;
        int err = 0;
        file* f = open(name, O_WRONLY, &err);
        ASSERT_NE(f, nullptr) << err;
        loff_t pos = 0;
        ASSERT_EQ(kernel_write(f, contents.data(), contents.size(), &pos), ssize_t(contents.size()));
        fput(f);
        settle();
    }
    void program(const std::string& name, char how = LOAD_PLAIN)
    {
        write_file(name, TST_MAGIC + std::string(1, how) + "payload");
    }

    // Makes the tmpfs mount one of the caller's mount namespace, as a
    // mounted root is: only such a mount honours set-id bits.
    void mount_in_namespace()
    {
        saved_ns_ = current->nsproxy->mnt_ns;
        if (!saved_ns_) {
            made_ns_ = alloc_mnt_ns(&init_user_ns, false);
            ASSERT_FALSE(IS_ERR(made_ns_));
            current->nsproxy->mnt_ns = made_ns_;
        }
        real_mount(m)->mnt_ns_ = current->nsproxy->mnt_ns;
    }

    int saved_dumpable_ = 0;
    mnt_ns* saved_ns_ = nullptr;
    mnt_ns* made_ns_ = nullptr;
};

}  // namespace exectest
