// Program execution: the record of one execution in progress, the registry of
// executable-format handlers, the services a handler calls while it loads a
// program and commits the exec, the dumpable mode helpers' neighbours and a
// task's command name.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct vm_area_struct;
struct mm_struct;
struct file;
struct cred;
struct module;
struct path;
struct pt_regs;
struct core_dump_job;

// unsafe_mask: why set-id and file capabilities may not fully apply.
constexpr int LSM_UNSAFE_SHARE = 0x1;
constexpr int LSM_UNSAFE_PTRACE = 0x2;
constexpr int LSM_UNSAFE_NO_NEW_PRIVS = 0x4;

// The personality bits a set-id or privilege-gaining execution clears.
constexpr unsigned PER_CLEAR_ON_SETID = 0x00740000;
// The personality bit that makes readable mappings executable.
constexpr unsigned READ_IMPLIES_EXEC = 0x00400000;

constexpr size_t BINPRM_BUF_SIZE = 256;
// The longest argument or environment string, its NUL included.
constexpr unsigned long MAX_ARG_STRLEN = 0x20000;
// The most strings one vector may hold.
constexpr int MAX_ARG_STRINGS = 0x7fffffff;
// The first stack area of a new address space: one page below the task size.
constexpr unsigned long EXEC_STACK_TOP = 0xc0000000;
// How far the stack grows beyond the strings at set-up.
constexpr unsigned long EXEC_STACK_EXPAND = 0x20000;
// Handler passes of one exec: the last may not ask for another file.
constexpr int EXEC_MAX_PASSES = 6;

// exec_flags.
constexpr unsigned BINPRM_FLAGS_ENFORCE_NONDUMP = 0x1;
constexpr unsigned BINPRM_FLAGS_PATH_INACCESSIBLE = 0x4;

// setup_arg_pages' executable_stack.
constexpr int EXSTACK_DEFAULT = 0;
constexpr int EXSTACK_DISABLE_X = 1;
constexpr int EXSTACK_ENABLE_X = 2;

// The VMA marker of a stack whose arguments are not in place yet; the pages
// of such a stack must not be moved or reclaimed by their address.
constexpr unsigned long VM_STACK_INCOMPLETE_SETUP = 0x8000 | 0x10000;

// One execution in progress, allocated zero-filled by alloc_bprm.
struct bprm {
    vm_area_struct* stack_vma;
    unsigned long stack_vma_pages;  // pages of stack_vma charged to the caller
    mm_struct* new_mm;  // handed over by begin_new_exec, then null
    unsigned long arg_pos;
    unsigned long arg_floor;
    unsigned int pass_execfd : 1;
    unsigned int creds_from_execfd : 1;
    unsigned int secure_exec : 1;  // privilege-gaining, reported to the program
    unsigned int committed : 1;  // past the point of no return
    unsigned int comm_from_dentry : 1;
    struct file* exec_file;
    struct file* interpreter_file;
    struct file* file;  // the file being loaded now, write-denied
    cred* new_cred;  // the prepared credentials until committed
    int unsafe_mask;  // LSM_UNSAFE_*
    unsigned int personality_clear;
    int argc;
    int envc;
    const char* filename;
    const char* interp_name;  // filename, or a copy of its own
    const char* fd_path;
    unsigned int exec_flags;
    int exec_fd;
    unsigned long execfn_pos;
    unsigned long stack_limit[2];  // current and maximum stack limit
    char head[BINPRM_BUF_SIZE];
};

// An executable-format handler, a static record registered once.
struct binfmt {
    list_head lh;
    module* owner;
    int (*load_binary)(bprm* b);  // 0, -ENOEXEC (not mine) or an error
    int (*load_shlib)(file* f);
    int (*core_dump)(core_dump_job* job);  // non-zero when a core was written
    unsigned long min_coredump;
};

ORVEK_C_BEGIN
// ---- The format registry ----
// Links fmt at the head of the list (insert non-zero) or at its tail.
void __register_binfmt(binfmt* fmt, int insert);
void unregister_binfmt(binfmt* fmt);
// Records fmt as the current address space's format, moving the module pin.
void set_binfmt(binfmt* fmt);
// The built-in handlers' registrations, run at start-up: scripts are
// searched before ELF programs.
int init_script_binfmt();
int init_elf_binfmt();

// ---- Entry points ----
long sys_execve(pt_regs* regs);
long sys_execveat(pt_regs* regs);

// ---- Services for the format handlers ----
// Opens an interpreter for execution relative to the current directory:
// the file (write-denied) or an error pointer.
file* open_exec(const char* name);
// Steps arg_pos over the first argument string: 0 or -EFAULT.
int remove_arg_zero(bprm* b);
// Copies a kernel string onto the new stack below the others: 0 or -E2BIG.
int copy_string_kernel(const char* arg, bprm* b);
// Names the file really executed: 0 or -ENOMEM.
int bprm_change_interp(const char* interp, bprm* b);

// ---- Exec commit and the new stack (in this order) ----
void would_dump(bprm* b, file* f);
// The point of no return: 0 or a negative error.
[[nodiscard]] int begin_new_exec(bprm* b);
void setup_new_exec(bprm* b);
// Moves the argument area to stack_top: 0 or a negative error.
[[nodiscard]] int setup_arg_pages(bprm* b, unsigned long stack_top, int executable_stack);
void finalize_exec(bprm* b);

// Start-up: the "suid_dumpable" sysctl.
void init_fs_exec_sysctls();

// Sets tsk's 16-byte command name from buf (cut to 15 bytes, zero-filled);
// exec is true when a new program does it.
void __set_task_comm(task_struct* tsk, const char* buf, bool exec);
// Copies tsk's command name, zero-filled, into buf of buf_size bytes.
char* __get_task_comm(char* buf, size_t buf_size, task_struct* tsk);
ORVEK_C_END

inline void register_binfmt(binfmt* fmt) { __register_binfmt(fmt, 0); }

}  // namespace orvek
