/* A small wc for the board's shell: the newlines, words and bytes of each
 * file (standard input without operands or for "-"), or only those that
 * -l, -w and -c ask for, in that order; a total line after several files. */
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "[-clw] [FILE]..."

/* Chosen by main's options before any input is read; print relies on at least one being set. */
static int want_lines, want_words, want_bytes;

struct counts {
    unsigned long long lines, words, bytes;
};

/* A NULL name, used when there are no operands, leaves the line ending after the last count. */
static void print(const struct counts *c, const char *name)
{
    const char *sep = "";
    if (want_lines)
        printf("%s%7llu", sep, c->lines), sep = " ";
    if (want_words)
        printf("%s%7llu", sep, c->words), sep = " ";
    if (want_bytes)
        printf("%s%7llu", sep, c->bytes);
    printf(name ? " %s\n" : "\n", name);
}

/* Adds to *c, so the caller must zero it first. Returns 1 after reporting a read error, with *c
   then holding only part of the input. */
static int count(int fd, const char *name, struct counts *c)
{
    char buf[4096];
    /* Kept across reads, so a word split between two buffers counts once: "ab" ending one and "c "
       starting the next make one word. */
    int in_word = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            tool_error(name);
            return 1;
        }
        if (n == 0)
            return 0;
        c->bytes += (unsigned long long)n;
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == '\n')
                c->lines++;
            /* The cast matters because isspace is undefined for negative char values other than
               EOF. */
            if (isspace((unsigned char)buf[i])) {
                in_word = 0;
            } else if (!in_word) {
                /* Counting at a word's first byte includes a last word with nothing after it: "a
                   bc" gives 2. */
                in_word = 1;
                c->words++;
            }
        }
    }
}

int main(int argc, char **argv)
{
    tool_start(argv, "wc");
    int ch;
    while ((ch = getopt(argc, argv, "clw")) != -1) {
        switch (ch) {
        case 'c': want_bytes = 1; break;
        case 'l': want_lines = 1; break;
        case 'w': want_words = 1; break;
        default: tool_bad_option("clw", USAGE, 2);
        }
    }
    if (!want_lines && !want_words && !want_bytes)
        want_lines = want_words = want_bytes = 1;
    int nfiles = argc - optind, status = 0;
    struct counts total = {0, 0, 0};
    if (nfiles == 0) {
        struct counts c = {0, 0, 0};
        status = count(0, "standard input", &c);
        if (!status)
            print(&c, NULL);
        return tool_finish(status);
    }
    for (int i = optind; i < argc; i++) {
        int std_in = !strcmp(argv[i], "-");
        int fd = std_in ? 0 : open(argv[i], O_RDONLY);
        if (fd < 0) {
            tool_error(argv[i]);
            status = 1;
            continue;
        }
        struct counts c = {0, 0, 0};
        int failed = count(fd, argv[i], &c);
        /* Descriptor 0 stays open for a later "-" operand. */
        if (!std_in)
            close(fd);
        /* A file that fails partway prints no line and adds nothing to the total. */
        if (failed) {
            status = 1;
            continue;
        }
        print(&c, argv[i]);
        total.lines += c.lines;
        total.words += c.words;
        total.bytes += c.bytes;
    }
    /* Failed operands count here too, so one good and one missing file still get a total line. */
    if (nfiles > 1)
        print(&total, "total");
    return tool_finish(status);
}
