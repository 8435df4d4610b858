/*
 * Run as /init: the GPIO character device and the GPIO sysfs view on the
 * simulated chip of the test module gpiosim (tests/modules/gpiosim.cpp) and
 * the board tree tests/user/gpio-test.dts, in TAP. The module's misc device
 * changes input levels at chosen delays; its hrtimer raises the edges.
 *
 * Checked: the chip record and line records (names, the hog, reserved
 * lines, the line the "gpio-export" node exported once the chip existed),
 * requests of one and of 64 lines and the refused ones, values both ways,
 * reconfiguration, watches and their change records, edge events with
 * their sequence numbers and with monotonic and real-time stamps between
 * the injection and the read, poll, the request's fdinfo, software
 * debounce, and /sys/class/gpio export, direction, value, edge with
 * poll(POLLPRI) and unexport; /sys/kernel/debug/gpio lists the chip.
 *
 * The records and command words are declared here, big-endian as the
 * board is, 64-bit fields 8-aligned.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include "tap.h"

/* ---- The character device's records ---- */

struct chip_info_record {
    /* The chip's own name, which must equal the directory entry name that find_chip stored in
       chip_name. */
    char name[32];
    char label[32];
    uint32_t lines;
};

/* One setting of a line. The id selects which union member holds the value, so the two have to be
   set together. */
struct line_attribute_record {
    uint32_t id;
    uint32_t reserved;
    /* The members share eight bytes. On a big-endian board the 32-bit period lies in the upper
       half of flags, so writing a period through flags or values would put it in the wrong word. */
    union {
        uint64_t flags;
        uint64_t values;
        uint32_t debounce_period_us;
    };
};

/* State of one line as the kernel reports it. The caller supplies offset and leaves the reserved
   words zero; the rest is filled in by the call. */
struct line_info_record {
    char name[32];
    char consumer[32];
    uint32_t offset;
    uint32_t num_attrs;
    uint64_t flags;
    /* The first num_attrs entries hold settings. check_debounce finds one here while its period is
       set and none after the release. */
    struct line_attribute_record attrs[10];
    uint32_t reserved[4];
};

/* One queued change of a watched line. A read of the chip descriptor returns whole records of 288
   bytes, so a shorter buffer is refused and a longer one is filled with as many as fit. */
struct line_info_changed_record {
    struct line_info_record info;
    uint64_t timestamp_ns;
    uint32_t event_type;
    uint32_t reserved[5];
};

struct line_config_attribute_record {
    struct line_attribute_record attr;
    uint64_t mask;
};

struct line_config_record {
    /* Default flags for the lines that no flags attribute covers. check_values_and_config uses
       this to make one line an output while the other keeps the default input. */
    uint64_t flags;
    uint32_t num_attrs;
    uint32_t reserved[5];
    struct line_config_attribute_record attrs[10];
};

struct line_request_record {
    /* The position in this array gives a line its bit in the value and attribute masks. */
    uint32_t offsets[64];
    char consumer[32];
    struct line_config_record config;
    uint32_t num_lines;
    uint32_t event_buffer_size;
    uint32_t reserved[5];
    /* Filled in by a successful call with the new descriptor. Closing that descriptor releases the
       lines. */
    int32_t fd;
};

struct line_values_record {
    uint64_t bits;
    uint64_t mask;
};

/* One detected edge. The id tells the logical direction, so on an active-low line a falling pin
   arrives as a rising event. */
struct line_event_record {
    uint64_t timestamp_ns;
    uint32_t id;
    /* The line's offset on the chip, unlike the request positions used in the masks. */
    uint32_t offset;
    uint32_t seqno;
    uint32_t line_seqno;
    uint32_t reserved[6];
};

/* These layouts are the kernel's binary interface, so a changed field or padding must stop the
   build. The request, for example, is 64 * 4 + 32 = 288 bytes up to config, plus 272 gives 560 for
   num_lines, plus 28 gives 588 for fd, and 592 in total. */
_Static_assert(sizeof(struct chip_info_record) == 68, "chip info");
_Static_assert(sizeof(struct line_attribute_record) == 16, "attribute");
_Static_assert(sizeof(struct line_info_record) == 256, "line info");
_Static_assert(offsetof(struct line_info_record, flags) == 72, "line info flags");
_Static_assert(offsetof(struct line_info_record, attrs) == 80, "line info attrs");
_Static_assert(sizeof(struct line_info_changed_record) == 288, "changed");
_Static_assert(offsetof(struct line_info_changed_record, event_type) == 264, "changed type");
_Static_assert(sizeof(struct line_config_attribute_record) == 24, "config attribute");
_Static_assert(sizeof(struct line_config_record) == 272, "config");
_Static_assert(offsetof(struct line_config_record, attrs) == 32, "config attrs");
_Static_assert(sizeof(struct line_request_record) == 592, "request");
_Static_assert(offsetof(struct line_request_record, config) == 288, "request config");
_Static_assert(offsetof(struct line_request_record, num_lines) == 560, "request lines");
_Static_assert(offsetof(struct line_request_record, fd) == 588, "request fd");
_Static_assert(sizeof(struct line_values_record) == 16, "values");
_Static_assert(sizeof(struct line_event_record) == 48, "event");

/* The upper half of a command word carries the size of its record: 0x0044 is 68, 0x0100 is 256,
   0x0250 is 592, 0x0110 is 272 and 0x0010 is 16. A record whose size changes needs a new command
   word too. Unwatch passes a bare 4-byte offset, hence 0x0004. */
#define CHIP_GET_INFO 0x4044B401u
#define CHIP_GET_LINEINFO 0xC100B405u
#define CHIP_WATCH_LINEINFO 0xC100B406u
#define CHIP_GET_LINE 0xC250B407u
#define CHIP_UNWATCH_LINEINFO 0xC004B40Cu
#define LINE_SET_CONFIG 0xC110B40Du
#define LINE_GET_VALUES 0xC010B40Eu
#define LINE_SET_VALUES 0xC010B40Fu

/* The used flag is reported by the kernel and is not a setting; a configuration that contains it
   is refused with EINVAL. */
#define LINE_FLAG_USED 0x1ull
#define LINE_FLAG_ACTIVE_LOW 0x2ull
#define LINE_FLAG_INPUT 0x4ull
#define LINE_FLAG_OUTPUT 0x8ull
#define LINE_FLAG_EDGE_RISING 0x10ull
#define LINE_FLAG_EDGE_FALLING 0x20ull
#define LINE_FLAG_BIAS_PULL_UP 0x100ull
#define LINE_FLAG_CLOCK_REALTIME 0x800ull

#define LINE_ATTR_FLAGS 1
#define LINE_ATTR_OUTPUT_VALUES 2
#define LINE_ATTR_DEBOUNCE 3

#define LINE_CHANGED_REQUESTED 1
#define LINE_CHANGED_RELEASED 2
#define LINE_CHANGED_CONFIG 3

#define LINE_EVENT_RISING 1
#define LINE_EVENT_FALLING 2

/* The tree's chip: 72 lines, 64 and 65 reserved, a hog on 68 and the
 * "gpio-export" node's line 70. */
#define SIM_LINES 72
/* Its level is high and its direction output, which both the line record and the debugfs line are
   compared with. */
#define SIM_HOG 68
#define SIM_EXPORTED 70

/* Five ticks of the board's 100 Hz clock: the bounces below, 300 us
 * apart, all fall inside one period. */
#define DEBOUNCE_US 50000u

/* Opened by find_chip and kept for the whole run. Watches and their queued change records belong
   to this one open descriptor, so a second open of the chip would not see them. */
static int chip_fd = -1;
static char chip_name[32];
/* The test module's misc device: a write asks for level changes, a read tells how many are still
   pending. */
static int sim_fd = -1;

/* ---- Helpers ---- */

static int read_text(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    size_t n = 0;
    for (;;) {
        /* One byte is kept back for the terminating zero, and the loop gathers files that arrive
           in several pieces. */
        ssize_t r = read(fd, buf + n, size - 1 - n);
        if (r <= 0)
            break;
        n += (size_t)r;
        if (n == size - 1)
            break;
    }
    close(fd);
    buf[n] = 0;
    return (int)n;
}

/* Sends the text in a single write, because a sysfs attribute takes each write as one complete
   command. Returns 0 or the negative errno, which the checks compare with the exact refusal they
   expect. */
static int write_text(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -errno;
    ssize_t r = write(fd, text, strlen(text));
    /* The error is taken before close, which may change errno. */
    int err = r < 0 ? -errno : 0;
    close(fd);
    return err;
}

/* Makes /dev/NAME from the "MAJ:MIN" of the sysfs file dev_attr. */
static int node_from_sysfs(const char *dev_attr, const char *name)
{
    char text[32], path[64];
    unsigned maj, min;
    if (read_text(dev_attr, text, sizeof text) < 0 || sscanf(text, "%u:%u", &maj, &min) != 2)
        return -1;
    snprintf(path, sizeof path, "/dev/%s", name);
    /* mknod fails on an existing name, so an old node goes first. The result is ignored because
       the node usually does not exist. */
    unlink(path);
    return mknod(path, S_IFCHR | 0600, makedev(maj, min));
}

static uint64_t now_ns(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    /* The cast comes before the multiplication to keep it in 64 bits: 5 s is already 5000000000
       ns, more than 32 bits can hold. */
    return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

/* Asks the module for level changes: "LINE LEVEL DELAY_US ...". */
static int sim(const char *steps)
{
    ssize_t r = write(sim_fd, steps, strlen(steps));
    if (r != (ssize_t)strlen(steps)) {
        tap_diag("gpiosim \"%s\": %s", steps, strerror(errno));
        return -1;
    }
    return 0;
}

/* Waits (up to 2 s) until every asked change has been made. */
static int sim_settle(void)
{
    /* 400 rounds of 5 ms make up the 2 s. */
    for (int i = 0; i < 400; i++) {
        char text[32];
        /* Reading at offset 0 gives fresh text in each round, where a plain read would go on from
           the last position. The digit is part of the comparison, so "pending 10" does not count
           as settled. */
        if (pread(sim_fd, text, sizeof text - 1, 0) > 0 && !strncmp(text, "pending 0", 9))
            return 0;
        usleep(5000);
    }
    tap_diag("gpiosim changes still pending after 2 s");
    return -1;
}

/* Returns the ioctl's result, 0 or -1 with errno set. The record is cleared first because the
   kernel refuses a request whose reserved words are not zero. */
static int line_info(unsigned offset, struct line_info_record *info)
{
    memset(info, 0, sizeof *info);
    info->offset = offset;
    return ioctl(chip_fd, CHIP_GET_LINEINFO, info);
}

/* Builds a request with one set of flags for its lines. Clearing the record leaves no attributes,
   zero reserved words and an event buffer size of 0, which leaves the size to the kernel. Callers
   add attributes afterwards, so this has to run first. */
static void request_init(struct line_request_record *req, const char *consumer, uint64_t flags, unsigned n,
                         const unsigned *offsets)
{
    memset(req, 0, sizeof *req);
    snprintf(req->consumer, sizeof req->consumer, "%s", consumer);
    req->config.flags = flags;
    req->num_lines = n;
    for (unsigned i = 0; i < n; i++)
        req->offsets[i] = offsets[i];
}

/* A line request's descriptor, or -errno. */
static int request(struct line_request_record *req)
{
    if (ioctl(chip_fd, CHIP_GET_LINE, req) < 0)
        return -errno;
    return req->fd;
}

/* Stores the levels in *bits on success and leaves it alone on failure, so a caller that sets it
   beforehand can tell a failed read from a real value. */
static int get_values(int fd, uint64_t mask, uint64_t *bits)
{
    struct line_values_record v = {.bits = 0, .mask = mask};
    if (ioctl(fd, LINE_GET_VALUES, &v) < 0)
        return -errno;
    *bits = v.bits;
    return 0;
}

static int set_values(int fd, uint64_t mask, uint64_t bits)
{
    struct line_values_record v = {.bits = bits, .mask = mask};
    return ioctl(fd, LINE_SET_VALUES, &v) < 0 ? -errno : 0;
}

/* Reads up to max events within timeout_ms; the count read. */
static int read_events(int fd, struct line_event_record *ev, int max, int timeout_ms)
{
    int n = 0;
    while (n < max) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        if (poll(&p, 1, timeout_ms) != 1)
            break;
        ssize_t r = read(fd, &ev[n], sizeof ev[0] * (size_t)(max - n));
        /* A size that is not a multiple of the record ends the loop, and that batch is not
           counted. */
        if (r <= 0 || r % (ssize_t)sizeof ev[0])
            break;
        n += (int)(r / (ssize_t)sizeof ev[0]);
    }
    return n;
}

/* The chip's number is not known in advance, so every gpiochip entry gets a device node and is
   asked for its label until one answers "gpiosim". On success chip_fd and chip_name are set and
   the descriptor stays open. */
static int find_chip(void)
{
    DIR *d = opendir("/sys/bus/gpio/devices");
    if (!d)
        return -1;
    struct dirent *e;
    while ((e = readdir(d))) {
        if (strncmp(e->d_name, "gpiochip", 8))
            continue;
        char path[320];
        snprintf(path, sizeof path, "/sys/bus/gpio/devices/%s/dev", e->d_name);
        if (node_from_sysfs(path, e->d_name))
            continue;
        snprintf(path, sizeof path, "/dev/%s", e->d_name);
        int fd = open(path, O_RDWR | O_CLOEXEC);
        struct chip_info_record info;
        if (fd >= 0 && !ioctl(fd, CHIP_GET_INFO, &info) && !strcmp(info.label, "gpiosim")) {
            snprintf(chip_name, sizeof chip_name, "%.31s", e->d_name);
            chip_fd = fd;
            break;
        }
        /* Descriptors of other chips are closed; the matching one left the loop before this point. */
        if (fd >= 0)
            close(fd);
    }
    closedir(d);
    return chip_fd >= 0 ? 0 : -1;
}

/* Looks every 10 ms, so 2000 means up to 200 looks. The result is 0 as soon as the path exists and
   -1 when the time is up. */
static int wait_for_path(const char *path, int ms)
{
    for (int i = 0; i < ms / 10; i++) {
        if (!access(path, F_OK))
            return 0;
        usleep(10000);
    }
    return -1;
}

/* ---- The checks ---- */

static void check_chip_and_lines(void)
{
    struct chip_info_record info;
    /* The record is filled with a non-zero pattern so that the comparisons can succeed only with
       what the ioctl wrote. */
    memset(&info, 0x5a, sizeof info);
    tap_ok(!ioctl(chip_fd, CHIP_GET_INFO, &info) && !strcmp(info.name, chip_name) && !strcmp(info.label, "gpiosim") &&
               info.lines == SIM_LINES,
           "chip record: %s, label gpiosim, %u lines", chip_name, SIM_LINES);

    /* Table of line records: name, consumer, flags. */
    static const struct {
        unsigned offset;
        const char *name, *consumer;
        uint64_t flags;
    } lines[] = {
        {0, "sim-in0", "", LINE_FLAG_INPUT},
        {4, "sim-out4", "", LINE_FLAG_INPUT},
        {7, "", "", LINE_FLAG_INPUT},
        {64, "", "", LINE_FLAG_USED | LINE_FLAG_INPUT},
        {SIM_HOG, "", "sim-hog", LINE_FLAG_USED | LINE_FLAG_OUTPUT},
        {SIM_EXPORTED, "", "sim-led", LINE_FLAG_USED | LINE_FLAG_OUTPUT},
    };
    int good = 1;
    for (size_t i = 0; i < sizeof lines / sizeof lines[0]; i++) {
        struct line_info_record li;
        /* The flags are compared as a whole, so an unexpected extra flag fails the check as well
           as a missing one. */
        if (line_info(lines[i].offset, &li) || strcmp(li.name, lines[i].name) ||
            strcmp(li.consumer, lines[i].consumer) || li.flags != lines[i].flags || li.num_attrs != 0 ||
            li.offset != lines[i].offset) {
            tap_diag("line %u: name \"%s\" consumer \"%s\" flags %#llx attrs %u", lines[i].offset, li.name,
                     li.consumer, (unsigned long long)li.flags, li.num_attrs);
            good = 0;
        }
    }
    tap_ok(good, "line records: names, the hog, a reserved line, the exported line");

    struct line_info_record li;
    /* The valid offsets are 0 to 71, so 72 is the first one past the end. */
    int r1 = line_info(SIM_LINES, &li) < 0 ? errno : 0;
    memset(&li, 0, sizeof li);
    /* Offset 0 is valid, which leaves the reserved word as the sole reason for a refusal. */
    li.reserved[2] = 1;
    int r2 = ioctl(chip_fd, CHIP_GET_LINEINFO, &li) < 0 ? errno : 0;
    tap_ok(r1 == EINVAL && r2 == EINVAL, "line record of offset %u and with a reserved word refused: %d %d",
           SIM_LINES, r1, r2);
}

static void check_requests(void)
{
    struct line_request_record req;
    unsigned offsets[64];
    for (unsigned i = 0; i < 64; i++)
        offsets[i] = i;

    request_init(&req, "check-64", LINE_FLAG_INPUT, 64, offsets);
    int fd = request(&req);
    int used = 1;
    if (fd >= 0) {
        /* Steps of 21 sample positions 0, 21, 42 and 63, which include both ends of the request. */
        for (unsigned i = 0; i < 64; i += 21) {
            struct line_info_record li;
            if (line_info(i, &li) || li.flags != (LINE_FLAG_USED | LINE_FLAG_INPUT) || strcmp(li.consumer, "check-64"))
                used = 0;
        }
        /* Lines 5, 6 and 63 high: their bits only. */
        sim("5 1 0 6 1 0 63 1 0");
        /* The levels must have arrived before they are read, since even a delay of 0 is carried
           out by a timer. */
        sim_settle();
        uint64_t bits = 0;
        int r = get_values(fd, ~0ull, &bits);
        if (r || bits != ((1ull << 5) | (1ull << 6) | (1ull << 63))) {
            tap_diag("values of 64 lines: %d %#llx", r, (unsigned long long)bits);
            used = 0;
        }
        r = get_values(fd, 1ull << 6, &bits);
        if (r || bits != (1ull << 6))
            used = 0;
        sim("5 0 0 6 0 0 63 0 0");
        sim_settle();
    }
    tap_ok(fd >= 0 && used, "a request of 64 lines: all in use under its label, their levels read");

    /* A line of it cannot be requested again, and nothing of a refused
     * request stays requested. */
    unsigned two[2] = {70 - 1, 3};
    request_init(&req, "check-busy", LINE_FLAG_INPUT, 2, two);
    int busy = request(&req);
    struct line_info_record li;
    line_info(69, &li);
    tap_ok(busy == -EBUSY && !(li.flags & LINE_FLAG_USED), "a request naming a requested line: -EBUSY, line 69 stays free");
    if (fd >= 0)
        close(fd);

    request_init(&req, "check", LINE_FLAG_INPUT, 0, offsets);
    int r0 = request(&req);
    request_init(&req, "check", LINE_FLAG_INPUT, 65, offsets);
    int r65 = request(&req);
    request_init(&req, "check", LINE_FLAG_INPUT | LINE_FLAG_OUTPUT, 1, offsets);
    int rboth = request(&req);
    request_init(&req, "check", LINE_FLAG_OUTPUT, 1, offsets);
    req.config.num_attrs = 1;
    /* The debounce attribute is a valid one for an input; here the output direction makes it
       unacceptable. */
    req.config.attrs[0].attr.id = LINE_ATTR_DEBOUNCE;
    req.config.attrs[0].attr.debounce_period_us = 10;
    req.config.attrs[0].mask = 1;
    int rdeb = request(&req);
    request_init(&req, "check", LINE_FLAG_INPUT, 1, offsets);
    req.event_buffer_size = 0;
    req.reserved[0] = 1;
    int rres = request(&req);
    tap_ok(r0 == -EINVAL && r65 == -EINVAL && rboth == -EINVAL && rdeb == -EINVAL && rres == -EINVAL,
           "requests of 0 and 65 lines, input with output, a debounced output, a reserved word: -EINVAL "
           "(%d %d %d %d %d)",
           r0, r65, rboth, rdeb, rres);
}

static void check_values_and_config(void)
{
    /* Lines 8 (output, high at request, active low) and 9 (input). */
    struct line_request_record req;
    unsigned offsets[2] = {8, 9};
    request_init(&req, "check-vals", LINE_FLAG_INPUT, 2, offsets);
    req.config.num_attrs = 2;
    req.config.attrs[0].attr.id = LINE_ATTR_FLAGS;
    req.config.attrs[0].attr.flags = LINE_FLAG_OUTPUT | LINE_FLAG_ACTIVE_LOW;
    req.config.attrs[0].mask = 1;
    req.config.attrs[1].attr.id = LINE_ATTR_OUTPUT_VALUES;
    req.config.attrs[1].attr.values = 1;
    req.config.attrs[1].mask = 1;
    int fd = request(&req);
    if (!tap_ok(fd >= 0, "request of an output and an input line"))
        tap_diag("request: %d", fd);

    /* Active-low logical 1 drives the pin low: the chip's levels read back
     * through the output's logical value and the debugfs listing later. */
    uint64_t bits = 0;
    int r1 = get_values(fd, 3, &bits);
    sim("9 1 0");
    sim_settle();
    uint64_t bits2 = 0;
    int r2 = get_values(fd, 3, &bits2);
    tap_ok(!r1 && bits == 1 && !r2 && bits2 == 3, "values: output logical 1, input follows its pin (%#llx %#llx)",
           (unsigned long long)bits, (unsigned long long)bits2);

    int rs = set_values(fd, 1, 0);
    /* bits was 1 after the earlier read and a failed read would leave it so, which means a 0 here
       must come from the kernel. */
    get_values(fd, 1, &bits);
    int rin = set_values(fd, 2, 2);
    int rnone = set_values(fd, 0, 0);
    tap_ok(!rs && bits == 0 && rin == -EPERM && rnone == -EINVAL,
           "set values: the output changes, an input refuses with -EPERM, no line -EINVAL (%d %d)", rin, rnone);

    /* Reconfigure: line 8 becomes an input, line 9 (no direction flag)
     * stays an input untouched. */
    struct line_config_record cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.flags = 0;
    cfg.num_attrs = 1;
    cfg.attrs[0].attr.id = LINE_ATTR_FLAGS;
    cfg.attrs[0].attr.flags = LINE_FLAG_INPUT | LINE_FLAG_BIAS_PULL_UP;
    cfg.attrs[0].mask = 1;
    int rc = ioctl(fd, LINE_SET_CONFIG, &cfg) < 0 ? -errno : 0;
    struct line_info_record l8, l9;
    line_info(8, &l8);
    line_info(9, &l9);
    int rout = set_values(fd, 1, 1);
    tap_ok(!rc && l8.flags == (LINE_FLAG_USED | LINE_FLAG_INPUT | LINE_FLAG_BIAS_PULL_UP) &&
               l9.flags == (LINE_FLAG_USED | LINE_FLAG_INPUT) && rout == -EPERM,
           "reconfiguration: line 8 an input with pull-up, line 9 unchanged (%#llx %#llx)",
           (unsigned long long)l8.flags, (unsigned long long)l9.flags);
    /* Each bad configuration has one defect: first the used flag with a valid attribute count,
       then valid flags with 11 attributes where the record has room for 10. */
    cfg.attrs[0].attr.flags = LINE_FLAG_USED | LINE_FLAG_INPUT;
    int rused = ioctl(fd, LINE_SET_CONFIG, &cfg) < 0 ? errno : 0;
    cfg.attrs[0].attr.flags = LINE_FLAG_INPUT;
    cfg.num_attrs = 11;
    int rmany = ioctl(fd, LINE_SET_CONFIG, &cfg) < 0 ? errno : 0;
    tap_ok(rused == EINVAL && rmany == EINVAL, "reconfiguration with the used flag or 11 attributes: -EINVAL");
    sim("9 0 0");
    sim_settle();
    close(fd);
}

static void check_watch(void)
{
    struct line_info_record li;
    memset(&li, 0, sizeof li);
    /* The watch call fills the same record with the line's present state, so no separate query is
       needed for the flags. */
    li.offset = 3;
    int rw = ioctl(chip_fd, CHIP_WATCH_LINEINFO, &li) < 0 ? -errno : 0;
    int rw2 = ioctl(chip_fd, CHIP_WATCH_LINEINFO, &li) < 0 ? -errno : 0;
    tap_ok(!rw && li.flags == LINE_FLAG_INPUT && rw2 == -EBUSY, "watch line 3; a second watch -EBUSY (%d %d)", rw,
           rw2);

    /* t0 and t1 enclose the request, the reconfiguration and the release, and the three change
       stamps must lie between them in rising order. */
    uint64_t t0 = now_ns(CLOCK_MONOTONIC);
    struct line_request_record req;
    unsigned off = 3;
    request_init(&req, "check-watch", LINE_FLAG_INPUT, 1, &off);
    int fd = request(&req);
    struct line_config_record cfg;
    memset(&cfg, 0, sizeof cfg);
    cfg.flags = LINE_FLAG_OUTPUT;
    int rc = ioctl(fd, LINE_SET_CONFIG, &cfg) < 0 ? -errno : 0;
    /* The close is part of the test, since releasing the line queues the third record. */
    close(fd);
    uint64_t t1 = now_ns(CLOCK_MONOTONIC);

    struct line_info_changed_record ch[4];
    /* One byte less than a record. This read must fail without taking a record off the queue, or
       the two reads after it would come up short. */
    char small[287];
    int rsmall = read(chip_fd, small, sizeof small) < 0 ? errno : 0;
    /* 600 bytes hold two records, 576 bytes, and 24 bytes stay unused. The third record is then
       read into ch[2], so the loop below sees them in order. The descriptor is blocking here, so a
       missing record would make the read wait. */
    ssize_t n = read(chip_fd, ch, 600);
    ssize_t n2 = read(chip_fd, &ch[2], sizeof ch[0]);
    int ok = n == 576 && n2 == 288;
    /* The released record has lost the used flag and the consumer but keeps the output flag: the
       direction outlives the request. */
    static const struct {
        uint32_t type;
        uint64_t flags;
        const char *consumer;
    } want[3] = {
        {LINE_CHANGED_REQUESTED, LINE_FLAG_USED | LINE_FLAG_INPUT, "check-watch"},
        {LINE_CHANGED_CONFIG, LINE_FLAG_USED | LINE_FLAG_OUTPUT, "check-watch"},
        {LINE_CHANGED_RELEASED, LINE_FLAG_OUTPUT, ""},
    };
    for (int i = 0; ok && i < 3; i++) {
        if (ch[i].event_type != want[i].type || ch[i].info.flags != want[i].flags ||
            strcmp(ch[i].info.consumer, want[i].consumer) || ch[i].info.offset != 3 || ch[i].timestamp_ns < t0 ||
            ch[i].timestamp_ns > t1 || (i && ch[i].timestamp_ns < ch[i - 1].timestamp_ns)) {
            tap_diag("change %d: type %u flags %#llx consumer \"%s\"", i, ch[i].event_type,
                     (unsigned long long)ch[i].info.flags, ch[i].info.consumer);
            ok = 0;
        }
    }
    tap_ok(!rc && rsmall == EINVAL && ok,
           "change records requested, config, released with their flags and monotonic stamps; a 287-byte read "
           "-EINVAL, a 600-byte read two records (%zd %zd)",
           n, n2);

    int fl = fcntl(chip_fd, F_GETFL);
    /* The queue is empty now, and a blocking read would wait for a change that nobody makes. The
       old flags are restored right afterwards. */
    fcntl(chip_fd, F_SETFL, fl | O_NONBLOCK);
    int rempty = read(chip_fd, ch, sizeof ch[0]) < 0 ? errno : 0;
    fcntl(chip_fd, F_SETFL, fl);
    uint32_t off3 = 3, off5 = 5;
    int ru = ioctl(chip_fd, CHIP_UNWATCH_LINEINFO, &off3) < 0 ? -errno : 0;
    int ru2 = ioctl(chip_fd, CHIP_UNWATCH_LINEINFO, &off5) < 0 ? -errno : 0;
    /* Unwatched: a request of line 3 queues nothing. */
    request_init(&req, "check-watch", LINE_FLAG_INPUT, 1, &off);
    fd = request(&req);
    close(fd);
    struct pollfd p = {.fd = chip_fd, .events = POLLIN};
    int pr = poll(&p, 1, 50);
    tap_ok(rempty == EAGAIN && !ru && ru2 == -EBUSY && pr == 0,
           "empty non-blocking read -EAGAIN; unwatch, unwatch of an unwatched line -EBUSY, no more records");

    /* The line goes back to an input. */
    request_init(&req, "check", LINE_FLAG_INPUT, 1, &off);
    fd = request(&req);
    close(fd);
}

/* Compares one event with the expected one, with both time limits inclusive, and prints the two
   side by side on a mismatch. Callers test the event count first, so unfilled records are not
   looked at. */
static int event_ok(const struct line_event_record *e, uint32_t id, uint32_t offset, uint32_t seqno,
                    uint32_t line_seqno, uint64_t after, uint64_t before)
{
    if (e->id == id && e->offset == offset && e->seqno == seqno && e->line_seqno == line_seqno &&
        e->timestamp_ns >= after && e->timestamp_ns <= before)
        return 1;
    tap_diag("event: id %u offset %u seqno %u line_seqno %u at %llu, want %u %u %u %u in [%llu, %llu]", e->id,
             e->offset, e->seqno, e->line_seqno, (unsigned long long)e->timestamp_ns, id, offset, seqno, line_seqno,
             (unsigned long long)after, (unsigned long long)before);
    return 0;
}

static void check_edges(void)
{
    /* Changes that must raise separate interrupts are a tick (10 ms) or
     * more apart. One line, both edges: seqno = line_seqno. */
    struct line_request_record req;
    unsigned off = 10;
    request_init(&req, "check-edge", LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING | LINE_FLAG_EDGE_FALLING, 1, &off);
    int fd = request(&req);
    struct pollfd p = {.fd = fd, .events = POLLIN};
    /* An event before the first injection would mean that the request itself raised one. */
    int idle = poll(&p, 1, 0);
    uint64_t t0 = now_ns(CLOCK_MONOTONIC);
    sim("10 1 20000 10 0 40000");
    struct line_event_record ev[4];
    int n = read_events(fd, ev, 2, 1000);
    uint64_t t1 = now_ns(CLOCK_MONOTONIC);
    if (n != 2)
        tap_diag("%d events, idle poll %d", n, idle);
    /* Each lower limit is t0 plus the requested delay, 20 ms and 40 ms, since an edge cannot be
       stamped before its timer runs. The 10 ms minimum distance shows that the two edges were
       stamped separately. */
    tap_ok(fd >= 0 && idle == 0 && n == 2 && event_ok(&ev[0], LINE_EVENT_RISING, 10, 1, 1, t0 + 20000000, t1) &&
               event_ok(&ev[1], LINE_EVENT_FALLING, 10, 2, 2, t0 + 40000000, t1) &&
               ev[1].timestamp_ns - ev[0].timestamp_ns >= 10000000,
           "both edges of one line: rising then falling, seqno 1 and 2, monotonic stamps between injection and read");
    sim_settle();

    /* poll wakes for an event that arrives while it waits. */
    sim("10 1 20000");
    p.revents = 0;
    int pr = poll(&p, 1, 1000);
    tap_ok(pr == 1 && p.revents == POLLIN, "poll wakes with POLLIN for an edge 20 ms later (%d %#x)", pr, p.revents);
    read_events(fd, ev, 1, 0);
    sim("10 0 0");
    sim_settle();
    read_events(fd, ev, 1, 100);

    /* fdinfo names the chip and the line. */
    char path[64], text[256], want[128];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    snprintf(want, sizeof want, "gpio-chip:\t%s\ngpio-line:\t10\n", chip_name);
    int fr = read_text(path, text, sizeof text);
    if (!tap_ok(fr > 0 && strstr(text, want) != NULL, "fdinfo of the request: its chip and line"))
        tap_diag("fdinfo: %s", text);
    close(fd);

    /* Two lines, rising only, real-time stamps: one request-wide seqno,
     * separate line counters. */
    unsigned two[2] = {11, 12};
    request_init(&req, "check-edge2", LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING | LINE_FLAG_CLOCK_REALTIME, 2, two);
    fd = request(&req);
    /* The limits must come from the same clock as the stamps, which is real time for this request. */
    t0 = now_ns(CLOCK_REALTIME);
    sim("11 1 20000 12 1 40000 11 0 60000 11 1 80000");
    n = read_events(fd, ev, 3, 1000);
    t1 = now_ns(CLOCK_REALTIME);
    if (n != 3)
        tap_diag("%d events", n);
    tap_ok(fd >= 0 && n == 3 && event_ok(&ev[0], LINE_EVENT_RISING, 11, 1, 1, t0 + 20000000, t1) &&
               event_ok(&ev[1], LINE_EVENT_RISING, 12, 2, 1, t0 + 40000000, t1) &&
               event_ok(&ev[2], LINE_EVENT_RISING, 11, 3, 2, t0 + 80000000, t1),
           "two lines, rising edges: seqno 1 2 3 over the request, line_seqno per line, real-time stamps");
    sim_settle();
    sim("11 0 0 12 0 0");
    sim_settle();
    close(fd);

    /* An active-low line with rising detection: the logical rise is the
     * pin's fall. */
    off = 13;
    /* The pin goes high before the request, which gives a logical 0 to start from and keeps this
       edge out of the events. */
    sim("13 1 0");
    sim_settle();
    request_init(&req, "check-edge3", LINE_FLAG_INPUT | LINE_FLAG_ACTIVE_LOW | LINE_FLAG_EDGE_RISING, 1, &off);
    fd = request(&req);
    t0 = now_ns(CLOCK_MONOTONIC);
    sim("13 0 20000 13 1 40000");
    /* Two events are asked for although one is expected: the pin's rise at 40 ms is a logical
       fall, and the 300 ms wait shows that it stays silent. */
    n = read_events(fd, ev, 2, 300);
    t1 = now_ns(CLOCK_MONOTONIC);
    tap_ok(fd >= 0 && n == 1 && event_ok(&ev[0], LINE_EVENT_RISING, 13, 1, 1, t0 + 20000000, t1),
           "active-low rising detection: one rising event on the pin's fall (%d events)", n);
    sim_settle();
    sim("13 0 0");
    sim_settle();
    close(fd);
}

static void check_debounce(void)
{
    struct line_request_record req;
    unsigned off = 14;
    request_init(&req, "check-deb", LINE_FLAG_INPUT | LINE_FLAG_EDGE_RISING | LINE_FLAG_EDGE_FALLING, 1, &off);
    req.config.num_attrs = 1;
    req.config.attrs[0].attr.id = LINE_ATTR_DEBOUNCE;
    req.config.attrs[0].attr.debounce_period_us = DEBOUNCE_US;
    req.config.attrs[0].mask = 1;
    int fd = request(&req);
    struct line_info_record li;
    line_info(14, &li);
    tap_ok(fd >= 0 && li.num_attrs == 1 && li.attrs[0].id == LINE_ATTR_DEBOUNCE &&
               li.attrs[0].debounce_period_us == DEBOUNCE_US,
           "software debounce of %u us: the line record shows the period (%d, %u attrs)", DEBOUNCE_US, fd,
           li.num_attrs);

    /* Bounces shorter than the period: one rising event, a period after
     * the last bounce (less the rounding to the 10 ms tick). */
    uint64_t t0 = now_ns(CLOCK_MONOTONIC);
    /* Five changes at 1.0, 1.3, 1.6, 1.9 and 2.2 ms, ending high. The odd number leaves the line
       at a level different from its start, so a single edge remains. */
    sim("14 1 1000 14 0 1300 14 1 1600 14 0 1900 14 1 2200");
    struct line_event_record ev[4];
    int n = read_events(fd, ev, 4, 300);
    uint64_t t1 = now_ns(CLOCK_MONOTONIC);
    uint64_t bits = 0;
    int rv = get_values(fd, 1, &bits);
    /* The last bounce at 2.2 ms plus the 50 ms period less one 10 ms tick: 2200000 + 40000 * 1000
       = 42200000 ns after t0 at the earliest. */
    uint64_t settle = 2200000ull + (DEBOUNCE_US - 10000) * 1000ull;
    tap_ok(n == 1 && event_ok(&ev[0], LINE_EVENT_RISING, 14, 1, 1, t0 + settle, t1) && !rv && bits == 1,
           "a bounce train shorter than the period: one rising event once it settles, value 1 (%d)", n);

    /* A low level held longer than the period, then high again. */
    t0 = now_ns(CLOCK_MONOTONIC);
    sim("14 0 1000 14 1 200000");
    n = read_events(fd, ev, 4, 500);
    t1 = now_ns(CLOCK_MONOTONIC);
    /* The fall at 1 ms may be reported from 41 ms on, and its upper limit of 200 ms shows that it
       came before the level rose again. The rise at 200 ms may be reported from 240 ms on. The
       sequence numbers continue from the bounce train. */
    tap_ok(n == 2 && event_ok(&ev[0], LINE_EVENT_FALLING, 14, 2, 2, t0 + 1000000 + (DEBOUNCE_US - 10000) * 1000ull, t0 + 200000000) &&
               event_ok(&ev[1], LINE_EVENT_RISING, 14, 3, 3, t0 + 200000000 + (DEBOUNCE_US - 10000) * 1000ull, t1),
           "levels held longer than the period: falling then rising (%d)", n);
    sim_settle();
    sim("14 0 0");
    sim_settle();
    /* The final return to low is itself a debounced edge; this gives it up to 50 ms to arrive
       before the request is closed. */
    read_events(fd, ev, 4, 50);
    close(fd);
    line_info(14, &li);
    tap_ok(li.num_attrs == 0 && !(li.flags & LINE_FLAG_USED), "released: no debounce attribute, line free");
}

static void check_sysfs(void)
{
    /* The "gpio-export" node's line, exported once the chip existed. */
    char text[64];
    /* The export happens on its own schedule after the chip appears, so the file gets up to 2 s to
       show up. */
    int have = !wait_for_path("/sys/class/gpio/sim-led/value", 2000);
    int rv = read_text("/sys/class/gpio/sim-led/value", text, sizeof text);
    tap_ok(have && rv > 0 && !strcmp(text, "1\n") && access("/sys/class/gpio/sim-led/direction", F_OK),
           "gpio-export bound after the chip came: sim-led exported, high, no direction file");

    /* The chip's class device gives the base. */
    int base = -1;
    DIR *d = opendir("/sys/class/gpio");
    struct dirent *e;
    while (d && (e = readdir(d))) {
        char path[320], label[64];
        if (strncmp(e->d_name, "gpiochip", 8))
            continue;
        /* The label identifies the chip here too, and base and ngpio are read from the same
           directory. A wrong line count puts base back to -1, so the check below fails. */
        snprintf(path, sizeof path, "/sys/class/gpio/%s/label", e->d_name);
        if (read_text(path, label, sizeof label) > 0 && !strcmp(label, "gpiosim\n")) {
            snprintf(path, sizeof path, "/sys/class/gpio/%s/base", e->d_name);
            read_text(path, text, sizeof text);
            base = atoi(text);
            snprintf(path, sizeof path, "/sys/class/gpio/%s/ngpio", e->d_name);
            read_text(path, text, sizeof text);
            if (atoi(text) != SIM_LINES)
                base = -1;
        }
    }
    if (d)
        closedir(d);
    tap_ok(base >= 0, "the chip's class device: label gpiosim, %d lines, base %d", SIM_LINES, base);

    char num[16], dir[64], path[128];
    snprintf(num, sizeof num, "%d", base + 15);
    snprintf(dir, sizeof dir, "/sys/class/gpio/gpio%d", base + 15);
    int rx = write_text("/sys/class/gpio/export", num);
    snprintf(path, sizeof path, "%s/direction", dir);
    read_text(path, text, sizeof text);
    struct line_info_record li;
    /* The character device must agree with sysfs on the same line, so its record is read after the
       export. */
    line_info(15, &li);
    tap_ok(!rx && !strcmp(text, "in\n") && li.flags == (LINE_FLAG_USED | LINE_FLAG_INPUT) &&
               !strcmp(li.consumer, "sysfs"),
           "export of line 15: gpio%d, an input, used by \"sysfs\"", base + 15);

    char vpath[128];
    snprintf(vpath, sizeof vpath, "%s/value", dir);
    int rperm = write_text(vpath, "1");
    /* path still names the direction file. "high" makes the line an output and sets its level in
       one step, so the value must read 1 without a write to it. */
    int rd = write_text(path, "high");
    read_text(vpath, text, sizeof text);
    int high = !strcmp(text, "1\n");
    int rw0 = write_text(vpath, "0");
    read_text(vpath, text, sizeof text);
    line_info(15, &li);
    tap_ok(rperm == -EPERM && !rd && high && !rw0 && !strcmp(text, "0\n") && (li.flags & LINE_FLAG_OUTPUT),
           "value of an input refuses writes (-EPERM); direction high, then value 0 (%d)", rperm);

    /* edge "both" and poll(POLLPRI) on value. */
    write_text(path, "in");
    char epath[128];
    snprintf(epath, sizeof epath, "%s/edge", dir);
    /* The edge is set while the line is an input, which is why the direction was changed back
       first. */
    int re = write_text(epath, "both");
    read_text(epath, text, sizeof text);
    int fd = open(vpath, O_RDONLY);
    char buf[8];
    /* The first read makes the present value known to this descriptor. Without it poll would
       report a change at once and the idle check would fail. */
    read(fd, buf, sizeof buf);
    struct pollfd p = {.fd = fd, .events = POLLPRI};
    int idle = poll(&p, 1, 0);
    sim("15 1 5000");
    p.revents = 0;
    int pr = poll(&p, 1, 1000);
    /* Reading again from the start fetches the new level and also arms the descriptor for the
       falling edge; without it the next poll could return for the old event. */
    lseek(fd, 0, SEEK_SET);
    ssize_t n = read(fd, buf, sizeof buf);
    tap_ok(!re && !strcmp(text, "both\n") && idle == 0 && pr == 1 && (p.revents & POLLPRI) && n == 2 && buf[0] == '1',
           "edge both: poll(POLLPRI) on value wakes for a rising edge 5 ms later, value 1 (%d %#x)", pr, p.revents);
    sim_settle();
    /* The delay of 5 ms lets poll start waiting before the edge comes. */
    sim("15 0 5000");
    p.revents = 0;
    pr = poll(&p, 1, 1000);
    tap_ok(pr == 1 && (p.revents & POLLPRI), "and for the falling edge");
    close(fd);
    sim_settle();
    /* Edge detection is switched off before the line is given back. */
    write_text(epath, "none");

    int ru = write_text("/sys/class/gpio/unexport", num);
    line_info(15, &li);
    int gone = access(dir, F_OK) != 0;
    /* num now holds the number of the line exported by the kernel. User space did not export that
       one, so its unexport must be refused with EINVAL and the line left as it is. */
    snprintf(num, sizeof num, "%d", base + SIM_EXPORTED);
    int rk = write_text("/sys/class/gpio/unexport", num);
    tap_ok(!ru && gone && !(li.flags & LINE_FLAG_USED) && rk == -EINVAL,
           "unexport: gpio%d gone and the line free; the kernel's export refuses (%d)", base + 15, rk);
}

/* Finds the chip's header line by name, takes the base from its number range and builds the exact
   line expected for the hog. */
static void check_debugfs(void)
{
    /* The results of mkdir and mount are ignored, because a directory or mount that already exists
       is no problem; if the listing cannot be read the check fails anyway. */
    mkdir("/sys/kernel/debug", 0755);
    mount("debugfs", "/sys/kernel/debug", "debugfs", 0, 0);
    /* Static storage starts as zeros, so if the file cannot be opened the searches run on an empty
       string. */
    static char text[8192];
    int n = read_text("/sys/kernel/debug/gpio", text, sizeof text);
    int base = -1;
    char head[64];
    snprintf(head, sizeof head, "%s: GPIOs ", chip_name);
    char *h = strstr(text, head);
    int first = -1, last = -1;
    if (h)
        sscanf(h + strlen(head), "%d-%d", &first, &last);
    base = first;
    char hog[128];
    /* The format copies the kernel's column widths, with an empty line name padded to 20
       characters and a space before the line end. The comparison is exact, so a changed width or
       level makes it fail. */
    snprintf(hog, sizeof hog, " gpio-%-3d (%-20.20s|%-20.20s) out hi \n", base + SIM_HOG, "", "sim-hog");
    char *eol = h ? strchr(h, '\n') : NULL;
    /* The range must cover 72 lines, so a first number of 512 needs a last number of 583. The
       header must end in ", gpiosim:", which is 10 characters and is therefore compared from 10
       before the line end. */
    int header_ok = h && eol && last == first + SIM_LINES - 1 && !strncmp(eol - 10, ", gpiosim:", 10);
    if (!tap_ok(n > 0 && header_ok && strstr(text, hog), "/sys/kernel/debug/gpio lists the chip and its hog"))
        tap_diag("%s", text);
}

/* Loads the module through the raw system call with an empty parameter string. The descriptor is
   needed only during the call and is closed whatever the result. */
static long finit(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    long ret = syscall(SYS_finit_module, fd, "", 0);
    close(fd);
    return ret;
}

int main(void)
{
    /* The plan counts the 2 checks made here and 31 in the check functions: 3, 3, 5, 3, 5, 4, 7
       and 1. A check added or removed anywhere has to change this number. */
    tap_plan(33);
    tap_timeout(60);
    /* The fdinfo check reads /proc, and the lookups of both devices read /sys, so the two mounts
       come before anything else. */
    mount("proc", "/proc", "proc", 0, 0);
    mount("sysfs", "/sys", "sysfs", 0, 0);

    tap_syscall_ok(finit("/lib/gpiosim.ko"), "finit_module gpiosim");
    int have = !node_from_sysfs("/sys/class/misc/gpiosim/dev", "gpiosim");
    sim_fd = have ? open("/dev/gpiosim", O_RDWR | O_CLOEXEC) : -1;
    /* The chip is looked for only after the misc device has opened. Without both descriptors none
       of the later checks could run, and main stops early. */
    tap_ok(sim_fd >= 0 && !find_chip(), "the simulated chip's misc device and character device open");
    if (sim_fd < 0 || chip_fd < 0)
        return tap_done();

    /* The checks share the chip and run in this order. They release their lines and drive the
       inputs they raised back to low, as later checks expect a free line and a known level. */
    check_chip_and_lines();
    check_requests();
    check_values_and_config();
    check_watch();
    check_edges();
    check_debounce();
    check_sysfs();
    check_debugfs();
    return tap_done();
}
