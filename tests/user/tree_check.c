/*
 * Run as /init from an archive made by make-tree-archive: every entry of
 * /tree.list (cpio's own listing of the archive) is compared with what the
 * kernel unpacked: type, permission bits, owner, link count, size, device
 * numbers, symbolic-link target, the contents of regular files, and one
 * inode for every name of a hard-link group. No console is needed: init
 * exits with 0 when every entry matches, else with the number of the first
 * list line that does not (255 for the list itself), and start-up ends in
 * the panic that reports init's exit status.
 */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#define MAX_GROUPS 16

static int type_matches(char kind, mode_t mode)
{
    switch (kind) {
    case 'f': return S_ISREG(mode);
    case 'd': return S_ISDIR(mode);
    case 'l': return S_ISLNK(mode);
    case 'c': return S_ISCHR(mode);
    case 'b': return S_ISBLK(mode);
    case 'p': return S_ISFIFO(mode);
    }
    return 0;
}

static int contents_match(const char* path, long size, unsigned seed)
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
            if (buf[i] != (unsigned char)(seed + 7 * at)) {
                close(fd);
                return 0;
            }
    }
    close(fd);
    return at == size;
}

static int entry_matches(const char* line)
{
    char kind;
    unsigned mode, major_nr, minor_nr, group, seed;
    unsigned long uid, gid, nlink;
    long size;
    char name[256], target[4200];
    static ino_t group_inode[MAX_GROUPS];
    target[0] = 0;
    int fields = sscanf(line, "%c %o %lu %lu %lu %ld %u %u %u %u %255s %4199s", &kind, &mode, &uid, &gid, &nlink,
                        &size, &major_nr, &minor_nr, &group, &seed, name, target);
    if (fields < 11 || group >= MAX_GROUPS)
        return 0;
    char path[260];
    snprintf(path, sizeof(path), "/%s", name);
    struct stat st;
    if (lstat(path, &st) != 0)
        return 0;
    if (!type_matches(kind, st.st_mode) || (st.st_mode & 07777) != mode || st.st_uid != uid ||
        st.st_gid != gid || st.st_nlink != nlink)
        return 0;
    if (kind != 'd' && st.st_size != size)
        return 0;
    if ((kind == 'c' || kind == 'b') && (major(st.st_rdev) != major_nr || minor(st.st_rdev) != minor_nr))
        return 0;
    if (kind == 'l') {
        static char got[4200];
        ssize_t n = readlink(path, got, sizeof(got) - 1);
        if (n < 0 || (size_t)n != strlen(target) || memcmp(got, target, (size_t)n) != 0)
            return 0;
    }
    if (kind == 'f' && !contents_match(path, size, seed))
        return 0;
    if (group) {
        if (!group_inode[group])
            group_inode[group] = st.st_ino;
        else if (group_inode[group] != st.st_ino)
            return 0;
    }
    return 1;
}

int main(void)
{
    FILE* list = fopen("/tree.list", "r");
    if (!list)
        _exit(255);
    static char line[4600];
    int number = 0;
    while (fgets(line, sizeof(line), list)) {
        ++number;
        if (!entry_matches(line))
            _exit(number < 255 ? number : 254);
    }
    _exit(number ? 0 : 255);
}
