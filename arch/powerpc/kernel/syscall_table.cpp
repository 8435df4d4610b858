// The system-call table: one handler per number, 0 to 452. Numbers without
// an implementation run sys_ni_syscall (-ENOSYS); the handlers of features
// this build lacks are functions of the same body (kernel/sys_ni.cpp). The
// calls of subsystems not built yet run sys_ni_syscall too, each entry
// naming the handler its subsystem puts in its place:
// TODO(interim): the socket calls (socketcall, socket to recvmmsg), until the socket layer defines them.
// TODO(interim): the module calls (init_module, delete_module, finit_module), until the module loader defines them.
// TODO(interim): the PCI configuration calls (pciconfig_*), until the PCI code defines them.
// TODO(interim): the I/O priority calls (ioprio_set, ioprio_get), until the block layer defines them.
// TODO(interim): the bpf call, until the BPF code defines it.
#include <orvek/binfmts.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/d_path.h>
#include <orvek/dirent.h>
#include <orvek/errno.h>
#include <orvek/eventfd.h>
#include <orvek/eventpoll.h>
#include <orvek/fcntl.h>
#include <orvek/mqueue.h>
#include <orvek/fdtable.h>
#include <orvek/filelock.h>
#include <orvek/fs.h>
#include <orvek/futex.h>
#include <orvek/hrtimer.h>
#include <orvek/inotify.h>
#include <orvek/ipc.h>
#include <orvek/key.h>
#include <orvek/membarrier.h>
#include <orvek/memfd.h>
#include <orvek/mm.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/nsproxy.h>
#include <orvek/oom.h>
#include <orvek/pid.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/poll.h>
#include <orvek/posix-timers.h>
#include <orvek/process_calls.h>
#include <orvek/ptrace.h>
#include <orvek/random.h>
#include <orvek/reboot.h>
#include <orvek/resource.h>
#include <orvek/sched/core.h>
#include <orvek/sched/task.h>
#include <orvek/signal.h>
#include <orvek/signalfd.h>
#include <orvek/splice.h>
#include <orvek/statfs.h>
#include <orvek/syscalls.h>
#include <orvek/syslog.h>
#include <orvek/time.h>
#include <orvek/timerfd.h>
#include <orvek/uid_calls.h>
#include <orvek/utsname.h>
#include <orvek/xattr.h>
#if defined(ORVEK_PPC)
#include <orvek/arch/signal.h>
#endif

namespace orvek {

// The signal-frame calls are the board's (kernel/signal_32.cpp). The host's
// kernel library does not hold that file, nor its header (the tests of the
// signal frames link it, and call the handlers directly), so the host's table
// answers -ENOSYS there.
#if defined(ORVEK_PPC)
#define ORVEK_SIGNAL_FRAME_CALL(name) sys_##name
#else
// The argument is dropped here, so the host build never forms the names sys_sigreturn,
// sys_rt_sigreturn, sys_swapcontext or sys_debug_setcontext, and needs neither a declaration nor a
// definition of them. Entry 119, for example, becomes plain sys_ni_syscall. The entries 119, 172,
// 249 and 256 go through this macro; a further handler that only the board defines has to do the
// same, or the host build fails on an undeclared or undefined name.
#define ORVEK_SIGNAL_FRAME_CALL(name) sys_ni_syscall
#endif

// Position alone gives an entry its number: the numbers in the comments are not checked, and since
// the handlers share one type, the compiler accepts two swapped entries. Unused numbers therefore
// keep a sys_ni_syscall line. Without the one at 17, sys_stat would answer call 17, later entries
// would each move down by one, and the last slot would be a null pointer. Dispatch tests the
// number against NR_syscalls but not the handler for null, so each slot needs a function. Too many
// entries fail to compile; too few do not.
const syscall_fn_t sys_call_table[NR_syscalls] = {
    /*   0 */ sys_restart_syscall,
    /*   1 */ sys_exit,
    /*   2 */ sys_fork,
    /*   3 */ sys_read,
    /*   4 */ sys_write,
    /*   5 */ sys_open,
    /*   6 */ sys_close,
    /*   7 */ sys_waitpid,
    /*   8 */ sys_creat,
    /*   9 */ sys_link,
    /*  10 */ sys_unlink,
    /*  11 */ sys_execve,
    /*  12 */ sys_chdir,
    /*  13 */ sys_time32,
    /*  14 */ sys_mknod,
    /*  15 */ sys_chmod,
    /*  16 */ sys_lchown,
    /*  17 */ sys_ni_syscall,
    /*  18 */ sys_stat,
    /*  19 */ sys_lseek,
    /*  20 */ sys_getpid,
    /*  21 */ sys_mount,
    /*  22 */ sys_oldumount,
    /*  23 */ sys_setuid,
    /*  24 */ sys_getuid,
    /*  25 */ sys_stime32,
    /*  26 */ sys_ptrace,
    /*  27 */ sys_alarm,
    /*  28 */ sys_fstat,
    /*  29 */ sys_pause,
    /*  30 */ sys_utime32,
    /*  31 */ sys_ni_syscall,
    /*  32 */ sys_ni_syscall,
    /*  33 */ sys_access,
    /*  34 */ sys_nice,
    /*  35 */ sys_ni_syscall,
    /*  36 */ sys_sync,
    /*  37 */ sys_kill,
    /*  38 */ sys_rename,
    /*  39 */ sys_mkdir,
    /*  40 */ sys_rmdir,
    /*  41 */ sys_dup,
    /*  42 */ sys_pipe,
    /*  43 */ sys_times,
    /*  44 */ sys_ni_syscall,
    /*  45 */ sys_brk,
    /*  46 */ sys_setgid,
    /*  47 */ sys_getgid,
    /*  48 */ sys_signal,
    /*  49 */ sys_geteuid,
    /*  50 */ sys_getegid,
    /*  51 */ sys_acct,
    /*  52 */ sys_umount,
    /*  53 */ sys_ni_syscall,
    /*  54 */ sys_ioctl,
    /*  55 */ sys_fcntl,
    /*  56 */ sys_ni_syscall,
    /*  57 */ sys_setpgid,
    /*  58 */ sys_ni_syscall,
    /*  59 */ sys_olduname,
    /*  60 */ sys_umask,
    /*  61 */ sys_chroot,
    /*  62 */ sys_ustat,
    /*  63 */ sys_dup2,
    /*  64 */ sys_getppid,
    /*  65 */ sys_getpgrp,
    /*  66 */ sys_setsid,
    /*  67 */ sys_sigaction,
    /*  68 */ sys_sgetmask,
    /*  69 */ sys_ssetmask,
    /*  70 */ sys_setreuid,
    /*  71 */ sys_setregid,
    /*  72 */ sys_sigsuspend,
    /*  73 */ sys_sigpending,
    /*  74 */ sys_sethostname,
    /*  75 */ sys_setrlimit,
    /*  76 */ sys_old_getrlimit,
    /*  77 */ sys_getrusage,
    /*  78 */ sys_gettimeofday,
    /*  79 */ sys_settimeofday,
    /*  80 */ sys_getgroups,
    /*  81 */ sys_setgroups,
    /*  82 */ sys_old_select,
    /*  83 */ sys_symlink,
    /*  84 */ sys_lstat,
    /*  85 */ sys_readlink,
    /*  86 */ sys_uselib,
    /*  87 */ sys_swapon,
    /*  88 */ sys_reboot,
    /*  89 */ sys_old_readdir,
    /*  90 */ sys_mmap,
    /*  91 */ sys_munmap,
    /*  92 */ sys_truncate,
    /*  93 */ sys_ftruncate,
    /*  94 */ sys_fchmod,
    /*  95 */ sys_fchown,
    /*  96 */ sys_getpriority,
    /*  97 */ sys_setpriority,
    /*  98 */ sys_ni_syscall,
    /*  99 */ sys_statfs,
    /* 100 */ sys_fstatfs,
    /* 101 */ sys_ni_syscall,
    /* 102 */ sys_ni_syscall,  // socketcall
    /* 103 */ sys_syslog,
    /* 104 */ sys_setitimer,
    /* 105 */ sys_getitimer,
    /* 106 */ sys_newstat,
    /* 107 */ sys_newlstat,
    /* 108 */ sys_newfstat,
    /* 109 */ sys_uname,
    /* 110 */ sys_ni_syscall,
    /* 111 */ sys_vhangup,
    /* 112 */ sys_ni_syscall,
    /* 113 */ sys_ni_syscall,
    /* 114 */ sys_wait4,
    /* 115 */ sys_swapoff,
    /* 116 */ sys_sysinfo,
    /* 117 */ sys_ipc,
    /* 118 */ sys_fsync,
    /* 119 */ ORVEK_SIGNAL_FRAME_CALL(sigreturn),
    /* 120 */ sys_clone,
    /* 121 */ sys_setdomainname,
    /* 122 */ sys_newuname,
    /* 123 */ sys_ni_syscall,
    /* 124 */ sys_adjtimex_time32,
    /* 125 */ sys_mprotect,
    /* 126 */ sys_sigprocmask,
    /* 127 */ sys_ni_syscall,
    /* 128 */ sys_ni_syscall,  // init_module
    /* 129 */ sys_ni_syscall,  // delete_module
    /* 130 */ sys_ni_syscall,
    /* 131 */ sys_quotactl,
    /* 132 */ sys_getpgid,
    /* 133 */ sys_fchdir,
    /* 134 */ sys_ni_syscall,
    /* 135 */ sys_sysfs,
    /* 136 */ sys_personality,
    /* 137 */ sys_ni_syscall,
    /* 138 */ sys_setfsuid,
    /* 139 */ sys_setfsgid,
    /* 140 */ sys_llseek,
    /* 141 */ sys_getdents,
    /* 142 */ sys_select,
    /* 143 */ sys_flock,
    /* 144 */ sys_msync,
    /* 145 */ sys_readv,
    /* 146 */ sys_writev,
    /* 147 */ sys_getsid,
    /* 148 */ sys_fdatasync,
    /* 149 */ sys_ni_syscall,
    /* 150 */ sys_mlock,
    /* 151 */ sys_munlock,
    /* 152 */ sys_mlockall,
    /* 153 */ sys_munlockall,
    /* 154 */ sys_sched_setparam,
    /* 155 */ sys_sched_getparam,
    /* 156 */ sys_sched_setscheduler,
    /* 157 */ sys_sched_getscheduler,
    /* 158 */ sys_sched_yield,
    /* 159 */ sys_sched_get_priority_max,
    /* 160 */ sys_sched_get_priority_min,
    /* 161 */ sys_sched_rr_get_interval_time32,
    /* 162 */ sys_nanosleep_time32,
    /* 163 */ sys_mremap,
    /* 164 */ sys_setresuid,
    /* 165 */ sys_getresuid,
    /* 166 */ sys_ni_syscall,
    /* 167 */ sys_poll,
    /* 168 */ sys_ni_syscall,
    /* 169 */ sys_setresgid,
    /* 170 */ sys_getresgid,
    /* 171 */ sys_prctl,
    /* 172 */ ORVEK_SIGNAL_FRAME_CALL(rt_sigreturn),
    /* 173 */ sys_rt_sigaction,
    /* 174 */ sys_rt_sigprocmask,
    /* 175 */ sys_rt_sigpending,
    /* 176 */ sys_rt_sigtimedwait_time32,
    /* 177 */ sys_rt_sigqueueinfo,
    /* 178 */ sys_rt_sigsuspend,
    /* 179 */ sys_ppc_pread64,
    /* 180 */ sys_ppc_pwrite64,
    /* 181 */ sys_chown,
    /* 182 */ sys_getcwd,
    /* 183 */ sys_capget,
    /* 184 */ sys_capset,
    /* 185 */ sys_sigaltstack,
    /* 186 */ sys_sendfile,
    /* 187 */ sys_ni_syscall,
    /* 188 */ sys_ni_syscall,
    /* 189 */ sys_vfork,
    /* 190 */ sys_getrlimit,
    /* 191 */ sys_ppc_readahead,
    /* 192 */ sys_mmap2,
    /* 193 */ sys_ppc_truncate64,
    /* 194 */ sys_ppc_ftruncate64,
    /* 195 */ sys_stat64,
    /* 196 */ sys_lstat64,
    /* 197 */ sys_fstat64,
    /* 198 */ sys_ni_syscall,  // pciconfig_read
    /* 199 */ sys_ni_syscall,  // pciconfig_write
    /* 200 */ sys_ni_syscall,  // pciconfig_iobase
    /* 201 */ sys_ni_syscall,
    /* 202 */ sys_getdents64,
    /* 203 */ sys_pivot_root,
    /* 204 */ sys_fcntl64,
    /* 205 */ sys_madvise,
    /* 206 */ sys_mincore,
    /* 207 */ sys_gettid,
    /* 208 */ sys_tkill,
    /* 209 */ sys_setxattr,
    /* 210 */ sys_lsetxattr,
    /* 211 */ sys_fsetxattr,
    /* 212 */ sys_getxattr,
    /* 213 */ sys_lgetxattr,
    /* 214 */ sys_fgetxattr,
    /* 215 */ sys_listxattr,
    /* 216 */ sys_llistxattr,
    /* 217 */ sys_flistxattr,
    /* 218 */ sys_removexattr,
    /* 219 */ sys_lremovexattr,
    /* 220 */ sys_fremovexattr,
    /* 221 */ sys_futex_time32,
    /* 222 */ sys_sched_setaffinity,
    /* 223 */ sys_sched_getaffinity,
    /* 224 */ sys_ni_syscall,
    /* 225 */ sys_ni_syscall,
    /* 226 */ sys_sendfile64,
    /* 227 */ sys_io_setup,
    /* 228 */ sys_io_destroy,
    /* 229 */ sys_io_getevents_time32,
    /* 230 */ sys_io_submit,
    /* 231 */ sys_io_cancel,
    /* 232 */ sys_set_tid_address,
    /* 233 */ sys_ppc32_fadvise64,
    /* 234 */ sys_exit_group,
    /* 235 */ sys_lookup_dcookie,
    /* 236 */ sys_epoll_create,
    /* 237 */ sys_epoll_ctl,
    /* 238 */ sys_epoll_wait,
    /* 239 */ sys_remap_file_pages,
    /* 240 */ sys_timer_create,
    /* 241 */ sys_timer_settime32,
    /* 242 */ sys_timer_gettime32,
    /* 243 */ sys_timer_getoverrun,
    /* 244 */ sys_timer_delete,
    /* 245 */ sys_clock_settime32,
    /* 246 */ sys_clock_gettime32,
    /* 247 */ sys_clock_getres_time32,
    /* 248 */ sys_clock_nanosleep_time32,
    /* 249 */ ORVEK_SIGNAL_FRAME_CALL(swapcontext),
    /* 250 */ sys_tgkill,
    /* 251 */ sys_utimes_time32,
    /* 252 */ sys_statfs64,
    /* 253 */ sys_fstatfs64,
    /* 254 */ sys_ppc_fadvise64_64,
    /* 255 */ sys_rtas,
    /* 256 */ ORVEK_SIGNAL_FRAME_CALL(debug_setcontext),
    /* 257 */ sys_ni_syscall,
    /* 258 */ sys_migrate_pages,
    /* 259 */ sys_mbind,
    /* 260 */ sys_get_mempolicy,
    /* 261 */ sys_set_mempolicy,
    /* 262 */ sys_mq_open,
    /* 263 */ sys_mq_unlink,
    /* 264 */ sys_mq_timedsend_time32,
    /* 265 */ sys_mq_timedreceive_time32,
    /* 266 */ sys_mq_notify,
    /* 267 */ sys_mq_getsetattr,
    /* 268 */ sys_kexec_load,
    /* 269 */ sys_add_key,
    /* 270 */ sys_request_key,
    /* 271 */ sys_keyctl,
    /* 272 */ sys_waitid,
    /* 273 */ sys_ni_syscall,  // ioprio_set
    /* 274 */ sys_ni_syscall,  // ioprio_get
    /* 275 */ sys_inotify_init,
    /* 276 */ sys_inotify_add_watch,
    /* 277 */ sys_inotify_rm_watch,
    /* 278 */ sys_spu_run,
    /* 279 */ sys_spu_create,
    /* 280 */ sys_pselect6_time32,
    /* 281 */ sys_ppoll_time32,
    /* 282 */ sys_unshare,
    /* 283 */ sys_splice,
    /* 284 */ sys_tee,
    /* 285 */ sys_vmsplice,
    /* 286 */ sys_openat,
    /* 287 */ sys_mkdirat,
    /* 288 */ sys_mknodat,
    /* 289 */ sys_fchownat,
    /* 290 */ sys_futimesat_time32,
    /* 291 */ sys_fstatat64,
    /* 292 */ sys_unlinkat,
    /* 293 */ sys_renameat,
    /* 294 */ sys_linkat,
    /* 295 */ sys_symlinkat,
    /* 296 */ sys_readlinkat,
    /* 297 */ sys_fchmodat,
    /* 298 */ sys_faccessat,
    /* 299 */ sys_get_robust_list,
    /* 300 */ sys_set_robust_list,
    /* 301 */ sys_move_pages,
    /* 302 */ sys_getcpu,
    /* 303 */ sys_epoll_pwait,
    /* 304 */ sys_utimensat_time32,
    /* 305 */ sys_signalfd,
    /* 306 */ sys_timerfd_create,
    /* 307 */ sys_eventfd,
    /* 308 */ sys_ppc_sync_file_range2,
    /* 309 */ sys_ppc_fallocate,
    /* 310 */ sys_subpage_prot,
    /* 311 */ sys_timerfd_settime32,
    /* 312 */ sys_timerfd_gettime32,
    /* 313 */ sys_signalfd4,
    /* 314 */ sys_eventfd2,
    /* 315 */ sys_epoll_create1,
    /* 316 */ sys_dup3,
    /* 317 */ sys_pipe2,
    /* 318 */ sys_inotify_init1,
    /* 319 */ sys_perf_event_open,
    /* 320 */ sys_preadv,
    /* 321 */ sys_pwritev,
    /* 322 */ sys_rt_tgsigqueueinfo,
    /* 323 */ sys_fanotify_init,
    /* 324 */ sys_fanotify_mark,
    /* 325 */ sys_prlimit64,
    /* 326 */ sys_ni_syscall,  // socket
    /* 327 */ sys_ni_syscall,  // bind
    /* 328 */ sys_ni_syscall,  // connect
    /* 329 */ sys_ni_syscall,  // listen
    /* 330 */ sys_ni_syscall,  // accept
    /* 331 */ sys_ni_syscall,  // getsockname
    /* 332 */ sys_ni_syscall,  // getpeername
    /* 333 */ sys_ni_syscall,  // socketpair
    /* 334 */ sys_ni_syscall,  // send
    /* 335 */ sys_ni_syscall,  // sendto
    /* 336 */ sys_ni_syscall,  // recv
    /* 337 */ sys_ni_syscall,  // recvfrom
    /* 338 */ sys_ni_syscall,  // shutdown
    /* 339 */ sys_ni_syscall,  // setsockopt
    /* 340 */ sys_ni_syscall,  // getsockopt
    /* 341 */ sys_ni_syscall,  // sendmsg
    /* 342 */ sys_ni_syscall,  // recvmsg
    /* 343 */ sys_ni_syscall,  // recvmmsg_time32
    /* 344 */ sys_ni_syscall,  // accept4
    /* 345 */ sys_name_to_handle_at,
    /* 346 */ sys_open_by_handle_at,
    /* 347 */ sys_clock_adjtime32,
    /* 348 */ sys_syncfs,
    /* 349 */ sys_ni_syscall,  // sendmmsg
    /* 350 */ sys_setns,
    /* 351 */ sys_process_vm_readv,
    /* 352 */ sys_process_vm_writev,
    /* 353 */ sys_ni_syscall,  // finit_module
    /* 354 */ sys_kcmp,
    /* 355 */ sys_sched_setattr,
    /* 356 */ sys_sched_getattr,
    /* 357 */ sys_renameat2,
    /* 358 */ sys_seccomp,
    /* 359 */ sys_getrandom,
    /* 360 */ sys_memfd_create,
    /* 361 */ sys_ni_syscall,  // bpf
    /* 362 */ sys_execveat,
    /* 363 */ sys_ni_syscall,
    /* 364 */ sys_userfaultfd,
    /* 365 */ sys_membarrier,
    /* 366 */ sys_ni_syscall,
    /* 367 */ sys_ni_syscall,
    /* 368 */ sys_ni_syscall,
    /* 369 */ sys_ni_syscall,
    /* 370 */ sys_ni_syscall,
    /* 371 */ sys_ni_syscall,
    /* 372 */ sys_ni_syscall,
    /* 373 */ sys_ni_syscall,
    /* 374 */ sys_ni_syscall,
    /* 375 */ sys_ni_syscall,
    /* 376 */ sys_ni_syscall,
    /* 377 */ sys_ni_syscall,
    /* 378 */ sys_mlock2,
    /* 379 */ sys_copy_file_range,
    /* 380 */ sys_preadv2,
    /* 381 */ sys_pwritev2,
    /* 382 */ sys_kexec_file_load,
    /* 383 */ sys_statx,
    /* 384 */ sys_pkey_alloc,
    /* 385 */ sys_pkey_free,
    /* 386 */ sys_pkey_mprotect,
    /* 387 */ sys_rseq,
    /* 388 */ sys_io_pgetevents_time32,
    /* 389 */ sys_ni_syscall,
    /* 390 */ sys_ni_syscall,
    /* 391 */ sys_ni_syscall,
    /* 392 */ sys_ni_syscall,
    /* 393 */ sys_semget,
    /* 394 */ sys_semctl,
    /* 395 */ sys_shmget,
    /* 396 */ sys_shmctl,
    /* 397 */ sys_shmat,
    /* 398 */ sys_shmdt,
    /* 399 */ sys_msgget,
    /* 400 */ sys_msgsnd,
    /* 401 */ sys_msgrcv,
    /* 402 */ sys_msgctl,
    /* 403 */ sys_clock_gettime,
    /* 404 */ sys_clock_settime,
    /* 405 */ sys_clock_adjtime,
    /* 406 */ sys_clock_getres,
    /* 407 */ sys_clock_nanosleep,
    /* 408 */ sys_timer_gettime,
    /* 409 */ sys_timer_settime,
    /* 410 */ sys_timerfd_gettime,
    /* 411 */ sys_timerfd_settime,
    /* 412 */ sys_utimensat,
    /* 413 */ sys_pselect6,
    /* 414 */ sys_ppoll,
    /* 415 */ sys_ni_syscall,
    /* 416 */ sys_io_pgetevents,
    /* 417 */ sys_ni_syscall,  // recvmmsg
    /* 418 */ sys_mq_timedsend,
    /* 419 */ sys_mq_timedreceive,
    /* 420 */ sys_semtimedop,
    /* 421 */ sys_rt_sigtimedwait,
    /* 422 */ sys_futex,
    /* 423 */ sys_sched_rr_get_interval,
    /* 424 */ sys_pidfd_send_signal,
    /* 425 */ sys_io_uring_setup,
    /* 426 */ sys_io_uring_enter,
    /* 427 */ sys_io_uring_register,
    /* 428 */ sys_open_tree,
    /* 429 */ sys_move_mount,
    /* 430 */ sys_fsopen,
    /* 431 */ sys_fsconfig,
    /* 432 */ sys_fsmount,
    /* 433 */ sys_fspick,
    /* 434 */ sys_pidfd_open,
    /* 435 */ sys_clone3,
    /* 436 */ sys_close_range,
    /* 437 */ sys_openat2,
    /* 438 */ sys_pidfd_getfd,
    /* 439 */ sys_faccessat2,
    /* 440 */ sys_process_madvise,
    /* 441 */ sys_epoll_pwait2,
    /* 442 */ sys_mount_setattr,
    /* 443 */ sys_quotactl_fd,
    /* 444 */ sys_landlock_create_ruleset,
    /* 445 */ sys_landlock_add_rule,
    /* 446 */ sys_landlock_restrict_self,
    /* 447 */ sys_ni_syscall,
    /* 448 */ sys_process_mrelease,
    /* 449 */ sys_futex_waitv,
    /* 450 */ sys_set_mempolicy_home_node,
    /* 451 */ sys_cachestat,
    /* 452 */ sys_fchmodat2,
};

}  // namespace orvek
