// Sequences of file, readiness, signal, System V IPC and socket system calls with mutated
// arguments (pipes, eventfds, timerfds and epoll instances among the
// descriptors), made
// by the running task (PID 1) on a fresh tmpfs root through the board's
// system-call path: descriptors, names, buffers, sizes, offsets and flags
// come from the input. The working directory is the root of a fresh
// overlay (a lower directory of the board's own root holding "f", "d/g"
// and "l", a fresh tmpfs upper), so relative names meet copy-up, whiteouts
// and merged directories while absolute ones land in the tmpfs root. Every
// call must return (a value or an error) and the sequence must leave
// nothing behind once its descriptors are closed and its file systems
// unmounted.
//
// A few requests are shaped so that a call cannot wait for ever or signal
// the task, which, as init, a signal's default action would end: opens,
// pipe2, eventfd2, timerfd_create and F_SETFL keep O_NONBLOCK and drop
// O_ASYNC, flock never waits, message calls get IPC_NOWAIT and semop
// becomes semtimedop with a zero time-out, segments are made and
// controlled but not attached (the task has no address space of its own), the waiting lock commands become their
// non-waiting forms, poll, select and epoll waits get a zero time-out (a
// pointer to one, unless the pointer is a kernel address), SIGPIPE stays
// ignored, sendfile and copy_file_range move at most 64 KiB (a file sent
// into itself just past where it is read grows by one byte a step, until
// the file system is full), and the fcntl commands and ioctls that arrange for signals
// (owner, signal, leases, directory notification, asynchronous mode) or
// freeze the file system are left out.
//
// The socket calls run on the descriptors of the sequence and on sockets
// of families the build has (AF_UNIX among them); socket creation asks no
// module loader. The socket ioctls 0x8910-0x89ff get interface requests
// naming lo (the sequence's own network namespace has one) or names from
// the input. Sockets are made non-blocking and sends and receives get
// MSG_DONTWAIT (FIONBIO is left out), so that no call waits for a peer. Once
// the sequence's descriptors are closed and a collection ran, no AF_UNIX
// sock may be left.
//
// The key calls (add_key, request_key without a callout, keyctl) change
// the task's keyrings and the user keyrings; the task's key credentials are
// put back and the user keyrings emptied after each sequence.
//
// Input: a sequence of calls, each a byte choosing the call followed by one
// byte per argument choosing its kind (a descriptor of the sequence, a name,
// a user buffer, a size, an offset or raw bits), with the bytes that kind
// takes (names and raw values from the input).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/af_unix.h>
#include <orvek/anon_inodes.h>
#include <orvek/arch/pgtable.h>
#include <orvek/err.h>
#include <orvek/eventpoll.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/ipc_namespace.h>
#include <orvek/host/platform.h>
#include <orvek/init_syscalls.h>
#include <orvek/key.h>
#include <orvek/kmod.h>
#include <orvek/maple_tree.h>
#include <orvek/mm.h>
#include <orvek/mount.h>
#include <orvek/mqueue.h>
#include <orvek/net.h>
#include <orvek/nsproxy.h>
#include <orvek/path.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/rcupdate.h>
#include <orvek/rmap.h>
#include <orvek/sched.h>
#include <orvek/sched/signal.h>
#include <orvek/sched/task.h>
#include <orvek/shmem_fs.h>
#include <orvek/signal.h>
#include <orvek/start.h>
#include <orvek/task_work.h>
#include <orvek/uaccess.h>
#include <orvek/workqueue.h>

#include "fuzz_boot.h"
#include "net_namespace_internal.h"

namespace orvek {
namespace {

// The user memory the calls' pointers point into; the page after it is not
// mapped.
constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long UPAGES = 8;
constexpr unsigned long USIZE = UPAGES * PAGE_SIZE;
unsigned long page_dir;

// What an argument is.
// SIOC: a socket ioctl number, 0x8910-0x89ff; IFREQ: a 32-byte interface
// request in the region, named after an interface (lo, lo:1, a name no
// device has) or all from the input, the rest from the input.
enum kind : uint8_t { FD, NAME, BUF, LEN, OFF, RAW, SIOC, IFREQ };

// The calls, by this board's numbers, with their argument kinds.
struct call {
    uint16_t nr;
    uint8_t nargs;
    kind args[6];
};
constexpr call calls[] = {
    {286, 4, {FD, NAME, RAW, RAW}},            // openat
    {6, 1, {FD}},                              // close
    {3, 3, {FD, BUF, LEN}},                    // read
    {4, 3, {FD, BUF, LEN}},                    // write
    {19, 3, {FD, OFF, RAW}},                   // lseek
    {140, 5, {FD, OFF, OFF, BUF, RAW}},        // _llseek
    {179, 6, {FD, BUF, LEN, RAW, OFF, OFF}},   // pread64
    {180, 6, {FD, BUF, LEN, RAW, OFF, OFF}},   // pwrite64
    {145, 3, {FD, BUF, LEN}},                  // readv
    {146, 3, {FD, BUF, LEN}},                  // writev
    {320, 5, {FD, BUF, LEN, OFF, OFF}},        // preadv
    {321, 5, {FD, BUF, LEN, OFF, OFF}},        // pwritev
    {41, 1, {FD}},                             // dup
    {63, 2, {FD, FD}},                         // dup2
    {316, 3, {FD, FD, RAW}},                   // dup3
    {55, 3, {FD, RAW, RAW}},                   // fcntl
    {204, 3, {FD, RAW, BUF}},                  // fcntl64
    {54, 3, {FD, RAW, BUF}},                   // ioctl
    {54, 3, {FD, SIOC, IFREQ}},                // ioctl: socket and interface requests
    {197, 2, {FD, BUF}},                       // fstat64
    {195, 2, {NAME, BUF}},                     // stat64
    {196, 2, {NAME, BUF}},                     // lstat64
    {291, 4, {FD, NAME, BUF, RAW}},            // fstatat64
    {383, 5, {FD, NAME, RAW, RAW, BUF}},       // statx
    {202, 3, {FD, BUF, LEN}},                  // getdents64
    {141, 3, {FD, BUF, LEN}},                  // getdents
    {287, 3, {FD, NAME, RAW}},                 // mkdirat
    {288, 4, {FD, NAME, RAW, RAW}},            // mknodat
    {292, 3, {FD, NAME, RAW}},                 // unlinkat
    {357, 5, {FD, NAME, FD, NAME, RAW}},       // renameat2
    {294, 5, {FD, NAME, FD, NAME, RAW}},       // linkat
    {295, 3, {NAME, FD, NAME}},                // symlinkat
    {296, 4, {FD, NAME, BUF, LEN}},            // readlinkat
    {297, 3, {FD, NAME, RAW}},                 // fchmodat
    {94, 2, {FD, RAW}},                        // fchmod
    {289, 5, {FD, NAME, RAW, RAW, RAW}},       // fchownat
    {193, 4, {NAME, RAW, OFF, OFF}},           // truncate64
    {194, 4, {FD, RAW, OFF, OFF}},             // ftruncate64
    {439, 4, {FD, NAME, RAW, RAW}},            // faccessat2
    {412, 4, {FD, NAME, BUF, RAW}},            // utimensat
    {118, 1, {FD}},                            // fsync
    {148, 1, {FD}},                            // fdatasync
    {309, 6, {FD, RAW, OFF, OFF, OFF, OFF}},   // fallocate
    {379, 6, {FD, BUF, FD, BUF, LEN, RAW}},    // copy_file_range
    {226, 4, {FD, FD, BUF, LEN}},              // sendfile64
    {12, 1, {NAME}},                           // chdir
    {133, 1, {FD}},                            // fchdir
    {182, 2, {BUF, LEN}},                      // getcwd
    {61, 1, {NAME}},                           // chroot
    {60, 1, {RAW}},                            // umask
    {143, 2, {FD, RAW}},                       // flock
    {252, 3, {NAME, LEN, BUF}},                // statfs64
    {253, 3, {FD, LEN, BUF}},                  // fstatfs64
    {209, 5, {NAME, NAME, BUF, LEN, RAW}},     // setxattr
    {212, 4, {NAME, NAME, BUF, LEN}},          // getxattr
    {215, 3, {NAME, BUF, LEN}},                // listxattr
    {218, 2, {NAME, NAME}},                    // removexattr
    {211, 5, {FD, NAME, BUF, LEN, RAW}},       // fsetxattr
    {214, 4, {FD, NAME, BUF, LEN}},            // fgetxattr
    {436, 3, {FD, FD, RAW}},                   // close_range
    {173, 4, {RAW, BUF, BUF, RAW}},            // rt_sigaction
    {174, 4, {RAW, BUF, BUF, RAW}},            // rt_sigprocmask
    {175, 2, {BUF, RAW}},                      // rt_sigpending
    {185, 2, {BUF, BUF}},                      // sigaltstack
    {317, 2, {BUF, RAW}},                      // pipe2
    {314, 2, {RAW, RAW}},                      // eventfd2
    {306, 2, {RAW, RAW}},                      // timerfd_create
    {411, 4, {FD, RAW, BUF, BUF}},             // timerfd_settime
    {410, 2, {FD, BUF}},                       // timerfd_gettime
    {167, 3, {BUF, LEN, RAW}},                 // poll
    {281, 5, {BUF, LEN, BUF, BUF, LEN}},       // ppoll_time32
    {414, 5, {BUF, LEN, BUF, BUF, LEN}},       // ppoll
    {142, 5, {RAW, BUF, BUF, BUF, BUF}},       // select
    {280, 6, {RAW, BUF, BUF, BUF, BUF, BUF}},  // pselect6_time32
    {413, 6, {RAW, BUF, BUF, BUF, BUF, BUF}},  // pselect6
    {315, 1, {RAW}},                           // epoll_create1
    {236, 1, {RAW}},                           // epoll_create
    {237, 4, {FD, RAW, FD, BUF}},              // epoll_ctl
    {238, 4, {FD, BUF, RAW, RAW}},             // epoll_wait
    {303, 6, {FD, BUF, RAW, RAW, BUF, LEN}},   // epoll_pwait
    {441, 6, {FD, BUF, RAW, BUF, BUF, LEN}},   // epoll_pwait2
    {269, 5, {NAME, NAME, BUF, LEN, RAW}},     // add_key
    {270, 4, {NAME, NAME, NAME, RAW}},         // request_key
    {271, 5, {RAW, RAW, BUF, LEN, RAW}},       // keyctl
    {399, 2, {RAW, RAW}},                      // msgget
    {400, 4, {RAW, BUF, LEN, RAW}},            // msgsnd
    {401, 5, {RAW, BUF, LEN, RAW, RAW}},       // msgrcv
    {402, 3, {RAW, RAW, BUF}},                 // msgctl
    {393, 3, {RAW, LEN, RAW}},                 // semget
    {394, 4, {RAW, RAW, RAW, BUF}},            // semctl
    {420, 4, {RAW, BUF, LEN, BUF}},            // semtimedop
    {395, 3, {RAW, LEN, RAW}},                 // shmget
    {396, 3, {RAW, RAW, BUF}},                 // shmctl
    {117, 6, {RAW, RAW, LEN, RAW, BUF, BUF}},  // ipc
    {262, 4, {NAME, RAW, RAW, BUF}},           // mq_open
    {263, 1, {NAME}},                          // mq_unlink
    {264, 5, {FD, BUF, LEN, RAW, BUF}},        // mq_timedsend
    {265, 5, {FD, BUF, LEN, BUF, BUF}},        // mq_timedreceive
    {267, 3, {FD, BUF, BUF}},                  // mq_getsetattr
    {418, 5, {FD, BUF, LEN, RAW, BUF}},        // mq_timedsend_time64
    {419, 5, {FD, BUF, LEN, BUF, BUF}},        // mq_timedreceive_time64
    {273, 3, {RAW, RAW, RAW}},                 // ioprio_set
    {274, 2, {RAW, RAW}},                      // ioprio_get
    {326, 3, {RAW, RAW, RAW}},                 // socket
    {333, 4, {RAW, RAW, RAW, BUF}},            // socketpair
    {327, 3, {FD, BUF, LEN}},                  // bind
    {328, 3, {FD, BUF, LEN}},                  // connect
    {329, 2, {FD, RAW}},                       // listen
    {344, 4, {FD, BUF, BUF, RAW}},             // accept4
    {331, 3, {FD, BUF, BUF}},                  // getsockname
    {332, 3, {FD, BUF, BUF}},                  // getpeername
    {335, 6, {FD, BUF, LEN, RAW, BUF, LEN}},   // sendto
    {337, 6, {FD, BUF, LEN, RAW, BUF, BUF}},   // recvfrom
    {338, 2, {FD, RAW}},                       // shutdown
    {339, 5, {FD, RAW, RAW, BUF, LEN}},        // setsockopt
    {340, 5, {FD, RAW, RAW, BUF, BUF}},        // getsockopt
    {341, 3, {FD, BUF, RAW}},                  // sendmsg
    {342, 3, {FD, BUF, RAW}},                  // recvmsg
    {349, 4, {FD, BUF, LEN, RAW}},             // sendmmsg
    {417, 5, {FD, BUF, LEN, RAW, BUF}},        // recvmmsg
    {343, 5, {FD, BUF, LEN, RAW, BUF}},        // recvmmsg_time32
    {102, 2, {RAW, BUF}},                      // socketcall
};
constexpr unsigned NR_OPENAT = 286, NR_FCNTL = 55, NR_FCNTL64 = 204, NR_IOCTL = 54, NR_MKNODAT = 288,
                   NR_FLOCK = 143, NR_CLOSE_RANGE = 436, NR_RT_SIGACTION = 173, NR_PIPE2 = 317, NR_EVENTFD2 = 314,
                   NR_TIMERFD_CREATE = 306, NR_POLL = 167, NR_PPOLL_TIME32 = 281, NR_PPOLL = 414, NR_SELECT = 142,
                   NR_PSELECT6_TIME32 = 280, NR_PSELECT6 = 413, NR_EPOLL_CREATE1 = 315, NR_EPOLL_CREATE = 236,
                   NR_EPOLL_WAIT = 238, NR_EPOLL_PWAIT = 303, NR_EPOLL_PWAIT2 = 441, NR_SENDFILE64 = 226,
                   NR_COPY_FILE_RANGE = 379, NR_REQUEST_KEY = 270, NR_KEYCTL = 271, NR_MSGSND = 400, NR_MSGRCV = 401,
                   NR_SEMTIMEDOP = 420, NR_IPC = 117, NR_MQ_TIMEDSEND = 264, NR_MQ_TIMEDRECEIVE = 265,
                   NR_MQ_TIMEDSEND_TIME64 = 418, NR_MQ_TIMEDRECEIVE_TIME64 = 419;
constexpr unsigned long IPC_NOWAIT_FLAG = 0x800;
constexpr unsigned NR_SOCKET = 326, NR_SOCKETPAIR = 333, NR_ACCEPT4 = 344, NR_SENDTO = 335, NR_RECVFROM = 337,
                   NR_SENDMSG = 341, NR_RECVMSG = 342, NR_SENDMMSG = 349, NR_RECVMMSG = 417, NR_RECVMMSG_TIME32 = 343,
                   NR_SOCKETCALL = 102;
constexpr unsigned long SOCK_NONBLOCK_FLAG = 0x800, MSG_DONTWAIT_FLAG = 0x40;

// The socketcall forms get the same shaping as the calls: the argument
// that carries the type or flags, by call number (-1: none), and the flag.
bool shape_socketcall(const unsigned long* a)
{
    struct form {
        int index;
        unsigned long flag;
    };
    static const form forms[21] = {
        {-1, 0}, {1, SOCK_NONBLOCK_FLAG}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0}, {-1, 0},
        {1, SOCK_NONBLOCK_FLAG}, {3, MSG_DONTWAIT_FLAG}, {3, MSG_DONTWAIT_FLAG}, {3, MSG_DONTWAIT_FLAG},
        {3, MSG_DONTWAIT_FLAG}, {-1, 0}, {-1, 0}, {-1, 0}, {2, MSG_DONTWAIT_FLAG}, {2, MSG_DONTWAIT_FLAG},
        {3, SOCK_NONBLOCK_FLAG}, {3, MSG_DONTWAIT_FLAG}, {3, MSG_DONTWAIT_FLAG},
    };
    if (a[0] >= 21 || forms[a[0]].index < 0)
        return true;
    auto* arg = reinterpret_cast<u32 __user*>(a[1] + 4 * unsigned(forms[a[0]].index));
    u32 v;
    // An argument block the call cannot read makes it fail alike.
    if (copy_from_user(&v, arg, sizeof(v)))
        return true;
    v |= u32(forms[a[0]].flag);
    if (copy_to_user(arg, &v, sizeof(v)))
        return true;
    return true;
}

// A zero time-out (a 64-bit time, long enough for every form) that the
// waiting calls are given; written just before each such call, as the
// region is the calls' to change.
constexpr unsigned long ZERO_TIMEOUT = UBASE + USIZE - 512 - 16;

// Names the calls see; an input may give its own.
const char* const names[] = {"f", "d", "d/g", "/f", "l", "..", ".", "", "/", "d/..", "l/x", "/d/g/h",
                             "user.x", "trusted.y", "security.z", "system.posix_acl_access"};

struct reader {
    const uint8_t* p;
    const uint8_t* end;
    bool more() const { return p < end; }
    uint8_t byte() { return p < end ? *p++ : 0; }
    uint32_t word()
    {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 8) | byte();
        return v;
    }
};

struct run_state {
    reader in;
    std::vector<long> fds;
    unsigned long name_at = UBASE + USIZE - 512;  // where the next name is copied
};

// A user pointer: into the region (at an offset from the input), at its very
// end, null, or a kernel address.
unsigned long user_pointer(reader& in)
{
    uint8_t how = in.byte();
    switch (how & 7) {
    case 0:
        return 0;
    case 1:
        return UBASE + USIZE - (in.byte() & 15);
    case 2:
        return 0xc0000000;
    default:
        return UBASE + ((unsigned long)in.byte() << 8 | in.byte()) % USIZE;
    }
}

unsigned long argument(run_state& s, kind k)
{
    reader& in = s.in;
    uint8_t sel = in.byte();
    switch (k) {
    case FD:
        if (sel < 0xc0 && !s.fds.empty())
            return (unsigned long)s.fds[sel % s.fds.size()];
        if (sel < 0xe0)
            return (unsigned long)-100;  // the working directory
        return sel & 0x10 ? (unsigned long)-1 : sel & 15;
    case NAME: {
        if (sel >= 0xf8)
            return user_pointer(in);
        std::string name;
        if (sel < 0x80) {
            name = names[sel % (sizeof(names) / sizeof(names[0]))];
        } else {
            for (uint8_t c; (c = in.byte()) != 0 && name.size() < 300;)
                name.push_back(char(c));
        }
        if (name.size() > 300)
            name.resize(300);
        unsigned long at = s.name_at;
        if (at + name.size() + 1 > UBASE + USIZE)
            at = UBASE + USIZE - 512;
        if (copy_to_user(reinterpret_cast<void __user*>(at), name.c_str(), name.size() + 1))
            std::abort();
        s.name_at = at + name.size() + 1;
        return at;
    }
    case BUF:
        return sel & 0x80 ? user_pointer(in) : UBASE + (sel & 0x7f) * 64;
    case LEN:
        switch (sel & 7) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return PAGE_SIZE;
        case 3:
            return 0xffffffff;
        case 4:
            return 0x7fffffff;
        default:
            return in.byte() | (unsigned long)in.byte() << 8;
        }
    case OFF:
        switch (sel & 3) {
        case 0:
            return 0;
        case 1:
            return in.byte();
        case 2:
            return in.word();
        default:
            return 0xffffffff;
        }
    case RAW:
        return sel & 0x80 ? in.word() : sel;
    case SIOC:
        return 0x8910 + sel % 0xf0;
    case IFREQ: {
        static const char* const ifnames[] = {"lo", "lo:1", "lo:0", "eth0", "nosuch9"};
        uint8_t req[32];
        for (uint8_t& b : req)
            b = in.byte();
        if (sel < 0xc0) {
            const char* n = ifnames[sel % (sizeof(ifnames) / sizeof(ifnames[0]))];
            std::memset(req, 0, 16);
            std::memcpy(req, n, std::strlen(n));
        }
        unsigned long at = UBASE + (sel & 0x3f) * 64;
        if (copy_to_user(reinterpret_cast<void __user*>(at), req, sizeof(req)))
            std::abort();
        return at;
    }
    }
    return 0;
}

// A time-out pointer into the region becomes the zero time-out; a null one
// (wait for ever) does too; a kernel address is left to fail.
void zero_timeout(unsigned long* arg)
{
    if (*arg >= UBASE + USIZE)
        return;
    static const char zero[16] = {};
    if (copy_to_user(reinterpret_cast<void __user*>(ZERO_TIMEOUT), zero, sizeof(zero)))
        std::abort();
    *arg = ZERO_TIMEOUT;
}

// Keeps a call from waiting for ever or arranging a signal for the task.
bool shape(unsigned nr, unsigned long* a)
{
    switch (nr) {
    case NR_REQUEST_KEY:
        // No callout: the upcall would wait for a program to run.
        a[2] = 0;
        return true;
    case NR_PIPE2:
    case NR_EVENTFD2:
    case NR_TIMERFD_CREATE:
        a[1] = (a[1] | O_NONBLOCK) & ~FASYNC;
        return true;
    case NR_SOCKET:
    case NR_SOCKETPAIR:
        // AF_UNIX receives, accepts and connects would wait for a peer.
        a[1] |= SOCK_NONBLOCK_FLAG;
        return true;
    case NR_ACCEPT4:
        a[3] |= SOCK_NONBLOCK_FLAG;
        return true;
    case NR_SENDTO:
    case NR_RECVFROM:
    case NR_SENDMMSG:
    case NR_RECVMMSG:
    case NR_RECVMMSG_TIME32:
        a[3] |= MSG_DONTWAIT_FLAG;
        return true;
    case NR_SENDMSG:
    case NR_RECVMSG:
        a[2] |= MSG_DONTWAIT_FLAG;
        return true;
    case NR_SOCKETCALL:
        return shape_socketcall(a);
    case NR_POLL:
        a[2] = 0;
        return true;
    case NR_PPOLL_TIME32:
    case NR_PPOLL:
        zero_timeout(&a[2]);
        return true;
    case NR_SELECT:
    case NR_PSELECT6_TIME32:
    case NR_PSELECT6:
        zero_timeout(&a[4]);
        return true;
    case NR_EPOLL_WAIT:
    case NR_EPOLL_PWAIT:
        a[3] = 0;
        return true;
    case NR_EPOLL_PWAIT2:
        zero_timeout(&a[3]);
        return true;
    case NR_SENDFILE64:
        a[3] = a[3] < 0x10000 ? a[3] : 0x10000;
        return true;
    case NR_MSGSND:
        a[3] |= IPC_NOWAIT_FLAG;
        return true;
    case NR_MSGRCV:
        a[4] |= IPC_NOWAIT_FLAG;
        return true;
    case NR_SEMTIMEDOP:
        zero_timeout(&a[3]);
        return true;
    case NR_MQ_TIMEDSEND:
    case NR_MQ_TIMEDRECEIVE:
    case NR_MQ_TIMEDSEND_TIME64:
    case NR_MQ_TIMEDRECEIVE_TIME64:
        // A deadline long past: a full or empty queue answers at once.
        zero_timeout(&a[4]);
        return true;
    case NR_IPC:
        // semop becomes semtimedop with the zero time-out; messages never
        // wait.
        switch (a[0] & 0xffff) {
        case 1:
        case 4:
            a[0] = (a[0] & ~0xffffUL) | 4;
            zero_timeout(&a[5]);
            return true;
        case 11:
        case 12:
            a[3] |= IPC_NOWAIT_FLAG;
            return true;
        case 21:
        case 22:
            // The task has page tables but no address space to attach
            // segments to.
            return false;
        }
        return true;
    case NR_COPY_FILE_RANGE:
        a[4] = a[4] < 0x10000 ? a[4] : 0x10000;
        return true;
    case NR_RT_SIGACTION:
        // A write to a pipe without readers raises SIGPIPE, which stays
        // ignored.
        return a[0] != unsigned(SIGPIPE);
    case NR_OPENAT:
        a[2] = (a[2] | O_NONBLOCK) & ~FASYNC;
        return true;
    case NR_FCNTL:
    case NR_FCNTL64:
        switch (a[1]) {
        case F_SETFL:
            a[2] = (a[2] | O_NONBLOCK) & ~FASYNC;
            return true;
        case F_SETLKW:
            a[1] = F_SETLK;
            return true;
        case F_SETLKW64:
            a[1] = F_SETLK64;
            return true;
        case F_OFD_SETLKW:
            a[1] = F_OFD_SETLK;
            return true;
        case F_SETOWN:
        case F_SETOWN_EX:
        case F_SETSIG:
        case F_SETLEASE:
        case F_NOTIFY:
            return false;
        }
        return true;
    case NR_IOCTL:
        return a[1] != FIOASYNC && a[1] != 0x5421 /* FIONBIO */ && a[1] != FIFREEZE && a[1] != 0xC0045878 /* FITHAW */ &&
               a[1] != 0x8901 /* FIOSETOWN */ && a[1] != 0x8902 /* SIOCSPGRP */;
    case NR_FLOCK:
        a[1] |= 4;  // LOCK_NB
        return true;
    case NR_MKNODAT:
        // Regular files and FIFOs only: no device behind a node.
        a[2] = (a[2] & 07777) | ((a[2] & 0x1000) ? 0x1000 : 0x8000);
        return true;
    case NR_CLOSE_RANGE:
    case 6:  // close
        // Only the sequence's own descriptors are the sequence's to close.
        return a[0] >= 3;
    }
    return true;
}

// Where the overlay's layers live in the board's root.
#define OVL_DIR "/syscalls-fuzz-overlay"
#define OVL_LOWER OVL_DIR "/lower"
#define OVL_UPPER OVL_DIR "/upper"

void setup(void*)
{
    // Creating a socket of a missing family asks for its module; no loader
    // runs here.
    modprobe_command[0] = '\0';
    page_dir = host_pgdir_alloc();
    if (host_user_map(page_dir, UBASE, USIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
    // The overlay's lower layer, in the board's root, where the layers of
    // an overlay must be (a mount of the task's namespace): the names of
    // the table, a file with data, a directory with an entry, a link.
    for (const char* d : {OVL_DIR, OVL_LOWER, OVL_LOWER "/d", OVL_LOWER "/d/g", OVL_UPPER})
        if (init_mkdir(d, 0755))
            std::abort();
    file* f = filp_open(OVL_LOWER "/f", O_CREAT | O_WRONLY, 0644);
    if (IS_ERR(f))
        std::abort();
    loff_t pos = 0;
    if (kernel_write(f, "lower", 5, &pos) != 5)
        std::abort();
    fput(f);
    if (init_symlink("d", OVL_LOWER "/l"))
        std::abort();
}

// A fresh overlay over the lower layer with a tmpfs upper, mounted where
// the sequence cannot reach its layers: the overlay is not attached
// anywhere ("..", at its root, stays there), and the upper's own mount
// leaves the namespace as soon as the overlay holds its private copy.
vfsmount* mount_overlay()
{
    // Mount data is a page, which the option parser cuts in place.
    static char upper_options[PAGE_SIZE];
    std::strcpy(upper_options, "size=1m,nr_inodes=128");
    if (init_mount("tmpfs", OVL_UPPER, "tmpfs", 0, upper_options))
        std::abort();
    if (init_mkdir(OVL_UPPER "/u", 0755) || init_mkdir(OVL_UPPER "/w", 0755))
        std::abort();
    fs_type* type = get_fs_type("overlay");
    if (!type)
        std::abort();
    char options[] = "lowerdir=" OVL_LOWER ",upperdir=" OVL_UPPER "/u,workdir=" OVL_UPPER "/w";
    vfsmount* m = vfs_kern_mount(type, 0, "overlay", options);
    put_filesystem(type);
    if (IS_ERR_OR_NULL(m))
        std::abort();
    if (init_umount(OVL_UPPER, MNT_DETACH))
        std::abort();
    return m;
}

struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

// Puts back the keyrings, the assumed authority and the default request
// destination of the saved credentials, and empties the user keyrings the
// sequence may have filled.
void restore_keys(const cred* saved)
{
    cred* nw = prepare_creds();
    if (!nw)
        std::abort();
    key_put(nw->session_keyring);
    key_put(nw->process_keyring);
    key_put(nw->thread_keyring);
    key_put(nw->reqkey_auth);
    nw->session_keyring = key_get(saved->session_keyring);
    nw->process_keyring = key_get(saved->process_keyring);
    nw->thread_keyring = key_get(saved->thread_keyring);
    nw->reqkey_auth = key_get(saved->reqkey_auth);
    nw->reqkey_default = saved->reqkey_default;
    commit_creds(nw);
    put_cred(saved);
    // The user and user-session keyrings, through the calls a sequence
    // used: their permissions back to possessor all, then emptied.
    for (long id : {-4l, -5l}) {
        host_syscall(NR_KEYCTL, 5, (unsigned long)id, 0x3f3f0000);
        host_syscall(NR_KEYCTL, 7, (unsigned long)id);
    }
}

void run(void* arg)
{
    auto* fi = static_cast<fuzz_input*>(arg);
    const cred* saved_cred = get_cred(current_cred());
    vfsmount* m = fuzz::mount_tmpfs("size=2m,nr_inodes=256");
    m->mnt_root->d_inode->i_mode = S_IFDIR | 01777;
    vfsmount* ovl = mount_overlay();
    auto* root = new fuzz::task_root(m);
    {
        path work = {ovl, ovl->mnt_root};
        set_fs_pwd(current->fs, &work);
    }
    unsigned long saved_dir = current->thread.page_dir;
    current->thread.page_dir = page_dir;
    sigset_t saved_blocked = current->blocked;
    unsigned long saved_sas = current->altstack_sp, saved_sas_size = current->altstack_size;
    unsigned saved_sas_flags = current->altstack_flags;
    current->sighand->actions[SIGPIPE - 1].handler = 1;  // SIG_IGN
    // The task's own descriptors below 3 stay; the sequence may put its own
    // there (dup2, dup3), which go at the end.
    bool had_low[3];
    for (int fd = 0; fd < 3; ++fd)
        had_low[fd] = host_syscall(NR_FCNTL, unsigned(fd), F_GETFD) >= 0;
    // The region starts zeroed for each sequence.
    for (unsigned long a = UBASE; a < UBASE + USIZE; a += PAGE_SIZE) {
        static const char zero[PAGE_SIZE] = {};
        if (copy_to_user(reinterpret_cast<void __user*>(a), zero, PAGE_SIZE))
            std::abort();
    }

    // System V objects and network interfaces (lo, which the interface
    // requests may rename or reconfigure) of the sequence live in IPC and
    // network namespaces of its own, which go with them at the end.
    nsproxy* saved_ns = current->nsproxy;
    get_nsproxy(saved_ns);
    if (ksys_unshare(CLONE_NEWIPC | CLONE_NEWNET))
        std::abort();

    run_state s{{fi->data, fi->data + fi->size}, {}};
    for (int n = 0; n < 64 && s.in.more(); ++n) {
        const call& c = calls[s.in.byte() % (sizeof(calls) / sizeof(calls[0]))];
        unsigned long a[6] = {};
        for (unsigned i = 0; i < c.nargs; ++i)
            a[i] = argument(s, c.args[i]);
        if (!shape(c.nr, a))
            continue;
        long r = host_syscall(c.nr, a[0], a[1], a[2], a[3], a[4], a[5]);
        bool makes_fd = c.nr == NR_OPENAT || c.nr == 326 || c.nr == 344 || c.nr == 41 || c.nr == 63 || c.nr == 316 || c.nr == NR_EVENTFD2 ||
                        c.nr == NR_TIMERFD_CREATE || c.nr == NR_EPOLL_CREATE1 || c.nr == NR_EPOLL_CREATE ||
                        ((c.nr == NR_FCNTL || c.nr == NR_FCNTL64) && (a[1] == F_DUPFD || a[1] == F_DUPFD_CLOEXEC));
        if (makes_fd && r >= 0 && s.fds.size() < 32)
            s.fds.push_back(r);
        if (c.nr == NR_PIPE2 && r == 0 && s.fds.size() < 31) {
            int pair[2];
            if (copy_from_user(pair, reinterpret_cast<const void __user*>(a[0]), sizeof(pair)))
                std::abort();
            s.fds.push_back(pair[0]);
            s.fds.push_back(pair[1]);
        }
    }

    // Everything the sequence opened, including what dup2 and dup3 put at
    // small numbers, goes; then the file system.
    host_syscall(NR_CLOSE_RANGE, 3, ~0u, 0);
    for (int fd = 0; fd < 3; ++fd)
        if (!had_low[fd])
            host_syscall(6, unsigned(fd));
    // Sockets passed into each other's queues are collected; then no
    // AF_UNIX sock may be left.
    // Each round's releases may free more sockets in flight.
    for (int round = 0; round < 4; ++round) {
        unix_gc();
        unix_gc_flush();
        task_work_run();
        flush_delayed_fput();
        task_work_run();
    }
    if (atomic_read(&unix_sock_count) != 0)
        std::abort();
    exit_sem(current);
    switch_task_namespaces(current, saved_ns);
    flush_workqueue(system_percpu_wq);
    // The network namespace is taken apart by its own workqueue, twice: the
    // second run frees what the first left for it.
    flush_workqueue(netns_workqueue);
    fuzz::settle();
    flush_workqueue(netns_workqueue);
    current->thread.page_dir = saved_dir;
    flush_signals(current);
    flush_signal_handlers(current, 1);
    current->blocked = saved_blocked;
    current->altstack_sp = saved_sas;
    current->altstack_size = saved_sas_size;
    current->altstack_flags = saved_sas_flags;
    task_work_run();
    restore_keys(saved_cred);
    // The sequence's chdir and chroot moved the task's own root and working
    // directory, whose references go with it.
    delete root;
    kern_unmount(ovl);
    kern_unmount(m);
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every initcall runs, so that the sequence finds the board's file
    // systems, socket families and network core (lo in each namespace).
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    fuzz::run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
