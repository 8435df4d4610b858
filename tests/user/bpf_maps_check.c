/*
 * Run as /init: the map types through bpf() on the board (TAP). A mappable
 * array shared between its mapping and the element commands; the per-CPU
 * layout; a hash map of 7-byte keys and an LRU hash against a small model
 * (without preallocation, an update that finds the element cache empty
 * changes nothing and succeeds once the cache's refill has run);
 * longest-prefix matches; queue and stack order; the bloom filter; the
 * ring buffer's mapping rules; and UDP sockets of one SO_REUSEPORT group in
 * a socket array, whose slot empties when the socket closes. Last, a
 * syscall program run by BPF_PROG_TEST_RUN creates an array through the
 * command helper: the descriptor it returns is this process's, names an
 * array of the program's sizes and takes an update. Then a JIT'd program
 * fills an LRU hash past its size (an older key is evicted, the newest
 * stays), and a reader blocked in poll on a ring buffer wakes when a
 * program run by another process writes a record into it.
 */
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "orvek/bpf_abi.h"
#include "tap.h"

/* A failure comes back as -1 with the reason in errno. A caller therefore passes the result
   straight to err_of or reads errno before its next system call, as check_ringbuf does by saving
   it. */
static long bpf(int cmd, union bpf_attr *attr) { return syscall(361, cmd, attr, sizeof *attr); }

/* Gives the new map's descriptor, or -1 with errno set. It has no argument for map_extra, so
   check_bloom fills in the attribute itself. */
static int map_create(unsigned type, unsigned key_size, unsigned value_size, unsigned max_entries, unsigned flags)
{
    union bpf_attr a;
    /* Cleared by memset because an initializer of {0} names just the union's first member, and the
       kernel should see zero in the fields not set below. */
    memset(&a, 0, sizeof a);
    a.map_create.map_type = type;
    a.map_create.key_size = key_size;
    a.map_create.value_size = value_size;
    a.map_create.max_entries = max_entries;
    a.map_create.map_flags = flags;
    return (int)bpf(BPF_MAP_CREATE, &a);
}

/* One shape serves the lookup, update, delete, pop and walk commands. For BPF_MAP_GET_NEXT_KEY,
   value is where the next key is written, and a null key asks for the first one. Queues, stacks
   and the bloom filter have no key and pass 0. The result is raw, as from bpf. */
static long elem(int cmd, int fd, const void *key, void *value, uint64_t flags)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_elem.map_fd = (unsigned)fd;
    /* uintptr_t is unsigned, so a 32-bit pointer widens to the 64-bit field with zeros above it,
       not with copies of its top bit. */
    a.map_elem.key = (uintptr_t)key;
    a.map_elem.value = (uintptr_t)value;
    a.map_elem.flags = flags;
    return bpf(cmd, &a);
}

/* -errno or the result. */
static long err_of(long r) { return r < 0 ? -errno : r; }

/* Proves the sharing in both directions: a store through memory is read back by a command, then a
   command's update is read back from memory. */
static void check_mappable_array(void)
{
    int fd = map_create(BPF_MAP_TYPE_ARRAY, 4, 8, 3, BPF_F_MMAPABLE);
    if (!tap_ok(fd >= 0, "a mappable array of three 8-byte values"))
        return;
    /* Three values of 8 bytes take 24 bytes, which round up to one page. volatile makes the
       compiler perform the accesses as written, since system calls read and change this memory
       without its knowledge. */
    volatile uint64_t *v = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (!tap_ok(v != MAP_FAILED, "its values map as one shared page"))
        return;
    /* Element 2 lies at byte 16 of the page, so this also checks that values follow one another at
       8-byte steps. */
    v[2] = 0x1122334455667788ull;
    uint32_t key = 2;
    uint64_t got = 0;
    tap_ok(elem(BPF_MAP_LOOKUP_ELEM, fd, &key, &got, 0) == 0 && got == 0x1122334455667788ull,
           "a store through the mapping is what a lookup reads");
    uint64_t put = 42;
    key = 0;
    elem(BPF_MAP_UPDATE_ELEM, fd, &key, &put, 0);
    tap_ok(v[0] == 42, "an update is what the mapping shows");
    /* The 24 bytes end within the first page, so a request for 8192 goes past the map's memory.
       errno is read directly after this call, before anything else can change it. */
    void *two = mmap(0, 8192, PROT_READ, MAP_SHARED, fd, 0);
    tap_ok(two == MAP_FAILED && errno == EINVAL, "two pages do not map: EINVAL");
    munmap((void *)v, 4096);
    close(fd);
}

/* A per-CPU value is passed as one slot per possible CPU, each rounded up to 8 bytes, so 5 becomes
   8. The buffers here hold one slot; with two CPUs the commands would move 16 bytes and overrun
   them. */
static void check_percpu_array(void)
{
    int fd = map_create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 5, 2, 0);
    uint32_t key = 1;
    /* Bytes 6 to 8 lie beyond the 5-byte value but inside its slot, and the comparison of 8 bytes
       expects them back too. */
    unsigned char w[8] = {1, 2, 3, 4, 5, 6, 7, 8}, r[8] = {0};
    tap_ok(fd >= 0 && elem(BPF_MAP_UPDATE_ELEM, fd, &key, w, 0) == 0 &&
               elem(BPF_MAP_LOOKUP_ELEM, fd, &key, r, 0) == 0 && memcmp(w, r, 8) == 0,
           "a per-CPU array of 5-byte values takes and gives 8 bytes for the one CPU");
    /* With two entries the valid keys are 0 and 1, so 2 is the first one out of range. */
    key = 2;
    tap_ok(err_of(elem(BPF_MAP_UPDATE_ELEM, fd, &key, w, 0)) == -E2BIG, "a key past the end: E2BIG");
    tap_ok(map_create(BPF_MAP_TYPE_PERCPU_ARRAY, 4, 32769, 2, 0) < 0 && errno == E2BIG,
           "a per-CPU value above 32768 bytes: E2BIG");
    close(fd);
}

/* A small model: present flags and values of keys 0 .. 63 made 7 bytes. */
struct model {
    /* value[k] has meaning only while here[k] is 1, and count must equal the number of ones in
       here. Updates and deletes in check_hash change them together. */
    int here[64];
    uint64_t value[64];
    int count;
};

/* Spreads k over the 7 bytes. The first byte, k * 13 modulo 256, already differs for different k
   below 256 because 13 is odd, so no two model keys collide. For k = 1 the bytes are 13, 20, 27,
   34, 41, 48, 55. */
static void key7(unsigned k, unsigned char out[7])
{
    for (int i = 0; i < 7; i++)
        out[i] = (unsigned char)(k * 13 + i * 7);
}

/* The fixed seed makes a failing step repeat on the next run. The state carries over from one
   check_hash call to the next, so adding or removing a draw also changes the later sequence. */
static uint32_t rnd_state = 12345;
/* Arithmetic wraps modulo 2^32. The low bits of such a generator repeat quickly (the lowest just
   alternates), which is why choices are drawn from rnd() >> 8. */
static uint32_t rnd(void) { return rnd_state = rnd_state * 1103515245u + 12345u; }

/* Applies one random command at a time to the map and to the model and compares the results. It
   stops at the first difference, because from then on the model no longer describes the map and
   later reports would mislead. */
static void check_hash(unsigned flags, const char *what)
{
    int fd = map_create(BPF_MAP_TYPE_HASH, 7, 8, 16, flags);
    if (!tap_ok(fd >= 0, "%s: created", what))
        return;
    struct model m;
    memset(&m, 0, sizeof m);
    int bad = 0, waited = 0;
    for (int step = 0; step < 3000 && !bad; step++) {
        /* 40 possible keys against 16 entries make the map fill up, while repeated keys still turn
           up often. Operations 0 and 1 update, 2 looks up and 3 deletes, so about half the steps
           are updates. */
        unsigned k = (rnd() >> 8) % 40, op = (rnd() >> 8) % 4;
        unsigned char key[7];
        key7(k, key);
        uint64_t v = rnd(), got = 0;
        if (op < 2) {
            /* The three values are the update flags: 0 for either case, BPF_NOEXIST and BPF_EXIST. */
            uint64_t f = (rnd() >> 8) % 3;
            /* The order of the cases matters: the flags are judged before the room. With 16 keys
               held, an absent key gives ENOENT under BPF_EXIST but E2BIG under the other two
               flags, and a held key can still be replaced, as that adds no entry. */
            long want = m.here[k] && f == BPF_NOEXIST ? -EEXIST
                        : !m.here[k] && f == BPF_EXIST ? -ENOENT
                        : !m.here[k] && m.count == 16 ? -E2BIG
                                                      : 0;
            long r = err_of(elem(BPF_MAP_UPDATE_ELEM, fd, key, &v, f));
            /* Without preallocation each new element (a replacement too)
             * comes from the BPF object allocator's cache, which holds 4
             * units at first and is refilled by interrupt work queued as
             * it runs low. Updates made before an interrupt has let that
             * work run find the cache empty and fail with ENOMEM, changing
             * nothing. The key then reads as before, and once the process
             * has slept (a timer interrupt, so the refill, has come) the
             * same update gets the model's result. */
            for (int tries = 0; r == -ENOMEM && !want && (flags & BPF_F_NO_PREALLOC) && !bad; tries++) {
                /* The model has not been changed yet, so it still tells what the key must read as
                   after the failed update. */
                uint64_t before = 0;
                long lr = err_of(elem(BPF_MAP_LOOKUP_ELEM, fd, key, &before, 0));
                if (lr != (m.here[k] ? 0 : -ENOENT) || (m.here[k] && before != m.value[k])) {
                    tap_diag("%s: step %d: after an update of key %u failed with ENOMEM its lookup gave %ld value "
                             "%#llx, expected %d value %#llx",
                             what, step, k, lr, (unsigned long long)before, m.here[k] ? 0 : -ENOENT,
                             (unsigned long long)(m.here[k] ? m.value[k] : 0));
                    bad = 1;
                } else if (tries == 10) {
                    /* Reached after ten sleeps and retries. r is still -ENOMEM while want is 0, so
                       the comparison after the loop reports the step. */
                    break; /* the refill does not come: reported below */
                } else {
                    /* Sleeping, rather than retrying at once, gives an interrupt the chance to run
                       the refill. */
                    usleep(1000);
                    r = err_of(elem(BPF_MAP_UPDATE_ELEM, fd, key, &v, f));
                    /* Adds 1 when the retry no longer fails with ENOMEM, which also ends the loop,
                       so this counts updates and not sleeps. */
                    waited += r != -ENOMEM;
                }
            }
            if (bad) {
                /* reported above */
            } else if (r != want) {
                tap_diag("%s: step %d: update of key %u (flags %llu, value %#llx, %d keys held, key %s) gave %ld, "
                         "expected %ld",
                         what, step, k, (unsigned long long)f, (unsigned long long)v, m.count,
                         m.here[k] ? "held" : "absent", r, want);
                bad = 1;
            }
            /* The model follows the expected result; a refused update leaves it as it was. */
            if (!want) {
                /* Must come before here[k] is set: a new key adds 1 and a replacement 0, whereas
                   afterwards it would add 0 in both cases. */
                m.count += !m.here[k];
                m.here[k] = 1;
                m.value[k] = v;
            }
        } else if (op == 2) {
            long r = err_of(elem(BPF_MAP_LOOKUP_ELEM, fd, key, &got, 0));
            /* The value is compared only for a held key, since a failed lookup leaves got at 0 and
               the model's value may be left over from a deleted key. */
            if (r != (m.here[k] ? 0 : -ENOENT) || (m.here[k] && got != m.value[k])) {
                tap_diag("%s: step %d: lookup of key %u (%d keys held) gave %ld value %#llx, expected %d value %#llx",
                         what, step, k, m.count, r, (unsigned long long)got, m.here[k] ? 0 : -ENOENT,
                         (unsigned long long)(m.here[k] ? m.value[k] : 0));
                bad = 1;
            }
        } else {
            long r = err_of(elem(BPF_MAP_DELETE_ELEM, fd, key, 0, 0));
            if (r != (m.here[k] ? 0 : -ENOENT)) {
                tap_diag("%s: step %d: delete of key %u (%d keys held) gave %ld, expected %d", what, step, k, m.count,
                         r, m.here[k] ? 0 : -ENOENT);
                bad = 1;
            }
            /* Subtracts 1 for a held key and 0 for an absent one, so it has to precede the
               clearing of here[k]. */
            m.count -= m.here[k];
            m.here[k] = 0;
        }
    }
    /* A whole walk names every key once. */
    unsigned char cur[7], next[7];
    int seen = 0;
    long r = elem(BPF_MAP_GET_NEXT_KEY, fd, 0, next, 0);
    /* The walk normally ends when the command fails after the last key. The bound stops it at 65
       keys, more than the map can hold, should the walk go round in circles. */
    while (r == 0 && seen <= 64) {
        seen++;
        /* The found key becomes the starting point of the next call, in a buffer of its own so
           that input and output do not overlap. */
        memcpy(cur, next, 7);
        r = elem(BPF_MAP_GET_NEXT_KEY, fd, cur, next, 0);
    }
    if (waited)
        tap_diag("%s: the element cache was empty for %d updates, each succeeded after its refill", what, waited);
    if (seen != m.count)
        tap_diag("%s: the walk saw %d keys (it ended with %ld), the model holds %d", what, seen, err_of(r), m.count);
    tap_ok(!bad && seen == m.count, "%s: 3000 random commands as the model, the walk sees all %d keys", what, m.count);
    close(fd);
}

/* Counts the survivors without demanding which of keys 1 and 2 went; key 3, the last inserted, has
   to be among the two. */
static void check_lru(void)
{
    int fd = map_create(BPF_MAP_TYPE_LRU_HASH, 4, 8, 2, 0);
    uint32_t k;
    uint64_t v = 1;
    for (k = 1; k <= 3; k++)
        elem(BPF_MAP_UPDATE_ELEM, fd, &k, &v, 0);
    int present = 0;
    for (k = 1; k <= 3; k++)
        present += elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &v, 0) == 0;
    /* The loop left k at 4, so it is set back to the newest key. */
    k = 3;
    tap_ok(fd >= 0 && present == 2 && elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &v, 0) == 0,
           "an LRU hash of two takes a third key by evicting an older one");
    close(fd);
}

struct lpm4 {
    /* The length counts bits and is in the machine's byte order, while addr holds the address most
       significant byte first, the order in which the trie compares bits. Together they make the
       key size of 8. */
    uint32_t prefixlen;
    unsigned char addr[4];
};

static void check_lpm(void)
{
    /* The trie type demands BPF_F_NO_PREALLOC; creation without it is refused. */
    int fd = map_create(BPF_MAP_TYPE_LPM_TRIE, 8, 8, 8, BPF_F_NO_PREALLOC);
    struct lpm4 p16 = {16, {192, 168, 0, 0}}, p24 = {24, {192, 168, 1, 0}};
    /* Each value equals its entry's prefix length, so got tells which entry answered. */
    uint64_t v16 = 16, v24 = 24, got = 0;
    elem(BPF_MAP_UPDATE_ELEM, fd, &p16, &v16, 0);
    elem(BPF_MAP_UPDATE_ELEM, fd, &p24, &v24, 0);
    struct lpm4 a = {32, {192, 168, 1, 5}}, b = {32, {192, 168, 2, 5}}, c = {32, {10, 0, 0, 1}};
    int ok = fd >= 0 && elem(BPF_MAP_LOOKUP_ELEM, fd, &a, &got, 0) == 0 && got == 24;
    ok = ok && elem(BPF_MAP_LOOKUP_ELEM, fd, &b, &got, 0) == 0 && got == 16;
    ok = ok && elem(BPF_MAP_LOOKUP_ELEM, fd, &c, &got, 0) < 0 && errno == ENOENT;
    struct lpm4 first;
    /* The walk visits longer prefixes before the shorter ones that contain them, so the first key
       is the /24 although the /16 was inserted first. */
    ok = ok && elem(BPF_MAP_GET_NEXT_KEY, fd, 0, &first, 0) == 0 && first.prefixlen == 24;
    tap_ok(ok, "the LPM trie answers with the longest prefix and walks the /24 before the /16");
    close(fd);
}

static void check_queue_stack(void)
{
    /* Both types require a key size of 0, and their elements are reached by position alone. */
    int q = map_create(BPF_MAP_TYPE_QUEUE, 0, 4, 2, 0), s = map_create(BPF_MAP_TYPE_STACK, 0, 4, 2, 0);
    uint32_t v, out[2] = {0, 0};
    for (v = 1; v <= 2; v++) {
        elem(BPF_MAP_UPDATE_ELEM, q, 0, &v, 0);
        elem(BPF_MAP_UPDATE_ELEM, s, 0, &v, 0);
    }
    v = 3;
    /* Two values are held and two fit, so a third push with flags 0 is refused. With BPF_EXIST a
       push would drop the oldest value instead. */
    int full = err_of(elem(BPF_MAP_UPDATE_ELEM, q, 0, &v, 0)) == -E2BIG;
    /* The command removes the value it returns. Both maps were given 1 and then 2, so the
       different answers come from the order of removal alone. */
    elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, q, 0, &out[0], 0);
    elem(BPF_MAP_LOOKUP_AND_DELETE_ELEM, s, 0, &out[1], 0);
    tap_ok(q >= 0 && s >= 0 && full && out[0] == 1 && out[1] == 2,
           "the queue gives its oldest value, the stack its newest, a full one refuses: E2BIG");
    close(q);
    close(s);
}

/* A lookup passes a value in and succeeds if the filter may hold it. Bloom filters give no false
   negatives but can give false positives, so the check covers pushed values and makes no claim
   about others. */
static void check_bloom(void)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.map_create.map_type = BPF_MAP_TYPE_BLOOM_FILTER;
    a.map_create.value_size = 7;
    a.map_create.max_entries = 100;
    /* For this map type map_extra carries the number of hash functions. */
    a.map_create.map_extra = 3;
    int fd = (int)bpf(BPF_MAP_CREATE, &a);
    int missing = 0;
    for (unsigned k = 0; k < 30; k++) {
        unsigned char v[7];
        key7(k, v);
        elem(BPF_MAP_UPDATE_ELEM, fd, 0, v, 0);
    }
    for (unsigned k = 0; k < 30; k++) {
        unsigned char v[7];
        key7(k, v);
        missing += elem(BPF_MAP_LOOKUP_ELEM, fd, 0, v, 0) != 0;
    }
    tap_ok(fd >= 0 && missing == 0, "the bloom filter knows every value pushed (7-byte values, 3 hashes)");
    close(fd);
}

/* The mapping starts with the consumer's page, then the producer's, then the data pages twice in a
   row so that a record crossing the end reads as one piece. For 4096 bytes of data that makes 4
   pages. */
static void check_ringbuf(void)
{
    int fd = map_create(BPF_MAP_TYPE_RINGBUF, 0, 0, 4096, 0);
    void *cons = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    void *prod = mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 4096);
    /* Saved now because the next mmap may overwrite errno. It counts only if the producer mapping
       failed. */
    int prod_errno = errno;
    void *all = mmap(0, 4 * 4096, PROT_READ, MAP_SHARED, fd, 0);
    tap_ok(fd >= 0 && cons != MAP_FAILED && prod == MAP_FAILED && prod_errno == EPERM && all != MAP_FAILED,
           "a ring buffer maps its consumer page writable, its producer page only read-only: EPERM");
    if (all != MAP_FAILED) {
        /* Index 1024 of 4-byte words is byte 4096, the start of the producer's page. */
        const volatile uint32_t *pos = all;
        tap_ok(pos[0] == 0 && pos[1024] == 0, "the positions start at 0");
        munmap(all, 4 * 4096);
    } else {
        /* Keeps the number of TAP lines the same when the mapping failed. */
        tap_ok(0, "the positions start at 0");
    }
    if (cons != MAP_FAILED)
        munmap(cons, 4096);
    /* The data size must be a power of two and a multiple of the page size; 6144 is one and a half
       pages. */
    tap_ok(map_create(BPF_MAP_TYPE_RINGBUF, 0, 0, 6144, 0) < 0 && errno == EINVAL,
           "a ring of 6144 bytes is refused: EINVAL");
    close(fd);
}

/* SO_REUSEPORT is set before bind, and on both sockets, or the second bind to the port would fail.
   The zeroed address means any local address. */
static int udp_member(unsigned short port)
{
    int s = socket(AF_INET, SOCK_DGRAM, 0), one = 1;
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    if (s < 0 || setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) ||
        bind(s, (struct sockaddr *)&sin, sizeof sin))
        return -1;
    return s;
}

/* The 8-byte value has two meanings: an update takes a socket's descriptor, a lookup gives back
   the socket's cookie. Eight bytes are needed for the cookie. */
static void check_reuseport(void)
{
    int fd = map_create(BPF_MAP_TYPE_REUSEPORT_SOCKARRAY, 4, 8, 2, 0);
    int s1 = udp_member(40100), s2 = udp_member(40100);
    uint32_t k0 = 0, k1 = 1;
    uint64_t v1 = (uint64_t)s1, v2 = (uint64_t)s2, cookie = 0;
    int ok = fd >= 0 && s1 >= 0 && s2 >= 0;
    ok = ok && elem(BPF_MAP_UPDATE_ELEM, fd, &k0, &v1, 0) == 0 && elem(BPF_MAP_UPDATE_ELEM, fd, &k1, &v2, 0) == 0;
    tap_ok(ok, "two UDP sockets of one reuseport group go into a socket array");
    /* s1 already sits in slot 0, so placing it in slot 1 is refused even though the flags would
       allow replacing s2 there. */
    tap_ok(err_of(elem(BPF_MAP_UPDATE_ELEM, fd, &k1, &v1, 0)) == -EBUSY, "a socket goes into one slot only: EBUSY");
    tap_ok(elem(BPF_MAP_LOOKUP_ELEM, fd, &k0, &cookie, 0) == 0 && cookie != 0, "a lookup gives the socket's cookie");
    /* The map does not keep the socket alive: closing its last descriptor releases it and clears
       slot 0. */
    close(s1);
    tap_ok(err_of(elem(BPF_MAP_LOOKUP_ELEM, fd, &k0, &cookie, 0)) == -ENOENT,
           "closing a stored socket empties its slot");
    close(s2);
    close(fd);
}

/* Names the fields, so the order of the members in struct bpf_insn does not matter. It expands to
   a braced initializer, not an expression, which is why the code below declares a variable before
   copying an instruction into a program. */
#define I(c, d, s, o, k) {.code = (c), .dst_reg = (d), .src_reg = (s), .off = (o), .imm = (k)}

/* The program first clears all 48 bytes with six 8-byte stores and then writes four 4-byte fields
   at the record's start. The clearing matters twice: unset options must be zero, and the verifier
   wants the memory handed to the helper initialised. */
static void check_syscall_program(void)
{
    /* The creation record on the stack (48 bytes: type, key and value
     * sizes, entries, the rest zero), then bpf_sys_bpf(BPF_MAP_CREATE,
     * record, 48); the program returns what the command returned. */
    static const struct bpf_insn insns[] = {
        I(0x7a, 10, 0, -48, 0), I(0x7a, 10, 0, -40, 0), I(0x7a, 10, 0, -32, 0),
        I(0x7a, 10, 0, -24, 0), I(0x7a, 10, 0, -16, 0), I(0x7a, 10, 0, -8, 0),
        I(0x62, 10, 0, -48, BPF_MAP_TYPE_ARRAY), I(0x62, 10, 0, -44, 4), I(0x62, 10, 0, -40, 8),
        I(0x62, 10, 0, -36, 1),
        I(0xb7, 1, 0, 0, BPF_MAP_CREATE), I(0xbf, 2, 10, 0, 0), I(0x07, 2, 0, 0, -48), I(0xb7, 3, 0, 0, 48),
        I(0x85, 0, 0, 0, BPF_FUNC_sys_bpf), I(0x95, 0, 0, 0, 0),
    };
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_load.prog_type = BPF_PROG_TYPE_SYSCALL;
    /* Syscall programs are accepted only as sleepable ones. */
    a.prog_load.prog_flags = BPF_F_SLEEPABLE;
    a.prog_load.insns = (uintptr_t)insns;
    a.prog_load.insn_cnt = sizeof insns / sizeof insns[0];
    long prog = err_of(bpf(BPF_PROG_LOAD, &a));
    if (!tap_ok(prog >= 0, "a syscall program calling the command helper loads (%ld)", prog))
        return;
    unsigned char ctx[8] = {0};
    /* The test-run fields share the union's memory with the load fields, so leftovers would be
       taken for options of the run. */
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)prog;
    a.test.ctx_in = (uintptr_t)ctx;
    a.test.ctx_size_in = sizeof ctx;
    long r = err_of(bpf(BPF_PROG_TEST_RUN, &a));
    /* r tells whether the run took place, retval what the program returned. The cast turns an
       unsigned retval back into a negative error if the creation failed. */
    int made = (int)a.test.retval;
    struct bpf_map_info info;
    memset(&info, 0, sizeof info);
    union bpf_attr q;
    memset(&q, 0, sizeof q);
    q.info.bpf_fd = (unsigned)made;
    q.info.info_len = sizeof info;
    q.info.info = (uintptr_t)&info;
    /* made >= 0 is tested before the query is sent, so a failed creation is not looked up as a
       descriptor. */
    int known = r == 0 && made >= 0 && err_of(bpf(BPF_OBJ_GET_INFO_BY_FD, &q)) == 0;
    uint32_t key = 0;
    uint64_t value = 0x1122334455667788ull, back = 0;
    int works = known && err_of(elem(BPF_MAP_UPDATE_ELEM, made, &key, &value, 0)) == 0 &&
                err_of(elem(BPF_MAP_LOOKUP_ELEM, made, &key, &back, 0)) == 0 && back == value;
    tap_ok(works && info.type == BPF_MAP_TYPE_ARRAY && info.key_size == 4 && info.value_size == 8 &&
               info.max_entries == 1,
           "its test run creates an array whose descriptor is this process's (run %ld, descriptor %d)", r, made);
    /* The descriptor was opened in this process by the program's run, so it has to be closed here
       like one from map_create. */
    if (made >= 0)
        close(made);
    close((int)prog);
}

/* A sleepable syscall program of n instructions: its descriptor or -errno. */
static long load_syscall_program(const struct bpf_insn *insns, unsigned n)
{
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.prog_load.prog_type = BPF_PROG_TYPE_SYSCALL;
    a.prog_load.prog_flags = BPF_F_SLEEPABLE;
    a.prog_load.insns = (uintptr_t)insns;
    /* Counted in instructions, not bytes. */
    a.prog_load.insn_cnt = n;
    return err_of(bpf(BPF_PROG_LOAD, &a));
}

/* One BPF_PROG_TEST_RUN without a context: -errno, or 0 with the
 * program's result in *retval. */
static long test_run(int prog, uint32_t *retval)
{
    /* The context pointer and size stay zero. *retval is written on failure too, so callers check
       the returned result before relying on it. */
    union bpf_attr a;
    memset(&a, 0, sizeof a);
    a.test.prog_fd = (unsigned)prog;
    long r = err_of(bpf(BPF_PROG_TEST_RUN, &a));
    *retval = a.test.retval;
    return r;
}

/* r1 = the map behind fd (a 64-bit load of a map descriptor). */
static struct bpf_insn *load_map(struct bpf_insn *at, int fd)
{
    /* The instruction takes two slots, the second for the upper half of the 64-bit value, here
       zero. BPF_PSEUDO_MAP_FD in the source register marks the number as a descriptor, to be
       replaced by the map at load time. */
    struct bpf_insn lo = I(0x18, 1, BPF_PSEUDO_MAP_FD, 0, fd), hi = I(0, 0, 0, 0, 0);
    at[0] = lo;
    at[1] = hi;
    return at + 2;
}

static void check_lru_by_program(void)
{
    int fd = map_create(BPF_MAP_TYPE_LRU_HASH, 4, 8, 2, 0);
    /* For keys 1, 2, 3: bpf_map_update_elem(map, &key, &value, 0) with the
     * key as its value; the results are or-ed into the program's result. */
    struct bpf_insn insns[48], *p = insns;
    /* r7 gathers the results because helper calls preserve r6 to r9, while r1 to r5 are lost and
       are set up again for each key. */
    struct bpf_insn zero7 = I(0xb7, 7, 0, 0, 0);
    *p++ = zero7;
    for (int k = 1; k <= 3; k++) {
        /* The key takes 4 bytes at r10 - 4 and the value 8 bytes at r10 - 16, which keeps both
           aligned to their size. */
        struct bpf_insn step[] = {
            I(0x62, 10, 0, -4, k), I(0x7a, 10, 0, -16, k),
        };
        struct bpf_insn call[] = {
            I(0xbf, 2, 10, 0, 0), I(0x07, 2, 0, 0, -4), I(0xbf, 3, 10, 0, 0), I(0x07, 3, 0, 0, -16),
            I(0xb7, 4, 0, 0, 0), I(0x85, 0, 0, 0, BPF_FUNC_map_update_elem), I(0x4f, 7, 0, 0, 0),
        };
        memcpy(p, step, sizeof step);
        /* The copy above did not move p, so p + 2 skips its two instructions, and load_map returns
           the place after its own two. */
        p = load_map(p + 2, fd);
        memcpy(p, call, sizeof call);
        p += sizeof call / sizeof call[0];
    }
    struct bpf_insn tail[] = {I(0xbf, 0, 7, 0, 0), I(0x95, 0, 0, 0, 0)};
    memcpy(p, tail, sizeof tail);
    p += 2;
    /* Without a map the negative code takes the place of a descriptor, and the tests of prog >= 0
       below skip the query, the run and the close. */
    long prog = fd >= 0 ? load_syscall_program(insns, (unsigned)(p - insns)) : -EBADF;
    struct bpf_prog_info info;
    /* For a program the lengths in this record are requests as well: zero asks for the sizes
       without copying any code out. */
    memset(&info, 0, sizeof info);
    union bpf_attr q;
    memset(&q, 0, sizeof q);
    q.info.bpf_fd = (unsigned)prog;
    q.info.info_len = sizeof info;
    q.info.info = (uintptr_t)&info;
    int jited = prog >= 0 && err_of(bpf(BPF_OBJ_GET_INFO_BY_FD, &q)) == 0 && info.jited_prog_len > 0;
    tap_ok(jited, "a program updating an LRU hash loads and is JIT-compiled (%ld, %u bytes)", prog,
           info.jited_prog_len);
    /* Starts nonzero, so a program that did not load cannot look like one that returned 0. */
    uint32_t ret = ~0u;
    long r = prog >= 0 ? test_run((int)prog, &ret) : prog;
    int present = 0;
    uint32_t k;
    uint64_t v = 0;
    for (k = 1; k <= 3; k++)
        present += elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &v, 0) == 0;
    k = 3;
    tap_ok(r == 0 && ret == 0 && present == 2 && elem(BPF_MAP_LOOKUP_ELEM, fd, &k, &v, 0) == 0 && v == 3,
           "its run puts three keys into an LRU hash of two: an older one is evicted, the newest kept (run %ld, "
           "result %u, %d present)",
           r, ret, present);
    if (prog >= 0)
        close((int)prog);
    close(fd);
}

/* Shows that poll really sleeps and is woken: the ring is checked to be empty first, and the child
   writes while the parent waits. */
static void check_ringbuf_poll(void)
{
    int fd = map_create(BPF_MAP_TYPE_RINGBUF, 0, 0, 4096, 0);
    /* bpf_ringbuf_output(ring, the 8 bytes at r10 - 8, 8, 0); its result is
     * the program's. */
    struct bpf_insn insns[16], *p = insns;
    /* The 32-bit immediate is sign-extended to 64 bits. Its top bit is clear, so the upper half of
       the stored value is zero, as the comparison at the end expects. */
    struct bpf_insn store = I(0x7a, 10, 0, -8, 0x5a5a1234);
    *p++ = store;
    p = load_map(p, fd);
    struct bpf_insn call[] = {
        I(0xbf, 2, 10, 0, 0), I(0x07, 2, 0, 0, -8), I(0xb7, 3, 0, 0, 8), I(0xb7, 4, 0, 0, 0),
        I(0x85, 0, 0, 0, BPF_FUNC_ringbuf_output), I(0x95, 0, 0, 0, 0),
    };
    memcpy(p, call, sizeof call);
    p += sizeof call / sizeof call[0];
    long prog = fd >= 0 ? load_syscall_program(insns, (unsigned)(p - insns)) : -EBADF;
    const volatile uint32_t *ring = mmap(0, 4 * 4096, PROT_READ, MAP_SHARED, fd, 0);
    struct pollfd pfd = {.fd = fd, .events = POLLIN};
    /* A timeout of 0 returns at once, and the result 0 means nothing is readable yet. Otherwise
       the later poll could succeed without having waited. */
    int empty = poll(&pfd, 1, 0) == 0;
    pid_t child = prog >= 0 ? fork() : -1;
    if (child == 0) {
        /* The writer: after the reader has gone to sleep in poll. */
        usleep(200 * 1000);
        uint32_t ret = ~0u;
        /* _exit skips the stdio buffers copied by fork, so TAP lines the parent has not flushed
           are not printed twice. */
        _exit(test_run((int)prog, &ret) == 0 && ret == 0 ? 0 : 1);
    }
    /* Comes before waitpid: once the child has ended the record is there, and poll would return
       without sleeping. The limit of 10 seconds turns a missed wake-up into a failed check. */
    int ready = child > 0 ? poll(&pfd, 1, 10 * 1000) : -1;
    /* With no child to wait for, -1 does not read as a normal exit, so the check fails. */
    int status = -1;
    if (child > 0)
        waitpid(child, &status, 0);
    tap_ok(prog >= 0 && empty && ready == 1 && (pfd.revents & POLLIN) && WIFEXITED(status) &&
               WEXITSTATUS(status) == 0,
           "a reader blocked in poll on a ring buffer wakes when another process's program writes a record "
           "(program %ld, poll %d)",
           prog, ready);
    /* The producer position, then the record: its 8-byte header (length
     * first) and the program's 64-bit value. */
    uint32_t prod = ring != MAP_FAILED ? ring[1024] : 0, len = ring != MAP_FAILED ? ring[2048] : 0;
    /* Word 2048 is byte 8192, where the data pages begin after the two position pages. Word 2050
       lies 8 bytes further, past the header. */
    uint64_t value = ring != MAP_FAILED ? *(const volatile uint64_t *)(ring + 2050) : 0;
    /* The position advances by header and data together, 8 + 8 = 16. The header's length word also
       carries the busy and discard flags in its top bits, so a plain 8 means the record was
       committed. */
    tap_ok(prod == 16 && len == 8 && value == 0x5a5a1234u,
           "the record reads back through the mapping: 8 bytes, the program's value (producer %u, length %u)", prod,
           len);
    if (ring != MAP_FAILED)
        munmap((void *)ring, 4 * 4096);
    if (prog >= 0)
        close((int)prog);
    close(fd);
}

int main(void)
{
    /* The sum of the checks' TAP lines in call order: 5, 3, 2 + 2 for the hashes, 1, 1, 1, 1, 3,
       4, 2, 2 and 2. Adding a tap_ok means changing this number. */
    tap_plan(29);
    tap_timeout(60);
    check_mappable_array();
    check_percpu_array();
    check_hash(0, "a preallocated hash");
    check_hash(BPF_F_NO_PREALLOC, "a hash without preallocation");
    check_lru();
    check_lpm();
    check_queue_stack();
    check_bloom();
    check_ringbuf();
    check_reuseport();
    check_syscall_program();
    check_lru_by_program();
    check_ringbuf_poll();
    return tap_done();
}
