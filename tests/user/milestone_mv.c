/* A small mv for the board's shell: "mv SOURCE DEST" renames; "mv
 * SOURCE... DIR" moves each into DIR under its last name. A regular file
 * that cannot be renamed across file systems is copied and the source
 * removed. */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy_file.h"
#include "tool.h"

#define USAGE "SOURCE DEST | SOURCE... DIR"

static int move(const char *from, const char *to)
{
    if (rename(from, to) == 0)
        return 0;
    if (errno != EXDEV) {
        tool_error(errno == ENOENT && access(from, F_OK) ? from : to);
        return 1;
    }
    struct stat st;
    if (lstat(from, &st) || !S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: %s: cannot be moved to another file system\n", tool_name, from);
        return 1;
    }
    if (copy_regular(from, &st, to))
        return 1;
    if (unlink(from)) {
        tool_error(from);
        return 1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    tool_start(argv, "mv");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", USAGE, 2);
    int n = argc - optind;
    if (n < 2)
        tool_usage(USAGE, 2);
    const char *target = argv[argc - 1];
    struct stat st;
    int into_dir = stat(target, &st) == 0 && S_ISDIR(st.st_mode);
    if (n > 2 && !into_dir) {
        tool_error_errno(target, ENOTDIR);
        return 1;
    }
    int status = 0;
    for (int i = optind; i < argc - 1; i++) {
        char *to = copy_destination(argv[i], target, into_dir);
        status |= to ? move(argv[i], to) : 1;
        free(to);
    }
    return status;
}
