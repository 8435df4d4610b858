// The programs of the CO-RE equivalence test, built twice: against the
// types a program expects (core_same_local.c) and against the kernel's own
// (core_same_kern.c). Every layout-dependent value goes through a CO-RE
// relocation, so relocating the first build against the second's types
// must give the second build.
#define SEC(name) __attribute__((section(name), used))

struct __sk_buff;

SEC("socket") int off_pid(struct __sk_buff* ctx)
{
    return __builtin_preserve_field_info(((struct task*)ctx)->pid, 0);
}

SEC("socket") int size_flags(struct __sk_buff* ctx)
{
    return __builtin_preserve_field_info(((struct task*)ctx)->flags, 1);
}

SEC("socket") int signed_prio(struct __sk_buff* ctx)
{
    return __builtin_preserve_field_info(((struct task*)ctx)->prio, 3);
}

SEC("socket") int shifts(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return __builtin_preserve_field_info(t->mode, 4) * 100 + __builtin_preserve_field_info(t->mode, 5) +
           __builtin_preserve_field_info(t->mode, 0) * 10000;
}

SEC("socket") int load_pid(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return t->pid + 1;
}

SEC("socket") int load_two(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return t->pid * 3 + t->prio;
}

SEC("socket") int nested(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return t->sched.weight + t->slots[2];
}

SEC("socket") int flavour(struct __sk_buff* ctx)
{
    struct SOCK* s = (void*)ctx;
    return s->b - s->a;
}

SEC("socket") int task_size(struct __sk_buff* ctx)
{
    return __builtin_preserve_type_info(*(struct task*)ctx, 1);
}

SEC("socket") int enum_b(struct __sk_buff* ctx)
{
    return __builtin_preserve_enum_value(*(typeof(enum state)*)ST_B, 1);
}
