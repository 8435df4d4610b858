/* A small cat for the board's shell: each file (or standard input) to
 * standard output. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "tool.h"

/* Copies fd to standard output; 0, or 1 on an error (reported). */
static int copy(int fd, const char *name)
{
    char buf[4096];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            tool_error(name);
            return 1;
        }
        if (n == 0)
            return 0;
        for (ssize_t off = 0; off < n;) {
            ssize_t w = write(1, buf + off, (size_t)(n - off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                tool_error("standard output");
                return 1;
            }
            off += w;
        }
    }
}

int main(int argc, char **argv)
{
    tool_start(argv, "cat");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "[FILE]...", 2);
    if (optind >= argc)
        return copy(0, "standard input");
    int status = 0;
    for (int i = optind; i < argc; i++) {
        int fd = open(argv[i], O_RDONLY);
        if (fd < 0) {
            tool_error(argv[i]);
            status = 1;
            continue;
        }
        status |= copy(fd, argv[i]);
        close(fd);
    }
    return status;
}
