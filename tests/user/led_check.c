/*
 * Run as /init: LEDs and their triggers as a program sees them. It mounts
 * sysfs, loads /lib/ledtest.ko (two LEDs that log every brightness they are
 * given) and /lib/modules/dummy.ko (dummy0), listens on the uevent netlink
 * socket, and checks the class directory, the trigger listing, and the
 * timer, default-on, heartbeat and netdev triggers attached through the
 * "trigger" file, each attachment announced by a TRIGGER= uevent: netdev
 * blinks "ledtest:a" for frames sent on dummy0 from a packet socket (the
 * blinks show in the log after "led_check: netdev traffic"), darkens it
 * when dummy0 goes down, and is offloaded to "ledtest:b", whose hardware
 * shows dummy0. Init exits with 0 when every check holds, else with the
 * number of the first that does not.
 */
#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "orvek/netlink_abi.h"
#include "orvek/packet_abi.h"

#define LED_A "/sys/class/leds/ledtest:a/"
#define LED_B "/sys/class/leds/ledtest:b/"

static int uevent_sock = -1;

static int read_file(const char *path, char *buf, size_t size)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n < 0)
        return -1;
    buf[n] = 0;
    return (int)n;
}

static int write_file(const char *path, const char *text)
{
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return -1;
    ssize_t n = write(fd, text, strlen(text));
    close(fd);
    return n == (ssize_t)strlen(text) ? 0 : -1;
}

static int file_is(const char *path, const char *want)
{
    char buf[256];
    return read_file(path, buf, sizeof buf) >= 0 && strcmp(buf, want) == 0;
}

/* Whether a change uevent carrying var arrives within a second. */
static int uevent_with(const char *var)
{
    char buf[4096];
    for (int tries = 0; tries < 20; tries++) {
        struct pollfd p = {uevent_sock, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0)
            return 0;
        ssize_t n = recv(uevent_sock, buf, sizeof buf - 1, 0);
        if (n <= 0)
            return 0;
        buf[n] = 0;
        int change = 0, has = 0;
        for (ssize_t i = 0; i < n; i += (ssize_t)strlen(buf + i) + 1) {
            if (strcmp(buf + i, "ACTION=change") == 0)
                change = 1;
            if (strcmp(buf + i, var) == 0)
                has = 1;
        }
        if (change && has)
            return 1;
    }
    return 0;
}

/* Loads a module file; 0 when it is in. */
static int load_module(const char *path)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return -1;
    int rc = (int)syscall(SYS_finit_module, fd, "", 0);
    close(fd);
    return rc;
}

/* Sets or clears IFF_UP on a device; 0 on success. */
static int set_up(const char *name, int up)
{
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strcpy(ifr.ifr_name, name);
    int rc = sock < 0 || ioctl(sock, SIOCGIFFLAGS, &ifr) < 0 ? -1 : 0;
    if (rc == 0) {
        ifr.ifr_flags = (short)(up ? ifr.ifr_flags | IFF_UP : ifr.ifr_flags & ~IFF_UP);
        rc = ioctl(sock, SIOCSIFFLAGS, &ifr) < 0 ? -1 : 0;
    }
    if (sock >= 0)
        close(sock);
    return rc;
}

/* Sends count broadcast frames on dummy0 from a packet socket, one every
 * 200 ms (four netdev intervals), so that each is a counter change of its
 * own; the number sent. */
static int send_frames(int count)
{
    static unsigned char frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0, 1, 0x88, 0xb5};
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    struct sockaddr_ll sll;
    memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_ifindex = (int)if_nametoindex("dummy0");
    int sent = 0;
    if (fd >= 0 && sll.sll_ifindex > 0 && bind(fd, (struct sockaddr *)&sll, sizeof sll) == 0) {
        for (int i = 0; i < count; i++) {
            sent += send(fd, frame, sizeof frame, 0) == (ssize_t)sizeof frame;
            usleep(200000);
        }
    }
    if (fd >= 0)
        close(fd);
    return sent;
}

static int check(void)
{
    char buf[1024];

    /* 1-3: sysfs, the uevent socket and the module. */
    mkdir("/sys", 0555);
    if (mount("sysfs", "/sys", "sysfs", 0, NULL) != 0)
        return 1;
    uevent_sock = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT);
    struct netlink_sockaddr addr = {.nl_family = AF_NETLINK, .nl_groups = 1};
    if (uevent_sock < 0 || bind(uevent_sock, (struct sockaddr *)&addr, sizeof addr) != 0)
        return 2;
    int fd = open("/lib/ledtest.ko", O_RDONLY);
    if (fd < 0 || syscall(SYS_finit_module, fd, "", 0) != 0)
        return 3;
    close(fd);

    /* 4-5: the class directory and the listing of an LED without a trigger. */
    if (!file_is(LED_A "max_brightness", "255\n") || !file_is(LED_B "max_brightness", "3\n") ||
        !file_is(LED_A "brightness", "0\n"))
        return 4;
    if (read_file(LED_A "trigger", buf, sizeof buf) < 0 || strncmp(buf, "[none] ", 7) != 0 ||
        !strstr(buf, " timer") || !strstr(buf, " heartbeat") || !strstr(buf, " default-on") ||
        !strstr(buf, " netdev") || buf[strlen(buf) - 1] != '\n')
        return 5;

    /* 6-8: timer, with its default times and a uevent. */
    if (write_file(LED_A "trigger", "timer\n") != 0)
        return 6;
    if (!uevent_with("TRIGGER=timer"))
        return 7;
    if (!file_is(LED_A "delay_on", "500\n") || !file_is(LED_A "delay_off", "500\n"))
        return 8;
    if (read_file(LED_A "trigger", buf, sizeof buf) < 0 || strncmp(buf, "none ", 5) != 0 || !strstr(buf, "[timer]"))
        return 8;
    if (write_file(LED_A "delay_on", "100") != 0 || write_file(LED_A "delay_off", "100") != 0)
        return 8;
    usleep(500000);

    /* 9-10: default-on lights the LED at its maximum. */
    if (write_file(LED_B "trigger", "default-on") != 0 || !uevent_with("TRIGGER=default-on"))
        return 9;
    if (!file_is(LED_B "brightness", "3\n"))
        return 10;

    /* 11-12: heartbeat beats a while; none leaves the LED dark. */
    if (write_file(LED_A "trigger", "heartbeat") != 0 || !uevent_with("TRIGGER=heartbeat"))
        return 11;
    if (!file_is(LED_A "invert", "0\n"))
        return 11;
    usleep(1500000);
    if (write_file(LED_A "trigger", "none\n") != 0 || !uevent_with("TRIGGER=none"))
        return 12;
    if (!file_is(LED_A "brightness", "0\n"))
        return 12;

    /* 13: an unknown trigger is refused and changes nothing. */
    if (write_file(LED_B "trigger", "no-such-trigger") != -1 || errno != EINVAL ||
        read_file(LED_B "trigger", buf, sizeof buf) < 0 || !strstr(buf, "[default-on]"))
        return 13;

    /* 14-15: netdev on dummy0 (up), blinking ledtest:a once for each frame sent. */
    if (load_module("/lib/modules/dummy.ko") != 0 || set_up("dummy0", 1) != 0)
        return 14;
    if (write_file(LED_A "trigger", "netdev") != 0 || !uevent_with("TRIGGER=netdev"))
        return 14;
    if (write_file(LED_A "device_name", "dummy0") != 0 || !file_is(LED_A "device_name", "dummy0\n") ||
        write_file(LED_A "tx", "1") != 0 || !file_is(LED_A "offloaded", "0\n") ||
        !file_is(LED_A "interval", "50\n"))
        return 15;
    printf("led_check: netdev traffic\n");
    fflush(stdout);
    if (send_frames(3) != 3)
        return 15;
    printf("led_check: netdev traffic sent\n");
    fflush(stdout);

    /* 16: with the link mode the LED is lit while dummy0 is up, dark once it is down. */
    if (write_file(LED_A "link", "1") != 0 || !file_is(LED_A "brightness", "255\n"))
        return 16;
    if (set_up("dummy0", 0) != 0 || !file_is(LED_A "brightness", "0\n"))
        return 16;
    if (set_up("dummy0", 1) != 0 || !file_is(LED_A "brightness", "255\n"))
        return 16;

    /* 17: ledtest:b's hardware shows dummy0 itself: netdev names it and is offloaded. */
    if (write_file(LED_B "trigger", "netdev") != 0 || !uevent_with("TRIGGER=netdev"))
        return 17;
    if (!file_is(LED_B "device_name", "dummy0\n") || !file_is(LED_B "offloaded", "1\n"))
        return 17;
    if (write_file(LED_B "rx", "1") != 0 || !file_is(LED_B "offloaded", "1\n"))
        return 17;
    /* The hardware blinks at its own rate: the interval is not to be changed. */
    if (write_file(LED_B "interval", "100") != -1 || errno != EINVAL || !file_is(LED_B "interval", "50\n"))
        return 17;

    /* 18: unloading takes the LEDs away. */
    if (syscall(SYS_delete_module, "ledtest", O_NONBLOCK) != 0 || access(LED_A "brightness", F_OK) == 0)
        return 18;
    return 0;
}

int main(void)
{
    _exit(check());
}
