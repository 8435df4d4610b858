/* A counter under a spin lock of the data section: the object loader makes
 * .bss an array map whose value type is the section's type, so the lock is
 * a special field of its value, and the program takes it around each
 * increment. */
struct bpf_spin_lock {
    unsigned int val;
};

static long (*bpf_spin_lock)(struct bpf_spin_lock *lock) = (void *)93;
static long (*bpf_spin_unlock)(struct bpf_spin_lock *lock) = (void *)94;

struct bpf_spin_lock g_lock;
unsigned int g_count;

__attribute__((section("syscall.s"), used)) int count_locked(void *ctx)
{
    bpf_spin_lock(&g_lock);
    g_count++;
    bpf_spin_unlock(&g_lock);
    return 0;
}
