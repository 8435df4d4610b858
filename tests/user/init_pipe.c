/*
 * A 1 MiB transfer through a pipe between init and its child: the child
 * writes a pattern in writes of changing sizes (small ones that merge into a
 * page, whole pages, and writes larger than the pipe), init reads it back
 * with reads of other sizes and keeps a checksum of what arrived and of what
 * should have. Then a write from and a read into a buffer whose second page
 * is not mapped move exactly the bytes before that page (a copy between
 * user and kernel memory stops at the fault and says how far it got). Init
 * exits with 42 when every byte arrived in order and the child ended well,
 * else with the number of the check that failed, so start-up ends in the
 * panic that reports the status.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#define TOTAL (1u << 20)

static unsigned char byte_at(unsigned i)
{
    return (unsigned char)(i * 131u + (i >> 12));
}

static unsigned char out[70000];
static unsigned char in[9000];

/* 0, or the number of the failed step: 200 bytes before an unmapped page
 * and 100 after it, written to a file and read back from it. */
static int copies_stop_at_hole(void)
{
    unsigned char *p = mmap(0, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED || munmap(p + 4096, 4096))
        return 20;
    for (unsigned i = 0; i < 4096; i++)
        p[i] = byte_at(i);
    int fd = open("/hole", O_RDWR | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return 21;
    unsigned char *edge = p + 4096 - 200;
    if (write(fd, edge, 300) != 200)
        return 22;
    if (pread(fd, in, sizeof in, 0) != 200)
        return 23;
    for (unsigned i = 0; i < 200; i++)
        if (in[i] != byte_at(4096 - 200 + i))
            return 24;
    if (pwrite(fd, p, 400, 0) != 400)
        return 25;
    if (pread(fd, edge, 400, 0) != 200)
        return 26;
    for (unsigned i = 0; i < 200; i++)
        if (edge[i] != byte_at(i))
            return 27;
    close(fd);
    unlink("/hole");
    return 0;
}

int main(void)
{
    int fd[2];
    if (pipe(fd))
        _exit(1);
    pid_t child = fork();
    if (child < 0)
        _exit(2);
    if (child == 0) {
        static const unsigned sizes[] = {1, 100, 4096, 5000, 65537, 3, 4095};
        unsigned sent = 0, step = 0;
        close(fd[0]);
        while (sent < TOTAL) {
            unsigned n = sizes[step++ % (sizeof sizes / sizeof sizes[0])];
            if (n > TOTAL - sent)
                n = TOTAL - sent;
            for (unsigned i = 0; i < n; i++)
                out[i] = byte_at(sent + i);
            ssize_t w = write(fd[1], out, n);
            if (w <= 0)
                _exit(10);
            sent += (unsigned)w;
        }
        _exit(0);
    }
    close(fd[1]);
    unsigned got = 0, sum = 0, expect = 0;
    for (;;) {
        ssize_t r = read(fd[0], in, sizeof in - got % 7);
        if (r < 0)
            _exit(3);
        if (r == 0)
            break;
        for (unsigned i = 0; i < (unsigned)r; i++) {
            sum = sum * 31u + in[i];
            expect = expect * 31u + byte_at(got + i);
        }
        got += (unsigned)r;
    }
    int status;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        _exit(4);
    if (got != TOTAL)
        _exit(5);
    if (sum != expect)
        _exit(6);
    int hole = copies_stop_at_hole();
    if (hole)
        _exit(hole);
    _exit(42);
}
