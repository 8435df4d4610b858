/* A small uname for the board's shell: the fields of the system's name, in
 * the order -s (system), -n (node name), -r (release), -v (version), -m
 * (machine); -a prints all of them, no option the system's name alone. */
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "tool.h"

enum { SYSNAME = 1, NODENAME = 2, RELEASE = 4, VERSION = 8, MACHINE = 16 };

int main(int argc, char **argv)
{
    tool_start(argv, "uname");
    int fields = 0, c;
    while ((c = getopt(argc, argv, "asnrvm")) != -1) {
        switch (c) {
        case 'a': fields |= SYSNAME | NODENAME | RELEASE | VERSION | MACHINE; break;
        case 's': fields |= SYSNAME; break;
        case 'n': fields |= NODENAME; break;
        case 'r': fields |= RELEASE; break;
        case 'v': fields |= VERSION; break;
        case 'm': fields |= MACHINE; break;
        default: tool_bad_option("asnrvm", "[-asnrvm]", 2);
        }
    }
    if (optind < argc)
        tool_usage("[-asnrvm]", 2);
    if (!fields)
        fields = SYSNAME;
    struct utsname u;
    if (uname(&u) != 0) {
        tool_error("uname");
        return 1;
    }
    const char *values[] = { u.sysname, u.nodename, u.release, u.version, u.machine };
    const char *sep = "";
    for (int i = 0; i < 5; i++)
        if (fields & (1 << i)) {
            printf("%s%s", sep, values[i]);
            sep = " ";
        }
    putchar('\n');
    return tool_finish(0);
}
