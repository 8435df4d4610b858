// Program execution of mutated files: the input becomes the file /prog on a
// tmpfs root, which the running task (PID 1, in an address space of its
// own) executes. The ELF loader checks its header and program headers,
// maps its segments and builds the stack; a "#!" line goes through the
// script loader, whose interpreter may be /prog itself (up to the nesting
// limit), the board interpreter /lib/ld-test.so, or a name that does not
// exist. Every input must end in an error, a new image or the forced
// SIGSEGV after the point of no return, leaving nothing behind.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <orvek/binfmts.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/mm.h>
#include <orvek/maple_tree.h>
#include <orvek/mm_types.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/rmap.h>
#include <orvek/sched/mm.h>
#include <orvek/sched/task.h>
#include <orvek/sched/signal.h>
#include <orvek/shmem_fs.h>
#include <orvek/signal.h>
#include <orvek/start.h>
#include <orvek/task_work.h>
#include <orvek/thread_state.h>
#include <orvek/init_syscalls.h>
#include <orvek/host/platform.h>
#include <orvek/arch/ptrace.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

// Writes a whole file of the tmpfs root.
bool put_file(const char* name, const void* data, size_t size, umode_t mode)
{
    file* f = filp_open(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (IS_ERR(f))
        return false;
    loff_t pos = 0;
    bool ok = size == 0 || kernel_write(f, data, size, &pos) == ssize_t(size);
    fput(f);
    // The last reference goes at the task's next return: before that the
    // file still counts as open for writing and would refuse execution.
    task_work_run();
    return ok;
}

fuzz::task_root* run_root;

void setup(void*)
{
    fuzz::file_caches_init();
    // The root for the whole run: never given back, but kept where the
    // leak checker sees it.
    run_root = new fuzz::task_root(fuzz::mount_tmpfs(nullptr));
    init_script_binfmt();
    init_elf_binfmt();
    std::ifstream in(ORVEK_FUZZ_LDSO, std::ios::binary);
    std::string ldso((std::istreambuf_iterator<char>(in)), {});
    if (ldso.empty() || init_mkdir("/lib", 0755) ||
        !put_file("/lib/ld-test.so", ldso.data(), ldso.size(), 0755))
        std::abort();
}

struct exec_input {
    const uint8_t* data;
    size_t size;
};

void run(void* arg)
{
    auto* in = static_cast<exec_input*>(arg);
    if (!put_file("/prog", in->data, in->size, 0755))
        std::abort();

    mm_struct* saved_mm = current->mm;
    mm_struct* saved_active = current->active_mm;
    unsigned saved_flags = current->flags;
    unsigned saved_personality = current->personality;
    unsigned long saved_regs = current->thread.user_frame;
    unsigned long saved_dir = current->thread.page_dir;
    unsigned saved_group_flags = current->signal->group_flags;
    char saved_comm[sizeof(current->comm)];
    std::memcpy(saved_comm, current->comm, sizeof(saved_comm));
    pt_regs regs{};

    mm_struct* first = mm_alloc();
    if (!first)
        std::abort();
    current->mm = current->active_mm = first;
    current->flags &= ~PF_KTHREAD;
    current->personality = ADDR_NO_RANDOMIZE;
    current->thread.user_frame = reinterpret_cast<unsigned long>(&regs);

    const char* const argv[] = {"/prog", "an argument", nullptr};
    const char* const envp[] = {"HOME=/", "TERM=vt102", nullptr};
    kernel_execve("/prog", argv, envp);

    // Back to the kernel task: the image (the new one, or the first space
    // when the execution failed early) goes with its last user.
    mm_struct* mm = current->mm;
    current->mm = saved_mm;
    current->active_mm = saved_active;
    current->thread.page_dir = saved_dir;
    if (mm)
        mmput(mm);
    current->flags = saved_flags;
    current->personality = saved_personality;
    current->thread.user_frame = saved_regs;
    __set_task_comm(current, saved_comm, false);
    // A failure after the point of no return forces SIGSEGV, which also
    // ends the process's immunity as init.
    flush_signals(current);
    current->signal->group_flags = saved_group_flags;
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::exec_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
