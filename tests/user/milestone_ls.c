/* A small ls for the milestone's shell: the names in each directory (the
 * working directory without arguments), one a line, "." and ".." left out,
 * in the order the directory gives them. */
#include <dirent.h>
#include <stdio.h>

static int list(const char *name)
{
    DIR *d = opendir(name);
    if (!d) {
        perror(name);
        return 1;
    }
    struct dirent *e;
    while ((e = readdir(d)) != NULL)
        if (e->d_name[0] != '.' || (e->d_name[1] && (e->d_name[1] != '.' || e->d_name[2])))
            puts(e->d_name);
    closedir(d);
    return 0;
}

int main(int argc, char **argv)
{
    if (argc < 2)
        return list(".");
    int status = 0;
    for (int i = 1; i < argc; i++)
        status |= list(argv[i]);
    return status;
}
