/* A small ln for the board's shell: "ln [-sf] TARGET LINK" makes LINK a
 * hard link to TARGET (-s: a symbolic link holding TARGET); "ln [-sf]
 * TARGET... DIR" makes each link in DIR under the target's last name. -f
 * removes an existing LINK first. */
#include <errno.h>
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "[-sf] TARGET LINK | [-sf] TARGET... DIR"

static int symbolic, force;

static int make_link(const char *target, const char *link_path)
{
    if (force && unlink(link_path) && errno != ENOENT) {
        tool_error(link_path);
        return 1;
    }
    if ((symbolic ? symlink(target, link_path) : link(target, link_path)) == 0)
        return 0;
    /* A missing target of a hard link is the target's error. */
    tool_error(!symbolic && errno == ENOENT && access(target, F_OK) ? target : link_path);
    return 1;
}

int main(int argc, char **argv)
{
    tool_start(argv, "ln");
    int c;
    while ((c = getopt(argc, argv, "sf")) != -1) {
        switch (c) {
        case 's': symbolic = 1; break;
        case 'f': force = 1; break;
        default: tool_bad_option("sf", USAGE, 2);
        }
    }
    int n = argc - optind;
    if (n < 2)
        tool_usage(USAGE, 2);
    const char *last = argv[argc - 1];
    struct stat st;
    int into_dir = stat(last, &st) == 0 && S_ISDIR(st.st_mode);
    if (!into_dir) {
        if (n > 2) {
            tool_error_errno(last, ENOTDIR);
            return 1;
        }
        return make_link(argv[optind], last);
    }
    int status = 0;
    for (int i = optind; i < argc - 1; i++) {
        char *copy = strdup(argv[i]);
        if (!copy) {
            tool_error(argv[i]);
            return 1;
        }
        char path[4096];
        if (snprintf(path, sizeof path, "%s/%s", last, basename(copy)) >= (int)sizeof path) {
            tool_error_errno(argv[i], ENAMETOOLONG);
            status = 1;
        } else {
            status |= make_link(argv[i], path);
        }
        free(copy);
    }
    return status;
}
