// Program execution as the rest of the kernel sees it: the record of one
// execution in progress, the format handlers and their registry, the
// services a handler calls, and a task's command name.
//
// TODO(interim): the registry and the handler services are the exec core's
// stand-ins of fs/exec_interim.cpp until that core exists.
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
struct coredump_params;

// unsafe_mask: why set-id and file capabilities may not fully apply.
constexpr int LSM_UNSAFE_SHARE = 0x1;
constexpr int LSM_UNSAFE_PTRACE = 0x2;
constexpr int LSM_UNSAFE_NO_NEW_PRIVS = 0x4;

// The personality bits a set-id or privilege-gaining execution clears.
constexpr unsigned PER_CLEAR_ON_SETID = 0x00740000;

constexpr size_t BINPRM_BUF_SIZE = 256;

// One execution in progress, allocated zero-filled.
struct bprm {
    vm_area_struct* stack_vma;
    unsigned long stack_vma_pages;
    mm_struct* new_mm;
    unsigned long arg_pos;
    unsigned long arg_floor;
    unsigned int pass_execfd : 1;
    unsigned int creds_from_execfd : 1;
    unsigned int secure_exec : 1;  // privilege-gaining, reported to the program
    unsigned int committed : 1;
    unsigned int comm_from_dentry : 1;
    struct file* exec_file;
    struct file* interpreter_file;
    struct file* file;  // the file being loaded now
    cred* new_cred;  // the prepared credentials until committed
    int unsafe_mask;  // LSM_UNSAFE_*
    unsigned int personality_clear;
    int argc;
    int envc;
    const char* filename;
    const char* interp_name;
    const char* fd_path;
    unsigned int exec_flags;
    int exec_fd;
    unsigned long execfn_pos;
    unsigned long stack_limit[2];  // current and maximum stack limit
    char head[BINPRM_BUF_SIZE];
};

// exec_flags: the file is not readable by the caller; the /dev/fd name dies
// with the exec because its descriptor is close-on-exec.
constexpr unsigned int BINPRM_FLAGS_ENFORCE_NONDUMP = 0x1;
constexpr unsigned int BINPRM_FLAGS_PATH_INACCESSIBLE = 0x4;

// How many handler passes one exec may take; the last may not ask for
// another file.
constexpr int MAX_BINFMT_PASSES = 6;

// setup_arg_pages: the stack's execute permission as the program asks.
constexpr int EXSTACK_DEFAULT = 0;
constexpr int EXSTACK_DISABLE_X = 1;
constexpr int EXSTACK_ENABLE_X = 2;

// An executable-format handler, a static record registered once.
// load_binary returns 0 or a negative error; -ENOEXEC means "not mine".
struct binfmt {
    list_head lh;
    module* owner;
    int (*load_binary)(bprm* b);
    int (*load_shlib)(file* f);
    int (*core_dump)(coredump_params* cprm);
    unsigned long min_coredump;
};

ORVEK_C_BEGIN
// The format registry: insert puts fmt at the head of the search, else at
// its tail.
void __register_binfmt(binfmt* fmt, int insert);
void unregister_binfmt(binfmt* fmt);
inline void register_binfmt(binfmt* fmt) { __register_binfmt(fmt, 0); }
// The built-in handlers' registrations, run at start-up: scripts are
// searched before ELF programs.
int init_script_binfmt();
int init_elf_binfmt();
// Records fmt as the current address space's format.
void set_binfmt(binfmt* fmt);
// Offers b to every registered handler in order: the first result other
// than -ENOEXEC, or any result once b is committed.
int search_binary_handler(bprm* b);

// Services for the format handlers. open_exec opens another file (an
// interpreter) for execution, write-denied: the file or an error pointer.
file* open_exec(const char* name);
// Drops the first argument string of the new stack: 0 or -EFAULT.
int remove_arg_zero(bprm* b);
// Copies a kernel string below the strings already on the new stack: 0,
// -E2BIG or -EFAULT.
int copy_string_kernel(const char* arg, bprm* b);
// Makes interp the name of the file really executed: 0 or -ENOMEM.
int bprm_change_interp(const char* interp, bprm* b);
// The commit sequence, in the order a handler calls it. Past
// begin_new_exec the old image is gone.
void would_dump(bprm* b, file* f);
[[nodiscard]] int begin_new_exec(bprm* b);
void setup_new_exec(bprm* b);
[[nodiscard]] int setup_arg_pages(bprm* b, unsigned long stack_top, int executable_stack);
void finalize_exec(bprm* b);

// Sets tsk's 16-byte command name from buf (cut to 15 bytes, terminated);
// exec is true when a new program does it.
void __set_task_comm(task_struct* tsk, const char* buf, bool exec);
// Copies tsk's command name, terminated, into buf of buf_size bytes.
char* __get_task_comm(char* buf, size_t buf_size, task_struct* tsk);
ORVEK_C_END

}  // namespace orvek
