/*
 * The listing of make-tree-archive's tree for the board's test programs.
 * Each line is
 *
 *     TYPE MODE UID GID NLINK SIZE MAJOR MINOR GROUP SEED PATH [TARGET]
 *
 * (MODE the permission bits in octal, GROUP the hard-link group or 0, byte i
 * of a regular file SEED + 7 * i modulo 256). tree_entry_parse() reads one
 * line; tree_entry_mismatch() compares the entry with what lies at PATH
 * under a root directory and names the first field that differs.
 */
#ifndef ORVEK_TESTS_USER_TREE_LIST_H
#define ORVEK_TESTS_USER_TREE_LIST_H

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define TREE_MAX_GROUPS 16
#define TREE_MAX_TARGET 4200

struct tree_entry {
    char kind;
    unsigned mode, major_nr, minor_nr, group, seed;
    unsigned long uid, gid, nlink;
    long size;
    char name[256];
    char target[TREE_MAX_TARGET];
};

/* The inode of the first name seen of each hard-link group, per tree. */
struct tree_groups {
    ino_t inode[TREE_MAX_GROUPS];
};

static inline unsigned char tree_byte(unsigned seed, long at)
{
    return (unsigned char)(seed + 7 * at);
}

static inline mode_t tree_type_bits(char kind)
{
    switch (kind) {
    case 'f': return S_IFREG;
    case 'd': return S_IFDIR;
    case 'l': return S_IFLNK;
    case 'c': return S_IFCHR;
    case 'b': return S_IFBLK;
    case 'p': return S_IFIFO;
    }
    return 0;
}

/* 1 when line is a well-formed listing line, else 0. */
static inline int tree_entry_parse(const char *line, struct tree_entry *e)
{
    e->target[0] = 0;
    int fields = sscanf(line, "%c %o %lu %lu %lu %ld %u %u %u %u %255s %4199s", &e->kind, &e->mode, &e->uid,
                        &e->gid, &e->nlink, &e->size, &e->major_nr, &e->minor_nr, &e->group, &e->seed, e->name,
                        e->target);
    return fields >= 11 && e->group < TREE_MAX_GROUPS && tree_type_bits(e->kind) != 0;
}

static inline int tree_contents_match(const char *path, long size, unsigned seed)
{
    static unsigned char buf[8192];
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return 0;
    long at = 0;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0) {
            close(fd);
            return 0;
        }
        if (n == 0)
            break;
        for (ssize_t i = 0; i < n; ++i, ++at)
            if (buf[i] != tree_byte(seed, at)) {
                close(fd);
                return 0;
            }
    }
    close(fd);
    return at == size;
}

/* Null when the entry at root/PATH matches e in type, permission bits,
 * owner, link count, size, device numbers, link target, contents and
 * hard-link group; else the name of the first field that does not. */
static inline const char *tree_entry_mismatch(const char *root, const struct tree_entry *e,
                                              struct tree_groups *groups)
{
    char path[300];
    snprintf(path, sizeof(path), "%s/%s", root, e->name);
    struct stat st;
    if (lstat(path, &st) != 0)
        return "missing";
    if ((st.st_mode & S_IFMT) != tree_type_bits(e->kind))
        return "type";
    if ((st.st_mode & 07777) != e->mode)
        return "mode";
    if (st.st_uid != e->uid || st.st_gid != e->gid)
        return "owner";
    if (st.st_nlink != e->nlink)
        return "link count";
    if (e->kind != 'd' && st.st_size != e->size)
        return "size";
    if ((e->kind == 'c' || e->kind == 'b') && (major(st.st_rdev) != e->major_nr || minor(st.st_rdev) != e->minor_nr))
        return "device numbers";
    if (e->kind == 'l') {
        static char got[TREE_MAX_TARGET];
        ssize_t n = readlink(path, got, sizeof(got) - 1);
        if (n < 0 || (size_t)n != strlen(e->target) || memcmp(got, e->target, (size_t)n) != 0)
            return "link target";
    }
    if (e->kind == 'f' && !tree_contents_match(path, e->size, e->seed))
        return "contents";
    if (e->group) {
        if (!groups->inode[e->group])
            groups->inode[e->group] = st.st_ino;
        else if (groups->inode[e->group] != st.st_ino)
            return "hard-link group";
    }
    return 0;
}

#endif
