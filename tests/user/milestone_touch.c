/* A small touch for the board's shell: "touch FILE..." sets each file's
 * access and modification times to now, making an empty file where none
 * exists. */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv)
{
    tool_start(argv, "touch");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "FILE...", 2);
    if (optind >= argc)
        tool_usage("FILE...", 2);
    int status = 0;
    for (int i = optind; i < argc; i++) {
        int fd = open(argv[i], O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
        if (fd >= 0) {
            int failed = futimens(fd, NULL);
            int err = errno;
            close(fd);
            if (!failed)
                continue;
            errno = err;
        } else if ((errno == EISDIR || errno == EACCES || errno == ENXIO) && utimensat(AT_FDCWD, argv[i], NULL, 0) == 0) {
            /* A directory, a file that cannot be written by its owner, a
             * FIFO without a reader. */
            continue;
        }
        tool_error(argv[i]);
        status = 1;
    }
    return status;
}
