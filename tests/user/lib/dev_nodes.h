/*
 * The device nodes of the board's /dev, made by hand by the inits of the
 * shell images (there is no device file system): the memory devices, the
 * terminals, the kernel log, the pseudo-terminal multiplexer with a devpts
 * instance on pts, and the character and block nodes of every MTD device
 * /proc/mtd lists. A node that exists already is kept.
 */
#ifndef ORVEK_TESTS_USER_DEV_NODES_H
#define ORVEK_TESTS_USER_DEV_NODES_H

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

struct dev_node {
    const char *name;
    mode_t mode;
    unsigned major, minor;
};

static const struct dev_node dev_nodes_fixed[] = {
    {"null", S_IFCHR | 0666, 1, 3},    {"zero", S_IFCHR | 0666, 1, 5},   {"full", S_IFCHR | 0666, 1, 7},
    {"random", S_IFCHR | 0666, 1, 8},  {"urandom", S_IFCHR | 0666, 1, 9}, {"kmsg", S_IFCHR | 0644, 1, 11},
    {"tty", S_IFCHR | 0666, 5, 0},     {"console", S_IFCHR | 0600, 5, 1}, {"ptmx", S_IFCHR | 0666, 5, 2},
    {"ttyS0", S_IFCHR | 0600, 4, 64},  {"ttyS1", S_IFCHR | 0600, 4, 65},  {"hwrng", S_IFCHR | 0600, 10, 183},
};

#define DEV_MTD_CHAR_MAJOR 90
#define DEV_MTD_BLOCK_MAJOR 31

/* Makes dir/name unless it exists; 0 or -1 with errno set. The mode is set
 * as given, whatever the umask. */
static inline int dev_node_make(const char *dir, const char *name, mode_t mode, unsigned major, unsigned minor)
{
    char path[256];
    snprintf(path, sizeof path, "%s/%s", dir, name);
    if (mknod(path, mode, makedev(major, minor)))
        return errno == EEXIST ? 0 : -1;
    return chmod(path, mode & 07777);
}

/* The nodes of the MTD devices: mtdN (read-write), mtdNro and mtdblockN. */
static inline int dev_nodes_mtd(const char *dir)
{
    FILE *f = fopen("/proc/mtd", "r");
    if (!f)
        return -1;
    char line[256];
    int err = 0;
    while (fgets(line, sizeof line, f)) {
        unsigned n;
        if (sscanf(line, "mtd%u:", &n) != 1)
            continue;
        char name[32];
        snprintf(name, sizeof name, "mtd%u", n);
        err |= dev_node_make(dir, name, S_IFCHR | 0600, DEV_MTD_CHAR_MAJOR, 2 * n);
        snprintf(name, sizeof name, "mtd%uro", n);
        err |= dev_node_make(dir, name, S_IFCHR | 0400, DEV_MTD_CHAR_MAJOR, 2 * n + 1);
        snprintf(name, sizeof name, "mtdblock%u", n);
        err |= dev_node_make(dir, name, S_IFBLK | 0600, DEV_MTD_BLOCK_MAJOR, n);
    }
    fclose(f);
    return err ? -1 : 0;
}

/* Every node in dir (/proc mounted first for the MTD list), and devpts on
 * dir/pts; NULL, or what failed with errno set. */
static inline const char *dev_nodes_make(const char *dir)
{
    for (size_t i = 0; i < sizeof dev_nodes_fixed / sizeof dev_nodes_fixed[0]; i++) {
        const struct dev_node *d = &dev_nodes_fixed[i];
        if (dev_node_make(dir, d->name, d->mode, d->major, d->minor))
            return d->name;
    }
    if (dev_nodes_mtd(dir))
        return "the MTD nodes";
    char pts[256];
    snprintf(pts, sizeof pts, "%s/pts", dir);
    if (mkdir(pts, 0755) && errno != EEXIST)
        return "pts";
    if (mount("devpts", pts, "devpts", 0, "ptmxmode=0666") && errno != EBUSY)
        return "the devpts mount";
    return NULL;
}

#endif
