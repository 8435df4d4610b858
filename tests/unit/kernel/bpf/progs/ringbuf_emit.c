/* Ring-buffer records made by a program: each run writes one record of the
 * length, bytes and commit form the test put into "in" before the run, and
 * returns what the ring said (0, or the helper's error). */
typedef unsigned int __u32;
typedef unsigned long long __u64;

struct map_def {
    __u32 type, key_size, value_size, max_entries, map_flags;
};

/* Type 27: ring buffers of 16 KiB and of one page. */
struct map_def ring __attribute__((section("maps"), used)) = {27, 0, 0, 16384, 0};
struct map_def small_ring __attribute__((section("maps"), used)) = {27, 0, 0, 4096, 0};

enum { EMIT_OUTPUT = 0, EMIT_SUBMIT = 1, EMIT_DISCARD = 2, EMIT_SMALL = 0x10 };
#define RESERVED_LEN 40

struct input {
    __u32 mode;
    __u32 len;
    unsigned char bytes[4096] __attribute__((aligned(8)));
};
struct input in;

static long (*bpf_ringbuf_output)(void* ringbuf, void* data, __u64 size, __u64 flags) = (void*)130;
static void* (*bpf_ringbuf_reserve)(void* ringbuf, __u64 size, __u64 flags) = (void*)131;
static void (*bpf_ringbuf_submit)(void* data, __u64 flags) = (void*)132;
static void (*bpf_ringbuf_discard)(void* data, __u64 flags) = (void*)133;

__attribute__((section("syscall.s"), used)) int emit(void* ctx)
{
    __u32 mode = in.mode;
    void* target = (mode & EMIT_SMALL) ? (void*)&small_ring : (void*)&ring;
    mode &= ~EMIT_SMALL;
    if (mode == EMIT_OUTPUT)
        return (int)bpf_ringbuf_output(target, in.bytes, in.len & 4095, 0);
    __u64* p = bpf_ringbuf_reserve(&ring, RESERVED_LEN, 0);
    if (!p)
        return -11;
    /* Records start 8 bytes into the ring and are 8-byte aligned. */
    const __u64* from = (const __u64*)in.bytes;
    for (int i = 0; i < RESERVED_LEN / 8; i++)
        p[i] = from[i];
    if (mode == EMIT_SUBMIT)
        bpf_ringbuf_submit(p, 0);
    else
        bpf_ringbuf_discard(p, 0);
    return 0;
}

char _license[] __attribute__((section("license"), used)) = "GPL";
