/*
 * The user-space values of the I/O priority system calls: the class field
 * of a priority and its classes, and the "which" argument. Plain
 * enumerators with no includes, so that the kernel and the board's user
 * programs (in C) read the same values.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

enum {
    IOPRIO_CLASS_SHIFT = 13,
    IOPRIO_CLASS_NONE = 0,
    IOPRIO_CLASS_RT = 1,  /* real time */
    IOPRIO_CLASS_BE = 2,  /* best effort */
    IOPRIO_CLASS_IDLE = 3,
};

enum {
    IOPRIO_WHO_PROCESS = 1, /* a thread by ID, 0 = the caller */
    IOPRIO_WHO_PGRP = 2,    /* a process group, 0 = the caller's */
    IOPRIO_WHO_USER = 3,    /* the threads of a user */
};

#ifdef __cplusplus
}  // namespace orvek
#endif
