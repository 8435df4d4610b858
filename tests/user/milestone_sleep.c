/* A small sleep for the board's shell: waits the whole seconds given. */
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "tool.h"

int main(int argc, char **argv)
{
    tool_start(argv, "sleep");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", "SECONDS", 2);
    if (argc - optind != 1)
        tool_usage("SECONDS", 2);
    const char *text = argv[optind];
    char *end;
    errno = 0;
    long seconds = isdigit((unsigned char)text[0]) ? strtol(text, &end, 10) : -1;
    if (seconds < 0 || errno || *end) {
        fprintf(stderr, "%s: invalid number of seconds: '%s'\n", tool_name, text);
        tool_usage("SECONDS", 2);
    }
    struct timespec t = {.tv_sec = seconds, .tv_nsec = 0};
    /* A signal that does not end the program (a stop and continue) resumes
     * the wait for the time left. */
    while (nanosleep(&t, &t) != 0)
        if (errno != EINTR) {
            tool_error("nanosleep");
            return 1;
        }
    return 0;
}
