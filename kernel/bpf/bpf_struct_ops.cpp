// struct_ops maps (type 26) and links (type 9): the descriptors of the
// subsystems that take tables of BPF callbacks, the map that holds one
// table with its member links and trampolines, registration, and the links
// that attach a table.
//
// A descriptor's types come from the kernel's own BTF: each time a
// different kernel BTF is in place the descriptors are looked up in it
// again (table type by name, value type "bpf_struct_ops_<name>", one
// function model per function member). The image carries no BTF, so no
// descriptor is found: maps are refused at allocation (-ENOTSUPP) and
// links at creation (-EINVAL).
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_struct_ops.h>
#include <orvek/bpf_test_run.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/moduleloader.h>
#include <orvek/mutex.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Builds callback tables out of BPF programs and hands them to the kernel subsystems that call
// them. An update checks the user's value against the descriptor's BTF types, turns each program
// descriptor into a trampoline in the map's image page, and stores the trampoline addresses in the
// kernel value. A plain map then registers the table itself and goes from INIT to INUSE, and a
// delete takes it to TOBEFREE. A BPF_F_LINK map stops at READY, and a link does the registering,
// swapping and unregistering. The state in the kernel value's header decides which step is allowed
// next, and registered tables are kept alive by map references.
constexpr u32 STRUCT_OPS_IMAGE_SIZE = 4096;
// The fixed part mem_usage counts for the record beside the kernel value.
constexpr u64 STRUCT_OPS_MAP_RECORD_SIZE = 248;
constexpr const char VALUE_PREFIX[] = "bpf_struct_ops_";
// A value is the reference count and the state (u32 each), then the table.
constexpr u32 STRUCT_OPS_DATA_OFF = 8;

// The header of a value, user's and kernel's alike; the table follows at
// the offset of the value type's "data" member.
struct bpf_struct_ops_value {
    // Filled in for user space by the system-call lookup; an update must pass both header fields
    // as zero.
    refcount_t refcnt;
    atomic_t state;
};

struct bpf_struct_ops_map {
    bpf_map map;
    rcu_head rcu;
    const bpf_struct_ops* st_ops;
    struct mutex lock;  // "&st_map->lock": serialises updates
    // A slot stays null for a member that has no program. The link in a slot owns the reference on
    // its program.
    bpf_link** links;   // one per member of the table
    void* image;        // the members' trampolines
    // Bytes of the image already taken; the next trampoline starts at this offset.
    u32 image_used;
    struct btf* kbtf;  // the kernel BTF the descriptor's types live in
    // The copy that lookups return. It starts as the user's input, and an update replaces the
    // program descriptors in it with program ids.
    bpf_struct_ops_value* uvalue;
    // The kernel's value: header, then the table the subsystem sees.
    alignas(8) u8 kvalue[];
};

struct bpf_struct_ops_link {
    bpf_link link;
    bpf_map* map;  // RCU-published; none once detached
};

bpf_struct_ops* const bpf_struct_ops_table[] = {
    &bpf_bpf_dummy_ops,
    &bpf_tcp_congestion_ops,
};

DEFINE_MUTEX(struct_ops_resolve_mutex);
DEFINE_MUTEX(update_mutex);  // serialises link updates
// The kernel BTF the descriptors were last resolved against, and its id
// (a later object may reuse a freed one's address, never its id).
btf* resolved_btf = nullptr;
u32 resolved_btf_id = 0;

// Whether n bytes at p are all zero.
bool all_zero(const void* p, size_t n)
{
    const u8* b = static_cast<const u8*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

// With the kind flag set, BTF packs a bit-field's size into the top 8 bits and the offset into the
// low 24. For example 0x08000040 is an 8-bit field at bit 64, so the size must be masked off.
u32 member_bit_offset(const btf_type* t, const btf_member* m)
{
    u32 bits = btf_kind_flag(t) ? (m->offset & 0xffffff) : m->offset;
    return bits;
}

const btf_member* btf_members(const btf_type* t) { return reinterpret_cast<const btf_member*>(t + 1); }

// The offset of the table in the value type: its "data" member.
s32 value_data_off(const btf* kbtf, const btf_type* vt)
{
    const btf_member* m = btf_members(vt);
    for (u32 i = 0; i < btf_vlen(vt); i++) {
        const char* n = btf_name_by_offset(kbtf, m[i].name_off);
        if (n && strcmp(n, "data") == 0) {
            u32 bits = member_bit_offset(vt, &m[i]);
            // The rest of the code uses the fixed offset 8, so a value type whose "data" member is
            // not at bit 64 is refused here instead of being read at the wrong place.
            return bits == STRUCT_OPS_DATA_OFF * 8 ? s32(STRUCT_OPS_DATA_OFF) : -EINVAL;
        }
    }
    return -EINVAL;
}

// Looks one descriptor up in kbtf; an unusable one is left unavailable.
void bpf_struct_ops_resolve(bpf_struct_ops* st_ops, btf* kbtf)
{
    // The ids are cleared first and set again only after the last check has passed. Each early
    // return therefore leaves them at 0, which the find functions refuse to search for, so a
    // half-resolved descriptor is not handed out.
    st_ops->type_id = 0;
    st_ops->value_id = 0;
    st_ops->type = nullptr;
    st_ops->value_type = nullptr;
    if (!kbtf)
        return;
    char value_name[128];
    snprintf(value_name, sizeof(value_name), "%s%s", VALUE_PREFIX, st_ops->name);
    s32 value_id = btf_find_by_name_kind(kbtf, value_name, BTF_KIND_STRUCT);
    if (value_id < 0)
        return;
    const btf_type* vt = btf_type_by_id(kbtf, u32(value_id));
    s32 type_id = btf_find_by_name_kind(kbtf, st_ops->name, BTF_KIND_STRUCT);
    if (type_id < 0)
        return;
    const btf_type* t = btf_type_by_id(kbtf, u32(type_id));
    // The member limit is checked before the loop below, which writes one func_models entry per
    // member by index.
    if (!t || !vt || btf_vlen(t) > BPF_STRUCT_OPS_MAX_NR_MEMBERS || value_data_off(kbtf, vt) < 0)
        return;
    const btf_member* m = btf_members(t);
    for (u32 i = 0; i < btf_vlen(t); i++) {
        const char* mname = btf_name_by_offset(kbtf, m[i].name_off);
        if (!mname || !*mname)
            return;
        // A bit-field member cannot be described by a value.
        if (btf_kind_flag(t) && (m[i].offset >> 24))
            return;
        const btf_type* proto = btf_type_resolve_func_ptr(kbtf, m[i].type, nullptr);
        if (!proto) {
            // A data member gets an empty model, which also wipes a model left from an earlier
            // kernel BTF.
            st_ops->func_models[i] = {};
            continue;
        }
        if (btf_distill_func_proto(nullptr, kbtf, proto, mname, &st_ops->func_models[i]))
            return;
    }
    // The subsystem's own setup has the last word: a nonzero result leaves the descriptor
    // unavailable.
    if (st_ops->init && st_ops->init(kbtf))
        return;
    st_ops->type = t;
    st_ops->value_type = vt;
    st_ops->value_id = u32(value_id);
    st_ops->type_id = u32(type_id);
}

// Makes the descriptors follow the kernel BTF in place now.
btf* bpf_struct_ops_sync()
{
    btf* kbtf = bpf_get_btf_kestrum();
    mutex_guard guard(&struct_ops_resolve_mutex);
    u32 id = kbtf ? kbtf->id : 0;
    // Comparing the id as well as the pointer catches a new BTF object allocated at the old one's
    // address. With no BTF the id counts as 0, which matches the initial state, so nothing is
    // resolved.
    if (kbtf != resolved_btf || id != resolved_btf_id) {
        for (bpf_struct_ops* st_ops : bpf_struct_ops_table)
            bpf_struct_ops_resolve(st_ops, kbtf);
        resolved_btf = kbtf;
        resolved_btf_id = id;
    }
    return kbtf;
}

bpf_struct_ops_value* kvalue_of(bpf_struct_ops_map* st_map)
{
    return reinterpret_cast<bpf_struct_ops_value*>(st_map->kvalue);
}

void* kdata_of(bpf_struct_ops_map* st_map) { return st_map->kvalue + STRUCT_OPS_DATA_OFF; }

// The map a kernel table belongs to.
bpf_struct_ops_map* bpf_struct_ops_map_of(const void* kdata)
{
    // Walks back from the table over the 8-byte header to kvalue, then to the start of the map.
    // This holds only for a table that lies inside a map's kernel value; any other address gives a
    // meaningless map pointer.
    const u8* kvalue = static_cast<const u8*>(kdata) - STRUCT_OPS_DATA_OFF;
    return reinterpret_cast<bpf_struct_ops_map*>(const_cast<u8*>(kvalue) - offsetof(bpf_struct_ops_map, kvalue));
}

// ---- Member links ----

void bpf_struct_ops_link_release(bpf_link*) {}

// The generic link is embedded in a bpf_tramp_link, and it is the outer object that was allocated,
// so that is what must be freed.
void bpf_struct_ops_link_dealloc(bpf_link* link)
{
    kfree(container_of(link, bpf_tramp_link, link));
}

const bpf_link_ops bpf_struct_ops_link_lops = {
    .release = bpf_struct_ops_link_release,
    .dealloc = bpf_struct_ops_link_dealloc,
};

// Drops the link of each filled slot. Slots are set to null as they are dropped, so the function
// can run after a failed update and again when the map is freed without putting a link twice.
void bpf_struct_ops_map_put_progs(bpf_struct_ops_map* st_map)
{
    const btf_type* t = st_map->st_ops->type;
    for (u32 i = 0; i < btf_vlen(t); i++) {
        if (st_map->links[i]) {
            bpf_link_put(st_map->links[i]);
            st_map->links[i] = nullptr;
        }
    }
}

// Refuses data with nonzero bytes that belong to no member. prev_mend is the end of the previous
// member: with a 4-byte member at 0 and the next at 8, bytes 4 to 7 must be zero. The tail after
// the last member is checked the same way, up to the type's size.
bool check_zero_holes(const btf* kbtf, const btf_type* t, const void* data)
{
    const btf_member* m = btf_members(t);
    u32 prev_mend = 0;
    for (u32 i = 0; i < btf_vlen(t); i++) {
        u32 moff = member_bit_offset(t, &m[i]) / 8;
        if (moff > prev_mend && !all_zero(static_cast<const u8*>(data) + prev_mend, moff - prev_mend))
            return false;
        u32 id = m[i].type, msize = 0;
        if (!btf_type_id_size(kbtf, &id, &msize))
            return false;
        prev_mend = moff + msize;
    }
    if (t->size > prev_mend && !all_zero(static_cast<const u8*>(data) + prev_mend, t->size - prev_mend))
        return false;
    return true;
}

// A pointer member to struct module: the table's owner.
bool is_module_member(const btf* kbtf, const btf_member* m)
{
    const btf_type* t = btf_type_skip_modifiers(kbtf, m->type, nullptr);
    if (!t || btf_kind(t) != BTF_KIND_PTR)
        return false;
    const btf_type* pt = btf_type_skip_modifiers(kbtf, t->type, nullptr);
    if (!pt || (btf_kind(pt) != BTF_KIND_STRUCT && btf_kind(pt) != BTF_KIND_FWD))
        return false;
    const char* n = btf_name_by_offset(kbtf, pt->name_off);
    return n && strcmp(n, "module") == 0;
}

// ---- Map operations ----

int bpf_struct_ops_map_alloc_check(union bpf_attr* attr)
{
    const auto& a = attr->map_create;
    // There is a single table per map, under the u32 key 0, and BPF_F_LINK is the one flag
    // accepted. The value type id must be given because it selects the descriptor.
    if (a.key_size != sizeof(u32) || a.max_entries != 1 || (a.map_flags & ~BPF_F_LINK) ||
        !a.btf_kernel_value_type_id)
        return -EINVAL;
    return 0;
}

bpf_map* bpf_struct_ops_map_alloc(union bpf_attr* attr)
{
    btf* kbtf = bpf_struct_ops_sync();
    if (!kbtf)
        return ERR_PTR<bpf_map>(-ENOTSUPP);
    const bpf_struct_ops* st_ops = bpf_struct_ops_find_value(attr->map_create.btf_kernel_value_type_id);
    if (!st_ops)
        return ERR_PTR<bpf_map>(-ENOTSUPP);
    const btf_type* vt = st_ops->value_type;
    // The caller's size must match the BTF type exactly, as updates and lookups copy value_size
    // bytes to and from buffers allocated with vt->size.
    if (attr->map_create.value_size != vt->size)
        return ERR_PTR<bpf_map>(-EINVAL);
    const btf_type* t = st_ops->type;
    // The kernel value is the flexible array at the end of the record, so its size is added to
    // this allocation. The user's copy is a separate area.
    auto* st_map = static_cast<bpf_struct_ops_map*>(
        bpf_map_area_alloc(sizeof(bpf_struct_ops_map) + vt->size, NUMA_NO_NODE));
    if (!st_map)
        return ERR_PTR<bpf_map>(-ENOMEM);
    st_map->st_ops = st_ops;
    st_map->uvalue = static_cast<bpf_struct_ops_value*>(bpf_map_area_alloc(vt->size, NUMA_NO_NODE));
    st_map->links = static_cast<bpf_link**>(bpf_map_area_alloc(btf_vlen(t) * sizeof(bpf_link*), NUMA_NO_NODE));
    // module_alloc's areas reset their permissions when freed.
    st_map->image = module_alloc(STRUCT_OPS_IMAGE_SIZE);
    // The three allocations are checked together, so any of them may have succeeded. The BTF
    // reference is taken further down, after the last step that can fail, and needs no undoing
    // here.
    if (!st_map->uvalue || !st_map->links || !st_map->image) {
        if (st_map->image)
            module_memfree(st_map->image);
        bpf_map_area_free(st_map->links);
        bpf_map_area_free(st_map->uvalue);
        bpf_map_area_free(st_map);
        return ERR_PTR<bpf_map>(-ENOMEM);
    }
    memset(st_map->image, 0, STRUCT_OPS_IMAGE_SIZE);
    mutex_init(&st_map->lock);
    bpf_map_init_from_attr(&st_map->map, attr);
    // The map keeps the BTF its descriptor's types live in.
    btf_get(kbtf);
    st_map->kbtf = kbtf;
    return &st_map->map;
}

void bpf_struct_ops_map_free(bpf_map* map)
{
    auto* st_map = container_of(map, bpf_struct_ops_map, map);
    if (st_map->links)
        bpf_struct_ops_map_put_progs(st_map);
    // Callers of the table may still be inside a trampoline.
    synchronize_rcu();
    bpf_map_area_free(st_map->links);
    if (st_map->image)
        module_memfree(st_map->image);
    bpf_map_area_free(st_map->uvalue);
    // Comes after the member links are dropped, since that loop takes the member count from a type
    // inside this BTF.
    btf_put(st_map->kbtf);
    bpf_map_area_free(st_map);
}

// Counts the record, both copies of the value, the image page and 4 bytes per member. A 200-byte
// value with 10 members gives 248 + 200 + 200 + 4096 + 40 = 4784.
u64 bpf_struct_ops_map_mem_usage(const bpf_map* map)
{
    const auto* st_map = container_of(const_cast<bpf_map*>(map), bpf_struct_ops_map, map);
    u32 vsize = map->value_size;
    return STRUCT_OPS_MAP_RECORD_SIZE + vsize + vsize + STRUCT_OPS_IMAGE_SIZE +
           u64(btf_vlen(st_map->st_ops->type)) * sizeof(u32);
}

int bpf_struct_ops_map_get_next_key(bpf_map*, void* key, void* next_key)
{
    // Iteration yields key 0 once: a null key, or any key other than 0, leads to 0, and 0 itself
    // ends the walk.
    if (key && *static_cast<u32*>(key) == 0)
        return -ENOENT;
    *static_cast<u32*>(next_key) = 0;
    return 0;
}

// The table is not readable through this operation; system calls read it with
// bpf_struct_ops_map_sys_lookup_elem, which also fills in the header.
void* bpf_struct_ops_map_lookup_elem(bpf_map*, void*) { return ERR_PTR<void>(-EINVAL); }

// Clears both values after a failed update: member links dropped, the
// image emptied.
void bpf_struct_ops_map_reset(bpf_struct_ops_map* st_map)
{
    bpf_struct_ops_map_put_progs(st_map);
    memset(st_map->uvalue, 0, st_map->map.value_size);
    memset(st_map->kvalue, 0, st_map->map.value_size);
    st_map->image_used = 0;
}

long bpf_struct_ops_map_update_elem(bpf_map* map, void* key, void* value, u64 flags)
{
    auto* st_map = container_of(map, bpf_struct_ops_map, map);
    const bpf_struct_ops* st_ops = st_map->st_ops;
    const btf* kbtf = st_map->kbtf;
    if (flags)
        return -EINVAL;
    if (*static_cast<u32*>(key) != 0)
        return -E2BIG;
    const btf_type* t = st_ops->type;
    const u8* uvalue_in = static_cast<const u8*>(value);
    // The value's header and table padding.
    if (!check_zero_holes(kbtf, st_ops->value_type, value) ||
        !check_zero_holes(kbtf, t, uvalue_in + STRUCT_OPS_DATA_OFF))
        return -EINVAL;
    const auto* in = static_cast<const bpf_struct_ops_value*>(value);
    // Reference count and state are reported by the kernel and cannot be set by the user.
    if (refcount_read(&in->refcnt) || atomic_read(&in->state))
        return -EINVAL;

    mutex_guard guard(&st_map->lock);
    bpf_struct_ops_value* kvalue = kvalue_of(st_map);
    // A table can be filled successfully just once. After that the state is READY, INUSE or
    // TOBEFREE, and further updates get -EBUSY, even after a delete.
    if (atomic_read(&kvalue->state) != BPF_STRUCT_OPS_STATE_INIT)
        return -EBUSY;
    memcpy(st_map->uvalue, value, map->value_size);

    u8* udata = reinterpret_cast<u8*>(st_map->uvalue) + STRUCT_OPS_DATA_OFF;
    u8* kdata = static_cast<u8*>(kdata_of(st_map));
    u8* image = static_cast<u8*>(st_map->image);
    u8* image_end = image + STRUCT_OPS_IMAGE_SIZE;
    const btf_member* members = btf_members(t);
    int err = 0;
    for (u32 i = 0; i < btf_vlen(t); i++) {
        const btf_member* member = &members[i];
        u32 moff = member_bit_offset(t, member) / 8;
        // The user must leave the owner null; the kernel's table gets the owner supplied by
        // bpf_struct_ops_owner().
        if (is_module_member(kbtf, member)) {
            void* owner;
            memcpy(&owner, udata + moff, sizeof(owner));
            if (owner) {
                err = -EINVAL;
                break;
            }
            owner = bpf_struct_ops_owner();
            memcpy(kdata + moff, &owner, sizeof(owner));
            continue;
        }
        if (st_ops->init_member) {
            // The subsystem sees a member before the generic handling does. A negative result
            // fails the update, a positive one means the member is finished, and 0 passes it on to
            // the code below.
            err = st_ops->init_member(t, member, kdata, udata);
            if (err < 0)
                break;
            if (err > 0) {
                err = 0;
                continue;
            }
        }
        u32 id = member->type, msize = 0;
        btf_type_id_size(kbtf, &id, &msize);
        if (!btf_type_resolve_func_ptr(kbtf, member->type, nullptr)) {
            // A data member that init_member did not claim may not carry a value. Failing is
            // better than silently dropping what the user set.
            if (!all_zero(udata + moff, msize)) {
                err = -EINVAL;
                break;
            }
            continue;
        }
        unsigned long prog_fd;
        memcpy(&prog_fd, udata + moff, sizeof(prog_fd));
        // No program for this member.
        if (!prog_fd)
            continue;
        // The image can be null after an earlier failed registration whose replacement page could
        // not be allocated.
        if (!image) {
            err = -ENOMEM;
            break;
        }
        bpf_prog* prog = bpf_prog_get(u32(prog_fd));
        if (IS_ERR(prog)) {
            err = int(PTR_ERR(prog));
            break;
        }
        // The program must have been loaded for this table type and for this very member: one
        // loaded for member 3 is refused in member 2, whose arguments and return value may differ.
        if (prog->type != BPF_PROG_TYPE_STRUCT_OPS || prog->aux->attach_btf_id != st_ops->type_id ||
            prog->expected_attach_type != i) {
            bpf_prog_put(prog);
            err = -EINVAL;
            break;
        }
        auto* link = static_cast<bpf_tramp_link*>(kzalloc(sizeof(bpf_tramp_link), GFP_USER));
        if (!link) {
            bpf_prog_put(prog);
            err = -ENOMEM;
            break;
        }
        // From here the link owns the program reference, so later failures no longer put the
        // program themselves. Storing the link in its slot before the trampoline is built lets the
        // reset find and drop it.
        bpf_link_init(&link->link, BPF_LINK_TYPE_STRUCT_OPS, &bpf_struct_ops_link_lops, prog);
        st_map->links[i] = &link->link;

        bpf_tramp_links tlinks[BPF_TRAMP_MAX] = {};
        void* tramp = image + st_map->image_used;
        err = bpf_struct_ops_prepare_trampoline(tlinks, link, &st_ops->func_models[i], tramp, image_end);
        if (err < 0)
            break;
        // A successful build returns its size in bytes. If the first trampoline takes 120 bytes,
        // the second starts at image + 120. err then goes back to 0, or the size would be taken
        // for a failure after the loop.
        st_map->image_used += u32(err);
        err = 0;
        memcpy(kdata + moff, &tramp, sizeof(tramp));
        // Lookups should show a program id, as the caller's descriptor number means nothing to
        // another process. The slot is cleared first so that no old bytes remain beside the id.
        unsigned long prog_id = prog->aux->id;
        memset(udata + moff, 0, msize);
        memcpy(udata + moff, &prog_id, sizeof(prog_id) < msize ? sizeof(prog_id) : msize);
    }
    if (err) {
        bpf_struct_ops_map_reset(st_map);
        return err;
    }

    if (map->map_flags & BPF_F_LINK) {
        // Validation runs while the page is still writable, so on failure the ordinary reset is
        // enough and the image can be reused.
        if (st_ops->validate) {
            err = st_ops->validate(kdata);
            if (err) {
                bpf_struct_ops_map_reset(st_map);
                return err;
            }
        }
        // Write permission is removed before execute permission is given, so the page is at no
        // time both writable and executable.
        module_set_memory(st_map->image, STRUCT_OPS_IMAGE_SIZE, MODMEM_RO);
        module_set_memory(st_map->image, STRUCT_OPS_IMAGE_SIZE, MODMEM_X);
        // The header is written last: a link made from now on sees the
        // whole table.
        smp_store_release(&kvalue->state.counter, int(BPF_STRUCT_OPS_STATE_READY));
        return 0;
    }

    module_set_memory(st_map->image, STRUCT_OPS_IMAGE_SIZE, MODMEM_RO);
    module_set_memory(st_map->image, STRUCT_OPS_IMAGE_SIZE, MODMEM_X);
    // The subsystem may call into the table as soon as it is registered, which is why the
    // trampolines are made executable first.
    err = st_ops->reg(kdata);
    if (!err) {
        // One map reference for the registration, dropped at delete.
        bpf_map_inc(map);
        // Set after the reference is taken: a delete that sees INUSE drops that reference at once.
        atomic_set(&kvalue->state, BPF_STRUCT_OPS_STATE_INUSE);
        return 0;
    }
    // The page goes back to writable and not executable: a fresh one, as
    // the read-only one cannot be written again.
    module_set_memory(st_map->image, STRUCT_OPS_IMAGE_SIZE, MODMEM_NX);
    module_memfree(st_map->image);
    st_map->image = module_alloc(STRUCT_OPS_IMAGE_SIZE);
    if (st_map->image)
        memset(st_map->image, 0, STRUCT_OPS_IMAGE_SIZE);
    bpf_struct_ops_map_reset(st_map);
    return err;
}

// Unregisters a table that the map itself registered. Tables attached through a link are refused,
// since their registration ends with the link.
long bpf_struct_ops_map_delete_elem(bpf_map* map, void*)
{
    auto* st_map = container_of(map, bpf_struct_ops_map, map);
    if (map->map_flags & BPF_F_LINK)
        return -EOPNOTSUPP;
    bpf_struct_ops_value* kvalue = kvalue_of(st_map);
    // The exchange lets one caller alone move INUSE to TOBEFREE, so the table is unregistered and
    // the reference dropped once. A second delete finds TOBEFREE and gets -EINPROGRESS; a map that
    // was not filled gives -ENOENT.
    int prev = atomic_cmpxchg(&kvalue->state, BPF_STRUCT_OPS_STATE_INUSE, BPF_STRUCT_OPS_STATE_TOBEFREE);
    switch (prev) {
    case BPF_STRUCT_OPS_STATE_INUSE:
        // Unregistering comes before the put, which may drop the last reference to the memory
        // holding the table.
        st_map->st_ops->unreg(kdata_of(st_map));
        bpf_map_put(map);
        return 0;
    case BPF_STRUCT_OPS_STATE_TOBEFREE:
        return -EINPROGRESS;
    case BPF_STRUCT_OPS_STATE_INIT:
        return -ENOENT;
    default:
        // A link map never gets here; a ready value has no registration.
        WARN_ON_ONCE(1);
        return -ENOTSUPP;
    }
}

void bpf_struct_ops_map_seq_show_elem(bpf_map* map, void* key, seq_file* m)
{
    // Works on a temporary copy so that the header is filled in as for a system-call lookup. If
    // the allocation fails, nothing is printed.
    void* value = kzalloc(map->value_size, GFP_USER | __GFP_NOWARN);
    if (!value)
        return;
    if (!bpf_struct_ops_map_sys_lookup_elem(map, key, value)) {
        auto* st_map = container_of(map, bpf_struct_ops_map, map);
        btf_type_seq_show(st_map->kbtf, map->btf_kernel_value_type_id, value, m);
        seq_puts(m, "\n");
    }
    kfree(value);
}

}  // namespace

const bpf_map_ops bpf_struct_ops_map_ops = {
    .map_alloc_check = bpf_struct_ops_map_alloc_check,
    .map_alloc = bpf_struct_ops_map_alloc,
    .map_free = bpf_struct_ops_map_free,
    .map_get_next_key = bpf_struct_ops_map_get_next_key,
    .map_lookup_elem = bpf_struct_ops_map_lookup_elem,
    .map_update_elem = bpf_struct_ops_map_update_elem,
    .map_delete_elem = bpf_struct_ops_map_delete_elem,
    .map_seq_show_elem = bpf_struct_ops_map_seq_show_elem,
    .map_mem_usage = bpf_struct_ops_map_mem_usage,
};

const bpf_verifier_ops bpf_struct_ops_verifier_ops = {};
const bpf_prog_ops bpf_struct_ops_prog_ops = {
    .test_run = bpf_struct_ops_test_run,
};

const bpf_struct_ops* bpf_struct_ops_find(u32 type_id)
{
    // Id 0 marks an unresolved descriptor and would match one, so it is refused. The sync comes
    // first because ids are only meaningful for the BTF in place now.
    if (!type_id || !bpf_struct_ops_sync())
        return nullptr;
    for (const bpf_struct_ops* st_ops : bpf_struct_ops_table)
        if (st_ops->type_id == type_id)
            return st_ops;
    return nullptr;
}

const bpf_struct_ops* bpf_struct_ops_find_value(u32 value_id)
{
    if (!value_id || !bpf_struct_ops_sync())
        return nullptr;
    for (const bpf_struct_ops* st_ops : bpf_struct_ops_table)
        if (st_ops->value_id == value_id)
            return st_ops;
    return nullptr;
}

int bpf_struct_ops_map_sys_lookup_elem(bpf_map* map, void* key, void* value)
{
    auto* st_map = container_of(map, bpf_struct_ops_map, map);
    if (*static_cast<u32*>(key) != 0)
        return -ENOENT;
    bpf_struct_ops_value* kvalue = kvalue_of(st_map);
    // The acquire pairs with the release that publishes READY, so a reader that sees that state
    // also sees the finished user copy. In INIT an update may be half done, hence zeros are
    // returned in place of the copy.
    int state = smp_load_acquire(&kvalue->state.counter);
    if (state == BPF_STRUCT_OPS_STATE_INIT) {
        memset(value, 0, map->value_size);
        return 0;
    }
    memcpy(value, st_map->uvalue, map->value_size);
    auto* uvalue = static_cast<bpf_struct_ops_value*>(value);
    atomic_set(&uvalue->state, state);
    // Reports the references not held by user space: 3 in total with 2 from users gives 1. The two
    // counters are read separately and may change in between, so a result below zero is shown as
    // 0.
    s64 refcnt = atomic64_read(&map->refcnt) - atomic64_read(&map->usercnt);
    refcount_set(&uvalue->refcnt, refcnt > 0 ? int(refcnt) : 0);
    return 0;
}

// Takes a reference on the map behind a table, and fails once the count has reached zero and the
// map is going away. Each success must be matched by bpf_struct_ops_put. The table must lie inside
// a struct_ops map.
bool bpf_struct_ops_get(const void* kdata)
{
    bpf_struct_ops_map* st_map = bpf_struct_ops_map_of(kdata);
    return !IS_ERR(__bpf_map_inc_not_zero(&st_map->map, false));
}

void bpf_struct_ops_put(const void* kdata)
{
    bpf_struct_ops_map* st_map = bpf_struct_ops_map_of(kdata);
    bpf_map_put(&st_map->map);
}

// Writes the trampoline for one member between image and image_end. Returns its size in bytes, or
// a negative error.
int bpf_struct_ops_prepare_trampoline(bpf_tramp_links* tlinks, bpf_tramp_link* link, const btf_func_model* model,
                                      void* image, void* image_end)
{
    // The member's program is the trampoline's only entry program.
    tlinks[BPF_TRAMP_FENTRY].links[0] = link;
    tlinks[BPF_TRAMP_FENTRY].nr_links = 1;
    // The program's return value is passed to the caller only where the member returns something;
    // a void member has ret_size 0.
    u32 flags = model->ret_size > 0 ? BPF_TRAMP_F_RET_FENTRY_RET : 0;
    // The generator takes the programs as a trampoline record's lists.
    bpf_trampoline tr = {};
    tr.model = *model;
    tr.flags = flags;
    hlist_add_head(&link->tramp_hlist, &tr.progs_hlist[BPF_TRAMP_FENTRY]);
    tr.progs_cnt[BPF_TRAMP_FENTRY] = 1;
    int ret = arch_prepare_bpf_trampoline(nullptr, image, image_end, model, flags, &tr, nullptr);
    // tr lives on this stack frame, so the link must leave its list before returning or it would
    // keep a pointer into the dead frame.
    hlist_del_init(&link->tramp_hlist);
    return ret;
}

// ---- struct_ops links ----

namespace {

bpf_map* link_map(const bpf_struct_ops_link* st_link) { return rcu_dereference_protected(st_link->map, true); }

void bpf_struct_ops_map_link_dealloc(bpf_link* link)
{
    auto* st_link = container_of(link, bpf_struct_ops_link, link);
    // The map is null when creation failed before publishing it; then there is nothing to
    // unregister and no reference to drop. Otherwise the table is unregistered while the map is
    // still held.
    if (bpf_map* map = link_map(st_link)) {
        auto* st_map = container_of(map, bpf_struct_ops_map, map);
        st_map->st_ops->unreg(kdata_of(st_map));
        bpf_map_put(map);
    }
    kfree(st_link);
}

void bpf_struct_ops_map_link_show_fdinfo(const bpf_link* link, seq_file* seq)
{
    const auto* st_link = container_of(const_cast<bpf_link*>(link), bpf_struct_ops_link, link);
    // An update may swap the map and drop the old one meanwhile; the read section covers the use
    // of its id.
    rcu_read_guard rcu;
    bpf_map* map = rcu_dereference(st_link->map);
    if (map)
        seq_printf(seq, "map_id:\t%u\n", map->id);
}

int bpf_struct_ops_map_link_fill_link_info(const bpf_link* link, bpf_link_info* info)
{
    const auto* st_link = container_of(const_cast<bpf_link*>(link), bpf_struct_ops_link, link);
    rcu_read_guard rcu;
    bpf_map* map = rcu_dereference(st_link->map);
    info->struct_ops.map_id = map ? map->id : 0;
    return 0;
}

// The type is tested before container_of, which is meaningful only for a struct_ops map. The
// acquire makes the complete table visible to whoever goes on to register it.
bool struct_ops_ready_link_map(bpf_map* map)
{
    if (map->map_type != BPF_MAP_TYPE_STRUCT_OPS || !(map->map_flags & BPF_F_LINK))
        return false;
    auto* st_map = container_of(map, bpf_struct_ops_map, map);
    return smp_load_acquire(&kvalue_of(st_map)->state.counter) == BPF_STRUCT_OPS_STATE_READY;
}

int bpf_struct_ops_map_link_update(bpf_link* link, bpf_map* new_map, bpf_map* expected_old_map)
{
    auto* st_link = container_of(link, bpf_struct_ops_link, link);
    if (!struct_ops_ready_link_map(new_map))
        return -EINVAL;
    auto* st_map = container_of(new_map, bpf_struct_ops_map, map);
    if (!st_map->st_ops->update)
        return -EOPNOTSUPP;

    mutex_guard guard(&update_mutex);
    bpf_map* old_map = rcu_dereference_protected(st_link->map, true);
    // A null expected_old_map means the caller does not care which map is replaced. The comparison
    // happens under the mutex, so the map cannot change between the check and the swap.
    if (expected_old_map && old_map != expected_old_map)
        return -EPERM;
    if (!old_map)
        return -EINVAL;
    auto* old_st_map = container_of(old_map, bpf_struct_ops_map, map);
    // Both tables must belong to the same subsystem, since its update callback receives the two as
    // one type.
    if (st_map->st_ops != old_st_map->st_ops)
        return -EINVAL;
    // The subsystem switches first, and if it refuses, the link keeps its old map unchanged. After
    // that the new map gains the link's reference before it is published, and the old one loses
    // its reference last.
    int err = st_map->st_ops->update(kdata_of(st_map), kdata_of(old_st_map));
    if (err)
        return err;
    bpf_map_inc(new_map);
    rcu_assign_pointer(st_link->map, new_map);
    bpf_map_put(old_map);
    return 0;
}

const bpf_link_ops bpf_struct_ops_map_lops = {
    .dealloc = bpf_struct_ops_map_link_dealloc,
    .show_fdinfo = bpf_struct_ops_map_link_show_fdinfo,
    .fill_link_info = bpf_struct_ops_map_link_fill_link_info,
    .update_map = bpf_struct_ops_map_link_update,
};

}  // namespace

int bpf_struct_ops_link_create(union bpf_attr* attr)
{
    // This reference passes to the link on success, which is why each failure path puts the map
    // and the success path does not.
    bpf_map* map = bpf_map_get(attr->link_create.map_fd);
    if (IS_ERR(map))
        return int(PTR_ERR(map));
    if (!struct_ops_ready_link_map(map)) {
        bpf_map_put(map);
        return -EINVAL;
    }
    auto* st_map = container_of(map, bpf_struct_ops_map, map);
    auto* link = static_cast<bpf_struct_ops_link*>(kzalloc(sizeof(bpf_struct_ops_link), GFP_USER));
    if (!link) {
        bpf_map_put(map);
        return -ENOMEM;
    }
    bpf_link_init(&link->link, BPF_LINK_TYPE_STRUCT_OPS, &bpf_struct_ops_map_lops, nullptr);
    bpf_link_primer primer;
    // Priming does the work that can fail before the table is registered, so that a successful
    // registration need not be rolled back. If priming fails, the link is still private and a
    // plain kfree is enough.
    int err = bpf_link_prime(&link->link, &primer);
    if (err) {
        kfree(link);
        bpf_map_put(map);
        return err;
    }
    err = st_map->st_ops->reg(kdata_of(st_map));
    if (err) {
        // The file's release frees the link, which holds no map yet.
        bpf_link_cleanup(&primer);
        bpf_map_put(map);
        return err;
    }
    // The map is stored only after registration has succeeded, because the dealloc takes a
    // non-null map as a sign that it must unregister. No barrier is needed, as the link is not
    // handed to user space until it is settled.
    RCU_INIT_POINTER(link->map, map);
    return bpf_link_settle(&primer);
}

}  // namespace orvek
