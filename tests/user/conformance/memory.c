/*
 * Memory: anonymous and file mappings, MAP_SHARED seen across fork and
 * copy-on-write not seen, every byte of a page a first write brings in
 * zeroed and every byte of a copy-on-write copy carried over, a write after
 * mprotect raising SIGSEGV with its address and code, brk, mremap growth and
 * moves, MADV_DONTNEED giving zeros, mincore, the mlock limit, a locked file
 * page in /proc/meminfo, stack growth and the guard gap below the stack.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "conf.h"

/* Runs a fixed list of kernel memory checks one after another from main, each making real system
   calls and reporting its outcome through the tap_ helpers. Scenarios that must end a process or
   change its limits or user run in a forked child, and the parent judges the wait status. Faults
   expected in the test process itself are caught by on_fault, which records the signal in
   fault_info and jumps back through fault_jump, so a check arms that buffer before it touches a
   bad address. The checks mostly stand alone, but check_faults opens /tmp/mapped, which
   check_anonymous_and_file must have created first. */
enum { PAGE = 4096 };

static void check_anonymous_and_file(void)
{
    unsigned char *a = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    int zero = a != MAP_FAILED;
    /* Goes over the four pages with reads alone, before anything is written to them, and stops at
       the first byte that is not zero. */
    for (int i = 0; zero && i < 4 * PAGE; ++i)
        zero = a[i] == 0;
    tap_ok(zero, "an anonymous mapping reads as zeros");
    /* Index 5000 lies 904 bytes into the second page, so the write lands away from the start of
       the mapping. */
    a[5 * 1000] = 9;
    tap_ok(a[5000] == 9, "and keeps what is written");
    munmap(a, 4 * PAGE);

    static char text[2 * PAGE];
    memset(text, 'f', sizeof text);
    memcpy(text + PAGE, "second page", 11);
    int fd = open("/tmp/mapped", O_CREAT | O_RDWR | O_TRUNC, 0644);
    write(fd, text, sizeof text);
    /* The file offset must be a multiple of the page size; PAGE selects the second page, where the
       text was placed. */
    char *m = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, PAGE);
    tap_ok(m != MAP_FAILED && memcmp(m, "second page", 11) == 0, "a private file mapping at an offset shows the file");
    m[0] = 'S';
    char back[12] = {0};
    /* Reads through the descriptor rather than the mapping, so it shows what the file holds and
       not the private copy that now begins with 'S'. */
    pread(fd, back, 11, PAGE);
    tap_ok(memcmp(back, "second page", 11) == 0, "a write to a private file mapping stays out of the file");
    munmap(m, PAGE);
    m = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, PAGE);
    memcpy(m, "SHARED", 6);
    msync(m, PAGE, MS_SYNC);
    pread(fd, back, 6, PAGE);
    tap_ok(memcmp(back, "SHARED", 6) == 0, "a write to a shared file mapping reaches the file");
    pwrite(fd, "pwrite", 6, PAGE);
    tap_ok(memcmp(m, "pwrite", 6) == 0, "and a write to the file is seen in the mapping");
    munmap(m, PAGE);
    /* A mapping past the end of the file: the rest of its page is zeros, and
     * the page after it is beyond the file (SIGBUS). */
    ftruncate(fd, 100);
    m = mmap(NULL, 2 * PAGE, PROT_READ, MAP_SHARED, fd, 0);
    /* With 100 bytes in the file, index 99 is the last byte that comes from it, and 100 to 4095
       fill out the page. The second page of the mapping is left untouched here. */
    tap_ok(m != MAP_FAILED && m[99] == 'f' && m[100] == 0 && m[PAGE - 1] == 0,
           "the last page of a file mapping is zero past the end of the file");
    munmap(m, 2 * PAGE);
    close(fd);

    /* MAP_FAILED is (void *)-1, so the cast to long yields the same -1 that a failing system call
       returns, and one helper serves both kinds of call. */
    tap_syscall_fails((long)mmap(NULL, 0, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), EINVAL, "mmap of 0 bytes: EINVAL");
    tap_syscall_fails((long)mmap(NULL, PAGE, PROT_READ, MAP_ANONYMOUS, -1, 0), EINVAL,
                      "mmap without MAP_SHARED or MAP_PRIVATE: EINVAL");
    /* The address is one byte past a page boundary. MAP_FIXED makes it binding; without the flag
       it would be a mere hint that the kernel may round. */
    tap_syscall_fails((long)mmap((void *)0x10000001, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0),
                      EINVAL, "MAP_FIXED at an address off a page: EINVAL");
    tap_syscall_fails((long)mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE, 999, 0), EBADF, "mmap of a descriptor not open: EBADF");
    fd = open("/tmp/mapped", O_RDONLY);
    /* The same protection with MAP_PRIVATE would be allowed, since private writes never reach the
       file. It is the shared write access that needs a descriptor open for writing. */
    tap_syscall_fails((long)mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), EACCES,
                      "a writable shared mapping of a read-only descriptor: EACCES");
    close(fd);
}

static void check_fork_sharing(void)
{
    /* Both pointers are to volatile, so the parent loads the values again after the fork instead
       of reusing the 1 it stored before. */
    volatile int *shared = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    volatile int *private = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    *shared = 1;
    *private = 1;
    pid_t pid = fork();
    if (pid == 0) {
        *shared = 2;
        *private = 2;
        /* _exit leaves the stdio buffers inherited from the parent unflushed, so no buffered
           output is printed twice. */
        _exit(*private == 2 ? 0 : 1);
    }
    int st;
    /* The wait comes before both comparisons: once the child has ended, its stores are done and
       the values are final. */
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && *shared == 2, "MAP_SHARED: the child's write is seen by the parent");
    tap_ok(*private == 1, "MAP_PRIVATE: copy-on-write keeps the child's write from the parent");
    munmap((void *)shared, PAGE);
    munmap((void *)private, PAGE);
}

/* A word of the program's data, written on both sides of a fork. */
static volatile int data_word;

/* Stores by the parent right after fork, to pages it wrote just before
 * (their translations freshly loaded, writable): each copies, and the
 * child, reading only after them, still finds the bytes of before. A few
 * pages and many, and a word of the program's own data. */
static void check_parent_store_after_fork(void)
{
    static const int counts[] = {1, 48};
    for (unsigned k = 0; k < sizeof(counts) / sizeof(counts[0]); ++k) {
        int n = counts[k];
        volatile unsigned char *a = mmap(NULL, n * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        /* The pipe holds the child back until the parent has finished its stores; without it the
           child could read the pages too early and pass without testing anything. */
        int go[2];
        if (a == MAP_FAILED || pipe(go)) {
            /* Reports the failure under the same name, so each pass of the loop still yields one
               result and the plan in main adds up. */
            tap_ok(0, "a store by the parent after fork to %d page(s) it had just written copies", n);
            continue;
        }
        /* Writing the first and last byte of each page before the fork makes the pages present and
           writable in the parent, the state this check is about. */
        for (int i = 0; i < n; ++i) {
            a[i * PAGE] = 1;
            a[i * PAGE + PAGE - 1] = 1;
        }
        data_word = 1;
        pid_t pid = fork();
        if (pid == 0) {
            char c;
            /* With its own copy of the write end closed, the child gets end of file if the parent
               dies, and exits with 3 instead of blocking forever. */
            close(go[1]);
            if (read(go[0], &c, 1) != 1)
                _exit(3);
            for (int i = 0; i < n; ++i)
                if (a[i * PAGE] != 1 || a[i * PAGE + PAGE - 1] != 1)
                    _exit(1);
            /* The exit status tells the cases apart: 1 for a changed byte in the mapping, 2 for a
               changed data_word, 3 for no go-ahead from the parent. */
            _exit(data_word == 1 ? 0 : 2);
        }
        /* These stores must come before the byte sent down the pipe, because the child starts to
           compare as soon as it receives that byte. */
        for (int i = 0; i < n; ++i) {
            a[i * PAGE] = 2;
            a[i * PAGE + PAGE - 1] = 2;
        }
        data_word = 2;
        close(go[0]);
        int ok = write(go[1], "g", 1) == 1;
        close(go[1]);
        int st;
        conf_wait(pid, &st, 0);
        /* The parent must also find its own stores: a copy that went to the wrong side would leave
           1 here even though the child is content. */
        for (int i = 0; i < n; ++i)
            ok &= a[i * PAGE] == 2 && a[i * PAGE + PAGE - 1] == 2;
        ok &= data_word == 2;
        if (!tap_ok(ok && WIFEXITED(st) && WEXITSTATUS(st) == 0,
                    "a store by the parent after fork to %d page(s) it had just written copies", n))
            tap_diag("child status 0x%x", st);
        munmap((void *)a, n * PAGE);
    }
}

/* The byte that a pattern fill puts at offset i of a page: no two bytes of
 * a cache line and no two lines of a page alike. */
static unsigned char pattern_byte(int i) { return (unsigned char)(i * 7 + (i >> 5) + 3); }

/* First writes to fresh anonymous pages: the page a write fault brings in is
 * zeroed whole (not the shared zero page a read maps), also when it is one
 * just given back with other contents. */
static void check_write_fault_zeroes(void)
{
    enum { PAGES = 16 };
    unsigned char *a = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (a != MAP_FAILED) {
        /* Fills the pages with a nonzero byte and gives them back, so that the kernel may hand the
           same memory to the next mapping. A page brought in without clearing would then show
           0xa5. */
        for (int i = 0; i < PAGES * PAGE; ++i)
            a[i] = 0xa5;
        munmap(a, PAGES * PAGE);
    }
    unsigned char *b = mmap(NULL, PAGES * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Index of the first wrong byte within the whole mapping, or -1 while none is found; a value
       of 0 or more also ends both loops. */
    int bad = -1;
    for (int p = 0; b != MAP_FAILED && p < PAGES && bad < 0; ++p) {
        unsigned char *page = b + p * PAGE;
        /* Moves the written byte from page to page: offset 0 in page 0, 613 in page 1, and 4291 %
           4096 = 195 in page 7. */
        int at = (p * 613) % PAGE;
        /* The write has to be the first access. A read before it would map the shared zero page,
           and the later write would then test a copy instead of a fresh page. */
        page[at] = 0x5a;
        for (int i = 0; i < PAGE && bad < 0; ++i)
            if (page[i] != (i == at ? 0x5a : 0))
                bad = p * PAGE + i;
    }
    /* The detail line is printed only for a real index; after a failed mmap bad is still -1 and b
       must not be read. */
    if (!tap_ok(a != MAP_FAILED && b != MAP_FAILED && bad < 0,
                "a first write to anonymous pages finds every other byte zero") && bad >= 0)
        tap_diag("byte %d of the mapping reads 0x%02x", bad, b[bad]);
    if (b != MAP_FAILED)
        munmap(b, PAGES * PAGE);
}

/* Copy-on-write: the child's first write copies the page, and the copy
 * holds every byte of the original besides the one written. */
static int cow_copy_child(void *arg)
{
    unsigned char *page = arg;
    /* Writing first makes the reads below come from the child's copy. The pattern puts 123 in the
       last byte (28665 + 127 + 3 = 28795, which is 123 modulo 256), so the 0 stored here is a real
       change. */
    page[PAGE - 1] = 0;
    for (int i = 0; i < PAGE - 1; ++i)
        if (page[i] != pattern_byte(i))
            return 1;
    return page[PAGE - 1] == 0 ? 0 : 2;
}

static void check_cow_copy(void)
{
    unsigned char *page = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) {
        /* Two failures are reported because the normal path gives two results, which keeps the
           total in step with the plan. */
        tap_ok(0, "a copy-on-write copy holds every byte of the page");
        tap_ok(0, "and the parent's page keeps every byte");
        return;
    }
    for (int i = 0; i < PAGE; ++i)
        page[i] = pattern_byte(i);
    tap_child("a copy-on-write copy holds every byte of the page", cow_copy_child, page, TAP_CHILD_EXITS, 0);
    /* Compares the full page including the last byte, which the child overwrote with 0 on its side
       and which must still hold the pattern here. */
    int same = 1;
    for (int i = 0; i < PAGE; ++i)
        same &= page[i] == pattern_byte(i);
    tap_ok(same, "and the parent's page keeps every byte");
    munmap(page, PAGE);
}

/* Return point for on_fault. It is valid only while the function that called sigsetjmp is still
   running, so it is armed anew for each access that may fault. */
static sigjmp_buf fault_jump;
static siginfo_t fault_info;

/* Leaves by a jump because a plain return would run the faulting instruction again and raise the
   same signal without end. */
static void on_fault(int sig, siginfo_t *si, void *uc)
{
    (void)sig;
    (void)uc;
    /* The structure behind si belongs to the signal frame, which the jump abandons, so its
       contents are copied out first. */
    fault_info = *si;
    siglongjmp(fault_jump, 1);
}

/* Writes to p; the signal it raised (0 for none) with its information. */
static int faulting_write(volatile char *p)
{
    /* Clears what an earlier fault left behind, so a caller that looks at fault_info after a write
       that worked does not see old details. */
    memset(&fault_info, 0, sizeof fault_info);
    /* sigsetjmp returns 0 when it arms the buffer and 1 when on_fault jumps back. The second
       argument saves the signal mask; restoring it unblocks the signal that was blocked while its
       handler ran, so the next fault can be caught too. */
    if (sigsetjmp(fault_jump, 1) == 0) {
        *p = 1;
        return 0;
    }
    return fault_info.si_signo;
}

static void check_faults(void)
{
    conf_handle_info(SIGSEGV, on_fault, 0);
    conf_handle_info(SIGBUS, on_fault, 0);
    char *m = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Written before the page becomes read-only, so that the page is present and has a known value
       to be read back after the refused write. */
    m[PAGE + 10] = 1;
    tap_syscall_ok(mprotect(m + PAGE, PAGE, PROT_READ), "mprotect of the second page to read-only");
    int sig = faulting_write(m + PAGE + 10);
    if (!tap_ok(sig == SIGSEGV && fault_info.si_code == SEGV_ACCERR && fault_info.si_addr == m + PAGE + 10,
                "a write to it raises SIGSEGV with SEGV_ACCERR at the address written"))
        tap_diag("signal %d code %d address %p, wrote %p", sig, fault_info.si_code, fault_info.si_addr,
                 (void *)(m + PAGE + 10));
    /* The left side reads the protected page directly, outside faulting_write, because PROT_READ
       still permits it. */
    tap_ok(m[PAGE + 10] == 1 && faulting_write(m + 3) == 0, "reads of it and writes to the first page still work");
    munmap(m, 2 * PAGE);
    /* The same address that was writable a moment ago now has no mapping, so the code changes from
       SEGV_ACCERR to SEGV_MAPERR. */
    sig = faulting_write(m + 3);
    tap_ok(sig == SIGSEGV && fault_info.si_code == SEGV_MAPERR && fault_info.si_addr == m + 3,
           "a write to an unmapped page raises SIGSEGV with SEGV_MAPERR");
    tap_syscall_fails(mprotect(m, PAGE, PROT_READ), ENOMEM, "mprotect of an unmapped range: ENOMEM");
    /* The C library rounds the address down; the call itself refuses it. */
    tap_syscall_fails(syscall(SYS_mprotect, m + 1, PAGE, PROT_READ), EINVAL, "mprotect off a page boundary: EINVAL");
    /* The range at m is already unmapped, which alone would give ENOMEM as above; EINVAL shows
       that the protection bits are judged before the range. */
    tap_syscall_fails(syscall(SYS_mprotect, m, PAGE, 0x10), EINVAL, "mprotect with an unknown protection bit: EINVAL");

    int fd = open("/tmp/mapped", O_RDWR);
    ftruncate(fd, 100);
    char *f = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    /* The file has 100 bytes and so fills one page. This address is inside the two-page mapping
       but has no file page behind it, which raises SIGBUS and not SIGSEGV. */
    sig = faulting_write(f + PAGE + 1);
    tap_ok(sig == SIGBUS && fault_info.si_code == BUS_ADRERR && fault_info.si_addr == f + PAGE + 1,
           "an access past the file's last page raises SIGBUS with BUS_ADRERR");
    munmap(f, 2 * PAGE);
    close(fd);
    /* Puts the default actions back, since a later unexpected fault would otherwise jump into a
       stack frame that has already returned. */
    signal(SIGSEGV, SIG_DFL);
    signal(SIGBUS, SIG_DFL);
}

static void check_brk(void)
{
    /* The call itself: the C library's sbrk only reads the break. */
    char *start = (char *)syscall(SYS_brk, 0);
    /* The raw call returns the resulting break, and on refusal the unchanged one rather than -1,
       so success is judged by comparing addresses. */
    char *grown = (char *)syscall(SYS_brk, start + 3 * PAGE);
    int usable = grown == start + 3 * PAGE;
    if (usable) {
        /* Besides touching the new pages, this leaves 0x5a in them, which the check for zeros
           further down depends on. */
        memset(start, 0x5a, 3 * PAGE);
        usable = start[3 * PAGE - 1] == 0x5a;
    }
    tap_ok(usable, "brk grows the heap and the new memory is usable");
    tap_ok((char *)syscall(SYS_brk, start) == start, "brk shrinks it back");
    /* A break below the heap's start leaves it where it is. */
    tap_ok((char *)syscall(SYS_brk, start - 64 * PAGE) == start, "a break below the heap's start is refused");
    /* Takes back one page of the memory that held 0x5a before the break was lowered; its last byte
       must now read as 0 in the child. */
    syscall(SYS_brk, start + PAGE);
    volatile char *p = start;
    pid_t pid = fork();
    if (pid == 0)
        _exit(p[PAGE - 1] == 0 ? 0 : 1);
    int st;
    conf_wait(pid, &st, 0);
    tap_ok(WIFEXITED(st) && WEXITSTATUS(st) == 0, "memory given back and taken again by brk reads as zeros");
    /* Returns the break to the position found at the start, so the function leaves the heap's size
       as it was. */
    syscall(SYS_brk, start);
}

static void check_mremap(void)
{
    char *a = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    /* Reserve the space after the mapping so that growth in place is possible. */
    munmap(a + PAGE, PAGE);
    a[10] = 'g';
    /* With no flags the kernel may not move the mapping, so success must return the same address. */
    char *b = mremap(a, PAGE, 2 * PAGE, 0);
    tap_ok(b == a && a[10] == 'g', "mremap grows a mapping in place when the space after it is free");
    b[PAGE + 5] = 'h';
    /* A neighbour right after it: growing in place is impossible. */
    char *wall = mmap(a + 2 * PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    tap_syscall_fails((long)mremap(a, 2 * PAGE, 4 * PAGE, 0), ENOMEM, "mremap growth blocked by a neighbour: ENOMEM");
    /* The move must carry over 'g' in the first page and 'h' at offset 4101 in the second, while
       the added pages, sampled at offset 12288, read as zero. */
    char *c = mremap(a, 2 * PAGE, 4 * PAGE, MREMAP_MAYMOVE);
    tap_ok(c != MAP_FAILED && c != a && c[10] == 'g' && c[PAGE + 5] == 'h' && c[3 * PAGE] == 0,
           "with MREMAP_MAYMOVE it moves, keeping the contents");
    munmap(wall, PAGE);
    /* Shrinking unmaps the three pages at the end, so the final munmap of this function has one
       page left to release. */
    char *shrunk = mremap(c, 4 * PAGE, PAGE, 0);
    tap_ok(shrunk == c && c[10] == 'g', "mremap shrinks in place");
    tap_syscall_fails((long)mremap(c, PAGE, 2 * PAGE, MREMAP_FIXED), EINVAL, "MREMAP_FIXED without MREMAP_MAYMOVE: EINVAL");
    tap_syscall_fails((long)mremap(c + 1, PAGE, 2 * PAGE, 0), EINVAL, "mremap of an address off a page: EINVAL");
    munmap(c, PAGE);
}

static void check_madvise_mincore(void)
{
    char *m = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    m[0] = 1;
    m[2 * PAGE] = 1;
    /* Only bit 0 of each entry is defined. The starting value 9 has that bit set, so pages 1 and 3
       pass only if the call really clears it. */
    unsigned char vec[4] = {9, 9, 9, 9};
    int r = mincore(m, 4 * PAGE, vec);
    tap_ok(r == 0 && (vec[0] & 1) && !(vec[1] & 1) && (vec[2] & 1) && !(vec[3] & 1),
           "mincore shows the touched pages resident and the others not");
    memset(m, 7, 4 * PAGE);
    tap_syscall_ok(madvise(m + PAGE, 2 * PAGE, MADV_DONTNEED), "madvise MADV_DONTNEED");
    /* The advice covered pages 1 and 2, so the first byte of page 1 and the last of page 2 (index
       12287) are zero, and the bytes just outside still hold 7. */
    tap_ok(m[PAGE] == 0 && m[3 * PAGE - 1] == 0 && m[0] == 7 && m[3 * PAGE] == 7,
           "the advised pages read as zeros, the others keep their data");
    munmap(m, 4 * PAGE);
    tap_syscall_fails(mincore(m, PAGE, vec), ENOMEM, "mincore of an unmapped range: ENOMEM");
    tap_syscall_fails(mincore(m + 1, PAGE, vec), EINVAL, "mincore off a page boundary: EINVAL");
    /* The range is unmapped by now, so EINVAL also shows that the advice value is checked before
       the range. */
    tap_syscall_fails(madvise(m, PAGE, 12345), EINVAL, "madvise with an unknown advice: EINVAL");
}

/* Must run in a child, because giving up root cannot be undone. The return value names the step
   that failed: 90 for the preparation, 1 to 4 for the lock calls. */
static int mlock_as_user(void *arg)
{
    (void)arg;
    struct rlimit lim = {4 * PAGE, 4 * PAGE};
    /* Leaving user 0 drops the privilege that lets root lock memory regardless of the limit, so
       from here on RLIMIT_MEMLOCK applies. */
    if (setrlimit(RLIMIT_MEMLOCK, &lim) != 0 || setuid(1000) != 0)
        return 90;
    char *m = mmap(NULL, 8 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mlock(m, 4 * PAGE) != 0)
        return 1;
    if (munlock(m, 4 * PAGE) != 0)
        return 2;
    /* Asks for 32768 bytes against a limit of 16384. The earlier lock has been released, so this
       request exceeds the limit by itself. */
    if (mlock(m, 8 * PAGE) != -1 || errno != ENOMEM)
        return 3;
    /* Lowering a hard limit needs no privilege, so this works even after setuid. */
    lim.rlim_cur = lim.rlim_max = 0;
    setrlimit(RLIMIT_MEMLOCK, &lim);
    if (mlock(m, PAGE) != -1 || errno != EPERM)
        return 4;
    return 0;
}

static void check_mlock(void)
{
    char *m = mmap(NULL, 2 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    tap_syscall_ok(mlock(m, 2 * PAGE), "mlock as root");
    unsigned char vec[2] = {0, 0};
    /* The program never wrote to these pages; mlock itself has to bring them in for both residence
       bits to be set. */
    mincore(m, 2 * PAGE, vec);
    tap_ok((vec[0] & 1) && (vec[1] & 1), "locked pages are resident");
    munlock(m, 2 * PAGE);
    munmap(m, 2 * PAGE);
    tap_child("an unprivileged user locks up to RLIMIT_MEMLOCK: ENOMEM above it, EPERM with a zero limit",
              mlock_as_user, NULL, TAP_CHILD_EXITS, 0);
}

/* A field of /proc/meminfo in kB, or -1. */
static long meminfo_kb(const char *label)
{
    static char text[4096];
    if (conf_read_file("/proc/meminfo", text, sizeof text) < 0)
        return -1;
    /* Callers pass the label with its colon. strtol skips the padding and stops at the unit, so a
       line "Mlocked:    64 kB" gives 64. */
    char *at = strstr(text, label);
    return at ? strtol(at + strlen(label), NULL, 10) : -1;
}

static void check_locked_file_page(void)
{
    static char data[PAGE];
    memset(data, 'l', sizeof data);
    int fd = open("/tmp/locked", O_CREAT | O_RDWR | O_TRUNC, 0644);
    write(fd, data, sizeof data);
    /* Baseline for the comparisons below. The counters cover the whole system, so the check relies
       on nothing else locking memory meanwhile. One page of 4096 bytes adds 4, as the values are
       in kB. */
    long mlocked = meminfo_kb("Mlocked:"), unevictable = meminfo_kb("Unevictable:");
    char *m = mmap(NULL, PAGE, PROT_READ, MAP_SHARED | MAP_LOCKED, fd, 0);
    tap_ok(m != MAP_FAILED && m[0] == 'l' && meminfo_kb("Mlocked:") == mlocked + 4 &&
               meminfo_kb("Unevictable:") == unevictable + 4,
           "a file page faulted into a locked mapping is at once Mlocked and Unevictable");
    munlock(m, PAGE);
    tap_ok(meminfo_kb("Mlocked:") == mlocked && meminfo_kb("Unevictable:") == unevictable,
           "munlock makes it evictable again");
    munmap(m, PAGE);
    close(fd);
    unlink("/tmp/locked");
}

/* Uses up stack by recursion: each frame holds at least 4000 bytes, and both ends are written so
   that its pages are touched. Adding pad[3999] after the inner call keeps each frame live until
   that call returns. deep(64) makes 65 nested calls, 260000 bytes of arrays plus the rest of each
   frame. */
static int deep(int n)
{
    volatile char pad[4000];
    pad[0] = (char)n;
    pad[3999] = (char)n;
    return n == 0 ? pad[0] : deep(n - 1) + pad[3999];
}

/* The start of the stack mapping, from /proc/self/maps. */
static uintptr_t stack_start(void)
{
    static char maps[16384];
    conf_read_file("/proc/self/maps", maps, sizeof maps);
    char *line = strstr(maps, "[stack]");
    if (!line)
        return 0;
    /* Walks back to the beginning of the line, which starts with the address range. strtoul then
       stops at the dash, so "7ffc0000-7ffc2000" gives the lower end, 0x7ffc0000. */
    while (line > maps && line[-1] != '\n')
        --line;
    return (uintptr_t)strtoul(line, NULL, 16);
}

static int grow_stack(void *arg)
{
    /* The argument serves as a flag alone: NULL for plain growth, anything else to place a mapping
       below the stack first. */
    int block = arg != NULL;
    uintptr_t start = stack_start();
    if (!start)
        return 20;
    if (block) {
        /* A mapping 512 KiB below the stack: inside the guard gap the stack
         * keeps from other mappings once it grows 256 KiB further. */
        void *want = (void *)(start - 512 * 1024);
        /* MAP_FIXED_NOREPLACE fails if something already occupies the address instead of replacing
           it, and any result other than the wanted address ends the child with 21. */
        void *got = mmap(want, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (got != want)
            return 21;
    }
    /* When the mapping is in place the process is expected to die in this call, so the return
       below it means that the stack did grow. */
    deep(64); /* 256 KiB */
    return 0;
}

static void check_stack(void)
{
    tap_child("the stack grows on demand by 256 KiB", grow_stack, NULL, TAP_CHILD_EXITS, 0);
    tap_child("it does not grow to within the guard gap of another mapping (SIGSEGV)", grow_stack, (void *)1,
              TAP_CHILD_KILLED, SIGSEGV);
}

static void check_more_mappings(void)
{
    char *m = mmap(NULL, 3 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    tap_syscall_fails((long)mmap(m + PAGE, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0),
                      EEXIST, "MAP_FIXED_NOREPLACE over a mapping: EEXIST");
    /* Unlike the refused call before it, plain MAP_FIXED silently discards the old page and puts a
       new one in its place. */
    char *same = mmap(m + PAGE, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    m[PAGE] = 3;
    tap_ok(same == m + PAGE && m[PAGE] == 3, "MAP_FIXED replaces the page it lands on");
    munmap(m + PAGE, PAGE);
    conf_handle_info(SIGSEGV, on_fault, 0);
    m[0] = 1;
    m[2 * PAGE] = 2;
    /* The first and third page are written beforehand and compared afterwards, which shows that
       cutting out the middle left both neighbours intact. */
    int sig = faulting_write(m + PAGE);
    tap_ok(sig == SIGSEGV && fault_info.si_code == SEGV_MAPERR && m[0] == 1 && m[2 * PAGE] == 2,
           "munmap of the middle page leaves a hole between two live pieces");
    mprotect(m, PAGE, PROT_NONE);
    /* Done by hand here because faulting_write only tests stores, and this case needs a load. */
    memset(&fault_info, 0, sizeof fault_info);
    /* Volatile, because a local changed between sigsetjmp and the jump back would otherwise have
       an indeterminate value. */
    volatile char got = 0;
    if (sigsetjmp(fault_jump, 1) == 0)
        got = *(volatile char *)m;
    /* The page still holds 1 at its start, so got staying 0 shows that the load never completed. */
    tap_ok(got == 0 && fault_info.si_signo == SIGSEGV && fault_info.si_code == SEGV_ACCERR && fault_info.si_addr == m,
           "a read of a PROT_NONE page raises SIGSEGV with SEGV_ACCERR");
    signal(SIGSEGV, SIG_DFL);
    munmap(m, 3 * PAGE);

    char *pop = mmap(NULL, 4 * PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    unsigned char vec[4] = {0};
    mincore(pop, 4 * PAGE, vec);
    /* The entries are combined with AND, so a single page with bit 0 clear makes the whole result
       0. */
    tap_ok((vec[0] & vec[1] & vec[2] & vec[3] & 1) == 1, "MAP_POPULATE makes every page resident at once");
    munmap(pop, 4 * PAGE);

    int p[2];
    pipe(p);
    tap_syscall_fails(write(p[1], (void *)m, 10), EFAULT, "write from an unmapped buffer: EFAULT");
    /* The failed write left the pipe empty, and reading an empty pipe would block. These three
       bytes let the next read get as far as copying to its buffer. */
    write(p[1], "abc", 3);
    char *ro = mmap(NULL, PAGE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    tap_syscall_fails(read(p[0], ro, 3), EFAULT, "read into a read-only page: EFAULT");
    close(p[0]);
    close(p[1]);
    tap_syscall_fails(msync(m, PAGE, MS_SYNC), ENOMEM, "msync of an unmapped range: ENOMEM");
    tap_syscall_fails(msync(ro, PAGE, MS_SYNC | MS_ASYNC), EINVAL, "msync with MS_SYNC and MS_ASYNC: EINVAL");
    munmap(ro, PAGE);
    tap_syscall_ok(mlockall(MCL_CURRENT), "mlockall as root");
    /* Releases what mlockall pinned, so the checks that follow run with ordinary memory. */
    tap_syscall_ok(munlockall(), "munlockall");
    tap_syscall_fails(mlockall(0), EINVAL, "mlockall with no flag: EINVAL");
}

static void check_memfd_seals(void)
{
    int fd = memfd_create("conf", MFD_ALLOW_SEALING | MFD_CLOEXEC);
    if (!tap_syscall_ok(fd, "memfd_create with sealing allowed"))
        return;
    ftruncate(fd, PAGE);
    write(fd, "sealed", 6);
    char path[64], target[64] = {0};
    snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    /* readlink adds no terminator; the zeroed buffer and the size reduced by one make sure that
       the string ends. */
    readlink(path, target, sizeof target - 1);
    tap_ok(strcmp(target, "/memfd:conf (deleted)") == 0, "its /proc link reads \"/memfd:conf (deleted)\"");
    /* A live writable shared mapping could still change the file, so the write seal is refused
       until it is unmapped. Seals cannot be taken off again, which is why this case comes before
       the successful one. */
    char *shared = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    tap_syscall_fails(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), EBUSY, "F_SEAL_WRITE while a writable mapping exists: EBUSY");
    munmap(shared, PAGE);
    tap_syscall_ok(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK), "F_ADD_SEALS write and shrink");
    CONF_EQ(fcntl(fd, F_GET_SEALS), F_SEAL_WRITE | F_SEAL_SHRINK, "F_GET_SEALS returns them");
    tap_syscall_fails(write(fd, "x", 1), EPERM, "a write to a write-sealed file: EPERM");
    tap_syscall_fails((long)mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), EPERM,
                      "a writable shared mapping of it: EPERM");
    tap_syscall_fails(ftruncate(fd, 10), EPERM, "shrinking a shrink-sealed file: EPERM");
    tap_syscall_ok(ftruncate(fd, 2 * PAGE), "growing it is still allowed");
    /* Closes the set of seals itself: from here no further seal can be added, not even
       F_SEAL_GROW, which was still open. */
    fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL);
    tap_syscall_fails(fcntl(fd, F_ADD_SEALS, F_SEAL_GROW), EPERM, "sealing after F_SEAL_SEAL: EPERM");
    close(fd);
    fd = memfd_create("plain", 0);
    /* Without MFD_ALLOW_SEALING the file starts out with F_SEAL_SEAL set, so the first attempt to
       add a seal already fails. */
    tap_syscall_fails(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), EPERM, "sealing a memfd made without sealing: EPERM");
    close(fd);
    tap_syscall_fails(memfd_create("bad", 0x100), EINVAL, "memfd_create with an unknown flag: EINVAL");
}

static void check_cross_process(void)
{
    /* After fork the array has the same address in both processes but separate contents, so the
       parent can use its own pointer to name the child's copy. */
    static char secret[32] = "read from another process";
    int p[2];
    pipe(p);
    pid_t pid = fork();
    if (pid == 0) {
        /* The text has 30 characters, and 31 bytes take its terminator along. The byte sent next
           tells the parent that the change is complete. */
        memcpy(secret, "the child's own copy of memory", 31);
        write(p[1], "r", 1);
        /* Keeps the child and its memory in existence while the parent reads them; the SIGKILL
           below ends the wait. */
        pause();
        _exit(0);
    }
    char c;
    read(p[0], &c, 1);
    char got[32] = {0};
    struct iovec local = {got, 31}, remote = {secret, 31};
    /* A call this build leaves out. */
    tap_syscall_fails(process_vm_readv(pid, &local, 1, &remote, 1, 0), ENOSYS, "process_vm_readv: ENOSYS");
    ssize_t n;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/mem", (int)pid);
    int fd = open(path, O_RDONLY);
    memset(got, 0, sizeof got);
    /* In /proc/<pid>/mem the file offset is the virtual address in that process, hence the cast of
       the pointer to off_t. */
    n = pread(fd, got, 31, (off_t)(uintptr_t)secret);
    tap_ok(n == 31 && memcmp(got, "the child's own copy of memory", 31) == 0, "/proc/<pid>/mem reads it too");
    close(fd);
    kill(pid, SIGKILL);
    int st;
    conf_wait(pid, &st, 0);
    close(p[0]);
    close(p[1]);
}

static int address_space_limit(void *arg)
{
    (void)arg;
    struct rlimit lim = {64 << 20, 64 << 20};
    if (setrlimit(RLIMIT_AS, &lim) != 0)
        return 90;
    void *big = mmap(NULL, 128 << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (big != MAP_FAILED || errno != ENOMEM)
        return 1;
    /* A mapping of 1 MiB still fits under the 64 MiB limit, which shows that the limit refuses by
       size and does not block mappings altogether. */
    void *fits = mmap(NULL, 1 << 20, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (fits == MAP_FAILED)
        return 2;
    char *start = (char *)syscall(SYS_brk, 0);
    /* Growing by 100 MiB must be refused, and the raw call signals that by returning the old
       break. */
    if ((char *)syscall(SYS_brk, start + (100 << 20)) != start)
        return 3;
    return 0;
}

static int file_size_limit(void *arg)
{
    (void)arg;
    struct rlimit lim = {8192, 8192};
    setrlimit(RLIMIT_FSIZE, &lim);
    /* While ignored, the signal does not end the process, so the calls return EFBIG and can be
       examined. */
    signal(SIGXFSZ, SIG_IGN);
    int fd = open("/tmp/fsize", O_CREAT | O_RDWR | O_TRUNC, 0644);
    static char block[6000];
    /* The first 6000 bytes stay below the limit of 8192. The second write has room for 2192 of its
       6000, which brings the offset exactly to the limit for the one-byte write. */
    if (write(fd, block, sizeof block) != (ssize_t)sizeof block)
        return 1;
    /* A write across the limit is cut at it; one at the limit fails. */
    if (write(fd, block, sizeof block) != 8192 - 6000)
        return 2;
    if (write(fd, block, 1) != -1 || errno != EFBIG)
        return 3;
    if (ftruncate(fd, 9000) != -1 || errno != EFBIG)
        return 4;
    /* With the default action restored, the next write at the limit kills the process. The caller
       expects death by SIGXFSZ, so reaching the return of 5 counts as a failure. */
    signal(SIGXFSZ, SIG_DFL);
    write(fd, block, 1);
    return 5;
}

static void check_file_advice(void)
{
    int fd = open("/tmp/advised", O_CREAT | O_RDWR | O_TRUNC, 0644);
    static char page[PAGE];
    memset(page, 'F', sizeof page);
    write(fd, page, sizeof page);
    /* A private copy dropped by MADV_DONTNEED: the file shows through again. */
    char *priv = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
    priv[0] = 'P';
    madvise(priv, PAGE, MADV_DONTNEED);
    tap_ok(priv[0] == 'F', "MADV_DONTNEED on a private file mapping drops the copy and shows the file again");
    /* A shared mapping keeps the data, which is the file's. */
    char *shared = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    shared[1] = 'S';
    madvise(shared, PAGE, MADV_DONTNEED);
    /* After its own copy was dropped, priv shows the file's page again, so the store made through
       shared is visible there as well. */
    tap_ok(shared[1] == 'S' && priv[1] == 'S', "MADV_DONTNEED on a shared file mapping keeps the file's data");
    munmap(priv, PAGE);
    munmap(shared, PAGE);
    close(fd);

    /* A shared anonymous mapping moved by mremap keeps its object: the
     * first page stays shared with a child, and the growth lies past the
     * object's end (SIGBUS). */
    char *m = mmap(NULL, PAGE, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    char *g = mremap(m, PAGE, 3 * PAGE, MREMAP_MAYMOVE);
    pid_t pid = fork();
    if (pid == 0) {
        g[7] = 'k';
        _exit(0);
    }
    int st;
    /* Waits for the child's store to g[7] before the parent looks for it. */
    conf_wait(pid, &st, 0);
    tap_ok(g != MAP_FAILED && g[7] == 'k', "a shared anonymous mapping grown by mremap stays shared");
    pid = fork();
    if (pid == 0) {
        /* The object is still one page long although the mapping now spans three, so this store to
           the third page has nothing behind it. */
        g[2 * PAGE] = 'x';
        _exit(0);
    }
    conf_wait(pid, &st, 0);
    tap_ok(WIFSIGNALED(st) && WTERMSIG(st) == SIGBUS, "its grown part lies past the shared object's end: SIGBUS");
    munmap(g, 3 * PAGE);
}

static void check_limits(void)
{
    /* Both run in children, so the lowered limits vanish with them and do not affect the checks
       that follow. */
    tap_child("RLIMIT_AS refuses mappings and a break beyond it: ENOMEM", address_space_limit, NULL, TAP_CHILD_EXITS, 0);
    tap_child("RLIMIT_FSIZE cuts writes at the limit, then EFBIG, and SIGXFSZ by default", file_size_limit, NULL,
              TAP_CHILD_KILLED, SIGXFSZ);
}

int main(void)
{
    /* Must equal the number of results the checks report; adding or removing one means changing
       this number too. */
    tap_plan(82);
    tap_timeout(40);
    struct rlimit no_core = {0, 0};
    /* Several children are meant to die by SIGSEGV, SIGBUS or SIGXFSZ; a zero limit, which they
       inherit, keeps them from leaving core files. */
    setrlimit(RLIMIT_CORE, &no_core);
    check_anonymous_and_file();
    check_fork_sharing();
    check_parent_store_after_fork();
    check_write_fault_zeroes();
    check_cow_copy();
    check_faults();
    check_brk();
    check_mremap();
    check_madvise_mincore();
    check_mlock();
    check_locked_file_page();
    check_stack();
    check_more_mappings();
    check_memfd_seals();
    check_cross_process();
    check_limits();
    check_file_advice();
    return tap_done();
}
