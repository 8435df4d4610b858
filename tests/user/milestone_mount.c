/* A small mount for the board's shell. Without operands it prints the mount
 * table, /proc/mounts; "mount [-t TYPE] [-o OPTIONS] SOURCE DIR" mounts
 * SOURCE on DIR. The options are a comma-separated list: the generic ones
 * (ro, rw, nosuid, nodev, noexec, sync, remount, bind, noatime, ...) become
 * mount flags, the others go to the file system as its data. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "[-t TYPE] [-o OPTIONS] SOURCE DIR"

static const struct {
    const char *name;
    unsigned long set, clear;
} generic_options[] = {
    { "ro", MS_RDONLY, 0 },          { "rw", 0, MS_RDONLY },
    { "nosuid", MS_NOSUID, 0 },      { "suid", 0, MS_NOSUID },
    { "nodev", MS_NODEV, 0 },        { "dev", 0, MS_NODEV },
    { "noexec", MS_NOEXEC, 0 },      { "exec", 0, MS_NOEXEC },
    { "sync", MS_SYNCHRONOUS, 0 },   { "async", 0, MS_SYNCHRONOUS },
    { "remount", MS_REMOUNT, 0 },    { "bind", MS_BIND, 0 },
    { "rbind", MS_BIND | MS_REC, 0 }, { "noatime", MS_NOATIME, 0 },
    { "atime", 0, MS_NOATIME },      { "nodiratime", MS_NODIRATIME, 0 },
    { "relatime", MS_RELATIME, 0 },  { "strictatime", MS_STRICTATIME, 0 },
    { "dirsync", MS_DIRSYNC, 0 },    { "defaults", 0, 0 },
};

/* Splits options into flags and the file system's data (written to data,
 * which has room for all of options). */
static unsigned long parse_options(const char *options, char *data)
{
    unsigned long flags = 0;
    data[0] = '\0';
    char *copy = strdup(options);
    if (!copy) {
        tool_error("memory");
        exit(1);
    }
    for (char *save, *opt = strtok_r(copy, ",", &save); opt; opt = strtok_r(NULL, ",", &save)) {
        size_t i;
        for (i = 0; i < sizeof(generic_options) / sizeof(generic_options[0]); i++)
            if (strcmp(opt, generic_options[i].name) == 0)
                break;
        if (i < sizeof(generic_options) / sizeof(generic_options[0])) {
            flags = (flags & ~generic_options[i].clear) | generic_options[i].set;
            continue;
        }
        if (data[0])
            strcat(data, ",");
        strcat(data, opt);
    }
    free(copy);
    return flags;
}

static int print_table(void)
{
    int fd = open("/proc/mounts", O_RDONLY);
    if (fd < 0) {
        tool_error("/proc/mounts");
        return 1;
    }
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) != 0) {
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            tool_error("/proc/mounts");
            close(fd);
            return 1;
        }
        fwrite(buf, 1, (size_t)n, stdout);
    }
    close(fd);
    return 0;
}

int main(int argc, char **argv)
{
    tool_start(argv, "mount");
    const char *type = NULL, *options = "";
    int c;
    while ((c = getopt(argc, argv, "t:o:")) != -1) {
        switch (c) {
        case 't': type = optarg; break;
        case 'o': options = optarg; break;
        default: tool_bad_option("t:o:", USAGE, 2);
        }
    }
    if (optind == argc && argc == 1)
        return tool_finish(print_table());
    if (argc - optind != 2)
        tool_usage(USAGE, 2);
    const char *source = argv[optind], *dir = argv[optind + 1];
    char *data = malloc(strlen(options) + 1);
    if (!data) {
        tool_error("memory");
        return 1;
    }
    unsigned long flags = parse_options(options, data);
    int status = 0;
    if (mount(source, dir, type, flags, data[0] ? data : NULL) != 0) {
        int err = errno;
        fflush(stdout);
        fprintf(stderr, "%s: %s on %s: %s\n", tool_name, source, dir, strerror(err));
        status = 1;
    }
    free(data);
    return status;
}
