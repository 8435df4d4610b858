/* A small df for the board's shell: the size, use and free space of each
 * mounted file system in KiB (from /proc/mounts), or of the file systems
 * holding the FILE operands; file systems of no blocks are left out of the
 * whole list. */
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "[FILE]..."

static void header(void)
{
    printf("%-20s %10s %10s %10s %4s %s\n", "Filesystem", "1K-blocks", "Used", "Available", "Use%", "Mounted on");
}

static void report(const char *source, const char *dir, const struct statfs *sf)
{
    unsigned long long unit = sf->f_frsize ? sf->f_frsize : sf->f_bsize;
    unsigned long long total = sf->f_blocks * unit / 1024, free_kib = sf->f_bfree * unit / 1024;
    unsigned long long avail = sf->f_bavail * unit / 1024, used = total - free_kib;
    unsigned long long base = used + avail;
    if (base)
        printf("%-20s %10llu %10llu %10llu %3llu%% %s\n", source, total, used, avail, (used * 100 + base - 1) / base,
               dir);
    else
        printf("%-20s %10llu %10llu %10llu %4s %s\n", source, total, used, avail, "-", dir);
}

/* The mount of /proc/mounts whose directory is the longest prefix of the
 * file's own mount: the last line with the file's device. */
static int find_mount(const char *file, char *source, char *dir, size_t size)
{
    struct stat want;
    if (stat(file, &want))
        return -1;
    FILE *m = fopen("/proc/mounts", "r");
    if (!m)
        return -1;
    char src[256], d[256];
    int found = 0;
    while (fscanf(m, "%255s %255s %*s %*s %*d %*d", src, d) == 2) {
        struct stat st;
        if (stat(d, &st) == 0 && st.st_dev == want.st_dev) {
            snprintf(source, size, "%s", src);
            snprintf(dir, size, "%s", d);
            found = 1;
        }
    }
    fclose(m);
    return found ? 0 : -1;
}

int main(int argc, char **argv)
{
    tool_start(argv, "df");
    if (getopt(argc, argv, "") != -1)
        tool_bad_option("", USAGE, 2);
    int status = 0;
    struct statfs sf;
    if (optind < argc) {
        header();
        for (int i = optind; i < argc; i++) {
            char source[256] = "-", dir[256];
            if (statfs(argv[i], &sf)) {
                tool_error(argv[i]);
                status = 1;
                continue;
            }
            if (find_mount(argv[i], source, dir, sizeof dir))
                snprintf(dir, sizeof dir, "%s", argv[i]);
            report(source, dir, &sf);
        }
        return tool_finish(status);
    }
    FILE *m = fopen("/proc/mounts", "r");
    if (!m) {
        tool_error("/proc/mounts");
        return 1;
    }
    header();
    char source[256], dir[256];
    while (fscanf(m, "%255s %255s %*s %*s %*d %*d", source, dir) == 2) {
        if (statfs(dir, &sf) == 0 && sf.f_blocks)
            report(source, dir, &sf);
    }
    fclose(m);
    return tool_finish(status);
}
