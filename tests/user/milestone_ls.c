/* A small ls for the board's shell: the names in each directory operand (the
 * working directory without operands), sorted, and the other operands by
 * their own name. -a shows the names starting with a dot too; -l gives one
 * long line per name: type and mode, link count, owner and group (names from
 * /etc/passwd and /etc/group when they are there, else numbers), size (or
 * the major and minor number of a device), modification time, name, and the
 * target of a symbolic link. */
#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "tool.h"

static int show_all, long_format;

struct entry {
    char *name;     /* as printed */
    char *path;     /* as looked up */
    char *target;   /* a symbolic link's target (-l), or null */
    struct stat st;
};

static void mode_string(mode_t m, char out[11])
{
    const char *types = "?pc?d?b?-?l?s???";
    out[0] = types[(m >> 12) & 15];
    const char *rwx = "rwxrwxrwx";
    for (int i = 0; i < 9; i++)
        out[1 + i] = (m & (0400 >> i)) ? rwx[i] : '-';
    if (m & S_ISUID)
        out[3] = (m & S_IXUSR) ? 's' : 'S';
    if (m & S_ISGID)
        out[6] = (m & S_IXGRP) ? 's' : 'S';
    if (m & S_ISVTX)
        out[9] = (m & S_IXOTH) ? 't' : 'T';
    out[10] = '\0';
}

/* The owner's name, or the number when /etc/passwd has none; the last
 * answer is kept, as a directory's entries mostly share one owner. */
static const char *user_name(uid_t uid)
{
    static char buf[32];
    static uid_t last = (uid_t)-1;
    static int known;
    if (!known || uid != last) {
        struct passwd *pw = getpwuid(uid);
        if (pw && strlen(pw->pw_name) < sizeof(buf))
            snprintf(buf, sizeof(buf), "%s", pw->pw_name);
        else
            snprintf(buf, sizeof(buf), "%u", (unsigned)uid);
        last = uid;
        known = 1;
    }
    return buf;
}

static const char *group_name(gid_t gid)
{
    static char buf[32];
    static gid_t last = (gid_t)-1;
    static int known;
    if (!known || gid != last) {
        struct group *gr = getgrgid(gid);
        if (gr && strlen(gr->gr_name) < sizeof(buf))
            snprintf(buf, sizeof(buf), "%s", gr->gr_name);
        else
            snprintf(buf, sizeof(buf), "%u", (unsigned)gid);
        last = gid;
        known = 1;
    }
    return buf;
}

static void size_string(const struct stat *st, char out[32])
{
    if (S_ISCHR(st->st_mode) || S_ISBLK(st->st_mode))
        snprintf(out, 32, "%u, %u", major(st->st_rdev), minor(st->st_rdev));
    else
        snprintf(out, 32, "%lld", (long long)st->st_size);
}

/* "Mon dd hh:mm" for the last six months, "Mon dd  yyyy" otherwise. */
static void time_string(time_t t, char out[32])
{
    struct tm tm;
    time_t now = time(NULL);
    if (!localtime_r(&t, &tm)) {
        snprintf(out, 32, "%lld", (long long)t);
        return;
    }
    const long half_year = 182L * 24 * 3600;
    if (t > now - half_year && t <= now + 3600)
        strftime(out, 32, "%b %e %H:%M", &tm);
    else
        strftime(out, 32, "%b %e  %Y", &tm);
}

static int digits(unsigned long long v)
{
    int n = 1;
    while (v >= 10) {
        v /= 10;
        n++;
    }
    return n;
}

/* Prints the entries, aligned in columns for -l. */
static void print_entries(struct entry *e, size_t n)
{
    if (!long_format) {
        for (size_t i = 0; i < n; i++)
            puts(e[i].name);
        return;
    }
    int wlink = 1, wuser = 1, wgroup = 1, wsize = 1;
    char sz[32];
    for (size_t i = 0; i < n; i++) {
        int w = digits(e[i].st.st_nlink);
        wlink = w > wlink ? w : wlink;
        w = (int)strlen(user_name(e[i].st.st_uid));
        wuser = w > wuser ? w : wuser;
        w = (int)strlen(group_name(e[i].st.st_gid));
        wgroup = w > wgroup ? w : wgroup;
        size_string(&e[i].st, sz);
        w = (int)strlen(sz);
        wsize = w > wsize ? w : wsize;
    }
    for (size_t i = 0; i < n; i++) {
        char mode[11], when[32];
        mode_string(e[i].st.st_mode, mode);
        size_string(&e[i].st, sz);
        time_string(e[i].st.st_mtime, when);
        printf("%s %*lu %-*s %-*s %*s %s %s", mode, wlink, (unsigned long)e[i].st.st_nlink, wuser,
            user_name(e[i].st.st_uid), wgroup, group_name(e[i].st.st_gid), wsize, sz, when, e[i].name);
        if (e[i].target)
            printf(" -> %s", e[i].target);
        putchar('\n');
    }
}

/* With -l, the target of a symbolic link, read as the entry is looked up:
 * a link such as /proc/self/fd/N names something that lasts only while this
 * program holds it (the directory being read). 0, or 1 when it cannot be
 * read (said). */
static int read_target(struct entry *e)
{
    e->target = NULL;
    if (!long_format || !S_ISLNK(e->st.st_mode))
        return 0;
    char buf[PATH_MAX];
    ssize_t len = readlink(e->path, buf, sizeof(buf) - 1);
    if (len < 0) {
        tool_error(e->path);
        return 1;
    }
    buf[len] = '\0';
    if (!(e->target = strdup(buf))) {
        tool_error("memory");
        return 1;
    }
    return 0;
}

static int by_name(const void *a, const void *b)
{
    return strcmp(((const struct entry *)a)->name, ((const struct entry *)b)->name);
}

static void free_entries(struct entry *e, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        free(e[i].name);
        free(e[i].path);
        free(e[i].target);
    }
    free(e);
}

/* Lists the contents of the directory dir; 0, or 1 on an error. */
static int list_directory(const char *dir)
{
    DIR *d = opendir(dir);
    if (!d) {
        tool_error(dir);
        return 1;
    }
    struct entry *e = NULL;
    size_t n = 0, cap = 0;
    int status = 0;
    struct dirent *de;
    for (;;) {
        errno = 0;
        if ((de = readdir(d)) == NULL)
            break;
        if (de->d_name[0] == '.' && !show_all)
            continue;
        if (n == cap) {
            cap = cap ? cap * 2 : 64;
            struct entry *grown = realloc(e, cap * sizeof(*e));
            if (!grown) {
                tool_error(dir);
                status = 1;
                break;
            }
            e = grown;
        }
        size_t len = strlen(dir) + strlen(de->d_name) + 2;
        char *path = malloc(len);
        char *name = strdup(de->d_name);
        if (!path || !name) {
            free(path);
            free(name);
            tool_error(dir);
            status = 1;
            break;
        }
        snprintf(path, len, "%s/%s", dir, de->d_name);
        e[n].name = name;
        e[n].path = path;
        if (long_format && lstat(path, &e[n].st) != 0) {
            /* Gone since readdir, or unreadable: said, and left out. */
            tool_error(path);
            status = 1;
            free(name);
            free(path);
            continue;
        }
        status |= read_target(&e[n]);
        n++;
    }
    if (!de && errno) {
        tool_error(dir);
        status = 1;
    }
    closedir(d);
    qsort(e, n, sizeof(*e), by_name);
    print_entries(e, n);
    free_entries(e, n);
    return status;
}

int main(int argc, char **argv)
{
    tool_start(argv, "ls");
    int c;
    while ((c = getopt(argc, argv, "al")) != -1) {
        switch (c) {
        case 'a': show_all = 1; break;
        case 'l': long_format = 1; break;
        default: tool_bad_option("al", "[-al] [FILE]...", 2);
        }
    }
    char *here[] = { ".", NULL };
    char **ops = optind < argc ? argv + optind : here;
    int nops = optind < argc ? argc - optind : 1;

    /* Operands that are not directories first, as one group, then each
     * directory, under a "name:" heading when there are several operands. */
    int status = 0;
    struct entry *files = calloc((size_t)nops, sizeof(*files));
    char *is_dir = calloc((size_t)nops, 1);
    if (!files || !is_dir) {
        tool_error("memory");
        return 1;
    }
    size_t nfiles = 0;
    for (int i = 0; i < nops; i++) {
        struct stat st;
        /* A symbolic link named on the command line: its directory is
         * listed, except with -l, which shows the link itself. */
        int r = long_format ? lstat(ops[i], &st) : stat(ops[i], &st);
        if (r != 0) {
            tool_error(ops[i]);
            status = 1;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            is_dir[i] = 1;
            continue;
        }
        files[nfiles].name = strdup(ops[i]);
        files[nfiles].path = strdup(ops[i]);
        files[nfiles].st = st;
        if (!files[nfiles].name || !files[nfiles].path) {
            tool_error("memory");
            return 1;
        }
        status |= read_target(&files[nfiles]);
        nfiles++;
    }
    qsort(files, nfiles, sizeof(*files), by_name);
    print_entries(files, nfiles);
    int printed = nfiles > 0;
    free_entries(files, nfiles);
    for (int i = 0; i < nops; i++) {
        if (!is_dir[i])
            continue;
        if (nops > 1)
            printf("%s%s:\n", printed ? "\n" : "", ops[i]);
        printed = 1;
        status |= list_directory(ops[i]);
    }
    free(is_dir);
    return tool_finish(status);
}
