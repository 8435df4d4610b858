/* A small mkdir for the board's shell: "mkdir [-p] [-m MODE] DIR..." makes
 * each directory (mode 0777 less the umask, or the octal MODE); -p makes
 * the missing parents too and accepts a directory that exists. */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "[-p] [-m MODE] DIR..."

/* Makes path's missing parents (mode 0777 less the umask); 0 or -1 with
 * errno set. */
static int make_parents(char *path)
{
    for (char *p = path + 1; *p; p++) {
        if (*p != '/')
            continue;
        *p = '\0';
        int failed = mkdir(path, 0777) && errno != EEXIST;
        *p = '/';
        if (failed)
            return -1;
    }
    return 0;
}

int main(int argc, char **argv)
{
    tool_start(argv, "mkdir");
    int parents = 0, c;
    mode_t mode = 0777;
    int mode_given = 0;
    while ((c = getopt(argc, argv, "pm:")) != -1) {
        switch (c) {
        case 'p': parents = 1; break;
        case 'm': {
            char *end;
            unsigned long m = strtoul(optarg, &end, 8);
            if (!optarg[0] || *end || m > 07777) {
                fprintf(stderr, "%s: invalid mode '%s'\n", tool_name, optarg);
                tool_usage(USAGE, 2);
            }
            mode = (mode_t)m;
            mode_given = 1;
            break;
        }
        default: tool_bad_option("pm:", USAGE, 2);
        }
    }
    if (optind >= argc)
        tool_usage(USAGE, 2);
    int status = 0;
    for (int i = optind; i < argc; i++) {
        char *path = argv[i];
        if (parents && make_parents(path)) {
            tool_error(path);
            status = 1;
            continue;
        }
        struct stat st;
        if (mkdir(path, mode)) {
            if (parents && errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode))
                continue;
            tool_error(path);
            status = 1;
            continue;
        }
        /* An explicit mode is set as given, the umask aside. */
        if (mode_given && chmod(path, mode)) {
            tool_error(path);
            status = 1;
        }
    }
    return status;
}
