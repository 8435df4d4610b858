// Services of the memory core used by the library.
//
// TODO(interim): reading a task's command line, until user address spaces
// exist; until then no task has one. The user-page lookups, fault-in and
// no-fault copies below walk the running task's page tables directly until
// the memory-mapping layer provides them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct page;

// Flags of the user-page lookups.
constexpr unsigned FOLL_WRITE = 0x1;
constexpr unsigned FOLL_NOFAULT = 0x20;
constexpr unsigned FOLL_PCI_P2PDMA = 0x400;

ORVEK_C_BEGIN
// Copies up to buflen bytes of the task's argument area (arguments separated
// by NUL bytes) into buffer; returns the bytes copied.
int get_cmdline(task_struct* task, char* buffer, int buflen);

// Takes a reference on (pin: pins) each of nr_pages user pages from the
// page-aligned address start, faulting them in unless FOLL_NOFAULT is given;
// returns the pages stored (possibly fewer) or a negative error.
int get_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages);
int pin_user_pages_fast(unsigned long start, int nr_pages, unsigned gup_flags, page** pages);
void unpin_user_page(page* p);
// Bytes of the user range that could not be faulted in (readable, or
// writeable without changing the contents).
size_t fault_in_readable(const char __user* uaddr, size_t size);
size_t fault_in_safe_writeable(const char __user* uaddr, size_t size);
// 0, or -EFAULT on any failure; never sleeps on a fault.
long copy_to_user_nofault(void __user* dst, const void* src, size_t size);
// Hardened check of the kernel side of a user copy.
void __check_object_size(const void* ptr, unsigned long n, bool to_user);
// The page mapped at a vmalloc or module address; whether an address is one.
page* vmalloc_to_page(const void* addr);
bool is_vmalloc_or_module_addr(const void* addr);
ORVEK_C_END

}  // namespace orvek
