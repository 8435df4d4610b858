// Register sets: groups of a task's saved processor state that the platform
// describes (general registers, SPE registers, ...), fetched for tracers and
// core dumps.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;
struct user_regset;

// Where a read operation writes: the next byte and the room left.
struct membuf {
    void* p;
    size_t left;
};
static_assert(sizeof(membuf) == 8);

// Bytes left unfilled, or a negative error.
using user_regset_get2_fn = int (*)(task_struct* target, const user_regset* regset, membuf to);
using user_regset_set_fn = int (*)(task_struct* target, const user_regset* regset, unsigned pos, unsigned count,
                                   const void* kbuf, const void __user* ubuf);
using user_regset_active_fn = int (*)(task_struct* target, const user_regset* regset);
using user_regset_writeback_fn = int (*)(task_struct* target, const user_regset* regset, int immediate);

struct user_regset {
    user_regset_get2_fn regset_get;
    user_regset_set_fn set;
    user_regset_active_fn active;
    user_regset_writeback_fn writeback;
    unsigned n;      // elements
    unsigned size;   // bytes per element
    unsigned align;
    unsigned bias;
    unsigned core_note_type;
};
static_assert(sizeof(user_regset) == 36);
static_assert(__builtin_offsetof(user_regset, n) == 16 && __builtin_offsetof(user_regset, core_note_type) == 32);

struct user_regset_view {
    const char* name;
    const user_regset* regsets;
    unsigned n;
    u32 e_flags;
    u16 e_machine;
    u8 ei_osabi;
};

ORVEK_C_BEGIN
// Bytes filled, -EOPNOTSUPP without a read operation, or the read's error.
int regset_get(task_struct* target, const user_regset* regset, unsigned size, void* data);
// As regset_get into a new zeroed buffer the caller frees with kvfree.
int regset_get_alloc(task_struct* target, const user_regset* regset, unsigned size, void** data);
// The set at index, from its start (offset is not used), to user memory.
int copy_regset_to_user(task_struct* target, const user_regset_view* view, unsigned setno, unsigned offset,
                        unsigned size, void __user* data);
ORVEK_C_END

}  // namespace orvek
