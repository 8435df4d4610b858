/* A small dmesg for the board's shell: every record of the kernel log, read
 * from /dev/kmsg without waiting (until it has nothing more), printed as
 * "[seconds.micros] message". A record read is "prefix,seq,usec,flag...;text"
 * with the bytes that are not plain text escaped as \xHH, then optional
 * continuation lines, which start with a space and carry key=value pairs
 * (SUBSYSTEM=, DEVICE=): those are left out. A record whose flag is 'c'
 * continues the line of the record before it. A message holding line breaks
 * is printed as several lines under its one time stamp; other control
 * bytes stay escaped. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tool.h"

static int line_open;   /* the last line printed has no newline yet */

static int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/* Prints the escaped text up to end, a line break in it starting a new line
 * under the same time stamp. */
static void print_text(const char *text, const char *end, const char *stamp)
{
    for (const char *p = text; p < end; p++) {
        int c = (unsigned char)*p;
        if (c == '\\' && end - p >= 4 && p[1] == 'x' && hex_value(p[2]) >= 0 && hex_value(p[3]) >= 0) {
            int v = hex_value(p[2]) * 16 + hex_value(p[3]);
            /* Control bytes other than the line break and the tab stay
             * escaped: written to a terminal they could drive it. */
            if ((v < 0x20 && v != '\n' && v != '\t') || v == 0x7f) {
                fwrite(p, 1, 4, stdout);
                p += 3;
                continue;
            }
            c = v;
            p += 3;
        }
        if (c == '\n')
            printf("\n%s", stamp);
        else
            putchar(c);
    }
}

/* Prints one record read from /dev/kmsg; 0, or -1 when it is malformed. */
static int print_record(char *rec, size_t len)
{
    char *semi = memchr(rec, ';', len);
    if (!semi)
        return -1;
    *semi = '\0';
    unsigned long long seq, usec;
    char flag = '-';
    unsigned prefix;
    if (sscanf(rec, "%u,%llu,%llu,%c", &prefix, &seq, &usec, &flag) < 3)
        return -1;
    char *text = semi + 1;
    char *end = memchr(text, '\n', len - (size_t)(text - rec));
    if (!end)
        end = rec + len;
    char stamp[48];
    snprintf(stamp, sizeof(stamp), "[%5llu.%06llu] ", usec / 1000000, usec % 1000000);
    if (flag == 'c' && line_open) {
        print_text(text, end, stamp);
        return 0;
    }
    if (line_open)
        putchar('\n');
    fputs(stamp, stdout);
    print_text(text, end, stamp);
    line_open = 1;
    return 0;
}

int main(int argc, char **argv)
{
    tool_start(argv, "dmesg");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "", 2);
    if (optind < argc)
        tool_usage("", 2);
    int fd = open("/dev/kmsg", O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        tool_error("/dev/kmsg");
        return 1;
    }
    /* One record per read; 8 KiB holds the longest. */
    static char buf[8192];
    int status = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf) - 1);
        if (n < 0 && errno == EAGAIN)
            break;
        /* EPIPE: records were overwritten before they were read; the next
         * read goes on with the oldest one left. */
        if (n < 0 && (errno == EINTR || errno == EPIPE))
            continue;
        if (n < 0) {
            tool_error("/dev/kmsg");
            status = 1;
            break;
        }
        if (n == 0)
            break;
        buf[n] = '\0';
        if (print_record(buf, (size_t)n) != 0) {
            tool_message("/dev/kmsg: a record without its header");
            status = 1;
        }
    }
    if (line_open)
        putchar('\n');
    close(fd);
    return tool_finish(status);
}
