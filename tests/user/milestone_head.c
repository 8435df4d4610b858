/* A small head for the board's shell: the first lines of each file (10, or
 * N with -n N or -N), of standard input without operands or for "-"; with
 * several operands each under a "==> name <==" heading. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "[-n LINES | -LINES] [FILE]..."

/* Copies the first lines lines of fd to standard output. */
static int head(int fd, const char *name, long lines)
{
    char buf[4096];
    while (lines > 0) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            tool_error(name);
            return 1;
        }
        if (n == 0)
            break;
        size_t take = 0;
        while (take < (size_t)n && lines > 0)
            if (buf[take++] == '\n')
                lines--;
        if (fwrite(buf, 1, take, stdout) != take)
            return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    tool_start(argv, "head");
    long lines = 10;
    tool_old_line_count(&argc, &argv, &lines, USAGE);
    int c;
    while ((c = getopt(argc, argv, "n:")) != -1) {
        switch (c) {
        case 'n': lines = tool_line_count(optarg, USAGE); break;
        default: tool_bad_option("n:", USAGE, 2);
        }
    }
    int nfiles = argc - optind;
    int status = 0, headed = 0;
    if (nfiles == 0)
        return tool_finish(head(0, "standard input", lines));
    for (int i = optind; i < argc; i++) {
        int std_in = strcmp(argv[i], "-") == 0;
        int fd = std_in ? 0 : open(argv[i], O_RDONLY);
        if (fd < 0) {
            tool_error(argv[i]);
            status = 1;
            continue;
        }
        if (nfiles > 1)
            printf("%s==> %s <==\n", headed ? "\n" : "", std_in ? "standard input" : argv[i]);
        headed = 1;
        status |= head(fd, std_in ? "standard input" : argv[i], lines);
        if (!std_in)
            close(fd);
    }
    return tool_finish(status);
}
