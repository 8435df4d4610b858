/*
 * Run as /init: the regulator class as a program sees it on a board whose
 * tree describes no regulator. The dummy regulator is regulator.0, always
 * on and in use once, shows only the attributes its empty operations can
 * answer, and debugfs lists it in the summary and shows an empty supply
 * map. TAP on the console.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tap.h"

/* Ends with a slash so that an attribute's name can follow it directly: the string literals DUMMY
   and "%s" join into one format at compile time. */
#define DUMMY "/sys/class/regulator/regulator.0/"

/* Holds the last file slurp read; each call overwrites it, so compare or print it before the next
   one. */
static char text[16384];

/* Reads a file into text, up to 16383 bytes, and returns the length or -1. The loop goes on until
   read gives 0, because one read may return less than the whole file. */
static int slurp(const char *path)
{
    int fd = open(path, O_RDONLY);
    /* Emptied before the open is checked, so that after a failed open a diagnostic prints "" and
       not the previous file. */
    text[0] = '\0';
    if (fd < 0)
        return -1;
    size_t len = 0;
    ssize_t n;
    while (len < sizeof text - 1 && (n = read(fd, text + len, sizeof text - 1 - len)) > 0)
        len += (size_t)n;
    text[len] = '\0';
    close(fd);
    /* A read error after some bytes still gives -1, though text keeps what arrived. */
    return n < 0 ? -1 : (int)len;
}

/* One TAP result per attribute. The whole text must match, newline included; strcspn cuts the
   newline from the description to keep the result on one line. */
static void file_is(const char *name, const char *want)
{
    char path[128];
    snprintf(path, sizeof path, DUMMY "%s", name);
    int n = slurp(path);
    if (!tap_ok(n >= 0 && strcmp(text, want) == 0, "%s reads %.*s", name, (int)strcspn(want, "\n"), want))
        tap_diag("read %d: \"%s\"", n, text);
}

int main(void)
{
    static const char *const hidden[] = {
        "microvolts", "microamps", "opmode", "state", "status", "bypass", "min_microvolts", "max_microvolts",
        "min_microamps", "max_microamps", "under_voltage", "over_current", "regulation_out", "fail",
        "over_temp", "under_voltage_warn", "over_current_warn", "over_voltage_warn", "over_temp_warn",
        "suspend_standby_microvolts", "suspend_mem_microvolts", "suspend_disk_microvolts",
        "suspend_standby_mode", "suspend_mem_mode", "suspend_disk_mode",
    };
    /* Seven attribute files, the hidden attributes as one result, the missing regulator.1 and
       three debugfs files make 12. */
    tap_plan(12);
    tap_timeout(30);
    mount("sysfs", "/sys", "sysfs", 0, 0);

    file_is("name", "regulator-dummy\n");
    file_is("num_users", "1\n");
    file_is("type", "voltage\n");
    file_is("requested_microamps", "0\n");
    file_is("suspend_standby_state", "disabled\n");
    file_is("suspend_mem_state", "disabled\n");
    file_is("suspend_disk_state", "disabled\n");

    /* Each attribute that is wrongly present gets its own diagnostic, but the whole table counts
       as a single planned result. */
    int shown = 0;
    for (size_t i = 0; i < sizeof hidden / sizeof hidden[0]; i++) {
        char path[128];
        struct stat st;
        snprintf(path, sizeof path, DUMMY "%s", hidden[i]);
        if (stat(path, &st) == 0) {
            tap_diag("%s is shown", hidden[i]);
            shown++;
        }
    }
    tap_ok(shown == 0, "no attribute its operations cannot answer is shown");
    struct stat st;
    tap_ok(stat("/sys/class/regulator/regulator.1", &st) != 0 && errno == ENOENT, "the dummy is the only regulator");

    mkdir("/sys/kernel/debug", 0755);
    mount("debugfs", "/sys/kernel/debug", "debugfs", 0, 0);
    int n = slurp("/sys/kernel/debug/regulator/regulator_summary");
    static const char summary[] =
        " regulator                      use open bypass  opmode voltage current     min     max\n"
        "---------------------------------------------------------------------------------------\n"
        " regulator-dummy                  1    0      0 unknown     0mV     0mA     0mV     0mV \n";
    if (!tap_ok(n >= 0 && strcmp(text, summary) == 0, "regulator_summary lists the dummy as its one root"))
        tap_diag("read %d:\n%s", n, text);
    n = slurp("/sys/kernel/debug/regulator/supply_map");
    /* Asks for exactly 0, since slurp gives -1 when the file cannot be opened: a missing file
       fails here, an empty one passes. */
    tap_ok(n == 0, "supply_map is empty: the board maps no supply");
    n = slurp("/sys/kernel/debug/regulator/reg-dummy-regulator-dummy/use_count");
    if (!tap_ok(n > 0 && strcmp(text, "1\n") == 0, "the dummy's debugfs use_count is 1"))
        tap_diag("read %d: \"%s\"", n, text);
    return tap_done();
}
