/*
 * The index of an MTD partition by name, as /proc/mtd lists it, for the
 * board's test programs: mtd_index() gives N of "mtdN" or -1. It reads the
 * listing with read_text() (file_text.h), whose buffer it overwrites.
 */
#ifndef ORVEK_TESTS_USER_MTD_INDEX_H
#define ORVEK_TESTS_USER_MTD_INDEX_H

#include <stdio.h>
#include <string.h>

#include "file_text.h"

static inline int mtd_index(const char *name)
{
    char want[64];
    snprintf(want, sizeof want, " \"%s\"\n", name);
    const char *t = read_text("/proc/mtd");
    for (const char *line = t; *line;) {
        const char *end = strchr(line, '\n');
        if (!end)
            break;
        int idx;
        const char *q = strstr(line, want);
        if (q && q < end + 1 && sscanf(line, "mtd%d:", &idx) == 1)
            return idx;
        line = end + 1;
    }
    return -1;
}

#endif
