/*
 * Network group "tcp", run as /init: TCP over lo at 127.0.0.1 between
 * processes on the big-endian board. Port binding as root and as two
 * users (privileged ports, SO_REUSEADDR with a listener, SO_REUSEPORT per
 * user, a specific address against the wildcard), ip_local_port_range and
 * ip_local_reserved_ports for bind and connect, a backlog of one, the
 * non-blocking calls, TCP_DEFER_ACCEPT, a connect storm answered with SYN
 * cookies; streams of random sizes read blocking, non-blocking and through
 * epoll; a reader with a tiny receive buffer; TCP_INFO against the
 * /proc/net/tcp lines (a connection, a listener, a request, TIME_WAIT; the
 * file read in pieces); poll and the queue ioctls; the options, the
 * congestion-control lists, TCP_CONGESTION and TCP_CC_INFO as a user,
 * /sys/module/tcp_cubic/parameters (beta refusing what it cannot divide
 * by); TCP_CORK and TCP_NODELAY write
 * patterns, SO_MAX_PACING_RATE, keepalive, TCP_USER_TIMEOUT, TCP_REPAIR as
 * root and as a user, MSG_ZEROCOPY completions, sendfile, splice and
 * TCP_ZEROCOPY_RECEIVE; urgent data with SIGURG and SIOCATMARK, inline or
 * not; shutdown, TIME_WAIT, reset, EPIPE and SIGPIPE; accept4's flags on
 * the accepted socket; shutdown of the receiving side and of both; peeks
 * before and across the peer's FIN; non-blocking connects under epoll;
 * SO_REUSEADDR over a server's TIME_WAIT; the net.ipv4.tcp_*
 * defaults, the "tcp_metrics" generic-netlink family and MSG_FASTOPEN with
 * and without a cookie. Reported in TAP.
 */
#define _GNU_SOURCE
#include "orvek/tcp_abi.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include "netcheck.h"
#include "orvek/errqueue_abi.h"

/* The ST_ values are the kernel's TCP state numbers, as tcpi_state holds them and as the st column
   of /proc/net/tcp prints them in hex, so ST_LISTEN shows there as 0A. USER_A and USER_B serve
   both as group and as user id in the children that give up root. STORM is at once the number of
   connects and the listen backlog of check_cookie_storm, so the accept queue has room for the
   whole storm. */
enum {
    SOL_TCP_LEVEL = 6,
    ST_ESTABLISHED = 1,
    ST_FIN_WAIT2 = 5,
    ST_TIME_WAIT = 6,
    ST_CLOSE = 7,
    ST_CLOSE_WAIT = 8,
    ST_LISTEN = 10,
    USER_A = 1000,
    USER_B = 1001,
    STORM = 48,
};

/* The fixed seed makes the sizes repeat from run to run. A fork copies the state, which is why
   stream_reader seeds it again in the child. */
static unsigned rng_state = 12345;
/* A linear congruential step, with the unsigned product wrapping modulo 2^32. The low eight bits
   are dropped because with such a modulus they repeat after short cycles; the 24 bits left still
   reach well past the 70000 the callers reduce by. */
static unsigned rng(void)
{
    rng_state = rng_state * 1103515245u + 12345u;
    return rng_state >> 8;
}

/* Port and address go in as network order, and the initialiser is positional: family, port,
   address, padding. */
static struct sockaddr_in lo_addr(uint16_t port)
{
    struct sockaddr_in a = {AF_INET, htons(port), {htonl(INADDR_LOOPBACK)}, {0}};
    return a;
}

/* The two timeouts keep a lost segment or a missing peer from hanging the run: after 5 seconds
   recv and send fail with EAGAIN, and a blocking connect with EINPROGRESS. Listeners are made
   through here too, so a blocking accept on them gives up after the same time. */
static int tcp_socket(void)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    return fd;
}

/* 0 or -errno of binding fd to addr:port (addr in host order). */
static int bind_to(int fd, uint32_t addr, uint16_t port)
{
    struct sockaddr_in a = {AF_INET, htons(port), {htonl(addr)}, {0}};
    return bind(fd, (struct sockaddr *)&a, sizeof a) == 0 ? 0 : -errno;
}

/* Gives 0 or -errno, so a check can compare the result directly with the error it expects. The
   value is passed as an int, which the options used here take. */
static int set_int(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : -errno;
}

/* The option's value and -errno share the return value, so this suits options whose good values
   are not negative. The checks compare with an exact expected number, which an error cannot equal. */
static int get_int(int fd, int level, int name)
{
    int value = -1;
    socklen_t len = sizeof value;
    return getsockopt(fd, level, name, &value, &len) == 0 ? value : -errno;
}

/* A new socket bound with the given reuse options: the descriptor, or
   -errno of the bind. */
static int bound(uint32_t addr, uint16_t port, int reuseaddr, int reuseport)
{
    int fd = tcp_socket();
    /* The reuse options have to be on before the bind, as the kernel compares them with those of
       the sockets already on the port at that moment. */
    if (reuseaddr)
        set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (reuseport)
        set_int(fd, SOL_SOCKET, SO_REUSEPORT, 1);
    int err = bind_to(fd, addr, port);
    /* err already holds the bind's errno, so the close cannot disturb what is returned. */
    if (err) {
        close(fd);
        return err;
    }
    return fd;
}

/* SO_REUSEADDR is set so that a port can be listened on although connections of an earlier check
   are still in TIME_WAIT there; 7250, for one, is used by two checks. A failure of the bind or of
   the listen gives a plain -1, without the errno. */
static int listener(uint16_t port, int backlog)
{
    int fd = bound(INADDR_LOOPBACK, port, 1, 0);
    if (fd < 0 || listen(fd, backlog) != 0)
        return -1;
    return fd;
}

/* 0 stands for a failed getsockname; it cannot be mistaken for a bound port, as a bound socket has
   a port other than 0. */
static uint16_t local_port(int fd)
{
    struct sockaddr_in a;
    socklen_t len = sizeof a;
    if (getsockname(fd, (struct sockaddr *)&a, &len) != 0)
        return 0;
    return ntohs(a.sin_port);
}

/* On a non-blocking socket the usual result is -EINPROGRESS, which nb_connect counts as a good
   start; on a blocking one 0 means that the handshake is complete. */
static int connect_to(int fd, uint16_t port)
{
    struct sockaddr_in a = lo_addr(port);
    return connect(fd, (struct sockaddr *)&a, sizeof a) == 0 ? 0 : -errno;
}

/* A connected pair through the listener lfd on port: 0, with *client and
   *server set. */
static int pair(int lfd, uint16_t port, int *client, int *server)
{
    *client = tcp_socket();
    /* One process can do both halves in turn because the kernel finishes the handshake by itself
       and parks the connection in the accept queue. accept takes the oldest entry there, so the
       two ends belong together only when the queue was empty before; a check that connects to the
       shared listener must also accept what it connected. */
    if (connect_to(*client, port) != 0)
        return -1;
    *server = accept(lfd, NULL, NULL);
    return *server >= 0 ? 0 : -1;
}

static int tcp_info_of(int fd, struct tcp_info *ti)
{
    /* The structure is cleared first, so that after a failure, or where the kernel writes less
       than the whole, the fields read as 0, which is no TCP state. The length the kernel wrote is
       returned for check_info_and_proc to compare with the size of the structure. */
    memset(ti, 0, sizeof *ti);
    socklen_t len = sizeof *ti;
    if (getsockopt(fd, SOL_TCP_LEVEL, TCP_INFO, ti, &len) != 0)
        return -errno;
    return (int)len;
}

/* Returns the events of a single descriptor, with 0 both for a timeout and for a failed poll.
   POLLERR and POLLHUP can come back without being asked for, and the refused connects depend on
   that. With ms 0 it is a plain look at the present state. */
static int poll_events(int fd, short events, int ms)
{
    struct pollfd p = {fd, events, 0};
    return poll(&p, 1, ms) == 1 ? p.revents : 0;
}

/* Gives back what net_write_file returns, which the checks read as 0 or -errno. */
static int write_file_int(const char *path, long value)
{
    char text[32];
    snprintf(text, sizeof text, "%ld", value);
    return net_write_file(path, text);
}

/* The first number of the file, or LONG_MIN when it has none. */
static long read_file_long(const char *path)
{
    const char *text = net_slurp(path);
    char *end;
    long v = strtol(text, &end, 10);
    /* strtol leaves end at the start of the text when it finds no number. With a 32-bit long the
       value returned then is the smallest long, which fails the lower bounds that check_defaults
       sets. */
    return end == text ? (long)0x80000000L : v;
}

/* ---- port binding -------------------------------------------------- */

/* Result codes of the user children: 0 is a pass, each failing step its
   own code. */
static int bind_as_user_a(void *arg)
{
    /* sync[0] is read to wait for the parent, sync[1] is written to report to it. */
    int *sync = arg;
    /* The group goes first: once the user id is no longer root's, the process may not change its
       group any more and setgid would fail. */
    if (setgid(USER_A) != 0 || setuid(USER_A) != 0)
        return 2;
    int low = bound(INADDR_LOOPBACK, 80, 0, 0);
    if (low != -EACCES)
        return 3;
    /* Two sockets of one user may share the port as both have SO_REUSEPORT, and unlike with
       SO_REUSEADDR both may listen. */
    int rp1 = bound(INADDR_ANY, 8001, 0, 1), rp2 = bound(INADDR_ANY, 8001, 0, 1);
    if (rp1 < 0 || rp2 < 0 || listen(rp1, 4) != 0 || listen(rp2, 4) != 0)
        return 4;
    /* Root's port-reuse socket on 8000 is not shared with this user. */
    if (bound(INADDR_ANY, 8000, 0, 1) != -EADDRINUSE)
        return 5;
    char c = 'r';
    /* The byte tells the parent that 8001 is taken. Without it user 1001's child could run first
       and find the port free. */
    if (write(sync[1], &c, 1) != 1)
        return 6;
    /* Hold the port until the parent closes its end. */
    while (read(sync[0], &c, 1) > 0)
        ;
    /* The sockets are left open on purpose: the exit closes them, and that frees port 8001 for the
       parent's last bind. */
    return 0;
}

/* Runs while user 1000's child holds 8001 on the wildcard. SO_REUSEPORT shares a port between
   sockets of one user id, so both the wildcard and the specific address must be refused here. */
static int bind_as_user_b(void *arg)
{
    (void)arg;
    if (setgid(USER_B) != 0 || setuid(USER_B) != 0)
        return 2;
    if (bound(INADDR_ANY, 8001, 0, 1) != -EADDRINUSE)
        return 3;
    if (bound(INADDR_LOOPBACK, 8001, 0, 1) != -EADDRINUSE)
        return 4;
    /* 8002 is held by nobody, which shows that the refusals above come from the other user's
       sockets and not from SO_REUSEPORT being closed to this user. */
    int fd = bound(INADDR_ANY, 8002, 0, 1);
    if (fd < 0)
        return 5;
    close(fd);
    return 0;
}

static void check_bind_rules(void)
{
    /* Each order has its own port, so the outcome of one cannot influence the other: on 7100 the
       wildcard is bound first, on 7101 the specific address. b and d are expected to be errors,
       which leaves a and c to close. */
    int a = bound(INADDR_ANY, 7100, 0, 0);
    int b = bound(INADDR_LOOPBACK, 7100, 0, 0);
    int c = bound(INADDR_LOOPBACK, 7101, 0, 0);
    int d = bound(INADDR_ANY, 7101, 0, 0);
    tap_ok(a >= 0 && b == -EADDRINUSE && c >= 0 && d == -EADDRINUSE,
           "the wildcard and 127.0.0.1 conflict on one port in either order (%d, %d)", b, d);
    close(a);
    close(c);

    /* Both sockets are bound before one of them listens. SO_REUSEADDR shares a port as long as no
       socket on it is in the listening state, so the same bind that worked for r2 is refused for
       r3 once r1 listens. */
    int r1 = bound(INADDR_LOOPBACK, 7102, 1, 0), r2 = bound(INADDR_LOOPBACK, 7102, 1, 0);
    int lst = r1 >= 0 ? listen(r1, 4) : -1;
    int r3 = bound(INADDR_LOOPBACK, 7102, 1, 0);
    tap_ok(r1 >= 0 && r2 >= 0 && lst == 0 && r3 == -EADDRINUSE,
           "two SO_REUSEADDR sockets share a port; once one listens a third is refused (%d)", r3);
    close(r1);
    close(r2);

    /* These three stay open until the end of the function, because the child of user 1000 has to
       run into root's port 8000. */
    int priv = bound(INADDR_LOOPBACK, 80, 0, 0);
    int rp = bound(INADDR_ANY, 8000, 0, 1);
    int rp_same = bound(INADDR_ANY, 8000, 0, 1);
    tap_ok(priv >= 0 && rp >= 0 && rp_same >= 0, "root binds port 80 and two SO_REUSEPORT sockets on 8000");

    int sync_up[2], sync_down[2];
    /* Two one-way pipes tie the parent to the child: sync_up carries the child's ready byte, and
       sync_down releases the child when its write end is closed, without a byte being sent. */
    pipe(sync_up);
    pipe(sync_down);
    pid_t holder = fork();
    if (holder == 0) {
        /* The child must drop its own copy of the write end. A pipe reads as ended only when the
           last writer is gone, so with this copy open the child would wait for itself. */
        close(sync_down[1]);
        close(sync_up[0]);
        int fds[2] = {sync_down[0], sync_up[1]};
        _exit(bind_as_user_a(fds));
    }
    char ready = 0;
    /* Blocks until the child has made its checks and holds the port; the next two checks need it
       held. */
    ssize_t got = read(sync_up[0], &ready, 1);
    tap_ok(got == 1 && ready == 'r',
           "user 1000: port 80 refused, two SO_REUSEPORT listeners on 8001, root's 8000 refused");
    tap_child("user 1001: user 1000's SO_REUSEPORT port 8001 refused, 8002 its own", bind_as_user_b, NULL,
              TAP_CHILD_EXITS, 0);
    /* Root gets no exception: the rule compares the user ids of the sockets, here 0 against 1000. */
    int root_rp = bound(INADDR_ANY, 8001, 0, 1);
    tap_ok(root_rp == -EADDRINUSE, "root's SO_REUSEPORT on user 1000's port is refused too (%d)", root_rp);
    /* This is the last open write end, so the child's read returns 0 and the child exits. */
    close(sync_down[1]);
    int status = -1;
    /* The wait must come before the bind of 8001 below, since the port becomes free when the
       child's sockets are closed by its exit. */
    waitpid(holder, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status))
        tap_diag("user 1000's child ended with status %#x", (unsigned)status);
    close(sync_up[0]);
    close(sync_up[1]);
    close(sync_down[0]);
    /* Bound without a reuse option, so the smallest remainder on the port would make it fail.
       Nothing had connected to 8001, so no TIME_WAIT is left behind either. */
    int again = bound(INADDR_ANY, 8001, 0, 0);
    tap_ok(again >= 0, "port 8001 is free once its owner has gone (%d)", again);
    if (again >= 0)
        close(again);
    close(priv);
    close(rp);
    close(rp_same);
}

/* ---- port ranges ----------------------------------------------------- */

static void check_port_ranges(int lfd, uint16_t lport)
{
    const char *range_path = "/proc/sys/net/ipv4/ip_local_port_range";
    const char *reserved_path = "/proc/sys/net/ipv4/ip_local_reserved_ports";
    const char *text = net_slurp(range_path);
    tap_ok(!strcmp(text, "32768\t60999\n"), "ip_local_port_range starts as 32768 60999 (\"%.20s\")", text);

    /* Four ports are few enough to use up, so the checks can see both each choice and the failure
       when none is left. */
    int err = net_write_file(range_path, "40000 40003");
    /* An automatic bind: every port of the range, none outside. */
    int fds[5], ok = err == 0, seen = 0;
    /* seen has one bit for each port, counted from 40000: port 40002 sets bit 2, the value 4, and
       the four together make 15. A port outside the range, or 0 from a failed bind, ends the
       condition before the shift, which would otherwise be by a negative or too large count. Four
       different ports out of four mean that the whole range was used. */
    for (int i = 0; i < 4; i++) {
        fds[i] = bound(INADDR_LOOPBACK, 0, 0, 0);
        uint16_t p = fds[i] >= 0 ? local_port(fds[i]) : 0;
        if (p < 40000 || p > 40003 || (seen & (1 << (p - 40000))))
            ok = 0;
        else
            seen |= 1 << (p - 40000);
    }
    /* The fifth bind finds the range used up and has to fail, so the cleanup below covers the
       first four. */
    fds[4] = bound(INADDR_LOOPBACK, 0, 0, 0);
    tap_ok(ok && fds[4] == -EADDRINUSE, "bind to port 0 takes each of 40000-40003 once, then EADDRINUSE (%d)",
           fds[4]);
    for (int i = 0; i < 4; i++)
        close(fds[i]);

    err = net_write_file(reserved_path, "40000-40002");
    text = net_slurp(reserved_path);
    /* A reservation keeps a port from being chosen automatically but does not bar a program that
       names it. The next bind has 40003 as its one candidate, and the one after that has none. */
    int expl = bound(INADDR_LOOPBACK, 40001, 0, 0);
    int autob = bound(INADDR_LOOPBACK, 0, 0, 0);
    uint16_t ap = autob >= 0 ? local_port(autob) : 0;
    int autob2 = bound(INADDR_LOOPBACK, 0, 0, 0);
    tap_ok(err == 0 && !strcmp(text, "40000-40002\n") && expl >= 0 && ap == 40003 && autob2 == -EADDRINUSE,
           "reserved 40000-40002: bound explicitly, never chosen (\"%.20s\", port %u, %d)", text, ap, autob2);
    close(expl);
    if (autob >= 0)
        close(autob);

    /* connect: the one free port, then EADDRNOTAVAIL for the same peer. */
    int c1 = tcp_socket(), c2 = tcp_socket();
    /* Port 40003 is free again as autob has been closed. The first connect takes it; the second
       would need the same port towards the same peer, which would be the same connection twice.
       Where the automatic bind reports EADDRINUSE, connect reports EADDRNOTAVAIL. */
    int e1 = connect_to(c1, lport), e2 = connect_to(c2, lport);
    uint16_t cp = local_port(c1);
    /* Taking c1's connection off the queue keeps the shared listener empty for the next call of
       pair. */
    int s1 = accept(lfd, NULL, NULL);
    tap_ok(e1 == 0 && cp == 40003 && e2 == -EADDRNOTAVAIL,
           "connect takes the one unreserved port 40003, a second one fails with EADDRNOTAVAIL (%d, %u, %d)", e1, cp,
           e2);
    close(c2);
    /* Every port reserved: connect fails. */
    net_write_file(reserved_path, "40000-40003");
    int c3 = tcp_socket();
    int e3 = connect_to(c3, lport);
    tap_ok(e3 == -EADDRNOTAVAIL, "with the whole range reserved connect fails with EADDRNOTAVAIL (%d)", e3);
    close(c3);
    close(c1);
    if (s1 >= 0)
        close(s1);
    net_write_file(reserved_path, "");
    /* The range goes back to the value seen at the start. The later checks connect from automatic
       ports, and the storm alone needs 48 at once. */
    net_write_file(range_path, "32768 60999");
}

/* ---- /proc/net/tcp lines ------------------------------------------ */

struct proc_line {
    unsigned laddr, lport, raddr, rport, state, txq, rxq, tr, when, retr, uid, probes;
    unsigned long inode;
    int refs;
    unsigned long rto, ato;
    unsigned quick, cwnd;
    int ssthresh;
    int len;
};

/* The /proc/net/tcp line with local port lport and remote port rport: 0,
   or -1 when there is none. */
static int proc_tcp_line(unsigned lport, unsigned rport, struct proc_line *pl)
{
    const char *text = net_slurp("/proc/net/tcp");
    /* The search starts at the newline that ends the header, so the header is not parsed as a
       socket. */
    const char *line = strchr(text, '\n');
    /* line points at a newline here, and a 0 after it means that the text has ended. */
    while (line && line[1]) {
        line++;
        const char *end = strchr(line, '\n');
        if (!end)
            return -1;
        struct proc_line p;
        memset(&p, 0, sizeof p);
        char ptr[32], one[160];
        /* The line is copied out because sscanf treats a newline as plain white space: on a short
           line of 15 fields it would go on and take the missing ones from the line after. A line
           of 149 characters and its end fit in the 160 bytes. */
        snprintf(one, sizeof one, "%.*s", (int)(end - line), line);
        int n = sscanf(one, "%*d: %8X:%4X %8X:%4X %2X %8X:%8X %2X:%8X %8X %u %u %lu %d %31s %lu %lu %u %u %d", &p.laddr,
                       &p.lport, &p.raddr, &p.rport, &p.state, &p.txq, &p.rxq, &p.tr, &p.when, &p.retr, &p.uid, &p.probes,
                       &p.inode, &p.refs, ptr, &p.rto, &p.ato, &p.quick, &p.cwnd, &p.ssthresh);
        /* 15 is the field count of a request or TIME_WAIT line, and a full socket gives 20. The
           caller gets the count and so can tell the two kinds apart. The remote port has to match
           as well, because a listener and its connections share the local one; a listener is found
           with remote port 0. The first match is taken. */
        if (n >= 15 && p.lport == lport && p.rport == rport) {
            p.len = (int)(end - line);
            *pl = p;
            return n;
        }
        line = end;
    }
    return -1;
}

/* ---- backlog, non-blocking calls, deferred accept, cookies ----------- */

static int nb_connect(uint16_t port)
{
    /* Made without tcp_socket, so it has no timeouts; the callers bound their waits with poll or
       epoll instead. */
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int err = connect_to(fd, port);
    /* EINPROGRESS is the normal answer, as the handshake goes on in the background. The outcome, a
       refusal included, is read later from poll and SO_ERROR. */
    if (err && err != -EINPROGRESS) {
        close(fd);
        return -1;
    }
    return fd;
}

static void check_backlog_and_nonblocking(void)
{
    /* The kernel calls an accept queue full when its length is greater than the backlog, so a
       backlog of 1 holds two connections. That is why two of the three connects below complete and
       the third has its SYN dropped. */
    int lfd = listener(7200, 1);
    int nb_l = lfd >= 0 ? fcntl(lfd, F_SETFL, O_NONBLOCK) : -1;
    int empty = accept(lfd, NULL, NULL) < 0 ? errno : 0;
    tap_ok(nb_l == 0 && empty == EAGAIN, "accept on an empty non-blocking listener: EAGAIN (%d)", empty);

    int c[3];
    for (int i = 0; i < 3; i++)
        c[i] = nb_connect(7200);
    /* Long enough for the two handshakes over lo, and well short of the one second after which the
       third client sends its SYN again. */
    usleep(300000);
    int w0 = poll_events(c[0], POLLOUT, 0), w1 = poll_events(c[1], POLLOUT, 0), w2 = poll_events(c[2], POLLOUT, 0);
    struct proc_line pl;
    /* Remote port 0 selects the listener's own line, where the rx_queue column is the number of
       connections waiting for accept. */
    int np = proc_tcp_line(7200, 0, &pl);
    tap_ok((w0 & POLLOUT) && (w1 & POLLOUT) && !(w2 & POLLOUT) && np == 20 && pl.rxq == 2,
           "backlog 1: two connections complete, the third waits; the listener's rx_queue shows 2 (%#x %#x %#x, %u)", w0,
           w1, w2, pl.rxq);
    int a0 = accept(lfd, NULL, NULL);
    /* Room again: the third SYN's retransmission gets in. */
    int w2b = poll_events(c[2], POLLOUT, 4000);
    /* Starting from -1 means that a getsockopt that failed could not pass for a connect without an
       error. */
    int err = -1;
    socklen_t len = sizeof err;
    getsockopt(c[2], SOL_SOCKET, SO_ERROR, &err, &len);
    int a1 = accept(lfd, NULL, NULL), a2 = -1;
    /* The listener is non-blocking and the third connection may reach the queue a little after the
       client sees it as complete, so accept is tried for up to 3 seconds, 30 times 100 ms. */
    for (int i = 0; i < 30 && a2 < 0; i++) {
        a2 = accept(lfd, NULL, NULL);
        if (a2 < 0)
            usleep(100000);
    }
    tap_ok(a0 >= 0 && (w2b & POLLOUT) && err == 0 && a1 >= 0 && a2 >= 0,
           "after one accept the third connects on its retransmitted SYN and all three are accepted (%#x, %d)", w2b,
           err);

    /* Non-blocking reads and SO_ERROR of a refused connect. */
    char buf[8];
    /* c[0] is connected and nothing has been sent to it, so this read finds an empty queue. errno
       is saved at once because the calls after it may change it. */
    ssize_t r = recv(c[0], buf, sizeof buf, 0);
    int rerr = errno;
    /* Nothing listens on 7299. The non-blocking socket learns of the refusal through poll and
       SO_ERROR, the blocking one below straight from connect. */
    int refused = nb_connect(7299);
    int rev = poll_events(refused, POLLOUT, 2000);
    int serr = 0;
    len = sizeof serr;
    getsockopt(refused, SOL_SOCKET, SO_ERROR, &serr, &len);
    int blocking = tcp_socket();
    int berr = connect_to(blocking, 7299);
    tap_ok(r < 0 && rerr == EAGAIN && (rev & (POLLERR | POLLHUP)) && serr == ECONNREFUSED && berr == -ECONNREFUSED,
           "empty non-blocking read EAGAIN; a closed port refuses (poll %#x, SO_ERROR %d, connect %d)", rev, serr,
           berr);
    close(refused);
    close(blocking);
    for (int i = 0; i < 3; i++)
        close(c[i]);
    close(a0);
    close(a1);
    close(a2);
    close(lfd);
}

static void check_defer_accept(void)
{
    int lfd = listener(7210, 8);
    int e = set_int(lfd, SOL_TCP_LEVEL, TCP_DEFER_ACCEPT, 5);
    /* The kernel keeps the time as a number of SYN-ACK retransmissions with waits of 1, 2 and 4
       seconds. Added up they reach 1, 3 and 7 seconds, and 7 is the first sum that covers the 5
       asked for. */
    int got = get_int(lfd, SOL_TCP_LEVEL, TCP_DEFER_ACCEPT);
    fcntl(lfd, F_SETFL, O_NONBLOCK);
    int c = tcp_socket();
    /* The connect succeeds although the server has no socket yet: for the client the handshake is
       over as soon as it has the SYN-ACK. */
    int ce = connect_to(c, 7210);
    usleep(200000);
    int early = accept(lfd, NULL, NULL);
    int early_err = errno;
    int pe = poll_events(lfd, POLLIN, 0);
    /* The request waits with its bare ACK absorbed: a SYN_RECV line with
       the request timer and no inode. */
    struct proc_line rq;
    /* The line is read before the data is sent, since the data turns the request into a full
       socket. The client's local port is the remote port of the request. */
    int nrq = proc_tcp_line(7210, local_port(c), &rq);
    tap_ok(nrq == 15 && rq.state == 3 && rq.tr == 1 && rq.inode == 0 && rq.laddr == 0x7F000001,
           "the deferred request's /proc/net/tcp line: state 03, timer 1, inode 0 (%d fields, %u, %u, %lu)", nrq,
           rq.state, rq.tr, rq.inode);
    send(c, "hello", 5, 0);
    int pl = poll_events(lfd, POLLIN, 2000);
    int s = accept(lfd, NULL, NULL);
    char buf[8] = {0};
    /* MSG_DONTWAIT makes the check strict: the bytes must be in the queue when accept returns, not
       arrive some time after. */
    ssize_t n = s >= 0 ? recv(s, buf, sizeof buf, MSG_DONTWAIT) : -1;
    /* Rounded up to whole SYN-ACK retransmissions: 5 s reads back as 7. */
    tap_ok(e == 0 && got == 7 && ce == 0 && early < 0 && early_err == EAGAIN && !(pe & POLLIN) && (pl & POLLIN) &&
               n == 5 && !memcmp(buf, "hello", 5),
           "TCP_DEFER_ACCEPT 5 s (reads %d): no child until data, then one with the data queued (%d, %zd)", got, s,
           n);
    close(c);
    if (s >= 0)
        close(s);
    close(lfd);
}

static void check_cookie_storm(void)
{
    const char *path = "/proc/sys/net/ipv4/tcp_syncookies";
    /* The value 2 has each SYN answered with a cookie, where 1 would do so only when the request
       queue overflows. The storm therefore tests cookies whatever the size of the queue. */
    int err = write_file_int(path, 2);
    int lfd = listener(7220, STORM);
    int c[STORM], done = 0;
    /* The connects are all started before the first is waited for, so their handshakes overlap.
       Nothing is accepted until the counting is done, and the backlog of STORM lets the queue hold
       them. */
    for (int i = 0; i < STORM; i++)
        c[i] = nb_connect(7220);
    for (int i = 0; i < STORM; i++)
        if (c[i] >= 0 && (poll_events(c[i], POLLOUT, 3000) & POLLOUT))
            done++;
    int accepted = 0, echoed = 0, opts_ok = 1;
    for (int i = 0; i < STORM; i++) {
        /* The listener is blocking with the 5-second timeout of tcp_socket, so a connection that
           went missing ends the loop and shows up in the count. */
        int s = accept(lfd, NULL, NULL);
        if (s < 0)
            break;
        accepted++;
        struct tcp_info ti;
        tcp_info_of(s, &ti);
        /* Timestamps carry the window scale and SACK of a cookie. */
        if ((ti.tcpi_options & (TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE)) !=
            (TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE))
            opts_ok = 0;
        /* One byte each way through accept shows that a socket built from a cookie really carries
           data. Closing right after the send is fine, as the byte travels ahead of the FIN. */
        unsigned char b = (unsigned char)i;
        struct sockaddr_in peer;
        socklen_t plen = sizeof peer;
        getpeername(s, (struct sockaddr *)&peer, &plen);
        if (send(s, &b, 1, 0) == 1)
            echoed++;
        close(s);
    }
    int read_ok = 0;
    for (int i = 0; i < STORM; i++) {
        unsigned char b;
        /* The sockets from nb_connect are non-blocking and have no timeout. They are given one and
           then made blocking, so that recv waits for the byte, though for no more than 2 seconds. */
        struct timeval tv = {2, 0};
        setsockopt(c[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        fcntl(c[i], F_SETFL, 0);
        if (recv(c[i], &b, 1, 0) == 1)
            read_ok++;
        close(c[i]);
    }
    tap_ok(err == 0 && done == STORM && accepted == STORM && echoed == STORM && read_ok == STORM && opts_ok,
           "a storm of %d connects answered by cookies: %d connected, %d accepted, %d read a byte", STORM, done,
           accepted, read_ok);
    /* Back to the value check_defaults expects, in which cookies are kept for an overflow. */
    write_file_int(path, 1);
    close(lfd);
}

/* ---- streams ----------------------------------------------------------- */

static unsigned char pattern_at(size_t i) { return (unsigned char)(i * 131 + (i >> 9)); }

/* One MiB is well above what the socket buffers take in one go, so writer and reader have to run
   side by side and the window opens and closes many times. */
enum { STREAM_BYTES = 1 << 20 };
/* The order matters: check_streams uses the values as indexes into its names, and stream_reader
   adds them to its seed. */
enum { READ_BLOCKING, READ_NONBLOCKING, READ_EPOLL };

/* Reads STREAM_BYTES from fd in random sizes the given way: 0 when they
   are the pattern and the end follows. */
static int read_stream(int fd, int mode)
{
    /* Static because 70000 bytes are a lot for a stack; reader and writer each have a buffer of
       their own. */
    static unsigned char buf[70000];
    size_t at = 0;
    int ep = -1;
    if (mode != READ_BLOCKING)
        fcntl(fd, F_SETFL, O_NONBLOCK);
    if (mode == READ_EPOLL) {
        /* The registration is level-triggered, so data that is still queued makes the next
           epoll_wait return at once and nothing is missed between a recv and the wait. EPOLLRDHUP
           also wakes the reader for the peer's FIN. */
        ep = epoll_create1(0);
        struct epoll_event ev = {EPOLLIN | EPOLLRDHUP, {0}};
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    for (;;) {
        /* From 1 to 70000 bytes, so reads end at places unrelated to the segments and to the
           writer's sizes. */
        size_t want = 1 + rng() % sizeof buf;
        ssize_t n = recv(fd, buf, want, 0);
        /* A non-blocking socket gets here when its queue is empty. A blocking one gets here when
           its receive timeout has run out, and then waits once more with poll. Five seconds
           without an event give the code 2. */
        if (n < 0 && errno == EAGAIN) {
            if (mode == READ_EPOLL) {
                struct epoll_event ev;
                if (epoll_wait(ep, &ev, 1, 5000) != 1)
                    return 2;
            } else if (!(poll_events(fd, POLLIN, 5000) & (POLLIN | POLLHUP))) {
                return 2;
            }
            continue;
        }
        if (n < 0)
            return 3;
        if (n == 0)
            break;
        /* Each byte is checked against its position in the whole stream. The product in pattern_at
           repeats every 256 bytes, and the added i >> 9 changes it every 512: position 0 gives 0
           and position 512 gives 1. Bytes lost, doubled or moved by a whole block are therefore
           noticed too. */
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] != pattern_at(at + (size_t)i))
                return 4;
        at += (size_t)n;
    }
    if (ep >= 0)
        close(ep);
    /* The end of the stream came without an error, but it counts as a pass only after exactly
       STREAM_BYTES; too few or too many bytes give 5. */
    return at == STREAM_BYTES ? 0 : 5;
}

static int write_stream(int fd)
{
    static unsigned char buf[70000];
    size_t at = 0;
    while (at < STREAM_BYTES) {
        size_t n = 1 + rng() % sizeof buf;
        /* The last piece is cut so that the stream ends at STREAM_BYTES exactly. */
        if (n > STREAM_BYTES - at)
            n = STREAM_BYTES - at;
        for (size_t i = 0; i < n; i++)
            buf[i] = pattern_at(at + i);
        ssize_t w = send(fd, buf, n, 0);
        if (w <= 0)
            return -1;
        /* send may take less than it was given. The position moves by what was taken and the next
           round fills the buffer from there: of 5000 bytes with 3000 accepted, the other 2000 are
           generated again at their right offsets. */
        at += (size_t)w;
    }
    return 0;
}

struct stream_job {
    int fd, mode;
};

/* The child starts with a copy of the parent's generator state and would read in the very sizes
   the parent writes. A seed of its own, different for each mode, breaks that up. The result
   becomes the exit status of the child. */
static int stream_reader(void *arg)
{
    struct stream_job *job = arg;
    rng_state = 777u + (unsigned)job->mode;
    return read_stream(job->fd, job->mode);
}

static void check_streams(int lfd, uint16_t lport)
{
    static const char *const names[] = {"blocking", "non-blocking", "epoll"};
    for (int mode = READ_BLOCKING; mode <= READ_EPOLL; mode++) {
        int c, s;
        if (pair(lfd, lport, &c, &s) != 0) {
            tap_ok(0, "a connection for the %s stream", names[mode]);
            continue;
        }
        struct stream_job job = {s, mode};
        /* A second process is needed because the writer blocks once the buffers are full, and in a
           single process nobody would then read. */
        pid_t pid = fork();
        if (pid == 0) {
            /* While the child keeps a copy of the client end, the parent's close sends no FIN and
               the reader would wait for an end that does not come. */
            close(c);
            _exit(stream_reader(&job));
        }
        /* With the parent's copy gone, a reader that exits early really closes the connection, and
           the writer gets an error instead of filling a buffer nobody empties. */
        close(s);
        int w = write_stream(c);
        /* The close must come before waitpid, as the reader finishes only after it has seen the
           end of the stream. */
        close(c);
        int status = -1;
        waitpid(pid, &status, 0);
        tap_ok(w == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
               "1 MiB in random sizes to a %s reader in another process (write %d, status %#x)", names[mode], w,
               (unsigned)status);
    }
}

/* A reader whose receive buffer is as small as it can be set, from a
   listener that had it before the handshake, so that the window it
   offers is small from the start. */
static void check_tiny_rcvbuf(void)
{
    /* bound and not listener, because the buffer size has to be set before the socket listens and
       a handshake can start. */
    int lfd = bound(INADDR_LOOPBACK, 7230, 1, 0);
    /* The kernel raises so small a value to its own minimum. The check therefore asks for a size
       above 0 and below 8192 and not for the number that was set. */
    set_int(lfd, SOL_SOCKET, SO_RCVBUF, 1);
    int c = tcp_socket(), s = -1;
    int c_ok = listen(lfd, 4) == 0 && connect_to(c, 7230) == 0;
    if (c_ok)
        s = accept(lfd, NULL, NULL);
    /* Read from the accepted socket, which shows that the size was passed on from the listener. */
    int rb = get_int(s, SOL_SOCKET, SO_RCVBUF);
    struct stream_job job = {s, READ_BLOCKING};
    pid_t pid = fork();
    if (pid == 0) {
        close(c);
        _exit(stream_reader(&job));
    }
    close(s);
    int w = write_stream(c);
    /* Taken while the connection is still open; the retransmissions and the last window are for
       the report and decide nothing. */
    struct tcp_info ti;
    tcp_info_of(c, &ti);
    close(c);
    int status = -1;
    waitpid(pid, &status, 0);
    tap_ok(c_ok && rb > 0 && rb < 8192 && w == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0,
           "1 MiB through a reader with SO_RCVBUF 1 (reads %d; status %#x; %u retransmitted, window %u)", rb,
           (unsigned)status, ti.tcpi_total_retrans, ti.tcpi_snd_wnd);
    close(lfd);
}

/* ---- TCP_INFO and /proc/net/tcp -------------------------------------- */

static void check_info_and_proc(int lfd, uint16_t lport)
{
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    static char buf[4000];
    memset(buf, 'i', sizeof buf);
    ok = ok && send(c, buf, sizeof buf, 0) == (ssize_t)sizeof buf;
    size_t got = 0;
    /* A stream may deliver the 4000 bytes in several parts, so they are counted. Each part goes to
       the start of buf, since here the amount matters and the content does not. */
    while (ok && got < sizeof buf) {
        ssize_t n = recv(s, buf, sizeof buf - got, 0);
        if (n <= 0)
            ok = 0;
        got += n > 0 ? (size_t)n : 0;
    }
    /* Gives a delayed acknowledgement time to arrive. The check below wants no unacknowledged data
       and an acknowledged count of 4000 + 1. */
    usleep(50000);
    struct tcp_info ci, si;
    /* The upper limit for the segment size in the check below comes from the path MTU of 65535:
       less 20 bytes of IP header, 20 of TCP header and 12 of timestamp option it is 65483. */
    int clen = tcp_info_of(c, &ci), slen = tcp_info_of(s, &si);
    unsigned want_opts = TCPI_OPT_TIMESTAMPS | TCPI_OPT_SACK | TCPI_OPT_WSCALE;
    tap_ok(ok && clen == (int)sizeof ci && slen == (int)sizeof si && ci.tcpi_state == ST_ESTABLISHED &&
               si.tcpi_state == ST_ESTABLISHED && (ci.tcpi_options & want_opts) == want_opts &&
               (si.tcpi_options & want_opts) == want_opts,
           "TCP_INFO (%d bytes): both ends established with timestamps, SACK and window scaling (%#x, %#x)", clen,
           ci.tcpi_options, si.tcpi_options);
    /* The acknowledged bytes count the SYN's sequence number too. */
    tap_ok(ci.tcpi_bytes_acked == sizeof buf + 1 && si.tcpi_bytes_received == sizeof buf && ci.tcpi_data_segs_out >= 1 &&
               ci.tcpi_snd_mss > 1000 && ci.tcpi_snd_mss <= 65483 && ci.tcpi_rtt > 0 && ci.tcpi_unacked == 0 &&
               ci.tcpi_ca_state == 0 && ci.tcpi_total_retrans == 0 && ci.tcpi_pmtu == 65535,
           "TCP_INFO counts: %llu acked, %llu received, mss %u, rtt %u us, pmtu %u (lo's 65536 capped)", ci.tcpi_bytes_acked,
           si.tcpi_bytes_received, ci.tcpi_snd_mss, ci.tcpi_rtt, ci.tcpi_pmtu);
    struct tcp_info shortinfo;
    /* The length goes in as the room available and comes back as the number of bytes written. A
       caller built with a shorter structure gets the front part and no error. */
    socklen_t slen8 = 8;
    int sr = getsockopt(c, SOL_TCP_LEVEL, TCP_INFO, &shortinfo, &slen8);
    tap_ok(sr == 0 && slen8 == 8 && shortinfo.tcpi_state == ST_ESTABLISHED,
           "a short TCP_INFO buffer gets its first 8 bytes (%u)", (unsigned)slen8);

    /* The /proc/net/tcp lines of both ends and of the listener. */
    const char *text = net_slurp("/proc/net/tcp");
    const char *header = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode";
    const char *nl = strchr(text, '\n');
    tap_ok(!strncmp(text, header, strlen(header)) && nl && nl - text == 149,
           "/proc/net/tcp starts with its header, padded to 149 characters");
    uint16_t cport = local_port(c);
    struct proc_line pc, pls;
    int nc = proc_tcp_line(cport, lport, &pc);
    /* The server's end of the connection has the same local port as the listener, and remote port
       0 tells the listener apart. */
    int nls = proc_tcp_line(lport, 0, &pls);
    struct stat st;
    /* The inode column is the number fstat gives for the socket, so this ties the line to this
       very descriptor. */
    fstat(c, &st);
    tap_ok(nc == 20 && pc.laddr == 0x7F000001 && pc.raddr == 0x7F000001 && pc.state == ST_ESTABLISHED &&
               pc.len == 149 && pc.inode == st.st_ino && pc.uid == 0 && pc.txq == 0 && pc.rxq == 0,
           "/proc/net/tcp: the client 7F000001:%04X -> 7F000001:%04X established, inode %lu (%d fields)", cport,
           lport, pc.inode, nc);
    /* The file counts the rto in ticks of 10 ms and TCP_INFO in microseconds, so 21 ticks match
       210000. A threshold of 0x7fffffff means that none has been set yet, and the file prints that
       as -1. Nothing is sent between the two readings, so they can be compared exactly. */
    tap_ok(nc == 20 && pc.cwnd == ci.tcpi_snd_cwnd && pc.rto * 10000 == ci.tcpi_rto &&
               pc.ssthresh == (ci.tcpi_snd_ssthresh >= 0x7fffffff ? -1 : (int)ci.tcpi_snd_ssthresh),
           "its cwnd %u, rto %lu ticks and ssthresh %d agree with TCP_INFO (%u, %u us, %u)", pc.cwnd, pc.rto,
           pc.ssthresh, ci.tcpi_snd_cwnd, ci.tcpi_rto, ci.tcpi_snd_ssthresh);
    tap_ok(nls == 20 && pls.laddr == 0x7F000001 && pls.state == ST_LISTEN && pls.raddr == 0,
           "the listener's line: 7F000001:%04X state 0A", lport);

    /* Read in pieces that end inside lines, the file resumes where the
       last piece stopped: the same lines as a whole read, each 150
       characters long (compared up to the timer kind, as the times left
       move between the reads). */
    static char whole[16384], pieces[16384];
    /* Kept in a buffer of its own, as the file is about to be read a second time. */
    snprintf(whole, sizeof whole, "%s", net_slurp("/proc/net/tcp"));
    size_t total = 0;
    int pf = open("/proc/net/tcp", O_RDONLY);
    ssize_t n;
    /* 37 does not divide 150: four reads cover 148 bytes and the fifth runs over the end of the
       line, so the kernel has to resume inside lines again and again. The size is cut near the end
       of the buffer to leave a byte for the closing 0. */
    while (pf >= 0 && total < sizeof pieces - 1 &&
           (n = read(pf, pieces + total, total + 37 < sizeof pieces - 1 ? 37 : sizeof pieces - 1 - total)) > 0)
        total += (size_t)n;
    pieces[total] = 0;
    if (pf >= 0)
        close(pf);
    /* 149 characters and the newline make 150. The header is padded to the same length and is
       compared as the first line. */
    size_t lines = strlen(whole) / 150;
    int same = total == strlen(whole) && strlen(whole) % 150 == 0;
    /* The first 58 characters run from the line number through the addresses, the state and the
       queues to the timer kind and its colon. The time left starts right after them. */
    for (size_t i = 0; same && i < lines; i++)
        same = !memcmp(whole + i * 150, pieces + i * 150, 58) && pieces[i * 150 + 149] == '\n';
    tap_ok(total > 0 && same,
           "/proc/net/tcp read 37 bytes at a time lists the lines of a whole read (%zu bytes, %zu lines of 150)", total, lines);

    /* Queue ioctls: unread bytes at the reader, unacknowledged ones. */
    send(c, buf, 100, 0);
    usleep(50000);
    int inq = -1, outq = -1, nsd = -1;
    /* FIONREAD counts what the server has not read, TIOCOUTQ what the client has sent without an
       acknowledgement, and SIOCOUTQNSD what it has not sent at all. After the pause the last two
       have to be back at 0. */
    ioctl(s, FIONREAD, &inq);
    ioctl(c, TIOCOUTQ, &outq);
    ioctl(c, SIOCOUTQNSD, &nsd);
    struct proc_line ps;
    int ns = proc_tcp_line(lport, cport, &ps);
    int pin = poll_events(s, POLLIN | POLLOUT, 0);
    tap_ok(inq == 100 && outq == 0 && nsd == 0 && ns == 20 && ps.rxq == 100 && pin == (POLLIN | POLLOUT),
           "SIOCINQ 100, SIOCOUTQ and SIOCOUTQNSD 0, the rx_queue column 100, poll IN|OUT (%d %d %d %u %#x)", inq,
           outq, nsd, ps.rxq, pin);
    /* The bytes are read before the close, because closing a socket with unread data sends a reset
       in place of the normal end. */
    recv(s, buf, 100, 0);
    close(c);
    close(s);
}

/* ---- options and congestion control ---------------------------------- */

static int cc_as_user(void *arg)
{
    (void)arg;
    if (setgid(USER_A) != 0 || setuid(USER_A) != 0)
        return 2;
    int fd = tcp_socket();
    char name[16] = {0};
    socklen_t len = sizeof name;
    /* The name was not set on this socket, so it shows the system-wide default that a new socket
       starts with. */
    if (getsockopt(fd, SOL_TCP_LEVEL, TCP_CONGESTION, name, &len) != 0 || strcmp(name, "cubic"))
        return 3;
    /* Taken off the allowed list: refused, except the current one. */
    if (setsockopt(fd, SOL_TCP_LEVEL, TCP_CONGESTION, "reno", 4) == 0 || errno != EPERM)
        return 4;
    if (setsockopt(fd, SOL_TCP_LEVEL, TCP_CONGESTION, "cubic", 5) != 0)
        return 5;
    /* A name the kernel does not know gives ENOENT, which keeps it apart from a known one that is
       merely not allowed. */
    if (setsockopt(fd, SOL_TCP_LEVEL, TCP_CONGESTION, "vegas", 5) == 0 || errno != ENOENT)
        return 6;
    /* Either error is accepted, as the refusal may come from the file's mode or from the setting
       itself. The second write is made only when the first gave something other than EPERM. */
    if (net_write_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "reno cubic") != -EPERM &&
        net_write_file("/proc/sys/net/ipv4/tcp_allowed_congestion_control", "reno cubic") != -EACCES)
        return 7;
    /* TCP_CC_INFO of cubic, which reports nothing of its own. */
    unsigned char info[64];
    len = sizeof info;
    if (getsockopt(fd, SOL_TCP_LEVEL, TCP_CC_INFO, info, &len) != 0 || len != 0)
        return 8;
    close(fd);
    return 0;
}

static void check_congestion(int lfd, uint16_t lport)
{
    const char *avail = net_slurp("/proc/sys/net/ipv4/tcp_available_congestion_control");
    tap_ok(!strcmp(avail, "reno cubic\n"), "tcp_available_congestion_control is \"reno cubic\" (\"%.40s\")", avail);
    const char *dflt = net_slurp("/proc/sys/net/ipv4/tcp_congestion_control");
    tap_ok(!strcmp(dflt, "cubic\n"), "tcp_congestion_control is cubic (\"%.20s\")", dflt);
    const char *allowed_path = "/proc/sys/net/ipv4/tcp_allowed_congestion_control";
    /* The list names one good and one unknown algorithm and has to be refused as a whole. What the
       setting reads afterwards is kept in before for the report. */
    int bad = net_write_file(allowed_path, "reno bogus");
    char before[64];
    snprintf(before, sizeof before, "%s", net_slurp(allowed_path));
    /* This has to precede the child below, whose refusal of reno depends on cubic being the one
       name on the list. */
    int err = net_write_file(allowed_path, "cubic");
    const char *after = net_slurp(allowed_path);
    tap_ok(bad == -ENOENT && err == 0 && !strcmp(after, "cubic\n"),
           "root sets the allowed list to \"cubic\"; an unknown name is refused (%d, was \"%.30s\")", bad, before);
    tap_child("a user: TCP_CONGESTION reads cubic, reno refused, unknown ENOENT, list not writable, empty "
              "TCP_CC_INFO",
              cc_as_user, NULL, TAP_CHILD_EXITS, 0);
    /* Opens reno to ordinary users again now that the child is done. */
    net_write_file(allowed_path, "reno cubic");

    /* A connection switched to reno as root keeps working. */
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    /* Root may pick an algorithm whether or not it is on the allowed list. The switch is made on a
       live connection, and the byte sent afterwards shows that the connection survived it. */
    int e = setsockopt(c, SOL_TCP_LEVEL, TCP_CONGESTION, "reno", 4);
    char name[16] = {0};
    socklen_t len = sizeof name;
    getsockopt(c, SOL_TCP_LEVEL, TCP_CONGESTION, name, &len);
    char b = 'x';
    ok = ok && e == 0 && !strcmp(name, "reno") && send(c, &b, 1, 0) == 1 && recv(s, &b, 1, 0) == 1;
    tap_ok(ok, "an established connection switched to reno (\"%s\") still carries data", name);
    close(c);
    close(s);

    /* The third column is the permission the file must have; bic_scale is the one that cannot be
       written. */
    static const struct {
        const char *name;
        const char *value;
        unsigned mode;
    } params[] = {
        {"fast_convergence", "1", 0644}, {"beta", "717", 0644},
        {"initial_ssthresh", "0", 0644}, {"bic_scale", "41", 0444},
        {"tcp_friendliness", "1", 0644}, {"hystart", "1", 0644},
        {"hystart_detect", "3", 0644},   {"hystart_low_window", "16", 0644},
        {"hystart_ack_delta_us", "2000", 0644},
    };
    int all = 1;
    for (size_t i = 0; i < sizeof params / sizeof params[0]; i++) {
        char path[96];
        snprintf(path, sizeof path, "/sys/module/tcp_cubic/parameters/%s", params[i].name);
        struct stat st;
        const char *v = net_slurp(path);
        /* The newline is looked at after the value has matched, so the index stays inside the
           text. It also keeps a longer number from passing: 10 starts with 1 but has no newline
           after it. */
        if (stat(path, &st) != 0 || (st.st_mode & 07777) != params[i].mode || strncmp(v, params[i].value, strlen(params[i].value)) ||
            v[strlen(params[i].value)] != '\n') {
            tap_diag("%s: mode %o, \"%.20s\"", path, (unsigned)(st.st_mode & 07777), v);
            all = 0;
        }
    }
    tap_ok(all, "/sys/module/tcp_cubic/parameters: nine values with modes 0644 and 0444");

    /* beta divides by 1024 - beta: 1023 is its largest value. */
    static const char beta_path[] = "/sys/module/tcp_cubic/parameters/beta";
    /* 1024 - 1023 is 1, the smallest divisor left. 1024 would make it 0 and 1025 negative, and
       2147483647 is the largest int. */
    int took = net_write_file(beta_path, "1023");
    int e1024 = net_write_file(beta_path, "1024"), e1025 = net_write_file(beta_path, "1025"),
        emax = net_write_file(beta_path, "2147483647");
    /* A refused write must leave the value of the last good one in place. */
    int kept = !strcmp(net_slurp(beta_path), "1023\n");
    /* 717 is the value the table above expects, so later connections run cubic as before. */
    int back = net_write_file(beta_path, "717");
    tap_ok(took == 0 && e1024 == -EINVAL && e1025 == -EINVAL && emax == -EINVAL && kept && back == 0,
           "tcp_cubic.beta takes 1023 and refuses 1024, 1025 and 2147483647 with EINVAL (%d, %d, %d, %d)", took,
           e1024, e1025, emax);
}

static void check_options(void)
{
    int fd = tcp_socket();
    /* Value and expectation are separate columns because the kernel may store something other than
       what was set, as it does for TCP_DEFER_ACCEPT. In these rows the two are equal. */
    struct {
        int name, value, expect;
    } rows[] = {
        {TCP_NODELAY, 1, 1},        {TCP_CORK, 1, 1},         {TCP_KEEPIDLE, 30, 30},
        {TCP_KEEPINTVL, 5, 5},      {TCP_KEEPCNT, 4, 4},      {TCP_USER_TIMEOUT, 2500, 2500},
        {TCP_MAXSEG, 1000, 1000},   {TCP_SYNCNT, 3, 3},       {TCP_LINGER2, 20, 20},
        {TCP_NOTSENT_LOWAT, 4096, 4096}, {TCP_QUICKACK, 1, 1},
    };
    int all = 1;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        int e = set_int(fd, SOL_TCP_LEVEL, rows[i].name, rows[i].value);
        int v = get_int(fd, SOL_TCP_LEVEL, rows[i].name);
        if (e || v != rows[i].expect) {
            tap_diag("option %d set %d: %d, reads %d", rows[i].name, rows[i].value, e, v);
            all = 0;
        }
    }
    tap_ok(all, "the TCP options read back what was set");
    /* Each value lies just outside or well outside what the option takes. For TCP_KEEPINTVL 32767
       is the longest interval, so 32768 is the first one too many. */
    struct {
        int name, value;
    } refused[] = {
        {TCP_KEEPIDLE, 0}, {TCP_KEEPINTVL, 32768}, {TCP_KEEPCNT, 0}, {TCP_USER_TIMEOUT, -1}, {TCP_SYNCNT, 0},
        {TCP_MAXSEG, 10},
    };
    all = 1;
    for (size_t i = 0; i < sizeof refused / sizeof refused[0]; i++) {
        int e = set_int(fd, SOL_TCP_LEVEL, refused[i].name, refused[i].value);
        if (e != -EINVAL) {
            tap_diag("option %d set %d: %d", refused[i].name, refused[i].value, e);
            all = 0;
        }
    }
    tap_ok(all, "out-of-range option values are refused with EINVAL");
    close(fd);
}

/* ---- urgent data, shutdown and reset -------------------------------- */

static volatile sig_atomic_t urg_count;
/* Does no more than count, as a handler may interrupt the program at an arbitrary point. The
   counter's type makes it readable from the main flow. */
static void on_urg(int sig)
{
    (void)sig;
    urg_count++;
}

static void check_urgent(int lfd, uint16_t lport)
{
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    signal(SIGURG, on_urg);
    /* SIGURG goes to the owner of the socket, and without this call the socket has none and no
       signal would come. */
    fcntl(s, F_SETOWN, getpid());
    urg_count = 0;
    /* The stream becomes a, b, c, z with the urgent mark at c. The byte behind the mark is there
       to show that normal reading continues past it. */
    send(c, "ab", 2, 0);
    send(c, "c", 1, MSG_OOB);
    send(c, "z", 1, 0);
    usleep(50000);
    int mark0 = -1, mark1 = -1;
    ioctl(s, SIOCATMARK, &mark0);
    char buf[8] = {0};
    /* The buffer has room for 8 bytes, yet the read ends after 2, because a read does not cross
       the urgent mark. The ioctl before it says 0, with two bytes still ahead of the mark, and the
       one after it 1. */
    ssize_t n = recv(s, buf, sizeof buf, 0);
    ioctl(s, SIOCATMARK, &mark1);
    char oob = 0;
    ssize_t no = recv(s, &oob, 1, MSG_OOB);
    /* Once the urgent byte has been fetched there is no urgent data left to announce. */
    int pri = poll_events(s, POLLPRI, 0);
    /* The next normal read passes over the urgent byte. */
    char after[4] = {0};
    ssize_t na = recv(s, after, sizeof after, 0);
    tap_ok(ok && urg_count == 1 && mark0 == 0 && n == 2 && !memcmp(buf, "ab", 2) && mark1 == 1 && no == 1 &&
               oob == 'c' && !(pri & POLLPRI) && na == 1 && after[0] == 'z',
           "MSG_OOB: SIGURG once, a read stops at the mark (SIOCATMARK 0 then 1), the urgent byte by MSG_OOB, "
           "the next read skips it (%d, %zd, %zd, %zd)",
           (int)urg_count, n, no, na);

    /* From here on the urgent byte stays in the normal stream, and asking for it with MSG_OOB is
       an error. */
    set_int(s, SOL_SOCKET, SO_OOBINLINE, 1);
    send(c, "d", 1, MSG_OOB);
    send(c, "e", 1, 0);
    usleep(50000);
    memset(buf, 0, sizeof buf);
    ssize_t ni = recv(s, buf, sizeof buf, 0);
    /* Both bytes in one read or one in each of two reads are accepted; what counts is that they
       arrive in order. */
    if (ni == 1)
        ni += recv(s, buf + 1, sizeof buf - 1, 0);
    ssize_t noi = recv(s, &oob, 1, MSG_OOB | MSG_DONTWAIT);
    /* This report is printed only when the check has failed anyway, so on the good path errno
       still belongs to the recv above. */
    if (ni != 2)
        tap_diag("inline read: %02x %02x %02x %02x", (unsigned char)buf[0], (unsigned char)buf[1],
                 (unsigned char)buf[2], (unsigned char)buf[3]);
    tap_ok(ni == 2 && !memcmp(buf, "de", 2) && noi < 0 && errno == EINVAL,
           "SO_OOBINLINE: the urgent byte in the stream, MSG_OOB refused (%zd)", ni);
    signal(SIGURG, SIG_DFL);
    close(c);
    close(s);
}

static int sigpipe_child(void *arg)
{
    int fd = *(int *)arg;
    /* The parent ignores SIGPIPE at this point and a child inherits that, so the default has to be
       restored for the signal to kill. Reaching the return means that no signal came. */
    signal(SIGPIPE, SIG_DFL);
    send(fd, "x", 1, 0);
    return 1;
}

static void check_close_states(int lfd, uint16_t lport)
{
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    /* Closes one direction only: c sends its FIN but can still receive, which the reply further
       down relies on. */
    shutdown(c, SHUT_WR);
    usleep(50000);
    char b;
    ssize_t eof = recv(s, &b, 1, 0);
    int rev = poll_events(s, POLLIN | POLLRDHUP | POLLOUT, 0);
    struct tcp_info ci, si;
    tcp_info_of(c, &ci);
    tcp_info_of(s, &si);
    ssize_t late = send(s, "late", 4, 0);
    char lbuf[8];
    ssize_t lr = recv(c, lbuf, sizeof lbuf, 0);
    tap_ok(ok && eof == 0 && (rev & POLLRDHUP) && (rev & POLLOUT) && ci.tcpi_state == ST_FIN_WAIT2 &&
               si.tcpi_state == ST_CLOSE_WAIT && late == 4 && lr == 4,
           "shutdown(SHUT_WR): the peer reads the end and can still write; FIN_WAIT2 and CLOSE_WAIT (%u, %u)",
           ci.tcpi_state, si.tcpi_state);
    /* Taken while the connection still exists; the line is looked up by this port afterwards. */
    uint16_t cport = local_port(c);
    /* The server's FIN completes the close. The kernel then keeps TIME_WAIT in a small record of
       its own, so the socket c reports CLOSE while the line in the file shows the waiting state
       with 15 fields. */
    close(s);
    usleep(50000);
    tcp_info_of(c, &ci);
    struct proc_line tw;
    int ntw = proc_tcp_line(cport, lport, &tw);
    tap_ok(ci.tcpi_state == ST_CLOSE && ntw == 15 && tw.state == ST_TIME_WAIT && tw.tr == 3,
           "the closing end goes to TIME_WAIT: its line shows state 06, timer 3 (%u, %u)", tw.state, tw.tr);
    close(c);

    /* A reset by SO_LINGER 0: ECONNRESET once, then EPIPE, and SIGPIPE
       without MSG_NOSIGNAL. */
    ok = pair(lfd, lport, &c, &s) == 0;
    /* On with a time of 0, which makes close drop the connection with a reset instead of a FIN. */
    struct linger lg = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(s);
    usleep(50000);
    /* This read hands the reset's error over and clears it. The writes after it therefore see a
       connection that is closed and get EPIPE. */
    ssize_t r = recv(c, &b, 1, 0);
    int rerr = errno;
    int hup = poll_events(c, POLLIN | POLLOUT, 0);
    /* Without this the next send, made without MSG_NOSIGNAL, would kill the test itself. */
    signal(SIGPIPE, SIG_IGN);
    ssize_t w = send(c, "x", 1, 0);
    int werr = errno;
    ssize_t w2 = send(c, "x", 1, MSG_NOSIGNAL);
    int werr2 = errno;
    tap_ok(ok && r < 0 && rerr == ECONNRESET && (hup & POLLHUP) && w < 0 && werr == EPIPE && w2 < 0 && werr2 == EPIPE,
           "after a reset: ECONNRESET, POLLHUP, then EPIPE (%d, %#x, %d)", rerr, hup, werr);
    tap_child("a write after the reset raises SIGPIPE", sigpipe_child, &c, TAP_CHILD_KILLED, SIGPIPE);
    signal(SIGPIPE, SIG_DFL);
    close(c);
}

/* ---- write patterns, pacing, copies without copying ------------------ */

static long now_ms(void)
{
    /* The monotonic clock does not jump when the time of day is set. The results are used as
       differences between two calls. */
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

/* Data segments the socket has sent so far. */
static unsigned data_segs_out(int fd)
{
    struct tcp_info ti;
    tcp_info_of(fd, &ti);
    return ti.tcpi_data_segs_out;
}

/* Reads and throws away at least want bytes. A recv may take more than is still missing, so the
   caller should have sent no more than it asks for. An end, an error or the receive timeout gives
   -1. */
static int drain(int fd, size_t want)
{
    static unsigned char buf[16384];
    size_t got = 0;
    while (got < want) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return -1;
        got += (size_t)n;
    }
    return 0;
}

static void check_write_patterns(int lfd, uint16_t lport)
{
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    /* Corked: three small writes leave as one segment when uncorked. */
    set_int(c, SOL_TCP_LEVEL, TCP_CORK, 1);
    /* The counter covers the whole life of the connection, so each part of the check takes the
       difference from a value read just before it. */
    unsigned before = data_segs_out(c);
    send(c, "a", 1, 0);
    send(c, "b", 1, 0);
    send(c, "c", 1, 0);
    /* A cork holds data back for at most 200 ms, so the 30 ms here must see nothing arrive. With a
       longer pause the kernel would send by itself and the check would fail. */
    usleep(30000);
    int held = -1;
    ioctl(s, FIONREAD, &held);
    set_int(c, SOL_TCP_LEVEL, TCP_CORK, 0);
    usleep(30000);
    int arrived = -1;
    ioctl(s, FIONREAD, &arrived);
    unsigned corked = data_segs_out(c) - before;
    drain(s, 3);
    /* No delay: each small write is a segment of its own. */
    set_int(c, SOL_TCP_LEVEL, TCP_NODELAY, 1);
    before = data_segs_out(c);
    /* The pauses let each write go out and be acknowledged on its own. Three writes of one byte
       must raise the count by three. */
    for (int i = 0; i < 3; i++) {
        send(c, "d", 1, 0);
        usleep(10000);
    }
    unsigned nodelay = data_segs_out(c) - before;
    drain(s, 3);
    tap_ok(ok && held == 0 && arrived == 3 && corked == 1 && nodelay == 3,
           "TCP_CORK holds three writes for one segment; TCP_NODELAY sends each (%d, %d, %u, %u)", held, arrived,
           corked, nodelay);

    /* SO_MAX_PACING_RATE: 64 KiB at 256 KiB/s take about a quarter of a
       second more than without a limit (at least half of it: the wait
       for a departure pays for up to half of the next gap). The first ten
       data segments of a connection leave unpaced: send them first. */
    static unsigned char buf[65536];
    /* The corked segment and the three small ones already count, so about six more are needed. The
       limit of 20 ends the loop if the counter should stand still. */
    for (int i = 0; data_segs_out(c) < 10 && i < 20; i++) {
        send(c, "e", 1, 0);
        drain(s, 1);
    }
    long t0 = now_ms();
    send(c, buf, sizeof buf, 0);
    drain(s, sizeof buf);
    long free_ms = now_ms() - t0;
    /* 65536 bytes at 262144 a second take 250 ms. Half of that is 125, and the check asks for 120
       more than the free run took. */
    unsigned rate = 256 * 1024;
    int e = setsockopt(c, SOL_SOCKET, SO_MAX_PACING_RATE, &rate, sizeof rate);
    t0 = now_ms();
    size_t sent = 0;
    /* Sixteen writes of 4096 bytes give the pacing segments to space out, about 16 ms apart at
       this rate. */
    while (sent < sizeof buf) {
        ssize_t n = send(c, buf + sent, 4096, 0);
        if (n <= 0)
            break;
        sent += (size_t)n;
    }
    /* The reading starts after the last write, so the 64 KiB have to fit in the buffers of the two
       ends. The clock stops when the last byte is here, not when it was handed to the kernel. */
    drain(s, sizeof buf);
    long paced_ms = now_ms() - t0;
    struct tcp_info ti;
    tcp_info_of(c, &ti);
    tap_ok(e == 0 && sent == sizeof buf && paced_ms >= free_ms + 120 && paced_ms < 10000 &&
               ti.tcpi_max_pacing_rate == rate,
           "SO_MAX_PACING_RATE 256 KiB/s spaces 64 KiB over %ld ms (%ld without)", paced_ms, free_ms);
    close(c);
    close(s);
}

static void check_keepalive_and_timeout(int lfd, uint16_t lport)
{
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    set_int(c, SOL_SOCKET, SO_KEEPALIVE, 1);
    set_int(c, SOL_TCP_LEVEL, TCP_KEEPIDLE, 1);
    set_int(c, SOL_TCP_LEVEL, TCP_KEEPINTVL, 1);
    set_int(c, SOL_TCP_LEVEL, TCP_KEEPCNT, 2);
    struct tcp_info ti;
    tcp_info_of(s, &ti);
    /* Probes carry no data, so they do not appear in the byte counters; the number of segments
       received shows them. */
    unsigned segs_before = ti.tcpi_segs_in;
    /* Idle for more than two probe intervals: the peer answers every
       probe, so the connection stays. */
    sleep(3);
    tcp_info_of(s, &ti);
    unsigned probes_seen = ti.tcpi_segs_in - segs_before;
    char b = 'k';
    ok = ok && send(c, &b, 1, 0) == 1 && recv(s, &b, 1, 0) == 1;
    tcp_info_of(c, &ti);
    tap_ok(ok && probes_seen >= 2 && ti.tcpi_state == ST_ESTABLISHED,
           "keepalive after 1 s idle: %u probes answered, the connection lives", probes_seen);

    close(c);
    close(s);

    /* A listener whose accept queue is full drops the SYN: the connect
       ends when the user timeout has passed, at the first retransmission
       after it. */
    int full = listener(7250, 0);
    int f1 = tcp_socket();
    int fe = connect_to(f1, 7250);
    usleep(50000);
    int f2 = tcp_socket();
    set_int(f2, SOL_TCP_LEVEL, TCP_USER_TIMEOUT, 500);
    long t0 = now_ms();
    /* The SYN is sent again after about one second. By then the 500 ms have passed and the connect
       ends, so it takes longer than the timeout itself. The 5-second send timeout of tcp_socket
       lies well above and would have given a different error. */
    int e = connect_to(f2, 7250);
    long took = now_ms() - t0;
    tap_ok(fe == 0 && e == -ETIMEDOUT && took >= 500 && took < 3500,
           "TCP_USER_TIMEOUT 500 ms: a connect to a full listener fails with ETIMEDOUT after %ld ms (%d)", took, e);
    close(f1);
    close(f2);
    close(full);
}

static int repair_as_user(void *arg)
{
    (void)arg;
    if (setgid(USER_A) != 0 || setuid(USER_A) != 0)
        return 2;
    int fd = tcp_socket();
    /* Repair mode lets a process set the sequence numbers of a connection, so it needs the network
       administration capability, which is gone with root's user id. */
    return set_int(fd, SOL_TCP_LEVEL, TCP_REPAIR, TCP_REPAIR_ON) == -EPERM ? 0 : 3;
}

static void check_repair(int lfd, uint16_t lport)
{
    tap_child("TCP_REPAIR is refused to a user (EPERM)", repair_as_user, NULL, TAP_CHILD_EXITS, 0);
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    send(c, "q", 1, 0);
    char b;
    recv(s, &b, 1, 0);
    int on = set_int(c, SOL_TCP_LEVEL, TCP_REPAIR, TCP_REPAIR_ON);
    /* TCP_QUEUE_SEQ refers to the queue chosen last, so the choice has to be made before each
       reading or setting of a sequence number. */
    int q = set_int(c, SOL_TCP_LEVEL, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE);
    unsigned seq = 0;
    socklen_t len = sizeof seq;
    int g = getsockopt(c, SOL_TCP_LEVEL, TCP_QUEUE_SEQ, &seq, &len);
    struct tcp_repair_window w;
    socklen_t wlen = sizeof w;
    int gw = getsockopt(c, SOL_TCP_LEVEL, TCP_REPAIR_WINDOW, &w, &wlen);
    struct proc_line pl;
    int np = proc_tcp_line(local_port(c), lport, &pl);
    tap_ok(ok && on == 0 && q == 0 && g == 0 && gw == 0 && wlen == sizeof w && w.snd_wnd > 0 && w.rcv_wnd > 0 &&
               np == 20,
           "root: TCP_REPAIR on an established connection, the send queue's sequence, TCP_REPAIR_WINDOW (%d %d %d %d)",
           on, q, g, gw);

    /* A socket put together in repair mode connects without a handshake. */
    int r = tcp_socket();
    /* The order is fixed: repair mode first, then a queue and its number for each direction, and
       the connect last, since the numbers can be set only while the socket is closed. */
    set_int(r, SOL_TCP_LEVEL, TCP_REPAIR, TCP_REPAIR_ON);
    set_int(r, SOL_TCP_LEVEL, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE);
    set_int(r, SOL_TCP_LEVEL, TCP_QUEUE_SEQ, 1000);
    set_int(r, SOL_TCP_LEVEL, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE);
    set_int(r, SOL_TCP_LEVEL, TCP_QUEUE_SEQ, 2000);
    bind_to(r, INADDR_LOOPBACK, 7240);
    unsigned segs = 0;
    /* No socket listens on 7299, so a SYN would have been refused. Success together with a count
       of 0 segments sent shows that the socket was simply put into the established state. */
    int ce = connect_to(r, 7299);
    struct tcp_info ti;
    tcp_info_of(r, &ti);
    segs = ti.tcpi_segs_out;
    /* The numbers are read back for each queue in turn. They must be the ones set, as no SYN went
       out to use one up. */
    set_int(r, SOL_TCP_LEVEL, TCP_REPAIR_QUEUE, TCP_SEND_QUEUE);
    len = sizeof seq;
    getsockopt(r, SOL_TCP_LEVEL, TCP_QUEUE_SEQ, &seq, &len);
    unsigned rseq = 0;
    set_int(r, SOL_TCP_LEVEL, TCP_REPAIR_QUEUE, TCP_RECV_QUEUE);
    len = sizeof rseq;
    getsockopt(r, SOL_TCP_LEVEL, TCP_QUEUE_SEQ, &rseq, &len);
    tap_ok(ce == 0 && ti.tcpi_state == ST_ESTABLISHED && segs == 0 && seq == 1000 && rseq == 2000,
           "a repaired socket connects to a closed port without sending: established, sequences 1000 and 2000 (%d, "
           "%u, %u, %u)",
           ce, ti.tcpi_state, seq, rseq);
    /* Closed in repair mode: nothing goes out, not even a reset. */
    close(r);
    /* Repair mode is left before the close, so this connection ends in the normal way, unlike r
       above. */
    set_int(c, SOL_TCP_LEVEL, TCP_REPAIR, TCP_REPAIR_OFF);
    close(c);
    close(s);
}

static void check_zerocopy_send(int lfd, uint16_t lport)
{
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    /* A MSG_ZEROCOPY send is honoured only on a socket that has this option on. */
    int e = set_int(c, SOL_SOCKET, SO_ZEROCOPY, 1);
    /* The kernel may read these pages until it reports completion, so the buffer is static and is
       not written to after the sends. */
    static unsigned char buf[32768];
    for (size_t i = 0; i < sizeof buf; i++)
        buf[i] = pattern_at(i);
    ssize_t n1 = send(c, buf, sizeof buf, MSG_ZEROCOPY);
    ssize_t n2 = send(c, buf, 1000, MSG_ZEROCOPY);
    int got = drain(s, sizeof buf + 1000);
    /* One notification covering both sends (0 to 1), or one each. */
    unsigned lo = ~0u, hi = 0;
    int origin_ok = 1, notes = 0;
    /* Each zero-copy send has a number, starting at 0, and a notification names a first and a last
       one. Taking the smallest and the largest over the notifications gives 0 and 1, be it one
       note 0-1 or the notes 0-0 and 1-1. The loop ends when number 1 is covered, or after 20 tries
       20 ms apart. */
    for (int tries = 0; tries < 20 && hi < 1; tries++) {
        char control[128];
        struct msghdr msg = {0};
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        if (recvmsg(c, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
            usleep(20000);
            continue;
        }
        for (struct cmsghdr *cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level != SOL_IP || cm->cmsg_type != IP_RECVERR)
                continue;
            struct sock_extended_err ee;
            /* Copied out so that the structure is read from properly aligned memory. */
            memcpy(&ee, CMSG_DATA(cm), sizeof ee);
            if (ee.ext_origin != SO_EE_ORIGIN_ZEROCOPY || ee.ext_errno != 0)
                origin_ok = 0;
            if (ee.ext_info < lo)
                lo = ee.ext_info;
            if (ee.ext_data > hi)
                hi = ee.ext_data;
            notes++;
        }
    }
    tap_ok(ok && e == 0 && n1 == (ssize_t)sizeof buf && n2 == 1000 && got == 0 && origin_ok && lo == 0 && hi == 1,
           "MSG_ZEROCOPY: two sends completed on the error queue as the range %u-%u (%d notes)", lo, hi, notes);
    close(c);
    close(s);
}

static void check_splice_sendfile(int lfd, uint16_t lport)
{
    enum { FILE_BYTES = 200000 };
    static unsigned char buf[FILE_BYTES];
    for (size_t i = 0; i < sizeof buf; i++)
        buf[i] = pattern_at(i);
    int f = open("/tcp-send.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    int wf = write(f, buf, sizeof buf) == (ssize_t)sizeof buf;
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    /* With an offset given, sendfile starts there, advances it by what was sent and leaves the
       file's own position alone. The check wants it at 200000 in the end. */
    off_t off = 0;
    pid_t pid = fork();
    if (pid == 0) {
        static unsigned char in[FILE_BYTES];
        size_t at = 0;
        while (at < sizeof in) {
            /* The child stops after a fixed number of bytes and not at an end of the stream, so
               the connection stays open for the splice part below. */
            ssize_t n = recv(s, in + at, sizeof in - at, 0);
            if (n <= 0)
                _exit(2);
            at += (size_t)n;
        }
        for (size_t i = 0; i < sizeof in; i++)
            if (in[i] != pattern_at(i))
                _exit(3);
        _exit(0);
    }
    size_t total = 0;
    while (total < FILE_BYTES) {
        /* sendfile may send less than asked for; each round asks for what is left, from the offset
           the call before has moved on. */
        ssize_t n = sendfile(c, f, &off, FILE_BYTES - total);
        if (n <= 0)
            break;
        total += (size_t)n;
    }
    int status = -1;
    waitpid(pid, &status, 0);
    tap_ok(ok && wf && total == FILE_BYTES && off == FILE_BYTES && WIFEXITED(status) && WEXITSTATUS(status) == 0,
           "sendfile of a 200000-byte file to a reader in another process (%zu, status %#x)", total, (unsigned)status);

    /* splice: socket to pipe to file, and the file's bytes match. */
    int p[2];
    pipe(p);
    int out = open("/tcp-recv.bin", O_RDWR | O_CREAT | O_TRUNC, 0644);
    /* The roles change: the child writes and the parent moves the data, as the 200000 bytes would
       not be sure to fit in the buffers. */
    pid = fork();
    if (pid == 0) {
        size_t at = 0;
        while (at < FILE_BYTES) {
            ssize_t n = send(c, buf + at, FILE_BYTES - at > 30000 ? 30000 : FILE_BYTES - at, 0);
            if (n <= 0)
                _exit(2);
            at += (size_t)n;
        }
        _exit(0);
    }
    size_t moved = 0;
    while (moved < FILE_BYTES) {
        /* Takes what the socket has, up to 65536 bytes, into the pipe. */
        ssize_t n = splice(s, NULL, p[1], NULL, 65536, SPLICE_F_MOVE);
        if (n <= 0)
            break;
        /* The pipe is emptied completely before the next round. If bytes stayed behind, it could
           fill up and the splice from the socket would block with nobody reading. A shorter move
           than n ends the loop, and the total then fails the check. */
        ssize_t m = splice(p[0], NULL, out, NULL, (size_t)n, SPLICE_F_MOVE);
        if (m != n)
            break;
        moved += (size_t)n;
    }
    waitpid(pid, &status, 0);
    static unsigned char back[FILE_BYTES];
    /* pread starts at the beginning although the splices have left the file's position at its end. */
    ssize_t rb = pread(out, back, sizeof back, 0);
    tap_ok(moved == FILE_BYTES && rb == FILE_BYTES && !memcmp(back, buf, sizeof buf) && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0,
           "splice from the socket through a pipe into a file: %zu bytes, as sent", moved);
    close(p[0]);
    close(p[1]);
    close(out);
    close(f);
    unlink("/tcp-send.bin");
    unlink("/tcp-recv.bin");
    close(c);
    close(s);
}

static void check_zerocopy_receive(int lfd, uint16_t lport)
{
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    enum { ZC_BYTES = 65536 };
    static unsigned char buf[ZC_BYTES], copy[ZC_BYTES];
    for (size_t i = 0; i < sizeof buf; i++)
        buf[i] = pattern_at(i + 5);
    send(c, buf, sizeof buf, 0);
    usleep(100000);
    /* Mapping the socket itself reserves the address range into which the kernel can later place
       received pages. */
    void *map = mmap(NULL, ZC_BYTES, PROT_READ, MAP_SHARED, s, 0);
    /* How the 65536 bytes divide is up to the kernel, depending on which of them lie in whole
       pages. The check accepts any split, also one with nothing mapped, as long as the three parts
       add up and match. */
    size_t mapped = 0, copied = 0, read_after = 0;
    int match = 1, gerr = 0;
    if (map != MAP_FAILED) {
        struct tcp_zerocopy_receive zc;
        memset(&zc, 0, sizeof zc);
        zc.address = (uintptr_t)map;
        zc.length = ZC_BYTES;
        /* The copy buffer takes data that cannot be mapped, so one call can fetch both kinds. */
        zc.copybuf_address = (uintptr_t)copy;
        zc.copybuf_len = ZC_BYTES;
        socklen_t zlen = sizeof zc;
        gerr = getsockopt(s, SOL_TCP_LEVEL, TCP_ZEROCOPY_RECEIVE, &zc, &zlen) == 0 ? 0 : -errno;
        if (!gerr) {
            /* The call changes the lengths in place: length becomes the number of bytes mapped and
               copybuf_len the number copied. A negative copybuf_len is an error and counts as
               nothing copied. The copied bytes follow the mapped ones in the stream, hence the
               offset in the comparison. */
            mapped = zc.length;
            copied = zc.copybuf_len > 0 ? (size_t)zc.copybuf_len : 0;
            if (memcmp(map, buf, mapped) || memcmp(copy, buf + mapped, copied))
                match = 0;
        }
    }
    /* What was neither mapped nor copied is read as usual. */
    while (mapped + copied + read_after < ZC_BYTES) {
        /* Continues behind the mapped and the copied part, and asks for no more than what is still
           missing. */
        ssize_t n = recv(s, copy, ZC_BYTES - mapped - copied - read_after, MSG_DONTWAIT);
        if (n <= 0)
            break;
        if (memcmp(copy, buf + mapped + copied + read_after, (size_t)n))
            match = 0;
        read_after += (size_t)n;
    }
    tap_ok(ok && map != MAP_FAILED && gerr == 0 && match && mapped + copied + read_after == ZC_BYTES,
           "TCP_ZEROCOPY_RECEIVE: %zu bytes mapped, %zu copied, %zu read after, all as sent (%d)", mapped, copied,
           read_after, gerr);
    if (map != MAP_FAILED)
        munmap(map, ZC_BYTES);
    close(c);
    close(s);
}

/* ---- settings and metrics ------------------------------------------- */

static void check_defaults(void)
{
    /* The values are compared as text, because 4294967295 does not fit a 32-bit long. The table
       describes an untouched system, so it has to be checked before the later checks change
       tcp_syncookies and tcp_fastopen. */
    static const struct {
        const char *name;
        const char *value;
    } rows[] = {
        {"tcp_ecn", "2"}, {"tcp_ecn_fallback", "1"}, {"tcp_base_mss", "1024"}, {"tcp_min_snd_mss", "48"},
        {"tcp_mtu_probe_floor", "48"}, {"tcp_probe_threshold", "8"}, {"tcp_probe_interval", "600"},
        {"tcp_keepalive_time", "7200"}, {"tcp_keepalive_probes", "9"}, {"tcp_keepalive_intvl", "75"},
        {"tcp_syn_retries", "6"}, {"tcp_synack_retries", "5"}, {"tcp_syncookies", "1"}, {"tcp_reordering", "3"},
        {"tcp_retries1", "3"}, {"tcp_retries2", "15"}, {"tcp_orphan_retries", "0"}, {"tcp_tw_reuse", "2"},
        {"tcp_fin_timeout", "60"}, {"tcp_notsent_lowat", "4294967295"}, {"tcp_no_ssthresh_metrics_save", "1"},
        {"tcp_sack", "1"}, {"tcp_window_scaling", "1"}, {"tcp_timestamps", "1"}, {"tcp_recovery", "1"},
        {"tcp_early_retrans", "3"}, {"tcp_tso_win_divisor", "3"}, {"tcp_tso_rtt_log", "9"}, {"tcp_autocorking", "1"},
        {"tcp_slow_start_after_idle", "1"}, {"tcp_retrans_collapse", "1"}, {"tcp_max_reordering", "300"},
        {"tcp_min_rtt_wlen", "300"}, {"tcp_adv_win_scale", "1"}, {"tcp_moderate_rcvbuf", "1"}, {"tcp_dsack", "1"},
        {"tcp_app_win", "31"}, {"tcp_frto", "2"}, {"tcp_min_tso_segs", "2"}, {"tcp_limit_output_bytes", "1048576"},
        {"tcp_challenge_ack_limit", "2147483647"}, {"tcp_invalid_ratelimit", "500"}, {"tcp_pacing_ss_ratio", "200"},
        {"tcp_pacing_ca_ratio", "120"}, {"tcp_comp_sack_delay_ns", "1000000"}, {"tcp_comp_sack_slack_ns", "100000"},
        {"tcp_comp_sack_nr", "44"}, {"tcp_backlog_ack_defer", "1"}, {"tcp_fastopen", "1"},
        {"tcp_fastopen_blackhole_timeout_sec", "0"}, {"tcp_plb_enabled", "0"}, {"tcp_plb_idle_rehash_rounds", "3"},
        {"tcp_plb_rehash_rounds", "12"}, {"tcp_plb_suspend_rto_sec", "60"}, {"tcp_plb_cong_thresh", "128"},
        {"tcp_syn_linear_timeouts", "4"}, {"tcp_shrink_window", "0"}, {"tcp_pingpong_thresh", "1"},
        {"tcp_mtu_probing", "0"}, {"tcp_rfc1337", "0"}, {"tcp_abort_on_overflow", "0"}, {"tcp_stdurg", "0"},
        {"tcp_no_metrics_save", "0"}, {"tcp_fwmark_accept", "0"}, {"tcp_l3mdev_accept", "0"},
        {"tcp_thin_linear_timeouts", "0"}, {"tcp_workaround_signed_windows", "0"}, {"tcp_migrate_req", "0"},
        {"tcp_reflect_tos", "0"}, {"tcp_child_ehash_entries", "0"},
    };
    int all = 1;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; i++) {
        char path[96];
        snprintf(path, sizeof path, "/proc/sys/net/ipv4/%s", rows[i].name);
        const char *v = net_slurp(path);
        size_t n = strlen(rows[i].value);
        /* The newline right behind the value makes the match exact; otherwise 1 would also accept
           15. */
        if (strncmp(v, rows[i].value, n) || v[n] != '\n') {
            tap_diag("%s reads \"%.30s\", not %s", rows[i].name, v, rows[i].value);
            all = 0;
        }
    }
    tap_ok(all, "the net.ipv4.tcp_* settings start at their defaults");
    long syn_backlog = read_file_long("/proc/sys/net/ipv4/tcp_max_syn_backlog");
    long tw = read_file_long("/proc/sys/net/ipv4/tcp_max_tw_buckets");
    /* A power of two has a single bit set, so tw & (tw - 1) is 0: 4096 & 4095 is 0, while 4097 &
       4096 is not. */
    tap_ok(syn_backlog >= 128 && tw > 0 && (tw & (tw - 1)) == 0,
           "tcp_max_syn_backlog %ld and tcp_max_tw_buckets %ld follow the hash size", syn_backlog, tw);
}

/* Collects over the whole dump: on_metrics hands the same structure to each message, and
   metrics_attr adds to it. */
struct metrics_seen {
    int lo_entries, vals_ok;
};

static void metrics_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    struct metrics_seen *m = arg;
    uint32_t addr;
    if (type == TCP_METRICS_ATTR_ADDR_IPV4 && len == 4) {
        memcpy(&addr, data, 4);
        if (addr == htonl(INADDR_LOOPBACK))
            m->lo_entries++;
    } else if (type == TCP_METRICS_ATTR_VALS && len >= 8) {
        m->vals_ok = 1;
    }
}

static void on_metrics(const struct nlmsghdr *h, void *arg)
{
    /* The attributes start after 16 bytes of netlink header and 4 of generic-netlink header. */
    net_walk_attrs((const unsigned char *)h + 20, h->nlmsg_len - 20, metrics_attr, arg);
}

static void family_id_attr(uint16_t type, const unsigned char *data, size_t len, void *arg)
{
    if (type == CTRL_ATTR_FAMILY_ID && len == 2)
        memcpy(arg, data, 2);
}

/* The id of the generic-netlink family name, or 0. */
static uint16_t genl_family(int fd, const char *name)
{
    struct genlmsghdr g = {CTRL_CMD_GETFAMILY, 1, 0};
    net_put_hdr(GENL_ID_CTRL, NLM_F_REQUEST, &g, sizeof g);
    /* The name is sent with its closing 0, hence the length plus one. */
    net_put_attr(CTRL_ATTR_FAMILY_NAME, name, (uint16_t)(strlen(name) + 1));
    struct nlmsghdr *h;
    uint16_t id = 0;
    /* id stays 0 when the request fails or the answer has no family id, and 0 is what the caller
       takes as not found. */
    if (net_get(fd, GENL_ID_CTRL, 20, &h) == 0)
        net_walk_attrs((const unsigned char *)h + 20, h->nlmsg_len - 20, family_id_attr, &id);
    return id;
}

static int metrics_del_as_user(void *arg)
{
    uint16_t id = *(uint16_t *)arg;
    if (setgid(USER_A) != 0 || setuid(USER_A) != 0)
        return 2;
    /* The socket is opened after root has been given up, because the kernel also looks at the
       rights of the one who opened it. */
    int fd = net_nl_socket(NETLINK_GENERIC);
    struct genlmsghdr g = {TCP_METRICS_CMD_DEL, 1, 0};
    uint32_t addr = htonl(INADDR_LOOPBACK);
    net_put_hdr(id, NLM_F_REQUEST, &g, sizeof g);
    net_put_attr(TCP_METRICS_ATTR_ADDR_IPV4, &addr, 4);
    return net_request(fd) == -EPERM ? 0 : 3;
}

static void check_metrics(int lfd, uint16_t lport)
{
    /* A connection with data both ways, closed: its peer gets an entry. */
    int c, s;
    /* The kernel keeps what it has learned about a peer when a connection closes. A byte in each
       direction gives both ends a round trip to measure. */
    if (pair(lfd, lport, &c, &s) == 0) {
        send(c, "m", 1, 0);
        char b;
        recv(s, &b, 1, 0);
        send(s, "n", 1, 0);
        recv(c, &b, 1, 0);
        close(c);
        usleep(20000);
        close(s);
        usleep(50000);
    }
    int fd = net_nl_socket(NETLINK_GENERIC);
    uint16_t id = genl_family(fd, "tcp_metrics");
    struct genlmsghdr g = {TCP_METRICS_CMD_GET, 1, 0};
    net_put_hdr(id, NLM_F_REQUEST, &g, sizeof g);
    struct metrics_seen seen = {0, 0};
    int n = net_dump(fd, on_metrics, &seen);
    tap_ok(id != 0 && n >= 1 && seen.lo_entries >= 1 && seen.vals_ok,
           "tcp_metrics (id %u): the dump lists 127.0.0.1 with its values (%d messages)", id, n);

    struct nlmsghdr *h;
    uint32_t addr = htonl(INADDR_LOOPBACK);
    /* The same GET is built twice, once with the address attribute and once without, so that the
       missing attribute is the one difference between success and EAFNOSUPPORT. */
    net_put_hdr(id, NLM_F_REQUEST, &g, sizeof g);
    net_put_attr(TCP_METRICS_ATTR_ADDR_IPV4, &addr, 4);
    int e_get = net_get(fd, id, 24, &h);
    net_put_hdr(id, NLM_F_REQUEST, &g, sizeof g);
    int e_none = net_get(fd, id, 24, &h);
    tap_ok(e_get == 0 && e_none == -EAFNOSUPPORT,
           "GET for 127.0.0.1 answers; GET without an address is refused with EAFNOSUPPORT (%d, %d)",
           e_get, e_none);
    /* Comes before root's own delete, so the entry still exists and the refusal is one of
       permission. */
    tap_child("a user cannot delete metrics (EPERM)", metrics_del_as_user, &id, TAP_CHILD_EXITS, 0);
    struct genlmsghdr gd = {TCP_METRICS_CMD_DEL, 1, 0};
    net_put_hdr(id, NLM_F_REQUEST, &gd, sizeof gd);
    net_put_attr(TCP_METRICS_ATTR_ADDR_IPV4, &addr, 4);
    int e_del = net_request(fd);
    net_put_hdr(id, NLM_F_REQUEST, &g, sizeof g);
    net_put_attr(TCP_METRICS_ATTR_ADDR_IPV4, &addr, 4);
    /* ESRCH says that the entry is gone; the same request was answered before the delete. */
    int e_gone = net_get(fd, id, 24, &h);
    tap_ok(e_del == 0 && e_gone == -ESRCH, "root deletes the entry; a GET then fails (%d, %d)", e_del, e_gone);
    close(fd);
}

/*
 * MSG_FASTOPEN over lo with the server side on (tcp_fastopen 3): the first
 * sendto asks for a cookie and sends its data after the handshake; the
 * second carries its data in the SYN, and the listener's child has it on
 * accept.
 */
static void check_fastopen(void)
{
    long saved = read_file_long("/proc/sys/net/ipv4/tcp_fastopen");
    /* The setting is a bit mask: 1 allows it for clients and 2 for servers, and both ends are on
       this machine. */
    int set = write_file_int("/proc/sys/net/ipv4/tcp_fastopen", 3);
    int lfd = listener(7100, 8);
    /* The value is the number of fast-open requests the listener may have pending; without it the
       listener would not take data in a SYN. */
    int q = lfd >= 0 ? set_int(lfd, SOL_TCP_LEVEL, TCP_FASTOPEN, 8) : -1;
    struct sockaddr_in to = lo_addr(7100);
    int sent[2] = {-1, -1}, got[2] = {-1, -1}, syn_data[2] = {-1, -1};
    char buf[16];
    /* The second round depends on the first, in which the client receives the cookie and keeps it
       for this address. Without a listener the rounds are skipped and the results stay at -1,
       which fails both checks. */
    for (int round = 0; round < 2 && lfd >= 0; round++) {
        int c = tcp_socket();
        static const char *const msgs[2] = {"first", "second"};
        size_t n = strlen(msgs[round]);
        /* With MSG_FASTOPEN this one call connects and sends, so no connect comes before it. */
        sent[round] = (int)sendto(c, msgs[round], n, MSG_FASTOPEN, (struct sockaddr *)&to, sizeof to);
        int s = accept(lfd, NULL, NULL);
        if (s >= 0 && poll_events(s, POLLIN, 2000) > 0) {
            got[round] = (int)recv(s, buf, sizeof buf, MSG_DONTWAIT);
            /* -2 stands for data that came but was wrong, apart from -1 for data that did not
               come. */
            if (got[round] != (int)n || memcmp(buf, msgs[round], n))
                got[round] = -2;
        }
        struct tcp_info ti;
        /* The flag tells whether the data sent in the SYN was acknowledged. It is read from the
           client's socket while that is open, and it is what separates the two rounds, as the data
           arrives in both. */
        if (tcp_info_of(c, &ti) > 0)
            syn_data[round] = !!(ti.tcpi_options & TCPI_OPT_SYN_DATA);
        close(c);
        if (s >= 0)
            close(s);
    }
    tap_ok(set == 0 && q == 0 && sent[0] == 5 && got[0] == 5 && syn_data[0] == 0,
           "MSG_FASTOPEN without a cookie: the data follows the handshake (%d, %d, %d, %d, %d)", set, q, sent[0],
           got[0], syn_data[0]);
    tap_ok(sent[1] == 6 && got[1] == 6 && syn_data[1] == 1,
           "MSG_FASTOPEN with the cookie: the data rides in the SYN and is there on accept (%d, %d, %d)", sent[1],
           got[1], syn_data[1]);
    if (lfd >= 0)
        close(lfd);
    /* Puts back the value that was found and not a fixed one. */
    write_file_int("/proc/sys/net/ipv4/tcp_fastopen", saved);
}

/* ---- accept4, shutdown of each direction, peeking, epoll connect ---- */

/* The file status and descriptor flags of fd: O_NONBLOCK and FD_CLOEXEC
   as bits 1 and 2 (or -1 when either cannot be read). */
static int fd_flag_bits(int fd)
{
    /* O_NONBLOCK belongs to the open file and FD_CLOEXEC to the descriptor, so they are read by
       two different calls. A socket with both gives 1 | 2, which is 3. */
    int fl = fcntl(fd, F_GETFL), fdf = fcntl(fd, F_GETFD);
    if (fl < 0 || fdf < 0)
        return -1;
    return ((fl & O_NONBLOCK) ? 1 : 0) | ((fdf & FD_CLOEXEC) ? 2 : 0);
}

static void check_accept4(void)
{
    /* A non-blocking listener: what the accepted sockets carry comes from
       accept4's flags alone. */
    int lfd = listener(7240, 8);
    fcntl(lfd, F_SETFL, O_NONBLOCK);
    int c1 = tcp_socket(), c2 = tcp_socket(), c3 = tcp_socket();
    /* The results are joined with or, so ce is 0 only when the three connects have all succeeded. */
    int ce = connect_to(c1, 7240) | connect_to(c2, 7240) | connect_to(c3, 7240);
    poll_events(lfd, POLLIN, 2000);
    /* The system call itself: the C library retries a refused accept4 as
       a plain accept. */
    int bad = syscall(SYS_accept4, lfd, NULL, NULL, SOCK_NONBLOCK | 0x4) < 0 ? errno : 0;
    struct sockaddr_in peer;
    socklen_t plen = sizeof peer;
    /* Connections come off the queue in the order they were made, so this one belongs to c1; the
       port check below relies on that. */
    int both = accept4(lfd, (struct sockaddr *)&peer, &plen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    int nb = accept4(lfd, NULL, NULL, SOCK_NONBLOCK);
    int none = accept4(lfd, NULL, NULL, 0);
    int fb = fd_flag_bits(both), fn = fd_flag_bits(nb), f0 = fd_flag_bits(none);
    tap_ok(ce == 0 && bad == EINVAL && both >= 0 && fb == 3 && fn == 1 && f0 == 0,
           "accept4: an unknown flag is EINVAL; SOCK_NONBLOCK and SOCK_CLOEXEC set O_NONBLOCK and FD_CLOEXEC on the "
           "accepted socket alone, not the listener's O_NONBLOCK (%d, %d, %d, %d)",
           bad, fb, fn, f0);
    char b;
    ssize_t r = recv(both, &b, 1, 0);
    int rerr = errno;
    tap_ok(plen == sizeof peer && peer.sin_family == AF_INET && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK) &&
               ntohs(peer.sin_port) == local_port(c1) && r < 0 && rerr == EAGAIN,
           "the accepted non-blocking socket names its peer and reads EAGAIN when empty (%zd, %d)", r, rerr);
    close(both);
    close(nb);
    close(none);
    close(c1);
    close(c2);
    close(c3);
    close(lfd);
}

static void check_shutdown_read(int lfd, uint16_t lport)
{
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    ok = ok && send(c, "before", 6, 0) == 6;
    /* The bytes must be in the server's queue before the shutdown, since the check is about data
       that was already there. */
    usleep(50000);
    int sd = shutdown(s, SHUT_RD);
    char buf[16];
    ssize_t queued = recv(s, buf, sizeof buf, 0);
    long t0 = now_ms();
    /* With the receiving side shut, an empty queue reads as the end. The time is measured because
       an open socket would have waited here for the 5-second timeout. */
    ssize_t eof = recv(s, buf, sizeof buf, 0);
    long waited = now_ms() - t0;
    int rev = poll_events(s, POLLIN | POLLRDHUP | POLLOUT, 0);
    struct tcp_info si;
    tcp_info_of(s, &si);
    tap_ok(ok && sd == 0 && queued == 6 && !memcmp(buf, "before", 6) && eof == 0 && waited < 1000 &&
               (rev & (POLLIN | POLLRDHUP | POLLOUT)) == (POLLIN | POLLRDHUP | POLLOUT) &&
               si.tcpi_state == ST_ESTABLISHED,
           "shutdown(SHUT_RD): queued data still reads, then the end at once; POLLIN|POLLRDHUP; still ESTABLISHED "
           "(%zd, %zd, %#x, %u)",
           queued, eof, rev, si.tcpi_state);
    /* Nothing went to the peer: it sees no end and both can still send. */
    ssize_t quiet = recv(c, buf, sizeof buf, MSG_DONTWAIT);
    int qerr = errno;
    ssize_t back = send(s, "reply", 5, 0);
    ssize_t got = recv(c, buf, sizeof buf, 0);
    /* What the peer sends after the shutdown is still queued and read. */
    ssize_t later = send(c, "later", 5, 0);
    usleep(50000);
    char buf2[16];
    ssize_t after = recv(s, buf2, sizeof buf2, 0);
    tap_ok(quiet < 0 && qerr == EAGAIN && back == 5 && got == 5 && !memcmp(buf, "reply", 5) && later == 5 &&
               after == 5 && !memcmp(buf2, "later", 5),
           "the peer reads no end, gets what the shut reader writes, and what it sends later is read (%zd, %zd, %zd)",
           back, got, after);

    /* Both directions at once. */
    int both = shutdown(c, SHUT_RDWR);
    usleep(50000);
    ssize_t peer_eof = recv(s, buf, sizeof buf, 0);
    int crev = poll_events(c, POLLIN | POLLOUT, 0);
    /* SIGPIPE has its default action again, so the flag is needed to get EPIPE as a return value. */
    ssize_t w = send(c, "x", 1, MSG_NOSIGNAL);
    int werr = errno;
    struct tcp_info ci;
    tcp_info_of(c, &ci);
    /* The directions are numbered 0 to 2, which makes 3 the first invalid one. */
    int bad = shutdown(c, 3) < 0 ? errno : 0;
    int fresh = tcp_socket();
    int unconnected = shutdown(fresh, SHUT_RD) < 0 ? errno : 0;
    tap_ok(both == 0 && peer_eof == 0 && (crev & POLLHUP) && w < 0 && werr == EPIPE && ci.tcpi_state == ST_FIN_WAIT2 &&
               bad == EINVAL && unconnected == ENOTCONN,
           "shutdown(SHUT_RDWR): the peer reads the end, POLLHUP, EPIPE, FIN_WAIT2; how 3 EINVAL; unconnected ENOTCONN "
           "(%#x, %d, %u, %d, %d)",
           crev, werr, ci.tcpi_state, bad, unconnected);
    /* Data for an end whose receiving side is shut in FIN_WAIT2 draws a
       reset, which a sender in CLOSE_WAIT takes as EPIPE. */
    ssize_t late = send(s, "late", 4, 0);
    usleep(50000);
    int lerr = get_int(s, SOL_SOCKET, SO_ERROR);
    tcp_info_of(c, &ci);
    tcp_info_of(s, &si);
    tap_ok(late == 4 && lerr == EPIPE && ci.tcpi_state == ST_CLOSE && si.tcpi_state == ST_CLOSE,
           "data sent to it then is answered by a reset: the sender's SO_ERROR is EPIPE, both ends closed (%d, %u, %u)",
           lerr, ci.tcpi_state, si.tcpi_state);
    close(fresh);
    close(c);
    close(s);
}

static void check_peek(int lfd, uint16_t lport)
{
    int c, s;
    int ok = pair(lfd, lport, &c, &s) == 0;
    ok = ok && send(c, "peekaboo", 8, 0) == 8;
    usleep(50000);
    char a[16] = {0}, b[16] = {0}, d[16] = {0};
    /* The second peek starts at the first byte again, not after the 4 bytes of the first one, so a
       peek moves nothing forward. */
    ssize_t p1 = recv(s, a, 4, MSG_PEEK);
    ssize_t p2 = recv(s, b, sizeof b, MSG_PEEK);
    int inq = -1;
    ioctl(s, FIONREAD, &inq);
    ssize_t r = recv(s, d, sizeof d, 0);
    /* The real read has emptied the queue, and MSG_DONTWAIT gives EAGAIN at once where a plain
       peek would wait. */
    ssize_t empty = recv(s, a, sizeof a, MSG_PEEK | MSG_DONTWAIT);
    int eerr = errno;
    tap_ok(ok && p1 == 4 && !memcmp(a, "peek", 4) && p2 == 8 && !memcmp(b, "peekaboo", 8) && inq == 8 && r == 8 &&
               !memcmp(d, "peekaboo", 8) && empty < 0 && eerr == EAGAIN,
           "MSG_PEEK leaves the bytes queued: two peeks and the read see the same 8, then EAGAIN (%zd, %zd, %d, %zd)",
           p1, p2, inq, r);
    /* A peek across the end returns the data and leaves the end to read. */
    send(c, "xyz", 3, 0);
    shutdown(c, SHUT_WR);
    usleep(50000);
    /* Data and FIN are both here by now. Had a peek used up the end, the last read below would
       wait for its timeout instead of returning 0. */
    ssize_t q1 = recv(s, a, sizeof a, MSG_PEEK);
    ssize_t q2 = recv(s, b, sizeof b, MSG_PEEK);
    ssize_t q3 = recv(s, d, sizeof d, 0);
    ssize_t end = recv(s, d, sizeof d, 0);
    /* Peeking at an offset is for datagram sockets. */
    int po = set_int(s, SOL_SOCKET, SO_PEEK_OFF, 0);
    tap_ok(q1 == 3 && q2 == 3 && q3 == 3 && !memcmp(d, "xyz", 3) && end == 0 && po == -EOPNOTSUPP,
           "a peek before the peer's FIN returns the data and does not consume the end; SO_PEEK_OFF is EOPNOTSUPP "
           "(%zd, %zd, %zd, %zd, %d)",
           q1, q2, q3, end, po);
    close(c);
    close(s);
}

/* Non-blocking connects waited for with epoll: one to a listener becomes
   writable with no error, one to a closed port reports the refusal. */
static void check_epoll_connect(void)
{
    /* The listener is on 7245, while nothing listens on 7246. */
    int lfd = listener(7245, 4);
    int good = nb_connect(7245), refused = nb_connect(7246);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    struct epoll_event ev = {EPOLLOUT, {.fd = good}};
    epoll_ctl(ep, EPOLL_CTL_ADD, good, &ev);
    /* epoll_ctl copies the event, so the same variable can be filled again for the second socket. */
    ev.data.fd = refused;
    epoll_ctl(ep, EPOLL_CTL_ADD, refused, &ev);
    unsigned good_ev = 0, refused_ev = 0;
    /* The two outcomes may come in different rounds, so the waiting goes on until both have been
       seen, four rounds at most. A socket that is already done is reported again, since the
       registration is level-triggered, and just overwrites its own value. */
    for (int i = 0; i < 4 && !(good_ev && refused_ev); i++) {
        struct epoll_event out[2];
        int n = epoll_wait(ep, out, 2, 2000);
        for (int k = 0; k < n; k++) {
            if (out[k].data.fd == good)
                good_ev = out[k].events;
            else if (out[k].data.fd == refused)
                refused_ev = out[k].events;
        }
    }
    int gerr = -1, rerr = -1;
    socklen_t len = sizeof gerr;
    getsockopt(good, SOL_SOCKET, SO_ERROR, &gerr, &len);
    /* The length is an in and out value and is set again before each use. */
    len = sizeof rerr;
    getsockopt(refused, SOL_SOCKET, SO_ERROR, &rerr, &len);
    int a = accept(lfd, NULL, NULL);
    ssize_t w = send(good, "e", 1, 0);
    char b = 0;
    ssize_t r = a >= 0 ? recv(a, &b, 1, 0) : -1;
    tap_ok(good >= 0 && (good_ev & EPOLLOUT) && !(good_ev & EPOLLERR) && gerr == 0 && w == 1 && r == 1 && b == 'e',
           "a non-blocking connect under epoll: EPOLLOUT, SO_ERROR 0, then data (%#x, %d)", good_ev, gerr);
    tap_ok(refused >= 0 && (refused_ev & (EPOLLERR | EPOLLHUP)) == (EPOLLERR | EPOLLHUP) && rerr == ECONNREFUSED,
           "one to a closed port: EPOLLERR|EPOLLHUP and SO_ERROR ECONNREFUSED (%#x, %d)", refused_ev, rerr);
    close(ep);
    close(a);
    close(good);
    close(refused);
    close(lfd);
}

/* A server whose end closed first holds its port in TIME_WAIT: a new
   listener takes the port with SO_REUSEADDR only. */
static void check_reuseaddr_time_wait(void)
{
    int lfd = listener(7250, 4);
    int c, s;
    int ok = pair(lfd, 7250, &c, &s) == 0;
    uint16_t cport = local_port(c);
    /* The side that closes first is the one that ends in TIME_WAIT. Closing s before c puts that
       state on the server's port 7250, and the pause lets the FIN arrive before c answers with its
       own. */
    close(s);
    usleep(50000);
    close(c);
    close(lfd);
    usleep(50000);
    struct proc_line tw;
    /* Here the local port is the server's and the remote one the client's, so the line belongs to
       the server's end. */
    int ntw = proc_tcp_line(7250, cport, &tw);
    int plain = bound(INADDR_LOOPBACK, 7250, 0, 0);
    /* The same bind as the one before except for SO_REUSEADDR, so the option alone makes the
       difference. */
    int reuse = bound(INADDR_LOOPBACK, 7250, 1, 0);
    int lst = reuse >= 0 ? listen(reuse, 4) : -1;
    /* A new client comes from another port, so its connection does not clash with the one in
       TIME_WAIT. It shows that the listener works and has not merely been bound. */
    int c2 = tcp_socket();
    int ce = connect_to(c2, 7250);
    int a2 = lst == 0 ? accept(reuse, NULL, NULL) : -1;
    tap_ok(ok && ntw == 15 && tw.state == ST_TIME_WAIT && plain == -EADDRINUSE && reuse >= 0 && lst == 0 && ce == 0 &&
               a2 >= 0,
           "with the server's end in TIME_WAIT a plain bind is EADDRINUSE; SO_REUSEADDR binds, listens and accepts "
           "(%u, %d, %d)",
           tw.state, plain, ce);
    close(a2);
    close(c2);
    if (plain >= 0)
        close(plain);
    if (reuse >= 0)
        close(reuse);
}

int main(void)
{
    /* The plan must equal the number of results printed. A new tap_ok or tap_child has to be added
       here, and an early exit from a check must still report as many results, as check_streams
       does when it gets no connection. */
    tap_plan(79);
    tap_timeout(150);
    net_mount_views();
    tap_diag("group tcp");

    int err = net_lo_ready();
    tap_ok(err == 0, "lo up with 127.0.0.1/8 (%d)", err);
    /* One listener serves most of the checks. They expect its queue to be empty when they start,
       so a connection left there would be handed to the next one as the wrong peer. */
    int lfd = listener(7000, 64);
    tap_ok(lfd >= 0, "a listener on 127.0.0.1:7000");

    /* First of the checks, because several of the later ones change settings it compares. */
    check_defaults();
    check_bind_rules();
    check_port_ranges(lfd, 7000);
    check_backlog_and_nonblocking();
    check_defer_accept();
    check_cookie_storm();
    check_streams(lfd, 7000);
    check_tiny_rcvbuf();
    check_info_and_proc(lfd, 7000);
    check_options();
    check_congestion(lfd, 7000);
    check_write_patterns(lfd, 7000);
    check_keepalive_and_timeout(lfd, 7000);
    check_repair(lfd, 7000);
    check_zerocopy_send(lfd, 7000);
    check_splice_sendfile(lfd, 7000);
    check_zerocopy_receive(lfd, 7000);
    check_urgent(lfd, 7000);
    check_close_states(lfd, 7000);
    check_accept4();
    check_shutdown_read(lfd, 7000);
    check_peek(lfd, 7000);
    check_epoll_connect();
    check_reuseaddr_time_wait();
    check_metrics(lfd, 7000);
    check_fastopen();
    close(lfd);
    return tap_done();
}
