// Special fields of map values on clang's type sections: the records the
// parser makes of each value type, the refusals at BTF load, the fields a
// map gets at creation; then value spin locks with BPF_F_LOCK and timers
// in virtual time.
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/preempt.h>
#include <orvek/rcupdate.h>
#include <orvek/time.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../btf_kestrum.h"
#include "../real_maps.h"
#include "btf_fields.h"

// The log's writer is caught by btf_test.cpp.
namespace btf_log_capture {
std::string& vlog();
}

namespace {

using namespace bpf_test;
using orvek::btf_record;
using orvek::u32;
using orvek::u64;
using orvek::u8;

// Loads a blob as the kernel's own caller would: the descriptor or an error.
int load_blob(const void* data, u32 size)
{
    orvek::bpf_attr a{};
    a.btf_load.btf = reinterpret_cast<uintptr_t>(data);
    a.btf_load.btf_size = size;
    return orvek::btf_new_fd(&a, orvek::KERNEL_BPFPTR(&a), sizeof(a));
}

void settle()
{
    for (int i = 0; i < 3; i++) {
        orvek::rcu_barrier();
        wq_boot::run_queued_work();
    }
}

// The loaded fixture of the types that load, with its object.
struct Fields : RealMaps {
    int btf_fd = -1;
    orvek::btf* b = nullptr;

    void SetUp() override
    {
        btf_fd = load_blob(fields_0, sizeof(fields_0));
        ASSERT_GE(btf_fd, 0);
        b = orvek::btf_get_by_fd(btf_fd);
        ASSERT_FALSE(orvek::IS_ERR(b));
    }
    void TearDown() override
    {
        orvek::btf_put(b);
        orvek::host_syscall(6, unsigned(btf_fd));
        RealMaps::TearDown();
        settle();
    }
    u32 id(const char* name, u8 kind = orvek::BTF_KIND_STRUCT)
    {
        orvek::s32 i = orvek::btf_find_by_name_kind(b, name, kind);
        EXPECT_GT(i, 0) << name;
        return u32(i);
    }
    const orvek::btf_type* type(const char* name) { return orvek::btf_type_by_id(b, id(name)); }
    btf_record* parse(const char* name, u32 mask)
    {
        const orvek::btf_type* t = type(name);
        return orvek::btf_parse_fields(b, t, mask, t->size);
    }
    long create_map(u32 map_type, const char* value, u32 max_entries = 2, u32 flags = 0)
    {
        orvek::bpf_attr a = map_attr(map_type, 4, type(value)->size, max_entries, flags);
        a.map_create.btf_fd = u32(btf_fd);
        a.map_create.btf_key_type_id = id("int", orvek::BTF_KIND_INT);
        a.map_create.btf_value_type_id = id(value);
        return create(a);
    }
};

constexpr u32 MAP_MASK = 0x15f;
constexpr u32 META_MASK = 0x1f1;

struct field_want {
    u32 offset;
    u32 size;
    u32 type;
};

// The record of each type with the map's mask.
TEST_F(Fields, RecordsOfValueTypes)
{
    struct row {
        const char* type;
        u32 mask;
        int err;  // 0: a record, 1: no record, else the error
        u32 field_mask;
        std::vector<field_want> fields;
        int spin_lock_off, timer_off, refcount_off;
    } rows[] = {
        {"v_lock_timer", MAP_MASK, 0, 0x3, {{4, 4, 0x1}, {8, 16, 0x2}}, 4, 8, -22},
        {"v_timer", MAP_MASK, 0, 0x2, {{16, 16, 0x2}}, -22, 16, -22},
        // Without kernel BTF no kernel pointer can be resolved.
        {"v_kptrs", MAP_MASK, -EINVAL, 0, {}, 0, 0, 0},
        {"v_kptr_union", MAP_MASK, -EINVAL, 0, {}, 0, 0, 0},
        {"v_kptr_badtag", MAP_MASK, -EINVAL, 0, {}, 0, 0, 0},
        // Every member is a candidate when kernel pointers are sought, so
        // a bit-field refuses the scan; without them it is no candidate.
        {"v_bits", MAP_MASK, -EINVAL, 0, {}, 0, 0, 0},
        {"v_bits", META_MASK, 1, 0, {}, 0, 0, 0},
        {"obj", META_MASK, 1, 0, {}, 0, 0, 0},
        {"v_list", MAP_MASK, 0, 0x51, {{0, 4, 0x1}, {8, 16, 0x10}, {24, 16, 0x40}}, 0, -22, -22},
        {"foo", META_MASK, 0, 0x20, {{8, 24, 0x20}}, -22, -22, -22},
        // The map's mask has no graph nodes.
        {"foo", MAP_MASK & ~u32(orvek::BPF_KPTR), 1, 0, {}, 0, 0, 0},
        {"both", META_MASK, 0, 0x1a0, {{0, 4, 0x100}, {8, 24, 0x20}, {32, 32, 0x80}}, -22, -22, 0},
        {"v_ten", META_MASK, 0, 0x20, {}, -22, -22, -22},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.type) + " mask " + std::to_string(r.mask));
        btf_record* rec = parse(r.type, r.mask);
        if (r.err < 0) {
            ASSERT_TRUE(orvek::IS_ERR(rec));
            EXPECT_EQ(orvek::PTR_ERR(rec), r.err);
            continue;
        }
        if (r.err == 1) {
            EXPECT_EQ(rec, nullptr);
            continue;
        }
        ASSERT_FALSE(orvek::IS_ERR_OR_NULL(rec));
        EXPECT_EQ(rec->field_mask, r.field_mask);
        EXPECT_EQ(rec->spin_lock_off, r.spin_lock_off);
        EXPECT_EQ(rec->timer_off, r.timer_off);
        EXPECT_EQ(rec->refcount_off, r.refcount_off);
        if (!r.fields.empty()) {
            ASSERT_EQ(rec->cnt, r.fields.size());
            for (size_t i = 0; i < r.fields.size(); i++) {
                EXPECT_EQ(rec->fields[i].offset, r.fields[i].offset) << i;
                EXPECT_EQ(rec->fields[i].size, r.fields[i].size) << i;
                EXPECT_EQ(u32(rec->fields[i].type), r.fields[i].type) << i;
            }
        }
        orvek::btf_record_free(rec);
    }
}

// A global-data section: its variables are the candidates.
TEST_F(Fields, DataSectionVariables)
{
    const orvek::btf_type* sec = orvek::btf_type_by_id(b, id(".bss", orvek::BTF_KIND_DATASEC));
    auto off_of = [&](const char* var) {
        const auto* vsi = reinterpret_cast<const orvek::btf_var_secinfo*>(sec + 1);
        for (u32 i = 0; i < orvek::btf_vlen(sec); i++, vsi++) {
            const orvek::btf_type* v = orvek::btf_type_by_id(b, vsi->type);
            if (!std::strcmp(orvek::btf_name_by_offset(b, v->name_off), var))
                return int(vsi->offset);
        }
        ADD_FAILURE() << var;
        return -1;
    };
    btf_record* rec = orvek::btf_parse_fields(b, sec, MAP_MASK, sec->size);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(rec));
    EXPECT_EQ(rec->field_mask, 0x3u);
    EXPECT_EQ(rec->cnt, 2u);
    EXPECT_EQ(rec->spin_lock_off, off_of("g_lock"));
    EXPECT_EQ(rec->timer_off, off_of("g_timer_var"));
    orvek::btf_record_free(rec);
    // A value size that ends before a field is a bug of the caller.
    rec = orvek::btf_parse_fields(b, sec, MAP_MASK, u32(off_of("g_lock")));
    EXPECT_EQ(orvek::PTR_ERR(rec), -EFAULT);
    // Sections carry no struct metadata.
    EXPECT_EQ(orvek::btf_find_struct_meta(b, id(".bss", orvek::BTF_KIND_DATASEC)), nullptr);
}

TEST_F(Fields, TenFieldsInOffsetOrder)
{
    btf_record* rec = parse("v_ten", META_MASK);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(rec));
    ASSERT_EQ(rec->cnt, 10u);
    for (u32 i = 0; i < 10; i++)
        EXPECT_EQ(rec->fields[i].offset, 24 * i);
    orvek::btf_record_free(rec);
}

TEST_F(Fields, RootsPointAtTheirNodesAndTheHeldTypesRecords)
{
    btf_record* rec = parse("v_list", MAP_MASK);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(rec));
    const orvek::btf_field& head = rec->fields[1];
    const orvek::btf_field& root = rec->fields[2];
    EXPECT_EQ(head.graph_root.value_btf_id, id("foo"));
    EXPECT_EQ(head.graph_root.node_offset, 8u);
    EXPECT_EQ(root.graph_root.value_btf_id, id("bar"));
    EXPECT_EQ(root.graph_root.node_offset, 0u);
    EXPECT_EQ(head.graph_root.value_rec, nullptr);
    ASSERT_EQ(orvek::btf_check_and_fixup_fields(b, rec), 0);
    orvek::btf_struct_meta* foo = orvek::btf_find_struct_meta(b, id("foo"));
    orvek::btf_struct_meta* bar = orvek::btf_find_struct_meta(b, id("bar"));
    ASSERT_NE(foo, nullptr);
    ASSERT_NE(bar, nullptr);
    EXPECT_EQ(head.graph_root.value_rec, foo->record);
    EXPECT_EQ(root.graph_root.value_rec, bar->record);
    orvek::btf_record_free(rec);
}

// The struct metadata lists exactly the structs with a special struct as
// a direct member, in id order.
TEST_F(Fields, StructMetadataOfTheLoadedTypes)
{
    ASSERT_NE(b->struct_meta_tab, nullptr);
    std::vector<u32> want;
    for (const char* n : {"v_lock_timer", "foo", "bar", "v_list", "both", "v_ten"})
        want.push_back(id(n));
    std::sort(want.begin(), want.end());
    ASSERT_EQ(b->struct_meta_tab->cnt, want.size());
    for (u32 i = 0; i < want.size(); i++) {
        EXPECT_EQ(b->struct_meta_tab->types[i].btf_id, want[i]);
        EXPECT_EQ(orvek::btf_find_struct_meta(b, want[i]), &b->struct_meta_tab->types[i]);
    }
    EXPECT_EQ(orvek::btf_find_struct_meta(b, id("v_timer")), nullptr);
    // The timer is not sought for allocated objects.
    btf_record* lt = orvek::btf_find_struct_meta(b, id("v_lock_timer"))->record;
    EXPECT_EQ(lt->field_mask, 0x1u);
}

// Each of these types fails the BTF load that holds it.
TEST(FieldsLoad, RefusedTypes)
{
    struct row {
        const unsigned char* blob;
        u32 size;
        int err;
    } rows[] = {
        {fields_1, sizeof(fields_1), -E2BIG},    // two spin locks
        {fields_2, sizeof(fields_2), -E2BIG},    // two reference counts
        {fields_3, sizeof(fields_3), -E2BIG},    // eleven fields
        {fields_4, sizeof(fields_4), -EFAULT},   // its only special member misaligned: no record
        {fields_5, sizeof(fields_5), -EINVAL},   // a list without a lock
        {fields_6, sizeof(fields_6), -ENOENT},   // the node member does not exist
        {fields_7, sizeof(fields_7), -ELOOP},    // a node-holding type owning a root-holding one
        {fields_8, sizeof(fields_8), -EINVAL},   // in a list and a tree without a count
        {fields_9, sizeof(fields_9), -ENOENT},   // the held type does not exist
        {fields_10, sizeof(fields_10), -EINVAL},  // the node at offset 4
    };
    int i = 1;
    for (const row& r : rows) {
        SCOPED_TRACE(i++);
        int fd = load_blob(r.blob, r.size);
        EXPECT_EQ(fd, r.err);
        if (fd >= 0)
            orvek::host_syscall(6, unsigned(fd));
    }
}

// Type tags must come first in a chain of modifiers, as a kernel pointer
// is recognised by the tag directly under the pointer.
TEST(FieldsLoad, TypeTagsPrecedeOtherModifiers)
{
    auto blob = [](bool tags_first) {
        std::string strs(1, '\0');
        auto str = [&](const char* x) {
            u32 off = u32(strs.size());
            strs += x;
            strs += '\0';
            return off;
        };
        u32 int_name = str("int"), a = str("a"), c = str("c");
        std::vector<u32> t = {int_name, 1u << 24, 4, 0x01000020};  // [1] int
        if (tags_first) {
            // [2] ptr -> [3] tag a -> [4] tag c -> [5] const -> int
            t.insert(t.end(), {0, 2u << 24, 3, a, 18u << 24, 4, c, 18u << 24, 5, 0, 10u << 24, 1});
        } else {
            // [2] ptr -> [3] tag a -> [4] const -> [5] tag c -> int
            t.insert(t.end(), {0, 2u << 24, 3, a, 18u << 24, 4, 0, 10u << 24, 5, c, 18u << 24, 1});
        }
        orvek::btf_header h{};
        h.magic = orvek::BTF_MAGIC;
        h.version = 1;
        h.hdr_len = sizeof(h);
        h.type_len = u32(t.size() * 4);
        h.str_off = h.type_len;
        h.str_len = u32(strs.size());
        std::vector<u8> out(sizeof(h) + h.type_len + h.str_len);
        std::memcpy(out.data(), &h, sizeof(h));
        std::memcpy(out.data() + sizeof(h), t.data(), h.type_len);
        std::memcpy(out.data() + sizeof(h) + h.type_len, strs.data(), strs.size());
        return out;
    };
    std::vector<u8> good = blob(true), bad = blob(false);
    int fd = load_blob(good.data(), u32(good.size()));
    EXPECT_GE(fd, 0);
    if (fd >= 0)
        orvek::host_syscall(6, unsigned(fd));
    btf_log_capture::vlog().clear();
    orvek::bpf_attr a{};
    std::vector<char> logbuf(4096);
    a.btf_load.btf = reinterpret_cast<uintptr_t>(bad.data());
    a.btf_load.btf_size = u32(bad.size());
    a.btf_load.btf_log_buf = reinterpret_cast<uintptr_t>(logbuf.data());
    a.btf_load.btf_log_size = u32(logbuf.size());
    a.btf_load.btf_log_level = 1;
    EXPECT_EQ(orvek::btf_new_fd(&a, orvek::KERNEL_BPFPTR(&a), sizeof(a)), -EINVAL);
    EXPECT_NE(btf_log_capture::vlog().find("Type tags don't precede modifiers"), std::string::npos)
        << btf_log_capture::vlog();
}

// A chain of 32 modifiers loads; a 33rd is refused (the resolver's depth
// limit refuses it before the type-tag check would).
TEST(FieldsLoad, LongModifierChains)
{
    for (u32 n : {32u, 33u}) {
        SCOPED_TRACE(n);
        std::string strs(1, '\0');
        u32 int_name = u32(strs.size());
        strs += "int";
        strs += '\0';
        // [1] int; [2] .. [n + 1] typedefs, each naming the next, the last the int.
        std::vector<u32> t = {int_name, 1u << 24, 4, 0x01000020};
        for (u32 i = 0; i < n; i++) {
            u32 name = u32(strs.size());
            strs += "t" + std::to_string(i);
            strs += '\0';
            t.insert(t.end(), {name, 8u << 24, i + 1 == n ? 1u : i + 3});
        }
        orvek::btf_header h{};
        h.magic = orvek::BTF_MAGIC;
        h.version = 1;
        h.hdr_len = sizeof(h);
        h.type_len = u32(t.size() * 4);
        h.str_off = h.type_len;
        h.str_len = u32(strs.size());
        std::vector<u8> blob(sizeof(h) + h.type_len + h.str_len);
        std::memcpy(blob.data(), &h, sizeof(h));
        std::memcpy(blob.data() + sizeof(h), t.data(), h.type_len);
        std::memcpy(blob.data() + sizeof(h) + h.type_len, strs.data(), strs.size());
        std::vector<char> logbuf(1 << 16);
        orvek::bpf_attr a{};
        a.btf_load.btf = reinterpret_cast<uintptr_t>(blob.data());
        a.btf_load.btf_size = u32(blob.size());
        a.btf_load.btf_log_buf = reinterpret_cast<uintptr_t>(logbuf.data());
        a.btf_load.btf_log_size = u32(logbuf.size());
        a.btf_load.btf_log_level = 1;
        btf_log_capture::vlog().clear();
        int fd = orvek::btf_new_fd(&a, orvek::KERNEL_BPFPTR(&a), sizeof(a));
        if (n == 32)
            EXPECT_GE(fd, 0) << btf_log_capture::vlog();
        else
            EXPECT_LT(fd, 0);
        if (fd >= 0)
            orvek::host_syscall(6, unsigned(fd));
    }
}

// A kernel BTF of one type, "int": it has none of the fixture's structs.
struct int_only_btf {
    orvek::btf_header hdr = {0xeb9f, 1, 0, 24, 0, 16, 16, 5};
    u32 types[4] = {1, 1u << 24, 4, 0x01000020};
    char strs[5] = {'\0', 'i', 'n', 't', '\0'};
};

// With a kernel BTF that lacks the pointee, a kernel pointer to a type only
// the program's BTF has is an object programs allocate: the field holds
// that BTF with a reference of its own.
TEST_F(Fields, KptrsWithKernelBtf)
{
    int_only_btf blob;
    bpf_test::kestrum_guard kernel(&blob, unsigned(offsetof(int_only_btf, strs) + sizeof(blob.strs)));
    ASSERT_TRUE(kernel.ok());
    u32 before = orvek::refcount_read(&b->refcnt);
    btf_record* rec = parse("v_kptrs", MAP_MASK);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(rec));
    ASSERT_EQ(rec->cnt, 2u);
    EXPECT_EQ(rec->field_mask, 0xcu);
    EXPECT_EQ(rec->fields[0].offset, 8u);
    EXPECT_EQ(u32(rec->fields[0].type), u32(orvek::BPF_KPTR_REF));
    EXPECT_EQ(rec->fields[1].offset, 16u);
    EXPECT_EQ(u32(rec->fields[1].type), u32(orvek::BPF_KPTR_UNREF));
    for (u32 i = 0; i < 2; i++) {
        EXPECT_EQ(rec->fields[i].kptr.btf, b);
        EXPECT_EQ(rec->fields[i].kptr.btf_id, id("obj"));
        EXPECT_EQ(rec->fields[i].kptr.dtor, nullptr);
    }
    EXPECT_EQ(orvek::refcount_read(&b->refcnt), before + 2);
    // A copy takes references of its own and compares equal.
    btf_record* dup = orvek::btf_record_dup(rec);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(dup));
    EXPECT_TRUE(orvek::btf_record_equal(rec, dup));
    EXPECT_EQ(orvek::refcount_read(&b->refcnt), before + 4);
    orvek::btf_record_free(dup);
    orvek::btf_record_free(rec);
    EXPECT_EQ(orvek::refcount_read(&b->refcnt), before);
    // The pointee must still be a struct, and the tag known.
    rec = parse("v_kptr_union", MAP_MASK);
    EXPECT_EQ(orvek::PTR_ERR(rec), -EINVAL);
    rec = parse("v_kptr_badtag", MAP_MASK);
    EXPECT_EQ(orvek::PTR_ERR(rec), -EINVAL);
}

TEST_F(Fields, RecordEquality)
{
    btf_record* a = parse("v_lock_timer", MAP_MASK);
    btf_record* c = parse("v_lock_timer", MAP_MASK);
    btf_record* t = parse("v_timer", MAP_MASK);
    EXPECT_TRUE(orvek::btf_record_equal(a, c));
    EXPECT_FALSE(orvek::btf_record_equal(a, t));
    EXPECT_FALSE(orvek::btf_record_equal(a, nullptr));
    EXPECT_TRUE(orvek::btf_record_equal(nullptr, static_cast<btf_record*>(orvek::ERR_PTR(-EINVAL))));
    EXPECT_EQ(orvek::btf_record_dup(nullptr), nullptr);
    for (btf_record* r : {a, c, t})
        orvek::btf_record_free(r);
}

// Map creation: the record that each map type may hold.
TEST_F(Fields, MapCreationChecksFieldsAgainstTheType)
{
    long fd = create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_lock_timer");
    ASSERT_GE(fd, 0);
    btf_record* rec = real_map(fd)->record;
    ASSERT_FALSE(orvek::btf_record_empty(rec));
    EXPECT_EQ(rec->field_mask, 0x3u);
    // A per-CPU array holds neither a lock nor a timer.
    EXPECT_EQ(create_map(orvek::BPF_MAP_TYPE_PERCPU_ARRAY, "v_lock_timer"), -EOPNOTSUPP);
    EXPECT_EQ(create_map(orvek::BPF_MAP_TYPE_LRU_HASH, "v_lock_timer", 4), -EOPNOTSUPP);
    EXPECT_GE(create_map(orvek::BPF_MAP_TYPE_LRU_HASH, "v_timer", 4), 0);
    // Programs may not be limited to reading or writing such values.
    EXPECT_EQ(create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_lock_timer", 2, orvek::BPF_F_RDONLY_PROG), -EACCES);
    {
        with_caps none({});
        EXPECT_EQ(create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_lock_timer"), -EPERM);
    }
    // Lists and trees of the value, with their held types' records.
    fd = create_map(orvek::BPF_MAP_TYPE_HASH, "v_list", 4);
    ASSERT_GE(fd, 0);
    rec = real_map(fd)->record;
    ASSERT_EQ(rec->cnt, 3u);
    EXPECT_EQ(rec->fields[1].graph_root.value_rec, orvek::btf_find_struct_meta(b, id("foo"))->record);
    // A kernel pointer without kernel BTF: the failed record counts as no
    // fields, and the map is an ordinary one.
    fd = create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_kptrs");
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(orvek::btf_record_empty(real_map(fd)->record));
}

// ---- Spin locks ---------------------------------------------------------------------------------

TEST_F(Fields, LockedUpdateAndLookupLeaveTheLockAlone)
{
    for (u32 type : {u32(orvek::BPF_MAP_TYPE_ARRAY), u32(orvek::BPF_MAP_TYPE_HASH)}) {
        SCOPED_TRACE(type);
        long fd = create_map(type, "v_lock_timer", 4);
        ASSERT_GE(fd, 0);
        bytes key = {0, 0, 0, 0};
        bytes value(32);
        orvek::bpf_map* map = real_map(fd);
        // The second update of the hash copies into the element it has.
        for (int round = 0; round < 2; round++) {
            for (size_t i = 0; i < value.size(); i++)
                value[i] = u8(0xa0 + 0x10 * round + i);
            ASSERT_EQ(map_update(fd, key, value, orvek::BPF_F_LOCK), 0);
        }
        auto* stored = static_cast<u8*>(map->ops->map_lookup_elem(map, key.data()));
        ASSERT_NE(stored, nullptr);
        for (size_t i = 0; i < value.size(); i++) {
            bool special = (i >= 4 && i < 24);  // lock and timer
            EXPECT_EQ(stored[i], special ? 0 : value[i]) << i;
        }
        // The lock of the stored value is taken for the copy and given back;
        // the copy's special fields read as zero.
        bytes out(32, 0xee);
        ASSERT_EQ(map_value_cmd(orvek::BPF_MAP_LOOKUP_ELEM, fd, key, out, orvek::BPF_F_LOCK), 0);
        for (size_t i = 0; i < out.size(); i++) {
            bool special = (i >= 4 && i < 24);
            EXPECT_EQ(out[i], special ? 0 : value[i]) << i;
        }
        u32 lock_word;
        std::memcpy(&lock_word, stored + 4, 4);
        EXPECT_EQ(lock_word, 0u);
    }
    bytes key = {0, 0, 0, 0};
    bytes out(32);
    // A value without a lock refuses the flag.
    long tfd = create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_timer");
    ASSERT_GE(tfd, 0);
    EXPECT_EQ(map_update(tfd, key, bytes(32), orvek::BPF_F_LOCK), -EINVAL);
    EXPECT_EQ(map_value_cmd(orvek::BPF_MAP_LOOKUP_ELEM, tfd, key, out, orvek::BPF_F_LOCK), -EINVAL);
}

TEST_F(Fields, SpinLockHelpersTakeAndGiveTheWord)
{
    u32 lock = 0;
    EXPECT_EQ(orvek::bpf_spin_lock(u64(uintptr_t(&lock)), 0, 0, 0, 0), 0u);
    EXPECT_EQ(lock, 1u);
    EXPECT_EQ(orvek::bpf_spin_unlock(u64(uintptr_t(&lock)), 0, 0, 0, 0), 0u);
    EXPECT_EQ(lock, 0u);
}

// ---- Timers -------------------------------------------------------------------------------------

struct timer_calls {
    int n = 0;
    u64 map = 0, key = 0, value = 0;
    u32 key_word = 0;
    bool in_softirq = false;
} calls;

u64 record_call(u64 map, u64 key, u64 value, u64, u64)
{
    calls.n++;
    calls.in_softirq = orvek::in_serving_softirq();
    calls.map = map;
    calls.key = key;
    calls.value = value;
    std::memcpy(&calls.key_word, reinterpret_cast<void*>(uintptr_t(key)), 4);
    // The callback writes into its value: the counter after the key copy.
    auto* v = reinterpret_cast<u8*>(uintptr_t(value));
    int count;
    std::memcpy(&count, v + 8, 4);
    count++;
    std::memcpy(v + 8, &count, 4);
    return 0;
}

struct Timers : Fields {
    long prog_fd = -1;
    orvek::bpf_prog* prog = nullptr;
    int saved_jit = 0;

    void SetUp() override
    {
        Fields::SetUp();
        calls = {};
        // The interpreter runs the program: the host has no JIT.
        saved_jit = orvek::bpf_jit_enable;
        orvek::bpf_jit_enable = 0;
        constexpr unsigned long INSNS = UBASE + 0x3000;
        const orvek::bpf_insn insns[] = {
            {0xb7, 0, 0, 0, 0},  // r0 = 0
            {0x95, 0, 0, 0, 0},  // exit
        };
        put_bytes(INSNS, insns, sizeof(insns));
        orvek::bpf_attr a{};
        a.prog_load.prog_type = orvek::BPF_PROG_TYPE_SOCKET_FILTER;
        a.prog_load.insns = INSNS;
        a.prog_load.insn_cnt = 2;
        prog_fd = bpf(orvek::BPF_PROG_LOAD, a);
        ASSERT_GE(prog_fd, 0);
        prog = orvek::bpf_prog_get(u32(prog_fd));
        ASSERT_FALSE(orvek::IS_ERR(prog));
    }
    void TearDown() override
    {
        if (prog && !orvek::IS_ERR(prog))
            orvek::bpf_prog_put(prog);
        if (prog_fd >= 0)
            orvek::host_syscall(6, unsigned(prog_fd));
        Fields::TearDown();
        orvek::bpf_jit_enable = saved_jit;
    }
    u64 refs() { return u64(orvek::atomic64_read(&prog->aux->refcnt)); }
    static u64 arg(const void* p) { return u64(uintptr_t(p)); }
};

TEST_F(Timers, StatesAndErrors)
{
    long fd = create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_lock_timer");
    ASSERT_GE(fd, 0);
    orvek::bpf_map* map = real_map(fd);
    u32 k = 1;
    auto* v = static_cast<u8*>(map->ops->map_lookup_elem(map, &k));
    void* timer = v + 8;
    using orvek::s64;
    auto res = [](u64 r) { return s64(r); };
    // Before init every other helper fails.
    EXPECT_EQ(res(orvek::bpf_timer_set_callback(arg(timer), arg(reinterpret_cast<void*>(record_call)), arg(prog->aux), 0, 0)), -EINVAL);
    EXPECT_EQ(res(orvek::bpf_timer_start(arg(timer), 1000, 0, 0, 0)), -EINVAL);
    EXPECT_EQ(res(orvek::bpf_timer_cancel(arg(timer), 0, 0, 0, 0)), -EINVAL);
    // Clocks 0, 1 and 7 only; no flag above the clock.
    EXPECT_EQ(res(orvek::bpf_timer_init(arg(timer), arg(map), 2, 0, 0)), -EINVAL);
    EXPECT_EQ(res(orvek::bpf_timer_init(arg(timer), arg(map), 16, 0, 0)), -EINVAL);
    EXPECT_EQ(res(orvek::bpf_timer_init(arg(timer), arg(map), 17, 0, 0)), -EINVAL);
    ASSERT_EQ(res(orvek::bpf_timer_init(arg(timer), arg(map), 1, 0, 0)), 0);
    EXPECT_EQ(res(orvek::bpf_timer_init(arg(timer), arg(map), 1, 0, 0)), -EBUSY);
    // Started before a callback: refused.
    EXPECT_EQ(res(orvek::bpf_timer_start(arg(timer), 1000, 0, 0, 0)), -EINVAL);
    u64 base = refs();
    auto set_cb = [&] {
        return res(orvek::bpf_timer_set_callback(arg(timer), arg(reinterpret_cast<void*>(record_call)), arg(prog->aux), 0, 0));
    };
    ASSERT_EQ(set_cb(), 0);
    ASSERT_EQ(set_cb(), 0);
    EXPECT_EQ(refs(), base + 1);  // one reference however often it is set
    EXPECT_EQ(res(orvek::bpf_timer_start(arg(timer), 1000, 2, 0, 0)), -EINVAL);
    // Idle: cancel answers 0 and drops the program; start is refused again.
    EXPECT_EQ(res(orvek::bpf_timer_cancel(arg(timer), 0, 0, 0, 0)), 0);
    EXPECT_EQ(refs(), base);
    EXPECT_EQ(res(orvek::bpf_timer_start(arg(timer), 1000, 0, 0, 0)), -EINVAL);
    ASSERT_EQ(set_cb(), 0);
    ASSERT_EQ(res(orvek::bpf_timer_start(arg(timer), 5 * orvek::NSEC_PER_MSEC, 0, 0, 0)), 0);
    // Queued: cancel answers 1, and the callback never runs.
    EXPECT_EQ(res(orvek::bpf_timer_cancel(arg(timer), 0, 0, 0, 0)), 1);
    orvek::host_time_advance_ns(20 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(calls.n, 0);
    EXPECT_EQ(refs(), base);
}

TEST_F(Timers, ExpiryRunsTheCallbackWithKeyAndValue)
{
    for (u32 type : {u32(orvek::BPF_MAP_TYPE_ARRAY), u32(orvek::BPF_MAP_TYPE_HASH)}) {
        SCOPED_TRACE(type);
        calls = {};
        long fd = create_map(type, "v_timer", 4);
        ASSERT_GE(fd, 0);
        orvek::bpf_map* map = real_map(fd);
        u32 k = 3;
        bytes key = {3, 0, 0, 0};
        ASSERT_EQ(map_update(fd, key, bytes(32)), 0);
        auto* v = static_cast<u8*>(map->ops->map_lookup_elem(map, &k));
        void* timer = v + 16;
        ASSERT_EQ(orvek::bpf_timer_init(arg(timer), arg(map), 1, 0, 0), 0u);
        ASSERT_EQ(orvek::bpf_timer_set_callback(arg(timer), arg(reinterpret_cast<void*>(record_call)), arg(prog->aux), 0, 0), 0u);
        ASSERT_EQ(orvek::bpf_timer_start(arg(timer), 50 * orvek::NSEC_PER_MSEC, 0, 0, 0), 0u);
        orvek::host_time_advance_ns(30 * orvek::NSEC_PER_MSEC);
        EXPECT_EQ(calls.n, 0);
        orvek::host_time_advance_ns(30 * orvek::NSEC_PER_MSEC);
        ASSERT_EQ(calls.n, 1);
        EXPECT_EQ(calls.map, arg(map));
        EXPECT_EQ(calls.value, arg(v));
        EXPECT_EQ(calls.key_word, 3u);
        EXPECT_TRUE(calls.in_softirq);
        int count;
        std::memcpy(&count, v + 8, 4);
        EXPECT_EQ(count, 1);
        // Not restarted by the expiry; started again it runs again.
        orvek::host_time_advance_ns(20 * orvek::NSEC_PER_MSEC);
        EXPECT_EQ(calls.n, 1);
        ASSERT_EQ(orvek::bpf_timer_start(arg(timer), 1 * orvek::NSEC_PER_MSEC, 0, 0, 0), 0u);
        orvek::host_time_advance_ns(20 * orvek::NSEC_PER_MSEC);
        EXPECT_EQ(calls.n, 2);
    }
}

// Deleting the element (hash) or updating it (array) frees an armed timer:
// its callback never runs and the field is empty again.
TEST_F(Timers, DeleteAndUpdateFreeAnArmedTimer)
{
    long fd = create_map(orvek::BPF_MAP_TYPE_HASH, "v_timer", 4);
    ASSERT_GE(fd, 0);
    orvek::bpf_map* map = real_map(fd);
    bytes key = {1, 0, 0, 0};
    u32 k = 1;
    ASSERT_EQ(map_update(fd, key, bytes(32)), 0);
    auto* v = static_cast<u8*>(map->ops->map_lookup_elem(map, &k));
    void* timer = v + 16;
    u64 base = refs();
    ASSERT_EQ(orvek::bpf_timer_init(arg(timer), arg(map), 0, 0, 0), 0u);
    ASSERT_EQ(orvek::bpf_timer_set_callback(arg(timer), arg(reinterpret_cast<void*>(record_call)), arg(prog->aux), 0, 0), 0u);
    ASSERT_EQ(orvek::bpf_timer_start(arg(timer), 10 * orvek::NSEC_PER_MSEC, 0, 0, 0), 0u);
    EXPECT_EQ(refs(), base + 1);
    ASSERT_EQ(elem_cmd(orvek::BPF_MAP_DELETE_ELEM, fd, (put_bytes(RKEY, key.data(), 4), RKEY), 0, 0), 0);
    EXPECT_EQ(refs(), base);
    orvek::host_time_advance_ns(30 * orvek::NSEC_PER_MSEC);
    settle();
    EXPECT_EQ(calls.n, 0);

    long afd = create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_timer");
    ASSERT_GE(afd, 0);
    orvek::bpf_map* amap = real_map(afd);
    u32 zero = 0;
    auto* av = static_cast<u8*>(amap->ops->map_lookup_elem(amap, &zero));
    ASSERT_EQ(orvek::bpf_timer_init(arg(av + 16), arg(amap), 0, 0, 0), 0u);
    ASSERT_EQ(orvek::bpf_timer_set_callback(arg(av + 16), arg(reinterpret_cast<void*>(record_call)), arg(prog->aux), 0, 0), 0u);
    ASSERT_EQ(orvek::bpf_timer_start(arg(av + 16), 10 * orvek::NSEC_PER_MSEC, 0, 0, 0), 0u);
    ASSERT_EQ(map_update(afd, bytes(4), bytes(32, 0x11)), 0);
    bytes field(16);
    std::memcpy(field.data(), av + 16, 16);
    EXPECT_EQ(field, bytes(16));
    orvek::host_time_advance_ns(30 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(calls.n, 0);
    EXPECT_EQ(refs(), base);
}

// The last user reference frees the armed timers of the map; a timer of a
// map no one holds cannot be set up.
TEST_F(Timers, MapReleaseFreesArmedTimers)
{
    long fd = create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_timer", 4);
    ASSERT_GE(fd, 0);
    orvek::bpf_map* map = real_map(fd);
    orvek::bpf_map_inc(map);  // keeps the record alive past the descriptor
    u64 base = refs();
    for (u32 k = 0; k < 4; k++) {
        auto* v = static_cast<u8*>(map->ops->map_lookup_elem(map, &k));
        ASSERT_EQ(orvek::bpf_timer_init(arg(v + 16), arg(map), 1, 0, 0), 0u);
        ASSERT_EQ(orvek::bpf_timer_set_callback(arg(v + 16), arg(reinterpret_cast<void*>(record_call)), arg(prog->aux), 0, 0), 0u);
        ASSERT_EQ(orvek::bpf_timer_start(arg(v + 16), (k + 1) * orvek::NSEC_PER_MSEC, 0, 0, 0), 0u);
    }
    EXPECT_EQ(refs(), base + 4);  // one per timer
    close_fd(fd);
    EXPECT_EQ(refs(), base);
    for (u32 k = 0; k < 4; k++) {
        auto* v = static_cast<u8*>(map->ops->map_lookup_elem(map, &k));
        bytes field(16);
        std::memcpy(field.data(), v + 16, 16);
        EXPECT_EQ(field, bytes(16)) << k;
    }
    orvek::host_time_advance_ns(10 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(calls.n, 0);
    // No user reference: init refuses and leaves the field empty.
    u32 zero = 0;
    auto* v = static_cast<u8*>(map->ops->map_lookup_elem(map, &zero));
    EXPECT_EQ(orvek::s64(orvek::bpf_timer_init(arg(v + 16), arg(map), 1, 0, 0)), -EPERM);
    bytes field(16);
    std::memcpy(field.data(), v + 16, 16);
    EXPECT_EQ(field, bytes(16));
    orvek::bpf_map_put(map);
    settle();
}

// A callback that cancels its own timer gets -EDEADLK; one that deletes
// its own element frees the timer after it returns.
orvek::bpf_map* self_map;
orvek::s64 self_cancel_result;
u64 cancel_self(u64, u64, u64 value, u64, u64)
{
    calls.n++;
    self_cancel_result = orvek::s64(orvek::bpf_timer_cancel(value + 16, 0, 0, 0, 0));
    return 0;
}
u64 delete_self(u64 map, u64 key, u64, u64, u64)
{
    calls.n++;
    auto* m = reinterpret_cast<orvek::bpf_map*>(uintptr_t(map));
    m->ops->map_delete_elem(m, reinterpret_cast<void*>(uintptr_t(key)));
    return 0;
}

TEST_F(Timers, CallbacksCancellingOrDeletingThemselves)
{
    long fd = create_map(orvek::BPF_MAP_TYPE_HASH, "v_timer", 4);
    ASSERT_GE(fd, 0);
    orvek::bpf_map* map = real_map(fd);
    self_map = map;
    for (u32 k : {1u, 2u}) {
        bytes key = {u8(k), 0, 0, 0};
        ASSERT_EQ(map_update(fd, key, bytes(32)), 0);
        auto* v = static_cast<u8*>(map->ops->map_lookup_elem(map, &k));
        ASSERT_EQ(orvek::bpf_timer_init(arg(v + 16), arg(map), 1, 0, 0), 0u);
        auto cb = k == 1 ? cancel_self : delete_self;
        ASSERT_EQ(orvek::bpf_timer_set_callback(arg(v + 16), arg(reinterpret_cast<void*>(cb)), arg(prog->aux), 0, 0), 0u);
        ASSERT_EQ(orvek::bpf_timer_start(arg(v + 16), k * orvek::NSEC_PER_MSEC, 0, 0, 0), 0u);
    }
    u64 base_after_two = refs();
    orvek::host_time_advance_ns(30 * orvek::NSEC_PER_MSEC);
    EXPECT_EQ(calls.n, 2);
    EXPECT_EQ(self_cancel_result, -EDEADLK);
    u32 two = 2;
    EXPECT_EQ(map->ops->map_lookup_elem(map, &two), nullptr);
    // The deleted element's timer went with its program reference; the
    // work item and the grace period free the object.
    EXPECT_EQ(refs(), base_after_two - 1);
    settle();
}

}  // namespace

namespace {

// ---- Programs taking a value's lock -------------------------------------------------------------

constexpr unsigned long LOCK_INSNS = UBASE + 0x3000;
constexpr unsigned long LOCK_LOG = UBASE + 0x3400;
constexpr u32 LOCK_LOG_SIZE = 0x800;

orvek::bpf_insn ins(u8 code, u8 dst, u8 src, short off, int imm)
{
    orvek::bpf_insn i{};
    i.code = code;
    i.dst_reg = dst & 0xf;
    i.src_reg = src & 0xf;
    i.off = off;
    i.imm = imm;
    return i;
}

struct LockProgs : Fields {
    int saved_jit = 0;
    std::string log;
    void SetUp() override
    {
        Fields::SetUp();
        saved_jit = orvek::bpf_jit_enable;
        orvek::bpf_jit_enable = 0;
    }
    void TearDown() override
    {
        Fields::TearDown();
        orvek::bpf_jit_enable = saved_jit;
    }
    long load(u32 type, const std::vector<orvek::bpf_insn>& p)
    {
        put_bytes(LOCK_INSNS, p.data(), p.size() * sizeof(p[0]));
        orvek::bpf_attr a{};
        a.prog_load.prog_type = type;
        a.prog_load.insns = LOCK_INSNS;
        a.prog_load.insn_cnt = u32(p.size());
        a.prog_load.log_level = 1;
        a.prog_load.log_size = LOCK_LOG_SIZE;
        a.prog_load.log_buf = LOCK_LOG;
        btf_log_capture::vlog().clear();
        long fd = bpf(orvek::BPF_PROG_LOAD, a);
        log = btf_log_capture::vlog();
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // Adds one to the value's first word under its lock; with unlock
    // false the program returns still holding it.
    static std::vector<orvek::bpf_insn> counter(long map_fd, bool unlock = true)
    {
        std::vector<orvek::bpf_insn> p = {
            ins(0x18, 6, 2, 0, int(map_fd)), ins(0, 0, 0, 0, 0),  // r6 = &value[0]
            ins(0xbf, 1, 6, 0, 0),                                // r1 = r6
            ins(0x07, 1, 0, 0, 4),                                // r1 += 4 (the lock)
            ins(0x85, 0, 0, 0, 93),                               // bpf_spin_lock
            ins(0x61, 1, 6, 0, 0),                                // r1 = *(u32 *)(r6 + 0)
            ins(0x07, 1, 0, 0, 1),                                // r1 += 1
            ins(0x63, 6, 1, 0, 0),                                // *(u32 *)(r6 + 0) = r1
        };
        if (unlock) {
            p.push_back(ins(0xbf, 1, 6, 0, 0));
            p.push_back(ins(0x07, 1, 0, 0, 4));
            p.push_back(ins(0x85, 0, 0, 0, 94));  // bpf_spin_unlock
        }
        p.push_back(ins(0xb7, 0, 0, 0, 0));
        p.push_back(ins(0x95, 0, 0, 0, 0));
        return p;
    }
};

TEST_F(LockProgs, LockedCounterRunsAndLeavesTheLockFree)
{
    long map_fd = create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_lock_timer", 1);
    ASSERT_GE(map_fd, 0);
    long fd = load(orvek::BPF_PROG_TYPE_SCHED_CLS, counter(map_fd));
    ASSERT_GE(fd, 0) << log;
    orvek::bpf_prog* prog = orvek::bpf_prog_get(u32(fd));
    ASSERT_FALSE(orvek::IS_ERR(prog));
    for (int i = 0; i < 3; i++)
        prog->bpf_func(nullptr, prog->insnsi);
    orvek::bpf_prog_put(prog);
    bytes out(32);
    ASSERT_EQ(map_value_cmd(orvek::BPF_MAP_LOOKUP_ELEM, map_fd, bytes(4), out, orvek::BPF_F_LOCK), 0);
    u32 count, lock;
    std::memcpy(&count, out.data(), 4);
    EXPECT_EQ(count, 3u);
    orvek::bpf_map* map = real_map(map_fd);
    u32 zero = 0;
    std::memcpy(&lock, static_cast<u8*>(map->ops->map_lookup_elem(map, &zero)) + 4, 4);
    EXPECT_EQ(lock, 0u);
}

TEST_F(LockProgs, RefusedUses)
{
    long map_fd = create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_lock_timer", 1);
    ASSERT_GE(map_fd, 0);
    // Returning with the lock held.
    EXPECT_EQ(load(orvek::BPF_PROG_TYPE_SCHED_CLS, counter(map_fd, false)), -EINVAL);
    EXPECT_NE(log.find("bpf_spin_unlock is missing"), std::string::npos) << log;
    // The lock must be the value's own field.
    auto p = counter(map_fd);
    p[3].imm = 8;
    EXPECT_EQ(load(orvek::BPF_PROG_TYPE_SCHED_CLS, p), -EINVAL);
    EXPECT_NE(log.find("doesn't point to 'struct bpf_spin_lock' that is at 4"), std::string::npos) << log;
    // A map whose value has no lock.
    long tfd = create_map(orvek::BPF_MAP_TYPE_ARRAY, "v_timer", 1);
    ASSERT_GE(tfd, 0);
    EXPECT_EQ(load(orvek::BPF_PROG_TYPE_SCHED_CLS, counter(tfd)), -EINVAL);
    EXPECT_NE(log.find("has no valid bpf_spin_lock"), std::string::npos) << log;
    // Socket filters take no value locks.
    EXPECT_EQ(load(orvek::BPF_PROG_TYPE_SOCKET_FILTER, counter(map_fd)), -EINVAL);
    // A direct store into the lock is refused.
    auto w = counter(map_fd);
    w[7] = ins(0x63, 6, 1, 4, 0);  // *(u32 *)(r6 + 4) = r1, inside the lock
    EXPECT_EQ(load(orvek::BPF_PROG_TYPE_SCHED_CLS, w), -EACCES) << log;
}

}  // namespace
