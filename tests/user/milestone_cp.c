/* A small cp for the board's shell: "cp SOURCE DEST" copies a regular
 * file's bytes and permission bits; "cp SOURCE... DIR" copies each into
 * DIR under its last name. Directories are not copied. */
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy_file.h"
#include "tool.h"

#define USAGE "SOURCE DEST | SOURCE... DIR"

int main(int argc, char **argv)
{
    tool_start(argv, "cp");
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
        if (stat(argv[i], &st)) {
            tool_error(argv[i]);
            status = 1;
            continue;
        }
        if (!S_ISREG(st.st_mode)) {
            tool_error_errno(argv[i], S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
            status = 1;
            continue;
        }
        char *to = copy_destination(argv[i], target, into_dir);
        status |= to ? copy_regular(argv[i], &st, to) : 1;
        free(to);
    }
    return status;
}
