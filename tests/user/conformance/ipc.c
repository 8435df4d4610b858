/*
 * System V IPC: message queues and semaphores through the C library's
 * wrappers (which reach the kernel through the ipc multiplexer) and
 * through the direct calls, the old records of the multiplexer, undo
 * across fork and exit, the /proc/sys limits, key spaces per IPC
 * namespace with unshare and setns, and POSIX message queues: priority
 * order, /dev/mqueue with its status line, notification and the errors.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <mqueue.h>
#include <signal.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "conf.h"

/* Drives the kernel's IPC objects step by step and turns each expectation into a TAP point. Each
   check creates the objects it works on, changes their state in a fixed order and removes them at
   the end, so later lines in a check rely on what earlier ones left in the queue, set or segment.
   Where a call has to sleep, a forked child makes it while the parent waits briefly, acts and then
   reads the verdict from the child's exit status. The same operation is often repeated through the
   C library, a direct call number and the multiplexer, because their argument orders and record
   layouts differ. */
enum {
    NR_IPC = 117,
    NR_SEMTIMEDOP_TIME32 = 392,
    NR_SEMGET = 393,
    NR_SEMCTL = 394,
    NR_MSGGET = 399,
    NR_MSGSND = 400,
    NR_MSGRCV = 401,
    NR_MSGCTL = 402,
    NR_SEMTIMEDOP = 420,
    NR_MQ_TIMEDSEND_TIME32 = 264,
    NR_MQ_TIMEDRECEIVE_TIME32 = 265,
    NR_MQ_NOTIFY = 266,
    NR_MQ_TIMEDSEND = 418,
    NR_MQ_TIMEDRECEIVE = 419,
    NR_SHMAT = 397,
    NR_SHMDT = 398,
    CALL_SEMOP = 1,
    CALL_SEMCTL = 3,
    CALL_SEMTIMEDOP = 4,
    CALL_MSGRCV = 12,
    CALL_MSGCTL = 14,
    /* A flag ORed into a command for the multiplexer. With it the 104-byte record is filled
       instead of the 68-byte one. */
    CMD_IPC_64 = 0x100,
    /* The plain command values: the C library's own carry its time flag. */
    CMD_SET = 1,
    CMD_STAT = 2,
};

struct text_msg {
    long type;
    char text[128];
};

/* The length leaves out both the type word and the terminating NUL, so "five" is sent as 4 bytes.
   The text must fit in 128 bytes, as nothing here checks it. IPC_NOWAIT makes a full queue an
   error rather than a sleep. */
static long send_text(int id, long type, const char *text)
{
    struct text_msg m;
    m.type = type;
    size_t len = strlen(text);
    memcpy(m.text, text, len);
    return msgsnd(id, &m, len, IPC_NOWAIT);
}

/* The byte at off of a record, as a 32-bit or 16-bit field. */
static uint32_t field32(const unsigned char *rec, int off)
{
    uint32_t v;
    /* Copied rather than read through a cast pointer, because a byte array promises no alignment
       for a wider field. */
    memcpy(&v, rec + off, 4);
    return v;
}

static uint16_t field16(const unsigned char *rec, int off)
{
    uint16_t v;
    memcpy(&v, rec + off, 2);
    return v;
}

/* Two queues are used: id for the C library's selection rules and d for the direct calls and the
   multiplexer. Each step depends on which messages the previous ones took, so a receive added in
   the middle shifts the expected counts below. */
static void check_messages(void)
{
    int id = msgget(IPC_PRIVATE, 0600);
    tap_syscall_ok(id, "msgget makes a private queue");
    const long types[] = {5, 2, 3, 2};
    const char *texts[] = {"five", "two-a", "three", "two-b"};
    int sent = 1;
    for (int i = 0; i < 4; ++i)
        sent &= send_text(id, types[i], texts[i]) == 0;
    tap_ok(sent, "four messages sent");
    struct text_msg m;
    /* A negative type takes the lowest type not above its absolute value. Of 5, 2, 3, 2 the limit
       3 allows 2, 3 and 2; the lowest is 2 and the older of the two is "two-a". */
    ssize_t n = msgrcv(id, &m, sizeof m.text, -3, IPC_NOWAIT);
    tap_ok(n == 5 && m.type == 2 && memcmp(m.text, "two-a", 5) == 0, "type -3 takes the oldest of the lowest type");
    /* The queue now holds "five", "three" and "two-b". The first one whose type is not 2 is
       "five", 4 bytes long. */
    n = msgrcv(id, &m, sizeof m.text, 2, IPC_NOWAIT | MSG_EXCEPT);
    tap_ok(n == 4 && m.type == 5, "MSG_EXCEPT takes the oldest of another type");
    /* Type 0 picks the oldest message, "three", whose 5 bytes do not fit in 2. The failure leaves
       it queued, so the next call can take it with MSG_NOERROR, which drops the bytes that were
       cut off. */
    TAP_SYSCALL_FAILS(msgrcv(id, &m, 2, 0, IPC_NOWAIT), E2BIG);
    n = msgrcv(id, &m, 2, 0, IPC_NOWAIT | MSG_NOERROR);
    tap_ok(n == 2 && memcmp(m.text, "th", 2) == 0, "MSG_NOERROR cuts the text");
    struct msqid_ds ds;
    TAP_SYSCALL_OK(msgctl(id, IPC_STAT, &ds));
    /* Only "two-b" is left, hence one message of 5 bytes. */
    tap_ok(ds.msg_qnum == 1 && ds.msg_cbytes == 5 && ds.msg_qbytes == 16384, "IPC_STAT counts what is left");
    TAP_SYSCALL_FAILS(msgrcv(id, &m, sizeof m.text, 9, IPC_NOWAIT), ENOMSG);
    TAP_SYSCALL_FAILS(send_text(id, 0, "x"), EINVAL);
    /* One byte over the msgmax of 8192 that check_limits reads. The size is refused before any
       text is copied, so m may be much smaller than 8193 bytes. */
    TAP_SYSCALL_FAILS(msgsnd(id, &m, 8193, 0), EINVAL);
    /* The key must be unused at first: without IPC_CREAT a missing key is ENOENT, and with
       IPC_EXCL a present one is EEXIST. The queue is removed afterwards so that the key is free
       again. */
    TAP_SYSCALL_FAILS(msgget(0x5ca1ab1e, 0600), ENOENT);
    int k = msgget(0x5ca1ab1e, IPC_CREAT | 0600);
    TAP_SYSCALL_FAILS(msgget(0x5ca1ab1e, IPC_CREAT | IPC_EXCL | 0600), EEXIST);
    TAP_SYSCALL_OK(msgctl(k, IPC_RMID, NULL));

    /* The direct calls, with the 104-byte record. */
    int d = (int)syscall(NR_MSGGET, IPC_PRIVATE, 0600);
    tap_syscall_ok(d, "msgget through call 399");
    struct text_msg big = {.type = 7};
    memset(big.text, 'b', sizeof big.text);
    TAP_SYSCALL_OK(syscall(NR_MSGSND, d, &big, 100, 0));
    unsigned char rec[104];
    TAP_SYSCALL_OK(syscall(NR_MSGCTL, d, CMD_STAT, rec));
    /* The counts are 32-bit fields at 72, 76 and 80, followed by the pid of the last sender at 84. */
    tap_ok(field32(rec, 72) == 100 && field32(rec, 76) == 1 && field32(rec, 80) == 16384 &&
               field32(rec, 84) == (uint32_t)getpid(),
           "the 104-byte record: bytes, count, capacity, sender");
    /* Taking this message also empties the queue, so the byte counts checked after the loop come
       from the loop's sends alone. */
    n = syscall(NR_MSGRCV, d, &m, sizeof m.text, 7, 0);
    tap_ok(n == 100 && m.type == 7, "msgrcv through call 401");

    /* Old records through the multiplexer: 16-bit fields saturate. */
    for (int i = 0; i < 9; ++i) {
        struct {
            long type;
            char text[8000];
        } *bigm = malloc(sizeof *bigm);
        bigm->type = 1;
        memset(bigm->text, 'q', sizeof bigm->text);
        if (i == 0) {
            /* The default capacity of 16384 would hold only two messages of 8000 bytes. The
               current record is read first and just its capacity field changed to 80000, so that
               IPC_SET writes the owner and mode back as they were. */
            TAP_SYSCALL_OK(syscall(NR_MSGCTL, d, CMD_STAT, rec));
            memcpy(rec + 80, &(uint32_t){80000}, 4);
            TAP_SYSCALL_OK(syscall(NR_MSGCTL, d, CMD_SET, rec));
        }
        /* The result is not checked here; a send that failed would show as a count below 9 in the
           record read next. */
        syscall(NR_MSGSND, d, bigm, sizeof bigm->text, IPC_NOWAIT);
        free(bigm);
    }
    unsigned char old[68];
    TAP_SYSCALL_OK(syscall(NR_IPC, CALL_MSGCTL, d, CMD_STAT, 0, old, 0));
    /* Nine messages of 8000 bytes make 72000, which exceeds 65535, so the 16-bit byte count stops
       there while the 32-bit one at 48 is exact. The capacity of 80000 behaves the same way at 60
       and 52. The message count 9 fits and is shown as it is. */
    tap_ok(field32(old, 48) == 72000 && field16(old, 56) == 65535 && field16(old, 58) == 9 &&
               field32(old, 52) == 80000 && field16(old, 60) == 65535,
           "the 68-byte record: 16-bit fields at 65535 beside the 32-bit ones");
    TAP_SYSCALL_OK(syscall(NR_IPC, CALL_MSGCTL, d, CMD_STAT | CMD_IPC_64, 0, rec, 0));
    tap_ok(field32(rec, 72) == 72000, "IPC_64 through the multiplexer gives the 104-byte record");
    /* Version 0 of this call takes the buffer address and the wanted type as a pair in memory,
       with the type second. */
    long args[2] = {(long)&m, 1};
    n = syscall(NR_IPC, CALL_MSGRCV, d, sizeof m.text, IPC_NOWAIT | MSG_NOERROR, args, 0);
    tap_ok(n == (ssize_t)sizeof m.text, "msgrcv version 0 through the multiplexer");
    /* The upper 16 bits of the call number carry the version. Version 1 passes the buffer directly
       and the type as the last argument. MSG_NOERROR is needed in both calls, since an 8000-byte
       message is cut to the 128 bytes of m.text. */
    n = syscall(NR_IPC, CALL_MSGRCV | (1 << 16), d, sizeof m.text, IPC_NOWAIT | MSG_NOERROR, &m, 1);
    tap_ok(n == (ssize_t)sizeof m.text, "msgrcv version 1 through the multiplexer");
    TAP_SYSCALL_FAILS(syscall(NR_IPC, 25, 0, 0, 0, 0, 0), ENOSYS);
    TAP_SYSCALL_OK(msgctl(d, IPC_RMID, NULL));
    /* An id that is already gone gives EINVAL; EIDRM is for a caller that was asleep when the
       object was removed. */
    TAP_SYSCALL_FAILS(msgctl(d, IPC_STAT, &ds), EINVAL);
    TAP_SYSCALL_OK(msgctl(id, IPC_RMID, NULL));
}

/* A receiver asleep in msgrcv is given the message directly. */
static void check_sleeping_receiver(void)
{
    int id = msgget(IPC_PRIVATE, 0600);
    pid_t pid = fork();
    if (pid == 0) {
        struct text_msg m;
        /* No IPC_NOWAIT, so the child sleeps until a message of type 4 arrives. It reports through
           its exit status, and _exit keeps it from flushing output buffers inherited from the
           parent. */
        ssize_t n = msgrcv(id, &m, sizeof m.text, 4, 0);
        _exit(n == 3 && memcmp(m.text, "abc", 3) == 0 ? 0 : 1);
    }
    conf_sleep_ms(100);
    send_text(id, 4, "abc");
    int status = 0;
    conf_wait(pid, &status, 0);
    tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a sleeping receiver gets the message");
    struct msqid_ds ds;
    msgctl(id, IPC_STAT, &ds);
    tap_ok(ds.msg_qnum == 0 && ds.msg_lrpid == pid, "it never entered the queue");
    pid = fork();
    if (pid == 0) {
        struct text_msg m;
        _exit(msgrcv(id, &m, sizeof m.text, 0, 0) == -1 && errno == EIDRM ? 0 : 1);
    }
    /* The child must be asleep before the queue is removed. If it called msgrcv only afterwards,
       it would see EINVAL instead of EIDRM. */
    conf_sleep_ms(100);
    msgctl(id, IPC_RMID, NULL);
    conf_wait(pid, &status, 0);
    tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0, "removal wakes the receiver with EIDRM");
}

/* The fourth argument of semctl: the C calling convention of the board
 * passes it by reference, so it must be the union itself. */
union semun {
    int val;
    struct semid_ds *buf;
    unsigned short *array;
};

/* Gives -1 on failure, which no caller expects as a value, so a failed read fails the check that
   uses it. */
static int sem_value(int id, int num) { return semctl(id, num, GETVAL); }

/* Takes semaphore 0 from 5 to 4 and exits without giving it back. The recorded undo adds the 1
   again at exit, and the parent then expects 5. */
static int undo_child(void *arg)
{
    int id = *(int *)arg;
    struct sembuf op = {0, -1, SEM_UNDO};
    return semop(id, &op, 1) == 0 && sem_value(id, 0) == 4 ? 0 : 1;
}

static void check_semaphores(void)
{
    int id = semget(IPC_PRIVATE, 3, 0600);
    tap_syscall_ok(id, "semget makes a set of three");
    TAP_SYSCALL_OK(semctl(id, 0, SETVAL, (union semun){.val = 5}));
    tap_child("a child takes one with SEM_UNDO and exits", undo_child, &id, TAP_CHILD_EXITS, 0);
    tap_ok(sem_value(id, 0) == 5, "its exit gave it back");
    /* Semaphore 1 is 0, so its decrement cannot proceed, while the increment of semaphore 2 could.
       The array is applied as a whole or not at all, so semaphore 2 must stay 0. IPC_NOWAIT goes
       on the first operation because that is the one that would sleep. */
    struct sembuf ops[2] = {{1, -1, 0}, {2, 1, 0}};
    ops[0].sem_flg = IPC_NOWAIT;
    TAP_SYSCALL_FAILS(semop(id, ops, 2), EAGAIN);
    tap_ok(sem_value(id, 2) == 0, "a failed array changes nothing");
    /* The set has semaphores 0 to 2, so number 3 is the first one outside it. */
    struct sembuf past = {3, 1, 0};
    TAP_SYSCALL_FAILS(semop(id, &past, 1), EFBIG);
    /* The largest value a semaphore may hold is 32767; this is one more. */
    TAP_SYSCALL_FAILS(semctl(id, 0, SETVAL, (union semun){.val = 32768}), ERANGE);
    struct timespec zero = {0, 0};
    struct sembuf take = {1, -1, 0};
    TAP_SYSCALL_FAILS(semtimedop(id, &take, 1, &zero), EAGAIN);
    struct timespec t50 = {0, 50000000}, before, after;
    clock_gettime(CLOCK_MONOTONIC, &before);
    long r = semtimedop(id, &take, 1, &t50);
    /* Saved before clock_gettime, which could change errno. */
    int e = errno;
    clock_gettime(CLOCK_MONOTONIC, &after);
    /* The nanosecond difference may be negative, and the whole seconds make up for it: from 1.980
       s to 2.031 s gives 1000 - 949 = 51 ms. */
    long waited_ms = (after.tv_sec - before.tv_sec) * 1000 + (after.tv_nsec - before.tv_nsec) / 1000000;
    tap_ok(r == -1 && e == EAGAIN && waited_ms >= 50, "a 50 ms time-out expires with EAGAIN (waited %ld ms)", waited_ms);
    /* The record with 64-bit seconds: 16 bytes, with the nanoseconds in the last word and padding
       before them. The type is spelled out so that the layout passed to the direct call does not
       depend on the C library's timespec. */
    struct {
        int64_t sec;
        int32_t pad;
        int32_t nsec;
    } ts64 = {0, 0, 0};
    TAP_SYSCALL_FAILS(syscall(NR_SEMTIMEDOP, id, &take, 1, &ts64), EAGAIN);
    struct {
        int32_t sec, nsec;
    } ts32 = {0, 0};
    /* The multiplexer wants the number of operations before the array, the reverse of the direct
       call, and reads a time-out with 32-bit fields. */
    TAP_SYSCALL_FAILS(syscall(NR_IPC, CALL_SEMTIMEDOP, id, 1, 0, &take, &ts32), EAGAIN);
    /* Semaphore 1 goes from 0 to 2 here and back to 1 with the take below. Both GETVAL checks that
       follow expect that 1. */
    struct sembuf give = {1, 2, 0};
    TAP_SYSCALL_OK(syscall(NR_IPC, CALL_SEMOP, id, 1, 0, &give, 0));
    TAP_SYSCALL_OK(syscall(NR_SEMTIMEDOP, id, &take, 1, NULL));
    tap_ok(syscall(NR_SEMCTL, id, 1, GETVAL, 0) == 1, "semctl through call 394");
    /* The multiplexer takes a pointer to the fourth argument of semctl, not the argument itself.
       The pointer must be there even for GETVAL, which has no use for the value, so a null one
       gives EINVAL. */
    unsigned long arg = 0;
    tap_ok(syscall(NR_IPC, CALL_SEMCTL, id, 1, GETVAL, &arg, 0) == 1, "semctl through the multiplexer");
    TAP_SYSCALL_FAILS(syscall(NR_IPC, CALL_SEMCTL, id, 1, GETVAL, 0, 0), EINVAL);
    unsigned char old[56];
    /* CMD_STAT needs a buffer address as the fourth argument, so the multiplexer is given the
       address of a variable that holds the address of old. */
    unsigned long oldp = (unsigned long)old;
    TAP_SYSCALL_OK(syscall(NR_IPC, CALL_SEMCTL, id, 0, CMD_STAT, &oldp, 0));
    tap_ok(field16(old, 52) == 3, "the 56-byte record shows nsems");
    tap_ok(syscall(NR_SEMGET, IPC_PRIVATE, 0, 0600) == -1 && errno == EINVAL, "semget of no semaphores");
    TAP_SYSCALL_FAILS(syscall(NR_SEMTIMEDOP_TIME32, id, &take, 1, NULL), ENOSYS);

    /* A sleeper woken by another process's semop. */
    pid_t pid = fork();
    if (pid == 0) {
        /* Semaphore 2 is still 0 after the failed array, so taking 2 puts the child to sleep. The
           parent's add of 2 lets it complete and leaves the value at 0 again. */
        struct sembuf wait2 = {2, -2, 0};
        _exit(semop(id, &wait2, 1) == 0 ? 0 : 1);
    }
    /* Gives the child time to fall asleep; GETNCNT would read 0 if it had not yet reached semop. */
    conf_sleep_ms(100);
    tap_ok(semctl(id, 2, GETNCNT) == 1, "GETNCNT counts the sleeper");
    struct sembuf add = {2, 2, 0};
    semop(id, &add, 1);
    int status = 0;
    conf_wait(pid, &status, 0);
    tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0 && sem_value(id, 2) == 0, "the sleeper completed");
    TAP_SYSCALL_OK(semctl(id, 0, IPC_RMID));
}

/* The files are compared as whole strings, so tabs and the final newline count too. The msgmni
   value must still be the default here and is read again in check_namespaces. */
static void check_limits(void)
{
    char buf[128];
    conf_read_file("/proc/sys/kernel/sem", buf, sizeof buf);
    /* The order is semaphores per set, semaphores in total, operations per call and number of
       sets. The total is the product of the first and last: 32000 * 32000 = 1024000000. */
    tap_ok(strcmp(buf, "32000\t1024000000\t500\t32000\n") == 0, "/proc/sys/kernel/sem");
    conf_read_file("/proc/sys/kernel/msgmni", buf, sizeof buf);
    tap_ok(strcmp(buf, "32000\n") == 0, "/proc/sys/kernel/msgmni");
    conf_read_file("/proc/sys/kernel/msgmax", buf, sizeof buf);
    tap_ok(strcmp(buf, "8192\n") == 0, "/proc/sys/kernel/msgmax");
    conf_read_file("/proc/sys/kernel/shmmax", buf, sizeof buf);
    tap_ok(strcmp(buf, "4278190079\n") == 0, "/proc/sys/kernel/shmmax");
    conf_read_file("/proc/sys/fs/mqueue/msg_max", buf, sizeof buf);
    tap_ok(strcmp(buf, "10\n") == 0, "/proc/sys/fs/mqueue/msg_max");
    struct stat st;
    tap_ok(stat("/proc/sysvipc", &st) == 0 && S_ISDIR(st.st_mode), "/proc/sysvipc is a directory");
}

/* The inode field of the /proc/self/maps line of the mapping at addr. */
static long maps_inode(unsigned long addr)
{
    static char maps[8192];
    conf_read_file("/proc/self/maps", maps, sizeof maps);
    for (char *line = maps; *line;) {
        /* The line is ended in place so that the search for "SYSV" below cannot run on into later
           mappings. */
        char *end = strchr(line, '\n');
        if (end)
            *end = '\0';
        unsigned long start, stop, off, ino;
        char perms[8];
        unsigned major, minor;
        /* A match needs all seven fields, the exact start address and a System V name. The %7s
           width keeps perms within its 8 bytes. */
        if (sscanf(line, "%lx-%lx %7s %lx %x:%x %lu", &start, &stop, perms, &off, &major, &minor, &ino) == 7 &&
            start == addr && strstr(line, "SYSV"))
            return (long)ino;
        if (!end)
            break;
        line = end + 1;
    }
    /* Ids are not negative, so -1 cannot be mistaken for one. */
    return -1;
}

static void check_shared_memory(void)
{
    int id = shmget(IPC_PRIVATE, 8192, 0600);
    tap_syscall_ok(id, "shmget makes a segment of two pages");
    char *p = shmat(id, NULL, 0);
    tap_ok(p != (char *)-1, "shmat through the multiplexer attaches it");
    /* Everything below reads or writes through p, so the check stops here without an address. */
    if (p == (char *)-1)
        return;
    strcpy(p, "shared");
    tap_ok(maps_inode((unsigned long)p) == id, "/proc/self/maps shows the id as the inode");
    pid_t pid = fork();
    if (pid == 0) {
        struct shmid_ds ds;
        /* The child inherits the mapping across fork and counts as a second attach without calling
           shmat. Its write at offset 100 lies beyond the string, so the text stays intact for the
           later checks of 's'. */
        int ok = shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch == 2 && strcmp(p, "shared") == 0;
        p[100] = 'c';
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    conf_wait(pid, &status, 0);
    tap_ok(WIFEXITED(status) && WEXITSTATUS(status) == 0, "a forked child shares the attach (nattch 2)");
    struct shmid_ds ds;
    shmctl(id, IPC_STAT, &ds);
    tap_ok(p[100] == 'c' && ds.shm_nattch == 1 && ds.shm_segsz == 8192, "its write is seen, and its exit detached");
    /* A second, read-only attach of the same segment, at an address of its own. It is detached
       before the removal test so that p becomes the last attach. */
    long direct = syscall(NR_SHMAT, id, 0, SHM_RDONLY);
    tap_ok(direct != -1 && ((char *)direct)[0] == 's', "shmat through call 397 returns the address");
    TAP_SYSCALL_OK(syscall(NR_SHMDT, direct));
    /* The address lies inside the segment, on its second page, but shmdt accepts only the address
       at which an attach starts. */
    TAP_SYSCALL_FAILS(syscall(NR_SHMDT, p + 4096), EINVAL);
    /* Removal only marks the segment while p is attached. The shmdt below drops the last attach,
       the segment is destroyed, and the id then gives EINVAL. */
    TAP_SYSCALL_OK(shmctl(id, IPC_RMID, NULL));
    tap_ok(p[0] == 's', "a removed segment stays usable while attached");
    TAP_SYSCALL_OK(shmdt(p));
    TAP_SYSCALL_FAILS(shmctl(id, IPC_STAT, &ds), EINVAL);
}

/* Runs in a child so that the change of namespace does not touch the main process. Each return
   value marks the step that failed; arg points to the id of the parent's queue. */
static int namespace_child(void *arg)
{
    int before = *(int *)arg;
    /* Opened before unshare, because afterwards the same path names the new namespace and there
       would be no way back for setns. */
    int nsfd = open("/proc/self/ns/ipc", O_RDONLY | O_CLOEXEC);
    char was[64] = "", now[64] = "";
    /* readlink writes no terminator; the zeroed arrays and the size less one supply it. */
    readlink("/proc/self/ns/ipc", was, sizeof was - 1);
    if (nsfd < 0 || unshare(CLONE_NEWIPC) != 0)
        return 1;
    readlink("/proc/self/ns/ipc", now, sizeof now - 1);
    if (strcmp(was, now) == 0)
        return 2;
    /* The parent has a queue under this key, so finding it here would mean that the key spaces are
       shared. */
    if (msgget(0x4e53, 0600) != -1 || errno != ENOENT)
        return 3;
    if (msgget(0x4e53, IPC_CREAT | 0600) != 0)
        return 4; /* a fresh registry starts at 0 */
    if (conf_write_file("/proc/sys/kernel/msgmni", "100\n", 0644) != 0)
        return 5;
    if (setns(nsfd, CLONE_NEWIPC) != 0)
        return 6;
    /* Back in the first namespace the key must lead to the same id as before, not to the queue
       made in the new one. */
    if (msgget(0x4e53, 0600) != before)
        return 7;
    return 0;
}

static void check_namespaces(void)
{
    int before = msgget(0x4e53, IPC_CREAT | 0600);
    tap_syscall_ok(before, "a queue of key 0x4e53");
    tap_child("a new IPC namespace has its own keys and limits, and setns returns", namespace_child, &before,
              TAP_CHILD_EXITS, 0);
    char buf[32];
    /* The child wrote 100 to this file in its own namespace; the value seen from here must not
       have changed. */
    conf_read_file("/proc/sys/kernel/msgmni", buf, sizeof buf);
    tap_ok(strcmp(buf, "32000\n") == 0, "the other namespace's msgmni stayed its own");
    TAP_SYSCALL_OK(msgctl(before, IPC_RMID, NULL));
}

static volatile sig_atomic_t mq_sig_code, mq_sig_value, mq_sig_pid, mq_sig_count;

/* Only stores into the sig_atomic_t variables and leaves the judging to check_mqueue. The counter
   shows whether the signal came more than once. */
static void mq_on_signal(int sig, siginfo_t *si, void *ctx)
{
    (void)sig;
    (void)ctx;
    mq_sig_code = si->si_code;
    mq_sig_value = si->si_value.sival_int;
    mq_sig_pid = si->si_pid;
    mq_sig_count++;
}

/* Opens and closes the queue's file in the calling process. When that process owns a registration,
   the close ends it, so while one must survive, the status is read through mq_status_child
   instead. */
static void mq_status(const char *want, const char *what)
{
    char buf[128] = "";
    conf_read_file("/dev/mqueue/conf_q", buf, sizeof buf);
    if (!tap_ok(strcmp(buf, want) == 0, "%s", what))
        tap_diag("got \"%s\"", buf);
}

/* Read by another process: a close by the owner ends its registration. */
static int mq_status_child(void *arg)
{
    char buf[128] = "";
    conf_read_file("/dev/mqueue/conf_q", buf, sizeof buf);
    return strcmp(buf, (const char *)arg) == 0 ? 0 : 1;
}

/* Uses the descriptor inherited across fork. SIGEV_NONE asks for no signal but still claims the
   queue's single registration, so it meets EBUSY. The child is not the owner, and its exit leaves
   the parent's registration in place. */
static int mq_notify_busy_child(void *arg)
{
    mqd_t q = *(mqd_t *)arg;
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_NONE;
    return mq_notify(q, &sev) == -1 && errno == EBUSY ? 0 : 1;
}

static void check_mqueue(void)
{
    struct mq_attr attr;
    memset(&attr, 0, sizeof attr);
    attr.mq_maxmsg = 4;
    attr.mq_msgsize = 32;
    /* Clears a queue left behind by an interrupted run, which would make O_EXCL fail. Usually
       there is none, so the result is ignored. */
    mq_unlink("/conf_q");
    mqd_t q = mq_open("/conf_q", O_CREAT | O_EXCL | O_RDWR, 0600, &attr);
    tap_syscall_ok(q, "mq_open makes a queue");
    struct stat st;
    tap_ok(stat("/dev/mqueue/conf_q", &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 80,
           "the queue is a file of size 80 in /dev/mqueue");

    static const struct {
        const char *text;
        unsigned prio;
    } sends[] = {{"five-a", 5}, {"ten", 10}, {"five-b", 5}, {"zero", 0}};
    for (unsigned i = 0; i < 4; ++i)
        mq_send(q, sends[i].text, strlen(sends[i].text), sends[i].prio);
    /* The texts add up to 6 + 3 + 6 + 4 = 19 bytes, without terminators. */
    mq_status("QSIZE:19         NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n", "the status line counts 19 bytes");
    static const char *const order[] = {"ten", "five-a", "five-b", "zero"};
    static const unsigned prios[] = {10, 5, 5, 0};
    int in_order = 1;
    for (unsigned i = 0; i < 4; ++i) {
        char buf[32];
        /* Preset to a priority that was not sent, so a receive that leaves it unwritten is
           noticed. */
        unsigned prio = 99;
        ssize_t n = mq_receive(q, buf, sizeof buf, &prio);
        /* The length is compared first, so a failed receive with n = -1 does not reach memcmp. */
        if (n != (ssize_t)strlen(order[i]) || memcmp(buf, order[i], (size_t)n) != 0 || prio != prios[i])
            in_order = 0;
    }
    tap_ok(in_order, "priorities 5, 10, 5, 0 come out as 10, 5, 5, 0, oldest first");

    /* Notification by signal, once, when a message enters the empty queue. */
    conf_handle_info(SIGUSR1, mq_on_signal, 0);
    struct sigevent sev;
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    sev.sigev_signo = SIGUSR1;
    sev.sigev_value.sival_int = 77;
    TAP_SYSCALL_OK(mq_notify(q, &sev));
    char want[96];
    snprintf(want, sizeof want, "QSIZE:0          NOTIFY:0     SIGNO:%-5d NOTIFY_PID:%-6d\n", SIGUSR1, (int)getpid());
    /* The queue is empty and the registration must last until the next send, so a child does the
       reading. */
    tap_child("the status line shows the registration", mq_status_child, want, TAP_CHILD_EXITS, 0);
    tap_child("another process may not register too", mq_notify_busy_child, &q, TAP_CHILD_EXITS, 0);
    mq_send(q, "hi", 2, 1);
    /* A process that signals itself has the signal delivered by the time mq_send returns, so the
       values can be read without waiting. The sender is this process too, hence its own pid. */
    tap_ok(mq_sig_count == 1 && mq_sig_code == SI_MESGQ && mq_sig_value == 77 && mq_sig_pid == getpid(),
           "the first message sends SIGUSR1 with SI_MESGQ, the value and the sender");
    mq_status("QSIZE:2          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n", "the registration ended");
    /* The owner's own close of any descriptor of the queue ends it too. */
    TAP_SYSCALL_OK(mq_notify(q, &sev));
    snprintf(want, sizeof want, "QSIZE:2          NOTIFY:0     SIGNO:%-5d NOTIFY_PID:%-6d\n", SIGUSR1, (int)getpid());
    /* The line is read while the file is open, so it still shows the registration; the close that
       follows drops it, and the child below sees zeros. */
    mq_status(want, "the owner reads its registration");
    tap_child("a close by the owner ended the registration", mq_status_child,
              "QSIZE:2          NOTIFY:0     SIGNO:0     NOTIFY_PID:0     \n", TAP_CHILD_EXITS, 0);

    /* The error table, through the direct calls. */
    memset(&sev, 0, sizeof sev);
    sev.sigev_notify = SIGEV_SIGNAL;
    /* Signal numbers run from 1 to 64, so -1 and 65 lie outside on either side. After them, 3 is a
       kind of notification that does not exist. */
    sev.sigev_signo = -1;
    TAP_SYSCALL_FAILS(syscall(NR_MQ_NOTIFY, q, &sev), EINVAL);
    sev.sigev_signo = 65;
    TAP_SYSCALL_FAILS(syscall(NR_MQ_NOTIFY, q, &sev), EINVAL);
    sev.sigev_notify = 3;
    sev.sigev_signo = SIGUSR1;
    TAP_SYSCALL_FAILS(syscall(NR_MQ_NOTIFY, q, &sev), EINVAL);
    char cookie[32] = "";
    sev.sigev_notify = SIGEV_THREAD;
    /* For SIGEV_THREAD the kernel takes sigev_signo as a socket descriptor and reads a 32-byte
       cookie from the value pointer. A queue descriptor is open but is no socket, hence ENOTSOCK. */
    sev.sigev_signo = q;
    sev.sigev_value.sival_ptr = cookie;
    TAP_SYSCALL_FAILS(syscall(NR_MQ_NOTIFY, q, &sev), ENOTSOCK);
    /* Priorities end at 32767. The next call sends 33 bytes to a queue whose messages hold at most
       32. */
    TAP_SYSCALL_FAILS(mq_send(q, "x", 1, 32768), EINVAL);
    TAP_SYSCALL_FAILS(mq_send(q, "0123456789012345678901234567890123", 33, 0), EMSGSIZE);
    /* The buffer must hold mq_msgsize, 32 bytes, even though the waiting message has only 2. */
    char small[31];
    TAP_SYSCALL_FAILS(mq_receive(q, small, sizeof small, NULL), EMSGSIZE);
    struct timespec past = {0, 0};
    char buf[32];
    /* Takes the leftover "hi" and so empties the queue; the receives with a deadline that follow
       would otherwise succeed. */
    TAP_SYSCALL_OK(syscall(NR_MQ_TIMEDRECEIVE_TIME32, q, buf, sizeof buf, NULL, NULL));
    /* Queue deadlines are absolute times, so zero is long past, and a call that would have to wait
       fails at once. */
    struct { long sec, nsec; } past32 = {0, 0};
    TAP_SYSCALL_FAILS(syscall(NR_MQ_TIMEDRECEIVE_TIME32, q, buf, sizeof buf, NULL, &past32), ETIMEDOUT);
    struct { long long sec; long pad, nsec; } past64 = {0, 0, 0};
    TAP_SYSCALL_FAILS(syscall(NR_MQ_TIMEDRECEIVE, q, buf, sizeof buf, NULL, &past64), ETIMEDOUT);
    /* Nanoseconds must stay below 1000000000. The queue has room, so the error comes from the
       deadline being invalid, not from waiting. */
    past64.nsec = 1000000000;
    TAP_SYSCALL_FAILS(syscall(NR_MQ_TIMEDSEND, q, "x", 1, 0, &past64), EINVAL);
    TAP_SYSCALL_FAILS(mq_timedreceive(q, buf, sizeof buf, NULL, &past), ETIMEDOUT);
    for (int i = 0; i < 4; ++i)
        syscall(NR_MQ_TIMEDSEND_TIME32, q, "f", 1, 0, NULL);
    /* The loop filled all four places, so this send would have to wait and meets the past
       deadline. */
    TAP_SYSCALL_FAILS(mq_timedsend(q, "x", 1, 0, &past), ETIMEDOUT);
    /* mq_setattr changes only the O_NONBLOCK flag and ignores the zero sizes here, which is why
       mq_getattr still shows 4 and 32. With the flag set, the send to the full queue returns
       EAGAIN instead of sleeping. */
    struct mq_attr nb = {.mq_flags = O_NONBLOCK}, old;
    TAP_SYSCALL_OK(mq_setattr(q, &nb, &old));
    TAP_SYSCALL_FAILS(mq_send(q, "x", 1, 0), EAGAIN);
    struct mq_attr now;
    TAP_SYSCALL_OK(mq_getattr(q, &now));
    tap_ok(now.mq_flags == O_NONBLOCK && now.mq_maxmsg == 4 && now.mq_msgsize == 32 && now.mq_curmsgs == 4,
           "mq_getattr shows the queue and the file's O_NONBLOCK");
    TAP_SYSCALL_FAILS(mq_open("/conf_q", O_CREAT | O_EXCL | O_RDWR, 0600, &attr), EEXIST);
    TAP_SYSCALL_FAILS(mq_open("/conf_missing", O_RDWR), ENOENT);
    attr.mq_maxmsg = 0;
    TAP_SYSCALL_FAILS(mq_open("/conf_bad", O_CREAT | O_RDWR, 0600, &attr), EINVAL);
    /* Descriptor 0 is not a message queue, which counts as a bad descriptor. */
    TAP_SYSCALL_FAILS(mq_send(0, "x", 1, 0), EBADF);
    TAP_SYSCALL_OK(mq_close(q));
    TAP_SYSCALL_OK(mq_unlink("/conf_q"));
    TAP_SYSCALL_FAILS(mq_unlink("/conf_q"), ENOENT);
    tap_ok(stat("/dev/mqueue/conf_q", &st) != 0 && errno == ENOENT, "the unlinked queue left /dev/mqueue");
}

int main(void)
{
    /* The number of points the checks report when they run to the end. It has to change together
       with any check added or dropped. */
    tap_plan(117);
    tap_timeout(40);
    check_messages();
    check_sleeping_receiver();
    check_semaphores();
    check_shared_memory();
    check_limits();
    check_namespaces();
    check_mqueue();
    return tap_done();
}
