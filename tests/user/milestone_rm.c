/* A small rm for the board's shell: "rm [-fr] FILE..." removes each file;
 * -r removes directories with everything below them, -f says nothing of
 * names that do not exist and makes their absence no error. */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tool.h"

#define USAGE "[-fr] FILE..."

static int force, recursive;

static int remove_path(const char *path);

/* Removes everything in the directory path, then path itself. */
static int remove_tree(const char *path)
{
    DIR *d = opendir(path);
    if (!d) {
        tool_error(path);
        return 1;
    }
    int status = 0;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        size_t len = strlen(path) + strlen(e->d_name) + 2;
        char *child = malloc(len);
        if (!child) {
            tool_error(path);
            status = 1;
            break;
        }
        snprintf(child, len, "%s/%s", path, e->d_name);
        status |= remove_path(child);
        free(child);
    }
    closedir(d);
    if (rmdir(path)) {
        tool_error(path);
        return 1;
    }
    return status;
}

static int remove_path(const char *path)
{
    struct stat st;
    if (lstat(path, &st)) {
        if (force && errno == ENOENT)
            return 0;
        tool_error(path);
        return 1;
    }
    if (S_ISDIR(st.st_mode)) {
        if (recursive)
            return remove_tree(path);
        tool_error_errno(path, EISDIR);
        return 1;
    }
    if (unlink(path)) {
        tool_error(path);
        return 1;
    }
    return 0;
}

/* The last part of path, less trailing slashes, is "." or "..". */
static int names_dot(const char *path)
{
    size_t len = strlen(path);
    while (len > 1 && path[len - 1] == '/')
        len--;
    size_t start = len;
    while (start > 0 && path[start - 1] != '/')
        start--;
    return (len - start == 1 && path[start] == '.') || (len - start == 2 && !strncmp(path + start, "..", 2));
}

int main(int argc, char **argv)
{
    tool_start(argv, "rm");
    int c;
    while ((c = getopt(argc, argv, "frR")) != -1) {
        switch (c) {
        case 'f': force = 1; break;
        case 'r':
        case 'R': recursive = 1; break;
        default: tool_bad_option("frR", USAGE, 2);
        }
    }
    if (optind >= argc) {
        if (force)
            return 0;
        tool_usage(USAGE, 2);
    }
    int status = 0;
    for (int i = optind; i < argc; i++) {
        if (names_dot(argv[i])) {
            fprintf(stderr, "%s: refusing to remove '.' or '..': %s\n", tool_name, argv[i]);
            status = 1;
            continue;
        }
        status |= remove_path(argv[i]);
    }
    return status;
}
