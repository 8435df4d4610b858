// What the two halves of program execution share, and what their tests
// reach: the record's life, the argument pages and their charge.
#pragma once

#include <orvek/binfmts.h>
#include <orvek/compiler.h>

namespace orvek {

struct filename;
struct page;

ORVEK_C_BEGIN
// A record for an exec of name from fd, with its new address space and its
// one-page stack area: the record or an error pointer.
bprm* alloc_bprm(int fd, filename* name);
// Releases everything the record still holds (any stage).
void free_bprm(bprm* b);
// Charges the stack area's pages to the caller's address space (0: takes
// the charge back).
void acct_arg_size(bprm* b, unsigned long pages);
// The page of the new stack at pos, pinned (grown down to it when writing),
// or null.
page* get_arg_page(bprm* b, unsigned long pos, bool write);
// The argument-space rule: sets arg_floor, or -E2BIG.
int bprm_stack_limits(bprm* b);
// The flags of a new stack area before the handler chooses.
unsigned long exec_stack_flags();
// kernel_execve's body.
int kernel_execve_common(const char* filename, const char* const* argv, const char* const* envp);
ORVEK_C_END

}  // namespace orvek
