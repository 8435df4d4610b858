/* A small rmmod for the board's shell: "rmmod NAME..." unloads each module
 * through delete_module. A name given as a file ("dir/name.ko") stands for
 * the module of that file. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv)
{
    tool_start(argv, "rmmod");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "NAME...", 2);
    if (optind >= argc)
        tool_usage("NAME...", 2);
    int status = 0;
    for (int i = optind; i < argc; i++) {
        char name[64];
        const char *base = strrchr(argv[i], '/');
        base = base ? base + 1 : argv[i];
        size_t len = strlen(base);
        if (len >= 3 && strcmp(base + len - 3, ".ko") == 0)
            len -= 3;
        if (len == 0 || len >= sizeof(name)) {
            fprintf(stderr, "%s: %s: not a module name\n", tool_name, argv[i]);
            status = 1;
            continue;
        }
        memcpy(name, base, len);
        name[len] = '\0';
        if (syscall(SYS_delete_module, name, O_NONBLOCK) != 0) {
            tool_error(name);
            status = 1;
        }
    }
    return status;
}
