/* A small grep for the board's shell: the lines of each file (standard input
 * without operands or for "-") that match a POSIX regular expression, basic
 * or, with -E, extended (through the C library's regcomp), or with -F a
 * fixed string. The pattern is the first operand, or each -e PATTERN (a
 * line matches when one of them does; a pattern's newlines separate
 * patterns too). -v selects the
 * lines that do not match, -c prints counts instead of lines, -i ignores
 * case, -n prefixes line numbers, -q prints nothing. With several files each
 * line or count starts with the file's name. Exit status: 0 when a line was
 * selected, 1 when none was, 2 on an error (unless -q found a line). */
#include <errno.h>
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "[-EFcinqv] [-e PATTERN]... [PATTERN] [FILE]..."

static int invert, count_only, numbers, quiet, fixed, ignore_case;

/* The patterns: compiled expressions, or the fixed strings. */
static regex_t *res;
static char **strings;
static size_t npatterns;

static int add_pattern(const char *text, int flags)
{
    char **s = realloc(strings, (npatterns + 1) * sizeof *s);
    regex_t *r = realloc(res, (npatterns + 1) * sizeof *r);
    if (s)
        strings = s;
    if (r)
        res = r;
    if (!s || !r || !(strings[npatterns] = strdup(text))) {
        tool_error("patterns");
        return 2;
    }
    if (!fixed) {
        int err = regcomp(&res[npatterns], text, flags);
        if (err) {
            char msg[256];
            regerror(err, &res[npatterns], msg, sizeof(msg));
            fprintf(stderr, "%s: %s: %s\n", tool_name, text, msg);
            free(strings[npatterns]);
            return 2;
        }
    }
    npatterns++;
    return 0;
}

/* Adds each line of text as a pattern; 0, or 2 after the error was said. */
static int add_patterns(const char *text, int flags)
{
    for (;;) {
        const char *nl = strchr(text, '\n');
        if (!nl)
            return add_pattern(text, flags);
        char *one = strndup(text, (size_t)(nl - text));
        int err = one ? add_pattern(one, flags) : 2;
        free(one);
        if (err)
            return err;
        text = nl + 1;
    }
}

/* Whether the fixed string occurs in line. */
static int has_string(const char *line, const char *want)
{
    if (!ignore_case)
        return strstr(line, want) != NULL;
    size_t n = strlen(want);
    for (const char *p = line;; p++) {
        if (!strncasecmp(p, want, n))
            return 1;
        if (!*p)
            return 0;
    }
}

static int matches(const char *line)
{
    for (size_t i = 0; i < npatterns; i++)
        if (fixed ? has_string(line, strings[i]) : regexec(&res[i], line, 0, NULL, 0) == 0)
            return 1;
    return 0;
}

/* The number of lines of f selected by the patterns; -1 on a read error. */
static long grep(FILE *f, const char *name, int show_name)
{
    char *line = NULL;
    size_t cap = 0;
    ssize_t len;
    long selected = 0, number = 0;
    while ((len = getline(&line, &cap, f)) >= 0) {
        number++;
        if (len > 0 && line[len - 1] == '\n')
            line[len - 1] = '\0';
        int match = matches(line);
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
    /* The -e patterns are compiled once every option is known. */
    const char **given = calloc((size_t)argc, sizeof *given);
    size_t ngiven = 0;
    if (!given) {
        tool_error("patterns");
        return 2;
    }
    while ((c = getopt(argc, argv, "EFce:inqv")) != -1) {
        switch (c) {
        case 'E': flags |= REG_EXTENDED; break;
        case 'F': fixed = 1; break;
        case 'c': count_only = 1; break;
        case 'e': given[ngiven++] = optarg; break;
        case 'i':
            flags |= REG_ICASE;
            ignore_case = 1;
            break;
        case 'n': numbers = 1; break;
        case 'q': quiet = 1; break;
        case 'v': invert = 1; break;
        default: tool_bad_option("EFce:inqv", USAGE, 2);
        }
    }
    if (!ngiven) {
        if (optind >= argc)
            tool_usage(USAGE, 2);
        given[ngiven++] = argv[optind++];
    }
    for (size_t i = 0; i < ngiven; i++)
        if (add_patterns(given[i], flags))
            return 2;
    free(given);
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
        long n = grep(f, std_in ? "(standard input)" : name, nfiles > 1);
        if (n < 0)
            errors = 1;
        else
            selected += n;
        if (!std_in)
            fclose(f);
        if (quiet && selected)
            break;
    }
    for (size_t i = 0; i < npatterns; i++) {
        if (!fixed)
            regfree(&res[i]);
        free(strings[i]);
    }
    int status = tool_finish(0);
    if (quiet && selected)
        return 0;
    if (errors || status)
        return 2;
    return selected ? 0 : 1;
}
