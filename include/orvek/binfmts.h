// Program execution as the rest of the kernel sees it: the record of one
// execution in progress and a task's command name.
//
// TODO(interim): only the execution record and the command-name helpers,
// until the program loader exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct vm_area_struct;
struct mm_struct;
struct file;
struct cred;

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

ORVEK_C_BEGIN
// Sets tsk's 16-byte command name from buf (cut to 15 bytes, terminated);
// exec is true when a new program does it.
void __set_task_comm(task_struct* tsk, const char* buf, bool exec);
// Copies tsk's command name, terminated, into buf of buf_size bytes.
char* __get_task_comm(char* buf, size_t buf_size, task_struct* tsk);
ORVEK_C_END

}  // namespace orvek
