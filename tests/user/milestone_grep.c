/* A small grep for the board's shell: the lines of each file (standard input
 * without operands or for "-") that match a POSIX regular expression, basic
 * or, with -E, extended (through the C library's regcomp). -v selects the
 * lines that do not match, -c prints counts instead of lines, -i ignores
 * case, -n prefixes line numbers, -q prints nothing. With several files each
 * line or count starts with the file's name. Exit status: 0 when a line was
 * selected, 1 when none was, 2 on an error (unless -q found a line). */
#include <errno.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "[-Ecinqv] PATTERN [FILE]..."

static int invert, count_only, numbers, quiet;

/* The number of lines of f selected by re; -1 on a read error. */
static long grep(regex_t *re, FILE *f, const char *name, int show_name)
{
    char *line = NULL;
    size_t cap = 0;
    ssize_t len;
    long selected = 0, number = 0;
    while ((len = getline(&line, &cap, f)) >= 0) {
        number++;
        if (len > 0 && line[len - 1] == '\n')
            line[len - 1] = '\0';
        int match = regexec(re, line, 0, NULL, 0) == 0;
        if (match == invert)
            continue;
        selected++;
        if (quiet)
            break;
        if (count_only)
            continue;
        if (show_name)
            printf("%s:", name);
        if (numbers)
            printf("%ld:", number);
        puts(line);
    }
    int failed = ferror(f);
    free(line);
    if (failed) {
        tool_error(name);
        return -1;
    }
    if (count_only && !quiet) {
        if (show_name)
            printf("%s:", name);
        printf("%ld\n", selected);
    }
    return selected;
}

int main(int argc, char **argv)
{
    tool_start(argv, "grep");
    int flags = REG_NOSUB;
    int c;
    while ((c = getopt(argc, argv, "Ecinqv")) != -1) {
        switch (c) {
        case 'E': flags |= REG_EXTENDED; break;
        case 'c': count_only = 1; break;
        case 'i': flags |= REG_ICASE; break;
        case 'n': numbers = 1; break;
        case 'q': quiet = 1; break;
        case 'v': invert = 1; break;
        default: tool_bad_option("Ecinqv", USAGE, 2);
        }
    }
    if (optind >= argc)
        tool_usage(USAGE, 2);
    const char *pattern = argv[optind++];
    regex_t re;
    int err = regcomp(&re, pattern, flags);
    if (err) {
        char msg[256];
        regerror(err, &re, msg, sizeof(msg));
        fprintf(stderr, "%s: %s: %s\n", tool_name, pattern, msg);
        return 2;
    }
    int nfiles = argc - optind;
    int errors = 0;
    long selected = 0;
    for (int i = 0; i < (nfiles ? nfiles : 1); i++) {
        const char *name = nfiles ? argv[optind + i] : "-";
        int std_in = strcmp(name, "-") == 0;
        FILE *f = std_in ? stdin : fopen(name, "r");
        if (!f) {
            tool_error(name);
            errors = 1;
            continue;
        }
        long n = grep(&re, f, std_in ? "(standard input)" : name, nfiles > 1);
        if (n < 0)
            errors = 1;
        else
            selected += n;
        if (!std_in)
            fclose(f);
        if (quiet && selected)
            break;
    }
    regfree(&re);
    int status = tool_finish(0);
    if (quiet && selected)
        return 0;
    if (errors || status)
        return 2;
    return selected ? 0 : 1;
}
