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
#include <stdio.h>
#include <unistd.h>

#include "tree_list.h"

int main(void)
{
    FILE* list = fopen("/tree.list", "r");
    if (!list)
        _exit(255);
    static char line[4600];
    static struct tree_entry entry;
    static struct tree_groups groups;
    int number = 0;
    while (fgets(line, sizeof(line), list)) {
        ++number;
        if (!tree_entry_parse(line, &entry) || tree_entry_mismatch("", &entry, &groups))
            _exit(number < 255 ? number : 254);
    }
    _exit(number ? 0 : 255);
}
