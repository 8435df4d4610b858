/* A small tail for the board's shell: the last lines of each file (10, or
 * N with -n N or -N), of standard input without operands or for "-"; with
 * several operands each under a "==> name <==" heading. The input is read
 * whole, so that pipes and files of /proc work alike. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "[-n LINES | -LINES] [FILE]..."

/* Writes the last lines lines of fd to standard output. */
static int tail(int fd, const char *name, long lines)
{
    size_t len = 0, cap = 0;
    char *data = NULL;
    for (;;) {
        if (len == cap) {
            char *grown = realloc(data, cap ? cap * 2 : 4096);
            if (!grown) {
                free(data);
                tool_error(name);
                return 1;
            }
            data = grown;
            cap = cap ? cap * 2 : 4096;
        }
        ssize_t n = read(fd, data + len, cap - len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            free(data);
            tool_error(name);
            return 1;
        }
        if (n == 0)
            break;
        len += (size_t)n;
    }
    /* A last line without its newline counts as a line. */
    size_t start = len;
    long seen = 0;
    if (start > 0 && data[start - 1] == '\n')
        start--;
    while (start > 0 && lines > 0) {
        if (data[start - 1] == '\n' && ++seen == lines)
            break;
        start--;
    }
    if (lines == 0)
        start = len;
    int status = fwrite(data + start, 1, len - start, stdout) != len - start;
    free(data);
    return status;
}

int main(int argc, char **argv)
{
    tool_start(argv, "tail");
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
        return tool_finish(tail(0, "standard input", lines));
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
        status |= tail(fd, std_in ? "standard input" : argv[i], lines);
        if (!std_in)
            close(fd);
    }
    return tool_finish(status);
}
