/*
 * Run as /init: mounts "sysfs" at /sys and walks the whole tree, reading
 * every file that has a read permission bit to its end (links are listed,
 * not followed). /sys/kernel and /sys/kernel/slab must be there, a cache's
 * directory must hold "slab_size", /sys/kernel/debug must be the empty
 * directory debugfs is mounted on, and debugfs must mount there.
 * /sys/kernel/notes must hold the image's 84 bytes of notes: the build id
 * (GNU, type 3, 20 bytes), the link-time optimisation word (Orvek, type
 * 0x101) and the build salt (Orvek, type 0x100). The log is
 * checked for warnings by the test. Ends with 42 when every check held,
 * else with 100 plus the number of the step that failed.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

static char buf[65536];
static long files_read, dirs_seen, links_seen;

static int fail(int step, const char* what)
{
    printf("sysfs_walk: step %d failed: %s (errno %d)\n", step, what, errno);
    return 100 + step;
}

/* Reads the file to its end; a read error is the attribute's own answer
 * and is counted, not fatal. */
static void read_whole(const char* path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return;
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        ;
    close(fd);
    ++files_read;
}

/* The notes file: its size, and the three notes it holds, in order. */
static int check_notes(void)
{
    struct stat st;
    if (stat("/sys/kernel/notes", &st) || !S_ISREG(st.st_mode) || (st.st_mode & 0777) != 0444 || st.st_size != 84)
        return -1;
    int fd = open("/sys/kernel/notes", O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n != 84)
        return -1;
    static const struct {
        const char* name;
        unsigned namesz, descsz, type;
    } want[] = {{"GNU", 4, 20, 3}, {"Orvek", 6, 4, 0x101}, {"Orvek", 6, 1, 0x100}};
    size_t off = 0;
    for (unsigned i = 0; i < 3; ++i) {
        unsigned hdr[3];
        if (off + sizeof hdr > (size_t)n)
            return -1;
        memcpy(hdr, buf + off, sizeof hdr);
        if (hdr[0] != want[i].namesz || hdr[1] != want[i].descsz || hdr[2] != want[i].type ||
            strcmp(buf + off + 12, want[i].name))
            return -1;
        off += 12 + ((hdr[0] + 3) & ~3u) + ((hdr[1] + 3) & ~3u);
    }
    return off == (size_t)n ? 0 : -1;
}

static int walk(const char* dir, int depth)
{
    if (depth > 32)
        return -1;
    DIR* d = opendir(dir);
    if (!d)
        return -1;
    ++dirs_seen;
    struct dirent* e;
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        char path[1024];
        snprintf(path, sizeof path, "%s/%s", dir, e->d_name);
        struct stat st;
        if (lstat(path, &st)) {
            closedir(d);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            ++links_seen;
        } else if (S_ISDIR(st.st_mode)) {
            if (walk(path, depth + 1)) {
                closedir(d);
                return -1;
            }
        } else if (S_ISREG(st.st_mode) && (st.st_mode & 0444)) {
            read_whole(path);
        }
    }
    closedir(d);
    return 0;
}

int main(void)
{
    mkdir("/sys", 0755);
    if (mount("sysfs", "/sys", "sysfs", 0, 0))
        return fail(1, "mount sysfs");
    struct stat st;
    if (stat("/sys/kernel", &st) || !S_ISDIR(st.st_mode))
        return fail(2, "/sys/kernel");
    if (stat("/sys/kernel/slab/kmalloc-64/slab_size", &st) || !S_ISREG(st.st_mode) || st.st_size != 4096)
        return fail(3, "/sys/kernel/slab/kmalloc-64/slab_size");
    if (stat("/sys/kernel/debug", &st) || !S_ISDIR(st.st_mode))
        return fail(4, "/sys/kernel/debug");
    if (check_notes())
        return fail(8, "/sys/kernel/notes");
    if (walk("/sys", 0))
        return fail(5, "walk");
    printf("sysfs_walk: %ld directories, %ld files read, %ld links\n", dirs_seen, files_read, links_seen);
    if (files_read < 50)
        return fail(6, "too few files");
    if (mount("debugfs", "/sys/kernel/debug", "debugfs", 0, 0))
        return fail(7, "mount debugfs");
    return 42;
}
