/* A small insmod for the board's shell: "insmod FILE [PARAMETER]..." loads
 * the module image FILE with the parameters joined by spaces, through
 * finit_module on the open file, or, where the kernel has no finit_module,
 * init_module on the image read into memory. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tool.h"

/* The image of fd in memory (its length in *len), or NULL (errno set). */
static void *read_image(int fd, size_t *len)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return NULL;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return NULL;
    }
    size_t size = (size_t)st.st_size;
    char *buf = malloc(size ? size : 1);
    if (!buf)
        return NULL;
    size_t got = 0;
    while (got < size) {
        ssize_t n = pread(fd, buf + got, size - got, (off_t)got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            int err = n < 0 ? errno : EIO;
            free(buf);
            errno = err;
            return NULL;
        }
        got += (size_t)n;
    }
    *len = size;
    return buf;
}

int main(int argc, char **argv)
{
    tool_start(argv, "insmod");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "FILE [PARAMETER]...", 2);
    if (optind >= argc)
        tool_usage("FILE [PARAMETER]...", 2);
    const char *file = argv[optind];
    size_t plen = 1;
    for (int i = optind + 1; i < argc; i++)
        plen += strlen(argv[i]) + 1;
    char *params = malloc(plen);
    if (!params) {
        tool_error("memory");
        return 1;
    }
    params[0] = '\0';
    for (int i = optind + 1; i < argc; i++) {
        if (i > optind + 1)
            strcat(params, " ");
        strcat(params, argv[i]);
    }
    int fd = open(file, O_RDONLY);
    if (fd < 0) {
        tool_error(file);
        return 1;
    }
    long r = syscall(SYS_finit_module, fd, params, 0);
    if (r != 0 && errno == ENOSYS) {
        size_t len;
        void *image = read_image(fd, &len);
        if (!image) {
            tool_error(file);
            return 1;
        }
        r = syscall(SYS_init_module, image, len, params);
        int err = errno;
        free(image);
        errno = err;
    }
    if (r != 0) {
        tool_error(file);
        return 1;
    }
    close(fd);
    free(params);
    return 0;
}
