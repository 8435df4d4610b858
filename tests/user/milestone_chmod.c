/* A small chmod for the board's shell: "chmod MODE FILE..." sets each
 * file's permission bits to the octal MODE, or changes them by a symbolic
 * MODE: clauses [ugoa]*[+-=][rwxst]* separated by commas (no who means
 * all, less the umask for + and -). */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "MODE FILE..."

/* The new mode of a file whose mode is old under text; -1 when text is no
 * mode. */
static long apply_mode(const char *text, mode_t old, mode_t umask_bits)
{
    if (isdigit((unsigned char)text[0])) {
        char *end;
        unsigned long m = strtoul(text, &end, 8);
        return *end || m > 07777 ? -1 : (long)m;
    }
    mode_t mode = old & 07777;
    const char *p = text;
    for (;;) {
        mode_t who = 0;
        for (; strchr("ugoa", *p) && *p; p++)
            who |= *p == 'u' ? 04700 : *p == 'g' ? 02070 : *p == 'o' ? 01007 : 07777;
        mode_t mask = who ? who : 07777 & ~umask_bits;
        if (!who)
            who = 07777;
        if (!*p || !strchr("+-=", *p))
            return -1;
        while (*p && strchr("+-=", *p)) {
            char op = *p++;
            mode_t bits = 0;
            for (; *p && strchr("rwxst", *p); p++)
                bits |= *p == 'r' ? 0444 : *p == 'w' ? 0222 : *p == 'x' ? 0111 : *p == 's' ? 06000 : 01000;
            if (op == '+')
                mode |= bits & mask;
            else if (op == '-')
                mode &= ~(bits & mask);
            else
                mode = (mode & ~who) | (bits & who & mask);
        }
        if (!*p)
            return mode;
        if (*p++ != ',')
            return -1;
    }
}

int main(int argc, char **argv)
{
    tool_start(argv, "chmod");
    /* A symbolic mode may start with "-": only "--" ends the options. */
    int first = 1;
    if (argc > 1 && !strcmp(argv[1], "--"))
        first = 2;
    if (argc - first < 2)
        tool_usage(USAGE, 2);
    const char *text = argv[first];
    mode_t umask_bits = umask(0);
    umask(umask_bits);
    if (apply_mode(text, 0, umask_bits) < 0) {
        fprintf(stderr, "%s: invalid mode '%s'\n", tool_name, text);
        tool_usage(USAGE, 2);
    }
    int status = 0;
    for (int i = first + 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) || chmod(argv[i], (mode_t)apply_mode(text, st.st_mode, umask_bits))) {
            tool_error(argv[i]);
            status = 1;
        }
    }
    return status;
}
