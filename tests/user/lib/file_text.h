/*
 * Whole small files as text for the board's test programs: read_text()
 * returns the file's contents (empty when it cannot be read) in a buffer
 * that the next call overwrites.
 */
#ifndef ORVEK_TESTS_USER_FILE_TEXT_H
#define ORVEK_TESTS_USER_FILE_TEXT_H

#include <fcntl.h>
#include <unistd.h>

static char text[8192];

static inline const char *read_text(const char *path)
{
    int fd = open(path, O_RDONLY);
    ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0)
        close(fd);
    text[n > 0 ? n : 0] = '\0';
    return text;
}

#endif
