// The map, map-element, program and link iterator targets ("bpf_map",
// "bpf_map_elem", "bpf_prog", "bpf_link"). The object walks follow the id
// spaces; the element walk of "bpf_map_elem" is the map type's own, this
// file only binds the map to the link.
#include <cstddef>

#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/cpumask.h>
#include <orvek/percpu.h>
#include <orvek/seq_file.h>

namespace orvek {

namespace {

// The register types the checker gives the buffer arguments of the context.
constexpr u32 REG_RDONLY_BUF_OR_NULL = 0x312;
constexpr u32 REG_BUF_OR_NULL = 0x112;

// The private data of the three object walks: the next id to look at.
struct bpf_iter_seq_id_info {
    // After a step this is the id of the object just returned, not the one after it, so a read
    // that resumes looks at that object's id first.
    u32 id;
};

// ---- Maps ------------------------------------------------------------------------------------

struct bpf_iter__bpf_map {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    // Null in the closing call made from the stop callback, so a program has to test it.
    bpf_ctx_slot<bpf_map*> map;
};

// Begins or resumes the walk at info->id, which is not reset between reads. The map returned
// carries a reference that next or stop drops.
void* bpf_map_seq_start(seq_file* seq, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_id_info*>(seq->private_);
    bpf_map* map = bpf_map_get_curr_or_next(&info->id);
    if (!map)
        return nullptr;
    // Leaves 0 as the position of a walk that has not yet found an object; an empty id space keeps
    // it there.
    if (*pos == 0)
        ++*pos;
    return map;
}

void* bpf_map_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_id_info*>(seq->private_);
    ++*pos;
    // Moves past the current map before the search, which would otherwise find it again. From id 4
    // it looks at 5 and, if 8 is the next live map, leaves 8 here.
    ++info->id;
    bpf_map_put(static_cast<bpf_map*>(v));
    return bpf_map_get_curr_or_next(&info->id);
}

// Shared by show and stop. The metadata and context live on this stack frame and are valid only
// while the program runs. With no program to run for this call, it succeeds without output.
int map_prog_run(seq_file* seq, void* v, bool in_stop)
{
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, in_stop);
    if (!prog)
        return 0;
    bpf_iter__bpf_map ctx = {&meta, static_cast<bpf_map*>(v)};
    return bpf_iter_run_prog(prog, &ctx);
}

int bpf_map_seq_show(seq_file* seq, void* v) { return map_prog_run(seq, v, false); }

// A null v means the walk reached its end: the program runs once more with a null map, so that it
// can print a summary. Any other v means the read stopped midway, and the reference held on that
// map is dropped instead.
void bpf_map_seq_stop(seq_file* seq, void* v)
{
    if (!v)
        (void)map_prog_run(seq, v, true);
    else
        bpf_map_put(static_cast<bpf_map*>(v));
}

const seq_operations bpf_map_seq_ops = {
    .start = bpf_map_seq_start,
    .stop = bpf_map_seq_stop,
    .next = bpf_map_seq_next,
    .show = bpf_map_seq_show,
};

// The private size gives each open iterator its own id cursor, so readers do not disturb one
// another.
const bpf_iter_seq_info bpf_map_seq_info = {
    .seq_ops = &bpf_map_seq_ops,
    .seq_priv_size = sizeof(bpf_iter_seq_id_info),
};

// PTR_MAYBE_NULL makes the checker demand a null test, needed because of the closing call. The
// record is not const, as bpf_map_iter_init fills in the type id.
bpf_iter_reg bpf_map_reg_info = {
    .target = "bpf_map",
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{offsetof(bpf_iter__bpf_map, map), PTR_TO_BTF_ID | PTR_MAYBE_NULL | PTR_TRUSTED, 0}},
    .seq_info = &bpf_map_seq_info,
};

// The key may only be read, while the value buffer may also be written. Both are bounded by the
// sizes checked when the map is attached.
bpf_iter_reg bpf_map_elem_reg_info = {
    .target = "bpf_map_elem",
    .attach_target = bpf_iter_attach_map,
    .detach_target = bpf_iter_detach_map,
    .show_fdinfo = bpf_iter_map_show_fdinfo,
    .fill_link_info = bpf_iter_map_fill_link_info,
    .ctx_arg_info_size = 2,
    .ctx_arg_info = {{offsetof(bpf_iter__bpf_map_elem, key), REG_RDONLY_BUF_OR_NULL, 0},
                     {offsetof(bpf_iter__bpf_map_elem, value), REG_BUF_OR_NULL, 0}},
    // The description comes from the attached map's type.
};

// ---- Programs --------------------------------------------------------------------------------

struct bpf_iter__bpf_prog {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<bpf_prog*> prog;
};

// The same protocol as the map walk, with program references: each object returned is owned by the
// walk until next or stop puts it.
void* bpf_prog_seq_start(seq_file* seq, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_id_info*>(seq->private_);
    bpf_prog* prog = bpf_prog_get_curr_or_next(&info->id);
    if (!prog)
        return nullptr;
    if (*pos == 0)
        ++*pos;
    return prog;
}

void* bpf_prog_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_id_info*>(seq->private_);
    ++*pos;
    ++info->id;
    bpf_prog_put(static_cast<bpf_prog*>(v));
    return bpf_prog_get_curr_or_next(&info->id);
}

int prog_prog_run(seq_file* seq, void* v, bool in_stop)
{
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, in_stop);
    if (!prog)
        return 0;
    bpf_iter__bpf_prog ctx = {&meta, static_cast<bpf_prog*>(v)};
    return bpf_iter_run_prog(prog, &ctx);
}

int bpf_prog_seq_show(seq_file* seq, void* v) { return prog_prog_run(seq, v, false); }

// As for maps, the closing call with a null program happens only at the end of the walk, not when
// a read pauses.
void bpf_prog_seq_stop(seq_file* seq, void* v)
{
    if (!v)
        (void)prog_prog_run(seq, v, true);
    else
        bpf_prog_put(static_cast<bpf_prog*>(v));
}

const seq_operations bpf_prog_seq_ops = {
    .start = bpf_prog_seq_start,
    .stop = bpf_prog_seq_stop,
    .next = bpf_prog_seq_next,
    .show = bpf_prog_seq_show,
};

const bpf_iter_seq_info bpf_prog_seq_info = {
    .seq_ops = &bpf_prog_seq_ops,
    .seq_priv_size = sizeof(bpf_iter_seq_id_info),
};

// Unlike the map argument, the program is not marked PTR_TRUSTED.
bpf_iter_reg bpf_prog_reg_info = {
    .target = "bpf_prog",
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{offsetof(bpf_iter__bpf_prog, prog), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
    .seq_info = &bpf_prog_seq_info,
};

// ---- Links -----------------------------------------------------------------------------------

struct bpf_iter__bpf_link {
    bpf_ctx_slot<bpf_iter_meta*> meta;
    bpf_ctx_slot<bpf_link*> link;
};

void* bpf_link_seq_start(seq_file* seq, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_id_info*>(seq->private_);
    bpf_link* link = bpf_link_get_curr_or_next(&info->id);
    if (!link)
        return nullptr;
    if (*pos == 0)
        ++*pos;
    return link;
}

// The reference on v is given up before the next link is sought; v must not be used after this
// call.
void* bpf_link_seq_next(seq_file* seq, void* v, loff_t* pos)
{
    auto* info = static_cast<bpf_iter_seq_id_info*>(seq->private_);
    ++*pos;
    ++info->id;
    bpf_link_put(static_cast<bpf_link*>(v));
    return bpf_link_get_curr_or_next(&info->id);
}

int link_prog_run(seq_file* seq, void* v, bool in_stop)
{
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, in_stop);
    if (!prog)
        return 0;
    bpf_iter__bpf_link ctx = {&meta, static_cast<bpf_link*>(v)};
    return bpf_iter_run_prog(prog, &ctx);
}

int bpf_link_seq_show(seq_file* seq, void* v) { return link_prog_run(seq, v, false); }

// A null v triggers the closing run, any other v is a link still to be released.
void bpf_link_seq_stop(seq_file* seq, void* v)
{
    if (!v)
        (void)link_prog_run(seq, v, true);
    else
        bpf_link_put(static_cast<bpf_link*>(v));
}

const seq_operations bpf_link_seq_ops = {
    .start = bpf_link_seq_start,
    .stop = bpf_link_seq_stop,
    .next = bpf_link_seq_next,
    .show = bpf_link_seq_show,
};

const bpf_iter_seq_info bpf_link_seq_info = {
    .seq_ops = &bpf_link_seq_ops,
    .seq_priv_size = sizeof(bpf_iter_seq_id_info),
};

bpf_iter_reg bpf_link_reg_info = {
    .target = "bpf_link",
    .ctx_arg_info_size = 1,
    .ctx_arg_info = {{offsetof(bpf_iter__bpf_link, link), PTR_TO_BTF_ID | PTR_MAYBE_NULL, 0}},
    .seq_info = &bpf_link_seq_info,
};

// The kernel's type ids of the map record: none in this build.
u32 btf_bpf_map_id[1];

// The type id has to be in the record before it is registered. If the first target fails, the
// second is not tried and the error is returned.
int bpf_map_iter_init()
{
    bpf_map_reg_info.ctx_arg_info[0].btf_id = btf_bpf_map_id[0];
    int ret = bpf_iter_reg_target(&bpf_map_reg_info);
    if (ret)
        return ret;
    return bpf_iter_reg_target(&bpf_map_elem_reg_info);
}

int bpf_prog_iter_init() { return bpf_iter_reg_target(&bpf_prog_reg_info); }

int bpf_link_iter_init() { return bpf_iter_reg_target(&bpf_link_reg_info); }

// The kfunc set of bpf_map_sum_elem_count, for every program type (0): no
// kernel type ids in this build, so it names none.
constinit btf_id_flags_set bpf_map_iter_kfunc_ids = {0, 0};
const btf_kfunc_id_set bpf_map_iter_kfunc_set = {nullptr, &bpf_map_iter_kfunc_ids, nullptr};

// Registers an empty set under program type 0, so it adds no callable function.
int bpf_map_iter_kfunc_init() { return register_btf_kfunc_id_set(0, &bpf_map_iter_kfunc_set); }

}  // namespace

// The program contexts of the four targets, (meta, object) and for
// "bpf_map_elem" (meta, map, key, value): functions that exist only so that
// programs can name the types; never called, and gone with the boot-time
// code.
ORVEK_C_BEGIN
__init int bpf_iter_bpf_map(bpf_iter_meta*, bpf_map*) { return 0; }
__init int bpf_iter_bpf_map_elem(bpf_iter_meta*, bpf_map*, void*, void*) { return 0; }
__init int bpf_iter_bpf_prog(bpf_iter_meta*, bpf_prog*) { return 0; }
__init int bpf_iter_bpf_link(bpf_iter_meta*, bpf_link*) { return 0; }
ORVEK_C_END

late_initcall(bpf_map_iter_init);
late_initcall(bpf_prog_iter_init);
late_initcall(bpf_link_iter_init);
late_initcall(bpf_map_iter_kfunc_init);

// ---- Binding a map to "bpf_map_elem" ---------------------------------------------------------

int bpf_iter_take_map(const bpf_prog* prog, union bpf_iter_link_info* linfo, bpf_iter_aux_info* aux,
                      bool (*limits)(const bpf_map* map, u32* key_size, u32* value_size))
{
    // A zero descriptor counts as no map given.
    if (!linfo->map.map_fd)
        return -EBADF;
    // Takes a map and a user reference. On success both pass to aux and last until
    // bpf_iter_detach_map.
    bpf_map* map = bpf_map_get_with_uref(linfo->map.map_fd);
    if (IS_ERR(map))
        return int(PTR_ERR(map));
    u32 key_size;
    u32 value_size;
    int err = 0;
    // The sizes are set only if limits accepts the map, so it has to be asked first. The furthest
    // access the checker recorded must then fit: a program that reads 8 bytes of a 4-byte key gets
    // -EACCES.
    if (!limits(map, &key_size, &value_size))
        err = -EINVAL;
    else if (prog->aux->max_rdonly_access > key_size || prog->aux->max_rdwr_access > value_size)
        err = -EACCES;
    if (err) {
        bpf_map_put_with_uref(map);
        return err;
    }
    aux->map = map;
    return 0;
}

namespace {

// The element maps "bpf_map_elem" walks; a per-CPU value is read as one
// 8-byte-aligned slot per possible CPU.
bool map_elem_limits(const bpf_map* map, u32* key_size, u32* value_size)
{
    // For per-CPU maps the value size is rounded up to 8 and multiplied by the CPU count: 12 bytes
    // become 16, and with NR_CPUS at 4 the program may reach 64 bytes. Other accepted maps use
    // their plain value size. A map type not listed returns false and leaves both sizes unset.
    bool is_percpu;
    if (map->map_type == BPF_MAP_TYPE_PERCPU_HASH || map->map_type == BPF_MAP_TYPE_LRU_PERCPU_HASH ||
        map->map_type == BPF_MAP_TYPE_PERCPU_ARRAY)
        is_percpu = true;
    else if (map->map_type == BPF_MAP_TYPE_HASH || map->map_type == BPF_MAP_TYPE_LRU_HASH ||
             map->map_type == BPF_MAP_TYPE_ARRAY)
        is_percpu = false;
    else
        return false;
    *key_size = map->key_size;
    *value_size = is_percpu ? ((map->value_size + 7) & ~7u) * NR_CPUS : map->value_size;
    return true;
}

}  // namespace

int bpf_iter_attach_map(bpf_prog* prog, union bpf_iter_link_info* linfo, bpf_iter_aux_info* aux)
{
    return bpf_iter_take_map(prog, linfo, aux, map_elem_limits);
}

// Gives back what bpf_iter_take_map stored in aux, so it must run once for each successful attach.
void bpf_iter_detach_map(bpf_iter_aux_info* aux) { bpf_map_put_with_uref(aux->map); }

void bpf_iter_map_show_fdinfo(const bpf_iter_aux_info* aux, seq_file* seq)
{
    seq_printf(seq, "map_id:\t%u\n", aux->map->id);
}

int bpf_iter_map_fill_link_info(const bpf_iter_aux_info* aux, bpf_link_info* info)
{
    info->iter.map.map_id = aux->map->id;
    return 0;
}

// A missing map or one that keeps no counter gives 0, the same as an empty map.
s64 bpf_map_sum_elem_count(const bpf_map* map)
{
    if (!map || !map->elem_count)
        return 0;
    s64 ret = 0;
    // An element may be added on one CPU and removed on another, so a single counter can be
    // negative and only the sum has meaning: 5 and -2 make 3. No lock is held, so the result is
    // approximate while the map changes.
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
        ret += *per_cpu_ptr(map->elem_count, cpu);
    return ret;
}

}  // namespace orvek
