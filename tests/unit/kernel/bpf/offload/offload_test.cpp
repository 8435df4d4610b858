// Device binding and offload, driven through the system call with a fake
// offload driver on test NICs: the load-time binding checks (table), the
// verifier hooks the driver sees and what their results do, the host entry
// of an offloaded program, program and map information, offloaded maps
// whose element operations reach the driver, the match questions of the
// verifier and of XDP attach, heirs among the devices of one offload
// device, and programs and maps orphaned when their device goes.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_offload.h>
#include <orvek/bpf_verifier.h>
#include <orvek/capability.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/xdp.h>

#include "lib/workqueue_boot.h"
#include "offload_support.h"
#include "pkt_support.h"
#include "support/console_capture.h"
#include "test_nic.h"

namespace {

using namespace pkt_test;
using strings = std::vector<std::string>;

// BPF_F_XDP_DEV_BOUND_ONLY separates the two kinds of binding tested here: a load with an
// interface index and this flag is bound to the device but runs on the host, while one with flags
// 0 is offloaded.
constexpr u32 XDP = BPF_PROG_TYPE_XDP;
constexpr u32 CLS = BPF_PROG_TYPE_SCHED_CLS;
constexpr u32 BOUND_ONLY = BPF_F_XDP_DEV_BOUND_ONLY;

// Fixed slots in PID 1's mapped user memory, spaced so that one call's buffers do not overlap. The
// attribute record goes at UBASE itself, so it has to fit in the 1024 bytes below UKEY. The log
// slot ends at UBASE + 8 * 4096, so the mapping has to cover at least eight pages.
constexpr unsigned long UKEY = UBASE + 1024;
constexpr unsigned long UVAL = UBASE + 1088;
constexpr unsigned long UNEXT = UBASE + 1152;
constexpr unsigned long UINFO = UBASE + 2048;
constexpr unsigned long UIMAGE = UBASE + 3072;
constexpr unsigned long UINSNS = UBASE + 4096;
constexpr unsigned long ULOG = UBASE + 4 * 4096;
constexpr u32 LOG_SIZE = 4 * 4096;

// Gives the raw system call result: a descriptor or 0 on success, a negative errno on failure. The
// attribute is copied last, after the callers have filled the buffers it points to, and each call
// overwrites the one before.
long sys_bpf(int cmd, const bpf_attr& a)
{
    if (copy_to_user(reinterpret_cast<void __user*>(UBASE), &a, sizeof(a)))
        return -EFAULT;
    return host_syscall(NR_BPF, unsigned(cmd), UBASE, sizeof(a), 0, 0);
}

void put_user_bytes(unsigned long at, const void* p, size_t n)
{
    // copy_to_user returns the number of bytes it could not copy, so 0 is full success. ASSERT
    // needs a void function and leaves only this helper; the caller carries on after a failure.
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
}

void get_user_bytes(void* p, unsigned long at, size_t n)
{
    ASSERT_EQ(copy_from_user(p, reinterpret_cast<const void __user*>(at), n), 0u);
}

void close_fd(long fd)
{
    // Negative values are skipped, so the result of a load or create that was meant to fail can be
    // passed in unchecked.
    if (fd >= 0)
        host_syscall(NR_CLOSE, static_cast<unsigned long>(fd));
}

// Lets freed programs and maps go: their grace periods and work items.
void settle()
{
    // A free may wait for a grace period and then continue in a work item, which may start another
    // wait. Three rounds let such a chain run out, so tests call this before they compare the
    // driver's call log with what freeing should have added.
    for (int i = 0; i < 3; i++) {
        rcu_barrier();
        wq_boot::run_queued_work();
    }
}

// ---- The fake offload driver ----

struct fake_driver {
    // Each hook appends one line of text, so a test can compare both which calls were made and
    // their order.
    strings calls;
    // The result fields start at 0, meaning success. A test sets one to make that single hook
    // refuse; assigning a new fake_driver() resets them all together with the log.
    int prepare_ret = 0;
    // Compared with the instruction index, which starts at 0, so -1 refuses nothing.
    int insn_fail_at = -1;  // the insn hook refuses this instruction (-EACCES)
    int finalize_ret = 0;
    int replace_ret = 0;
    int translate_ret = 0;
    int map_alloc_ret = 0;
    // A device that had its program removed keeps an entry with a null pointer. TearDown requires
    // every entry to be null.
    std::map<net_device*, bpf_prog*> held;  // the XDP program each device holds
};
// Shared by all hooks, which are plain functions and take no state of their own. SetUp resets it
// for each test.
fake_driver drv;

const u8 device_image[8] = {0xde, 0xad, 0xbe, 0xef, 1, 2, 3, 4};

int hook_insn(bpf_verifier_env*, int idx, int prev)
{
    // Logged before the verdict, so a refused instruction shows up in the log too. The first
    // instruction of the walk has prev -1.
    drv.calls.push_back("insn " + std::to_string(idx) + "/" + std::to_string(prev));
    return idx == drv.insn_fail_at ? -EACCES : 0;
}
int hook_finalize(bpf_verifier_env*)
{
    drv.calls.push_back("finalize");
    return drv.finalize_ret;
}
int hook_replace(bpf_verifier_env*, u32 off, bpf_insn* insn)
{
    // The opcode is written in decimal: a jump, BPF_JMP | BPF_JA, is 0x05 and appears as "code 5".
    drv.calls.push_back("replace " + std::to_string(off) + " code " + std::to_string(insn->code));
    return drv.replace_ret;
}
int hook_remove(bpf_verifier_env*, u32 off, u32 cnt)
{
    // Offset and count, so "remove 2+1" means one instruction taken out at index 2.
    drv.calls.push_back("remove " + std::to_string(off) + "+" + std::to_string(cnt));
    return 0;
}
int hook_prepare(bpf_prog*)
{
    drv.calls.push_back("prepare");
    return drv.prepare_ret;
}
int hook_translate(bpf_prog* prog)
{
    drv.calls.push_back("translate");
    // A refusal returns before the image is set, so the program's offload record gets no device
    // image from a failed translation.
    if (drv.translate_ret)
        return drv.translate_ret;
    // The record only points at the static array. Nothing was allocated, which is why hook_destroy
    // has nothing to free and just logs.
    prog->aux->offload->jited_image = const_cast<u8*>(device_image);
    prog->aux->offload->jited_len = sizeof(device_image);
    return 0;
}
void hook_destroy(bpf_prog*) { drv.calls.push_back("destroy"); }

// Both tables are filled by position, so the hooks must stay in the order of the structure's
// members: insn, finalize, replace, remove, prepare, translate, destroy.
const bpf_prog_offload_ops full_ops = {hook_insn,    hook_finalize,  hook_replace, hook_remove,
                                       hook_prepare, hook_translate, hook_destroy};
// The least a driver gives: no finalize and no rewrite hooks.
const bpf_prog_offload_ops bare_ops = {hook_insn,    nullptr,        nullptr,     nullptr,
                                       hook_prepare, hook_translate, hook_destroy};

using store = std::map<u32, unsigned long long>;
// Valid from a successful BPF_OFFLOAD_MAP_ALLOC, which stores the new map in dev_priv, until
// BPF_OFFLOAD_MAP_FREE deletes it.
store& elems(bpf_offloaded_map* m) { return *static_cast<store*>(m->dev_priv); }

int m_next(bpf_offloaded_map* m, void* key, void* next)
{
    drv.calls.push_back("next");
    // The store is ordered by key, and upper_bound finds the first key strictly above the given
    // one, even if that one is no longer present. With keys 3 and 7, a null key gives 3, 3 gives
    // 7, and 7 gives -ENOENT.
    auto it = key ? elems(m).upper_bound(*static_cast<u32*>(key)) : elems(m).begin();
    if (it == elems(m).end())
        return -ENOENT;
    // The copy sizes in these operations are fixed at 4 bytes for a key and 8 for a value,
    // matching the defaults of map_create. An offloaded map with other sizes would need them
    // changed before its elements are used.
    std::memcpy(next, &it->first, 4);
    return 0;
}
int m_lookup(bpf_offloaded_map* m, void* key, void* value)
{
    drv.calls.push_back("lookup");
    auto it = elems(m).find(*static_cast<u32*>(key));
    if (it == elems(m).end())
        return -ENOENT;
    std::memcpy(value, &it->second, 8);
    return 0;
}
int m_update(bpf_offloaded_map* m, void* key, void* value, u64 flags)
{
    // The flags are recorded but not acted on: an update with BPF_EXIST also inserts a key that
    // was not there. This lets a test see exactly which flags got through to the driver.
    drv.calls.push_back("update " + std::to_string(flags));
    unsigned long long v;
    std::memcpy(&v, value, 8);
    elems(m)[*static_cast<u32*>(key)] = v;
    return 0;
}
int m_delete(bpf_offloaded_map* m, void* key)
{
    drv.calls.push_back("delete");
    // erase returns how many elements went, 0 or 1 for a map, which decides between success and
    // -ENOENT.
    return elems(m).erase(*static_cast<u32*>(key)) ? 0 : -ENOENT;
}
const bpf_map_dev_ops map_ops = {m_next, m_lookup, m_update, m_delete};

// The device's single entry point for both XDP installation and map storage. A command outside the
// four handled here ends in -EINVAL.
int fake_ndo_bpf(net_device* dev, netdev_bpf* bpf)
{
    switch (bpf->command) {
    case XDP_SETUP_PROG:
    // Both modes share one slot per device; only the "hw " or "drv " prefix in the log tells them
    // apart. A null program is a removal.
    case XDP_SETUP_PROG_HW: {
        drv.calls.push_back(std::string(bpf->command == XDP_SETUP_PROG_HW ? "hw " : "drv ") + dev->name +
                            (bpf->prog ? " install" : " remove"));
        // operator[] creates a null entry the first time a device is seen. The reference is used
        // both to release the old program and to store the new one.
        bpf_prog*& held = drv.held[dev];
        // The device owns one reference to the program it holds, so the old program's reference is
        // dropped before the pointer is overwritten. A removal stores null and so ends with
        // nothing held.
        if (held)
            bpf_prog_put(held);
        held = bpf->prog;
        return 0;
    }
    case BPF_OFFLOAD_MAP_ALLOC:
        drv.calls.push_back(std::string("map alloc ") + bpf->offmap->netdev->name);
        // The refusal comes after the call is logged but before anything is allocated, so a
        // refused map leaves no store to free.
        if (drv.map_alloc_ret)
            return drv.map_alloc_ret;
        // The map needs both fields: dev_ops sends its element operations to the functions above,
        // and dev_priv gives those functions their store.
        bpf->offmap->dev_ops = &map_ops;
        bpf->offmap->dev_priv = new store;
        return 0;
    case BPF_OFFLOAD_MAP_FREE:
        drv.calls.push_back(std::string("map free ") + bpf->offmap->netdev->name);
        // elems dereferences dev_priv, so taking its address gives back the pointer that the
        // allocation stored. The pointer is cleared afterwards so that the deleted store is not
        // reachable from the map.
        delete &elems(bpf->offmap);
        bpf->offmap->dev_priv = nullptr;
        return 0;
    }
    return -EINVAL;
}

// These readers are here for their addresses: MetadataKfuncs checks that resolving the timestamp
// function gives meta_timestamp once the table is set on the device.
int meta_timestamp(const xdp_md*, u64*) { return 0; }
int meta_hash(const xdp_md*, u32*, u32*) { return 0; }
const xdp_metadata_ops meta_ops = {meta_timestamp, meta_hash};

// The test NIC's operations with the BPF-control operation added.
const net_device_ops* bpf_nic_ops()
{
    // One static table serves every device that gets it, because a device keeps only the pointer.
    // It is copied on the first call rather than at static initialisation, so the order in which
    // globals are set up does not matter.
    static net_device_ops ops;
    static bool made = false;
    if (!made) {
        ops = test_nic::ops;
        ops.ndo_bpf = fake_ndo_bpf;
        made = true;
    }
    return &ops;
}

// ---- Programs ----

std::vector<bpf_insn> ret_prog(int v) { return {mov64(0, v), exit_insn()}; }

// r0 = 2; if r0 == 2 goto +1; r0 = 1 (never runs); exit.
std::vector<bpf_insn> branchy_prog()
{
    // The jump at index 1 has offset 1 and so lands on 1 + 1 + 1 = 3, the exit. The verifier knows
    // r0 is 2, which makes index 2 dead code and gives the rewrite hooks something to do.
    return {mov64(0, 2), insn(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1, 2), mov64(0, 1), exit_insn()};
}

// Loads the map's descriptor and returns 0.
std::vector<bpf_insn> map_prog(long map_fd)
{
    // A 64-bit immediate load takes two instruction slots, so the empty insn(0) is its second half
    // and must follow directly. BPF_PSEUDO_MAP_FD marks the immediate as a map descriptor for the
    // verifier to resolve.
    return {insn(BPF_LD | BPF_DW | BPF_IMM, 1, BPF_PSEUDO_MAP_FD, 0, int(map_fd)), insn(0), mov64(0, 0), exit_insn()};
}

// fd holds the negative errno when the load failed; the verifier log is kept in either case so
// that failures can be explained.
struct loaded {
    long fd;
    std::string log;
};

loaded load(u32 type, const std::vector<bpf_insn>& insns, u32 ifindex, u32 flags = 0)
{
    put_user_bytes(UINSNS, insns.data(), insns.size() * sizeof(bpf_insn));
    // The log area is cleared first. A load refused before the verifier writes anything would
    // otherwise show the text of an earlier load.
    std::string zeros(LOG_SIZE, '\0');
    put_user_bytes(ULOG, zeros.data(), LOG_SIZE);
    bpf_attr a;
    // Fields the call does not use must be zero, so the whole union is cleared before the ones
    // needed are set.
    std::memset(&a, 0, sizeof(a));
    a.prog_load.prog_type = type;
    a.prog_load.insn_cnt = u32(insns.size());
    a.prog_load.insns = UINSNS;
    a.prog_load.prog_ifindex = ifindex;
    a.prog_load.prog_flags = flags;
    a.prog_load.log_level = 1;
    a.prog_load.log_size = LOG_SIZE;
    a.prog_load.log_buf = ULOG;
    loaded out;
    out.fd = sys_bpf(BPF_PROG_LOAD, a);
    std::string log(LOG_SIZE, '\0');
    get_user_bytes(log.data(), ULOG, LOG_SIZE);
    // Assigning from c_str() cuts the text at the first NUL and drops the zero padding of the
    // 16384-byte buffer.
    out.log = log.c_str();
    return out;
}

// An ifindex of 0 makes an ordinary host map; any other value asks for an offloaded map on that
// device. The result is a descriptor or a negative errno.
long map_create(u32 type, u32 ifindex, u32 key_size = 4, u32 value_size = 8)
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_create.map_type = type;
    a.map_create.key_size = key_size;
    a.map_create.value_size = value_size;
    a.map_create.max_entries = 4;
    a.map_create.map_ifindex = ifindex;
    return sys_bpf(BPF_MAP_CREATE, a);
}

long elem_cmd(int cmd, long fd, const u32* key, u64 value, u64 flags = 0)
{
    if (key)
        put_user_bytes(UKEY, key, 4);
    // Written for every command, not just updates. For a lookup it replaces what an earlier call
    // left in UVAL with the passed value, so the 70 read back in a test must have come from the
    // driver.
    put_user_bytes(UVAL, &value, 8);
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.map_elem.map_fd = u32(fd);
    // A null key is passed on as address 0, which BPF_MAP_GET_NEXT_KEY takes as a request for the
    // first key.
    a.map_elem.key = key ? UKEY : 0;
    // The output of a next-key request goes to its own slot, UNEXT, so the key in UKEY survives. A
    // delete takes neither buffer, and the field stays zero.
    if (cmd == BPF_MAP_GET_NEXT_KEY)
        a.map_elem.next_key = UNEXT;
    else if (cmd != BPF_MAP_DELETE_ELEM)
        a.map_elem.value = UVAL;
    a.map_elem.flags = flags;
    return sys_bpf(cmd, a);
}

u64 user_u64(unsigned long at)
{
    u64 v = 0;
    get_user_bytes(&v, at, 8);
    return v;
}

u32 user_u32(unsigned long at)
{
    u32 v = 0;
    get_user_bytes(&v, at, 4);
    return v;
}

template <typename Info> long obj_info(long fd, Info* out, u32 jited_room = 0)
{
    // The record is both input and output. It is copied in zeroed, apart from the room offered for
    // the image, and copied back even if the call fails, so the contents of out mean something
    // only when the result is 0.
    Info info;
    std::memset(&info, 0, sizeof(info));
    // Only the program record has the image fields. The compile-time test keeps this branch out of
    // the bpf_map_info instance, where it would not compile.
    if constexpr (std::is_same_v<Info, bpf_prog_info>) {
        info.jited_prog_len = jited_room;
        info.jited_prog_insns = UIMAGE;
    }
    put_user_bytes(UINFO, &info, sizeof(info));
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.info.bpf_fd = u32(fd);
    a.info.info_len = sizeof(info);
    a.info.info = UINFO;
    long ret = sys_bpf(BPF_OBJ_GET_INFO_BY_FD, a);
    get_user_bytes(out, UINFO, sizeof(*out));
    return ret;
}

// The record behind a descriptor (the descriptor keeps it), as an
// attachment that may take device-bound programs gets it.
bpf_prog* prog_of(long fd, u32 type = XDP)
{
    // The last argument allows device-bound programs. A descriptor of another program type gives
    // an error pointer, returned here as null.
    bpf_prog* p = bpf_prog_get_type_dev(u32(fd), type, true);
    if (IS_ERR(p))
        return nullptr;
    // The reference is given back at once, so the returned pointer is good only while something
    // else, normally the open descriptor, holds the program.
    bpf_prog_put(p);
    return p;
}

bpf_map* map_of(long fd)
{
    // Follows the same rule as prog_of: the pointer lasts no longer than the descriptor or another
    // holder of the map.
    bpf_map* m = bpf_map_get(u32(fd));
    if (IS_ERR(m))
        return nullptr;
    bpf_map_put(m);
    return m;
}

// ---- The fixture: devices a and b of one offload device, c and d with
// the BPF-control operation and no offload device, plain without it ----

struct Offload : ::testing::Test {
    net_device* a = nullptr;
    net_device* b = nullptr;
    net_device* c = nullptr;
    net_device* d = nullptr;
    net_device* plain = nullptr;
    bpf_offload_dev* offdev = nullptr;
    // Registrations still to be undone. reg adds a pair and unreg removes it, so a test that
    // unregisters a device itself leaves nothing for TearDown to repeat.
    std::vector<std::pair<bpf_offload_dev*, net_device*>> regs;
    // Descriptors that TearDown closes. Use drop to close one earlier, as it also takes the number
    // off this list.
    std::vector<long> fds;
    int saved_jit = 0;

    net_device* nic(bool with_bpf)
    {
        net_device* dev = test_nic::alloc();
        EXPECT_NE(dev, nullptr);
        // Set before registration, so the device already has its BPF operation when it becomes
        // visible to the rest of the network code.
        if (with_bpf)
            dev->netdev_ops = bpf_nic_ops();
        // register_netdevice expects the caller to hold the RTNL lock.
        rtnl_lock();
        EXPECT_EQ(register_netdevice(dev), 0);
        rtnl_unlock();
        return dev;
    }
    void SetUp() override
    {
        // The JIT setting is global and outlives the test, so it is saved here and put back in
        // TearDown. With it off, host programs run in the interpreter.
        saved_jit = bpf_jit_enable;
        bpf_jit_enable = 0;
        drv = fake_driver();
        a = nic(true);
        b = nic(true);
        c = nic(true);
        d = nic(true);
        plain = nic(false);
        // The pointer to drv is the private data that RegistryErrors reads back through
        // bpf_offload_dev_priv.
        offdev = bpf_offload_dev_create(&full_ops, &drv);
        ASSERT_FALSE(IS_ERR(offdev));
        // Only b and a are given to the offload device. As a is added last, TearDown, which works
        // from the back of regs, unregisters it first and b last.
        reg(offdev, b);
        reg(offdev, a);
    }
    // The order matters. Programs and maps go first, while their driver is still registered to
    // receive the destroy and free calls; then the registrations, then the devices, and the
    // offload device last, once no device refers to it.
    void TearDown() override
    {
        for (long fd : fds)
            close_fd(fd);
        settle();
        // Each unreg erases its pair from regs, which is what ends this loop.
        while (!regs.empty())
            unreg(regs.back().first, regs.back().second);
        // A device that the test already dropped is null by now, and drop_dev skips it.
        for (net_device** dev : {&a, &b, &c, &d, &plain})
            drop_dev(*dev);
        settle();
        bpf_offload_dev_destroy(offdev);
        // The devices are already freed. Their pointers serve only as map keys here and must not
        // be dereferenced.
        for (auto& [dev, prog] : drv.held)
            EXPECT_EQ(prog, nullptr) << "an XDP program left on a device";
        // The denied set is global as well; clearing it keeps one test's denial from reaching the
        // next.
        offload_test::caps_denied.clear();
        bpf_jit_enable = saved_jit;
    }
    void reg(bpf_offload_dev* od, net_device* dev)
    {
        // A failed registration returns before the pair is recorded, so TearDown does not try to
        // undo it.
        ASSERT_EQ(bpf_offload_dev_netdev_register(od, dev), 0);
        regs.push_back({od, dev});
    }
    // The arguments are taken by value on purpose: TearDown passes the members of regs.back(), and
    // the erase below destroys that very element.
    void unreg(bpf_offload_dev* od, net_device* dev)
    {
        rtnl_lock();
        bpf_offload_dev_netdev_unregister(od, dev);
        rtnl_unlock();
        std::erase(regs, std::make_pair(od, dev));
    }
    // Takes the pointer by reference so that the fixture's member becomes null, which marks the
    // device as gone for TearDown.
    void drop_dev(net_device*& dev)
    {
        if (!dev)
            return;
        // unregister_netdev takes the RTNL lock itself, so this must not be called with the lock
        // held. The memory may be freed only after it returns.
        unregister_netdev(dev);
        free_netdev(dev);
        dev = nullptr;
    }
    // The default argument is evaluated where keep is called, so a failure names the line of the
    // test. A negative descriptor is still stored, which does no harm because close_fd skips it.
    long keep(long fd, int line = __builtin_LINE())
    {
        EXPECT_GE(fd, 0) << "from line " << line;
        fds.push_back(fd);
        return fd;
    }
    // The overload for loads adds the verifier log to the failure message.
    long keep(const loaded& l, int line = __builtin_LINE())
    {
        EXPECT_GE(l.fd, 0) << "from line " << line << ":\n" << l.log;
        fds.push_back(l.fd);
        return l.fd;
    }
    void drop(long fd)
    {
        close_fd(fd);
        // Descriptor numbers are reused. Left on the list, this one could make TearDown close a
        // later descriptor that got the same number.
        std::erase(fds, fd);
        // On return the free has run to its end, so a test can check the destroy or map free call
        // right after drop.
        settle();
    }
    int ifx(net_device* dev) const { return dev->ifindex; }
};

TEST_F(Offload, BindingAtLoad)
{
    struct row {
        const char* name;
        u32 type;
        // A pointer to a fixture member rather than a device, resolved with this->* when the row
        // runs.
        net_device* Offload::*dev;  // null: an index no device has
        u32 flags;
        long ret;
        bool offloaded;
    };
    const row rows[] = {
        {"offloaded XDP program", XDP, &Offload::a, 0, 0, true},
        {"offloaded classifier", CLS, &Offload::a, 0, 0, true},
        {"device-bound XDP program on an offload device", XDP, &Offload::b, BOUND_ONLY, 0, false},
        {"device-bound XDP program on a plain device", XDP, &Offload::c, BOUND_ONLY, 0, false},
        {"classifier bound only", CLS, &Offload::a, BOUND_ONLY, -EINVAL, false},
        {"classifier with another load flag", CLS, &Offload::a, BPF_F_STRICT_ALIGNMENT, -EINVAL, false},
        {"XDP program with another load flag", XDP, &Offload::a, BOUND_ONLY | BPF_F_STRICT_ALIGNMENT, -EINVAL, false},
        {"socket filter", BPF_PROG_TYPE_SOCKET_FILTER, &Offload::a, 0, -EINVAL, false},
        {"no such device", XDP, nullptr, 0, -EINVAL, false},
        {"offloaded on a device no driver registered", XDP, &Offload::c, 0, -EINVAL, false},
        {"offloaded classifier on a device no driver registered", CLS, &Offload::c, 0, -EINVAL, false},
        {"offloaded without the BPF-control operation", XDP, &Offload::plain, 0, -EOPNOTSUPP, false},
        {"bound without the BPF-control operation", XDP, &Offload::plain, BOUND_ONLY, -EOPNOTSUPP, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        net_device* dev = r.dev ? this->*r.dev : nullptr;
        // 9999 stands for an index that no device has.
        loaded l = load(r.type, ret_prog(r.type == XDP ? XDP_PASS : 0), dev ? u32(ifx(dev)) : 9999, r.flags);
        if (r.ret) {
            EXPECT_EQ(l.fd, r.ret);
            continue;
        }
        ASSERT_GE(l.fd, 0) << l.log;
        bpf_prog* p = prog_of(l.fd, r.type);
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(bpf_prog_is_dev_bound(p->aux));
        EXPECT_EQ(bpf_prog_is_offloaded(p->aux), r.offloaded);
        ASSERT_NE(p->aux->offload, nullptr);
        EXPECT_EQ(p->aux->offload->netdev, dev);
        // The conditional covers the whole "or". A bound-only program on b still refers to the
        // offload device because b is registered with it, whereas c has none, so its program must
        // show null.
        EXPECT_EQ(p->aux->offload->offdev, r.offloaded || dev == b ? offdev : nullptr);
        EXPECT_TRUE(bpf_offload_dev_match(p, dev));
        // An offloaded program has the offload operations (no test run)
        // and the host entry that refuses to run it.
        EXPECT_EQ(p->aux->ops == &bpf_offload_prog_ops, r.offloaded);
        EXPECT_EQ(p->bpf_func == bpf_prog_warn_on_exec, r.offloaded);
        close_fd(l.fd);
        // Each row's program is fully gone before the next one loads, so the registry entry that a
        // bound program makes for c does not carry over to the rows that expect c to have no
        // driver.
        settle();
    }
}

TEST_F(Offload, VerifierHooksReachTheDriver)
{
    long fd = keep(load(XDP, branchy_prog(), u32(ifx(a))));
    // The walk sees instructions 0, 1 and 3 (2 is dead); the always-taken
    // branch becomes a jump, and the dead instruction and the jump that
    // became a no-op are removed.
    const bpf_insn ja = insn(BPF_JMP | BPF_JA);
    // "insn 3/1" is the walk following the jump from 1 to 3. Index 1 is then rewritten as a plain
    // jump and index 2 removed, after which the jump goes to the next instruction and is removed
    // too. That leaves the move and the exit, the length of 2 checked below.
    EXPECT_EQ(drv.calls,
              (strings{"prepare", "insn 0/-1", "insn 1/0", "insn 3/1", "finalize",
                       "replace 1 code " + std::to_string(ja.code), "remove 2+1", "remove 1+1", "translate"}));
    bpf_prog* p = prog_of(fd);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->aux->offload->dev_state);
    EXPECT_FALSE(p->aux->offload->opt_failed);
    EXPECT_EQ(p->len, 2u);

    // Run on the host, it warns and answers 0.
    {
        test_support::console_capture con;
        EXPECT_EQ(p->bpf_func(nullptr, p->insnsi), 0u);
        EXPECT_TRUE(con.has("attempt to execute device eBPF program on the host!"));
    }
    // Cleared so that the log after the drop holds just what freeing caused.
    drv.calls.clear();
    drop(fd);
    EXPECT_EQ(drv.calls, strings{"destroy"});
}

TEST_F(Offload, HookResults)
{
    struct row {
        const char* name;
        // Lambdas without captures convert to function pointers. They change the global drv, so
        // each runs after drv has been reset for its row.
        void (*setup)();
        const bpf_prog_offload_ops* ops;
        long ret;
        bool opt_failed;
        strings calls_after;  // from the first hook after the walk
    };
    // The rows show how far a load gets. If prepare fails there is nothing to undo and no destroy
    // follows; once prepare has succeeded, every later refusal ends in destroy. A refused rewrite
    // does not fail the load but sets opt_failed, and the program is still translated.
    const row rows[] = {
        {"prepare refuses", [] { drv.prepare_ret = -EBUSY; }, &full_ops, -EBUSY, false, {}},
        {"an instruction refused", [] { drv.insn_fail_at = 1; }, &full_ops, -EACCES, false, {"destroy"}},
        {"finalize refuses", [] { drv.finalize_ret = -E2BIG; }, &full_ops, -E2BIG, false, {"finalize", "destroy"}},
        {"translate refuses",
         [] { drv.translate_ret = -ENOSPC; },
         &full_ops,
         -ENOSPC,
         false,
         {"finalize", "replace 1 code 5", "remove 2+1", "remove 1+1", "translate", "destroy"}},
        // A failed rewrite hook is sticky: no rewrite hook is called after it.
        {"a rewrite refused",
         [] { drv.replace_ret = -EOPNOTSUPP; },
         &full_ops,
         0,
         true,
         {"finalize", "replace 1 code 5", "translate", "destroy"}},
        {"a driver without rewrite hooks", [] {}, &bare_ops, 0, true, {"translate", "destroy"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        drv = fake_driver();
        r.setup();
        // A row needs its own offload device because the hook table is fixed when it is created.
        // It is attached to c, which the fixture leaves without one.
        bpf_offload_dev* od = bpf_offload_dev_create(r.ops, nullptr);
        ASSERT_FALSE(IS_ERR(od));
        reg(od, c);
        loaded l = load(XDP, branchy_prog(), u32(ifx(c)));
        if (l.fd >= 0) {
            bpf_prog* p = prog_of(l.fd);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->aux->offload->opt_failed, r.opt_failed);
            close_fd(l.fd);
        }
        // Freeing is deferred, so the log is read only after this; otherwise the final "destroy"
        // could be absent.
        settle();
        // For the rows that succeed this asks for descriptor 0, the lowest free number when
        // nothing else is open. Keeping another descriptor open during this test would shift it.
        EXPECT_EQ(l.fd, r.ret) << l.log;
        // What the driver saw after the walk.
        strings after;
        bool walked = false;
        for (const std::string& s : drv.calls) {
            // Skips the leading prepare and insn entries; from the first other entry on,
            // everything is kept. The comma joins both actions under the one condition.
            if (walked || (s.rfind("insn", 0) != 0 && s != "prepare"))
                after.push_back(s), walked = true;
        }
        EXPECT_EQ(after, r.calls_after);
        // The device must leave before its offload device is destroyed, and c must be free again
        // for the next row's registration.
        unreg(od, c);
        bpf_offload_dev_destroy(od);
    }
}

TEST_F(Offload, ProgramAndMapInformation)
{
    long pfd = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(a))));
    long mfd = keep(map_create(BPF_MAP_TYPE_HASH, u32(ifx(a))));
    struct net* net = dev_net(a);

    bpf_prog_info pi;
    // Offers room for 5 bytes of the 8-byte device image. The call copies only those 5 but still
    // reports the full length, so a reader can learn how much room it needs.
    ASSERT_EQ(obj_info(pfd, &pi, 5), 0);
    EXPECT_EQ(pi.ifindex, u32(ifx(a)));
    EXPECT_EQ(pi.netns_ino, u64(net->ns.inum));
    EXPECT_NE(pi.netns_dev, 0u);
    EXPECT_EQ(pi.jited_prog_len, 8u);  // the device image's length
    u8 image[8] = {};
    get_user_bytes(image, UIMAGE, sizeof(image));
    // The last three bytes are user memory beyond the offered room, which must stay as it was.
    const u8 want[8] = {0xde, 0xad, 0xbe, 0xef, 1, 0, 0, 0};  // 5 bytes of room
    EXPECT_EQ(std::memcmp(image, want, 8), 0);

    bpf_map_info mi;
    ASSERT_EQ(obj_info(mfd, &mi), 0);
    EXPECT_EQ(mi.ifindex, u32(ifx(a)));
    EXPECT_EQ(mi.netns_ino, pi.netns_ino);
    EXPECT_EQ(mi.netns_dev, pi.netns_dev);
    EXPECT_EQ(mi.type, u32(BPF_MAP_TYPE_HASH));

    // A device-bound-only program is not completed by a device: its
    // interface index stays 0.
    long bfd = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(c)), BOUND_ONLY));
    ASSERT_EQ(obj_info(bfd, &pi), 0);
    EXPECT_EQ(pi.ifindex, 0u);
}

TEST_F(Offload, OffloadedMapOperationsReachTheDriver)
{
    long fd = keep(map_create(BPF_MAP_TYPE_HASH, u32(ifx(a))));
    EXPECT_EQ(drv.calls, strings{"map alloc " + std::string(a->name)});
    bpf_map* map = map_of(fd);
    ASSERT_NE(map, nullptr);
    EXPECT_TRUE(bpf_map_is_offloaded(map));
    // The host accounts only for its own record, since the elements live on the device.
    EXPECT_EQ(map->ops->map_mem_usage(map), sizeof(bpf_offloaded_map));
    drv.calls.clear();

    u32 k1 = 7, k2 = 3;
    EXPECT_EQ(elem_cmd(BPF_MAP_UPDATE_ELEM, fd, &k1, 70, BPF_ANY), 0);
    // BPF_EXIST is 2 and reaches the fake driver unchanged, which is the "update 2" in the list
    // below. The driver accepts it although key 3 is new.
    EXPECT_EQ(elem_cmd(BPF_MAP_UPDATE_ELEM, fd, &k2, 30, BPF_EXIST), 0);
    // Flags above BPF_EXIST stop before the driver.
    EXPECT_EQ(elem_cmd(BPF_MAP_UPDATE_ELEM, fd, &k2, 31, BPF_F_LOCK), -EINVAL);
    EXPECT_EQ(elem_cmd(BPF_MAP_LOOKUP_ELEM, fd, &k1, 0), 0);
    EXPECT_EQ(user_u64(UVAL), 70u);
    EXPECT_EQ(elem_cmd(BPF_MAP_GET_NEXT_KEY, fd, nullptr, 0), 0);
    EXPECT_EQ(user_u32(UNEXT), 3u);
    EXPECT_EQ(elem_cmd(BPF_MAP_GET_NEXT_KEY, fd, &k2, 0), 0);
    EXPECT_EQ(user_u32(UNEXT), 7u);
    EXPECT_EQ(elem_cmd(BPF_MAP_DELETE_ELEM, fd, &k1, 0), 0);
    EXPECT_EQ(elem_cmd(BPF_MAP_LOOKUP_ELEM, fd, &k1, 0), -ENOENT);
    // The refused update with BPF_F_LOCK has no entry here, while the lookup of the deleted key
    // does: that -ENOENT comes from the driver.
    EXPECT_EQ(drv.calls, (strings{"update 0", "update 2", "lookup", "next", "next", "delete", "lookup"}));

    drv.calls.clear();
    drop(fd);
    EXPECT_EQ(drv.calls, strings{"map free " + std::string(a->name)});
}

TEST_F(Offload, OffloadedMapCreation)
{
    struct row {
        const char* name;
        u32 type;
        net_device* Offload::*dev;
        // False takes CAP_SYS_ADMIN away for the create call alone.
        bool admin;
        int driver_ret;
        long ret;
    };
    // The two queue rows fix the order of the checks: the same unsupported type gives -EINVAL with
    // the capability and -EPERM without it, so privilege is tested first.
    const row rows[] = {
        {"array", BPF_MAP_TYPE_ARRAY, &Offload::a, true, 0, 0},
        {"hash on the second device", BPF_MAP_TYPE_HASH, &Offload::b, true, 0, 0},
        {"queue", BPF_MAP_TYPE_QUEUE, &Offload::a, true, 0, -EINVAL},
        {"queue, unprivileged", BPF_MAP_TYPE_QUEUE, &Offload::a, false, 0, -EPERM},
        {"hash, unprivileged", BPF_MAP_TYPE_HASH, &Offload::a, false, 0, -EPERM},
        {"no such device", BPF_MAP_TYPE_HASH, nullptr, true, 0, -EINVAL},
        {"no BPF-control operation", BPF_MAP_TYPE_HASH, &Offload::plain, true, 0, -EOPNOTSUPP},
        {"device not in the registry", BPF_MAP_TYPE_HASH, &Offload::c, true, 0, -EINVAL},
        {"the driver refuses", BPF_MAP_TYPE_HASH, &Offload::a, true, -ENOSPC, -ENOSPC},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        drv.map_alloc_ret = r.driver_ret;
        if (!r.admin)
            offload_test::caps_denied.insert(CAP_SYS_ADMIN);
        net_device* dev = r.dev ? this->*r.dev : nullptr;
        // A queue has no keys, so its key size has to be 0. With 4 the create could fail for that
        // reason instead of the one under test.
        bool queue = r.type == BPF_MAP_TYPE_QUEUE;
        long fd = map_create(r.type, dev ? u32(ifx(dev)) : 9999, queue ? 0 : 4);
        // Put back straight after the call, before any expectation or cleanup runs.
        offload_test::caps_denied.clear();
        drv.map_alloc_ret = 0;
        if (r.ret) {
            EXPECT_EQ(fd, r.ret);
        } else {
            EXPECT_GE(fd, 0);
        }
        close_fd(fd);
        settle();
    }
}

TEST_F(Offload, MatchQuestions)
{
    // A second offload device with the same hooks: what separates d from a and b is which offload
    // device it belongs to, not the driver's functions.
    bpf_offload_dev* other = bpf_offload_dev_create(&full_ops, nullptr);
    ASSERT_FALSE(IS_ERR(other));
    reg(other, d);

    long on_a = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(a))));
    long on_d = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(d))));
    long bound_c = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(c)), BOUND_ONLY));
    long bound_c2 = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(c)), BOUND_ONLY));
    long bound_a = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(a)), BOUND_ONLY));
    long map_a = keep(map_create(BPF_MAP_TYPE_HASH, u32(ifx(a))));
    long map_b = keep(map_create(BPF_MAP_TYPE_HASH, u32(ifx(b))));
    long map_d = keep(map_create(BPF_MAP_TYPE_HASH, u32(ifx(d))));
    long host_map = keep(map_create(BPF_MAP_TYPE_ARRAY, 0));
    long perf_map = keep(map_create(BPF_MAP_TYPE_PERF_EVENT_ARRAY, 0, 4, 4));
    bpf_prog* pa = prog_of(on_a);
    bpf_prog* pd = prog_of(on_d);
    bpf_prog* pc = prog_of(bound_c);
    bpf_prog* pc2 = prog_of(bound_c2);
    bpf_prog* pba = prog_of(bound_a);
    ASSERT_TRUE(pa && pd && pc && pc2 && pba);

    // Devices of one offload device match; so do two devices without one.
    EXPECT_TRUE(bpf_offload_dev_match(pa, a));
    EXPECT_TRUE(bpf_offload_dev_match(pa, b));
    EXPECT_FALSE(bpf_offload_dev_match(pa, d));
    // c has a registry entry at this point because of the programs bound to it, but no offload
    // device, so it differs from a. The plain device has no entry at all.
    EXPECT_FALSE(bpf_offload_dev_match(pa, c));
    EXPECT_FALSE(bpf_offload_dev_match(pa, plain));
    EXPECT_TRUE(bpf_offload_dev_match(pc, c));
    EXPECT_FALSE(bpf_offload_dev_match(pc, a));

    EXPECT_TRUE(bpf_offload_prog_map_match(pa, map_of(map_a)));
    EXPECT_TRUE(bpf_offload_prog_map_match(pa, map_of(map_b)));
    EXPECT_FALSE(bpf_offload_prog_map_match(pa, map_of(map_d)));
    EXPECT_FALSE(bpf_offload_prog_map_match(pa, map_of(host_map)));
    // A perf event array is the exception among host maps: an offloaded program may use it, unlike
    // the array just above.
    EXPECT_TRUE(bpf_offload_prog_map_match(pa, map_of(perf_map)));

    EXPECT_TRUE(bpf_prog_dev_bound_match(pc, pc2));
    EXPECT_FALSE(bpf_prog_dev_bound_match(pc, pba));
    EXPECT_FALSE(bpf_prog_dev_bound_match(pa, pba));  // one of them offloaded
    // A program matches itself even when offloaded, although two different programs match only if
    // both are bound without offload.
    EXPECT_TRUE(bpf_prog_dev_bound_match(pa, pa));

    // The verifier refuses a map of another offload device, and a host map
    // in an offloaded program.
    struct row {
        const char* name;
        net_device* Offload::*dev;
        u32 flags;
        long map_fd;
        long ret;
    };
    const row rows[] = {
        {"map of the same device", &Offload::a, 0, map_a, 0},
        {"map of a sibling device", &Offload::a, 0, map_b, 0},
        {"map of another offload device", &Offload::a, 0, map_d, -EINVAL},
        {"host map", &Offload::a, 0, host_map, -EINVAL},
        {"offloaded map in a host program", nullptr, 0, map_a, -EINVAL},
        {"offloaded map in a bound program", &Offload::c, BOUND_ONLY, map_a, -EINVAL},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A null device gives interface index 0, which loads an ordinary host program.
        loaded l = load(XDP, map_prog(r.map_fd), r.dev ? u32(ifx(this->*r.dev)) : 0, r.flags);
        if (r.ret == 0) {
            EXPECT_GE(l.fd, 0) << l.log;
        } else {
            EXPECT_EQ(l.fd, r.ret);
            EXPECT_NE(l.log.find("offload device mismatch between prog and map"), std::string::npos) << l.log;
        }
        close_fd(l.fd);
    }
    settle();
    // Everything on d goes while its driver is still registered. unreg then takes the pair out of
    // regs, without which TearDown would use the destroyed offload device.
    for (long fd : {on_d, map_d})
        drop(fd);
    unreg(other, d);
    bpf_offload_dev_destroy(other);
}

TEST_F(Offload, XdpAttachChecksTheDevice)
{
    long off_fd = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(a))));
    long bound_fd = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(c)), BOUND_ONLY));
    bpf_prog* off = prog_of(off_fd);
    bpf_prog* bound = prog_of(bound_fd);
    ASSERT_TRUE(off && bound);

    struct row {
        const char* name;
        bpf_prog* prog;
        net_device* Offload::*dev;
        u32 flags;
        int ret;
        const char* msg;
    };
    const row rows[] = {
        {"offloaded program in driver mode", off, &Offload::a, XDP_FLAGS_DRV_MODE, -EINVAL,
         "Using offloaded program without HW_MODE flag is not supported"},
        {"offloaded program on another driver's device", off, &Offload::c, XDP_FLAGS_HW_MODE, -EINVAL,
         "Program bound to different device"},
        {"bound program on another device", bound, &Offload::d, XDP_FLAGS_DRV_MODE, -EINVAL,
         "Program bound to different device"},
        {"bound program on an offload device", bound, &Offload::a, XDP_FLAGS_DRV_MODE, -EINVAL,
         "Program bound to different device"},
        {"bound program in generic mode", bound, &Offload::c, XDP_FLAGS_SKB_MODE, -EINVAL,
         "Can't attach device-bound programs in generic mode"},
        {"offloaded program on its device", off, &Offload::a, XDP_FLAGS_HW_MODE, 0, nullptr},
        {"offloaded program on a sibling device", off, &Offload::b, XDP_FLAGS_HW_MODE, 0, nullptr},
        {"bound program on its device", bound, &Offload::c, XDP_FLAGS_DRV_MODE, 0, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        net_device* dev = this->*r.dev;
        netlink_ext_ack ext{};
        drv.calls.clear();
        // A successful attach consumes one reference, while the descriptor keeps its own. A
        // refused attach leaves the extra one with the caller, who puts it back below.
        bpf_prog_inc(r.prog);  // what the attach takes over on success
        rtnl_lock();
        int ret = dev_xdp_attach(dev, &ext, nullptr, r.prog, nullptr, r.flags);
        rtnl_unlock();
        EXPECT_EQ(ret, r.ret);
        if (ret) {
            bpf_prog_put(r.prog);
            EXPECT_STREQ(ext._msg, r.msg);
            // The refusal must come from the core's checks, before the driver is asked.
            EXPECT_TRUE(drv.calls.empty());
            continue;
        }
        const char* mode = r.flags == XDP_FLAGS_HW_MODE ? "hw " : "drv ";
        EXPECT_EQ(drv.calls, strings{mode + std::string(dev->name) + " install"});
        rtnl_lock();
        // Attaching null with the same mode flags empties the slot again. The next row then finds
        // no program in place, and TearDown's check that no device holds one passes.
        EXPECT_EQ(dev_xdp_attach(dev, &ext, nullptr, nullptr, nullptr, r.flags), 0);
        rtnl_unlock();
    }
}

TEST_F(Offload, HeirsThenOrphans)
{
    long pfd = keep(load(XDP, branchy_prog(), u32(ifx(a))));
    long mfd = keep(map_create(BPF_MAP_TYPE_HASH, u32(ifx(a))));
    bpf_prog* p = prog_of(pfd);
    bpf_map* map = map_of(mfd);
    ASSERT_TRUE(p && map);
    // Saved now because the map's own id is reset to 0 when it is orphaned, and the final lookup
    // by id needs the old value.
    u32 map_id = map->id;
    u32 k = 1;
    ASSERT_EQ(elem_cmd(BPF_MAP_UPDATE_ELEM, mfd, &k, 11), 0);

    // The first device goes: the second inherits program and map, with
    // the map's elements.
    drv.calls.clear();
    unreg(offdev, a);
    // Moving to the heir is pure bookkeeping in the core: the driver gets no destroy, no new
    // translate and no map call, which is also why the element written earlier is still found.
    EXPECT_TRUE(drv.calls.empty());
    EXPECT_EQ(p->aux->offload->netdev, b);
    EXPECT_EQ(map_to_offmap(map)->netdev, b);
    EXPECT_TRUE(bpf_offload_dev_match(p, b));
    bpf_prog_info pi;
    ASSERT_EQ(obj_info(pfd, &pi), 0);
    EXPECT_EQ(pi.ifindex, u32(ifx(b)));
    bpf_map_info mi;
    ASSERT_EQ(obj_info(mfd, &mi), 0);
    EXPECT_EQ(mi.ifindex, u32(ifx(b)));
    EXPECT_EQ(elem_cmd(BPF_MAP_LOOKUP_ELEM, mfd, &k, 0), 0);
    EXPECT_EQ(user_u64(UVAL), 11u);

    // The last one goes: the program loses its binding (the driver's
    // destroy hook), the map its device and its id.
    drv.calls.clear();
    unreg(offdev, b);
    // The map free names b although the map was created on a, because its device was changed when
    // a went.
    EXPECT_EQ(drv.calls, (strings{"destroy", "map free " + std::string(b->name)}));
    EXPECT_EQ(p->aux->offload, nullptr);
    EXPECT_EQ(map_to_offmap(map)->netdev, nullptr);
    EXPECT_EQ(map->id, 0u);
    EXPECT_FALSE(bpf_offload_dev_match(p, b));
    EXPECT_FALSE(bpf_offload_prog_map_match(p, map));

    EXPECT_EQ(obj_info(pfd, &pi), -ENODEV);
    EXPECT_EQ(obj_info(mfd, &mi), -ENODEV);
    bpf_prog_info kinfo{};
    // 99 is a marker. The fill must return an error and also clear the index, so that no stale
    // device number is left in the record.
    kinfo.ifindex = 99;
    EXPECT_EQ(bpf_prog_offload_info_fill(&kinfo, p), -ENODEV);
    EXPECT_EQ(kinfo.ifindex, 0u);
    bpf_map_info kmi{};
    kmi.ifindex = 99;
    EXPECT_EQ(bpf_map_offload_info_fill(&kmi, map), -ENODEV);
    EXPECT_EQ(kmi.ifindex, 0u);

    // The element commands below must fail before they reach the driver, whose store for this map
    // has been deleted.
    drv.calls.clear();
    EXPECT_EQ(elem_cmd(BPF_MAP_LOOKUP_ELEM, mfd, &k, 0), -ENODEV);
    EXPECT_EQ(elem_cmd(BPF_MAP_UPDATE_ELEM, mfd, &k, 1), -ENODEV);
    EXPECT_EQ(elem_cmd(BPF_MAP_DELETE_ELEM, mfd, &k, 0), -ENODEV);
    EXPECT_EQ(elem_cmd(BPF_MAP_GET_NEXT_KEY, mfd, nullptr, 0), -ENODEV);
    // Compiling comes before a record is published (read-only after): a
    // fresh record with the orphaned program's aux record stands in.
    bpf_prog* fresh = bpf_prog_alloc(unsigned(bpf_prog_size(1)), GFP_KERNEL);
    ASSERT_NE(fresh, nullptr);
    bpf_prog_aux* own = fresh->aux;
    // The record's own aux is set aside and must be put back before the free. Otherwise the free
    // would work on the aux that the orphaned program still uses.
    fresh->aux = p->aux;
    EXPECT_EQ(bpf_prog_offload_compile(fresh), -ENODEV);
    fresh->aux = own;
    __bpf_prog_free(fresh);
    EXPECT_TRUE(drv.calls.empty());
    bpf_attr ga;
    std::memset(&ga, 0, sizeof(ga));
    ga.get_id.map_id = map_id;
    // The id was withdrawn with the device, so the map cannot be opened anew although the old
    // descriptor still holds it.
    EXPECT_EQ(sys_bpf(BPF_MAP_GET_FD_BY_ID, ga), -ENOENT);

    // Freeing them later asks nothing more of the driver.
    drop(pfd);
    drop(mfd);
    EXPECT_TRUE(drv.calls.empty());
}

TEST_F(Offload, BoundOnlyRegistryEntries)
{
    long p1 = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(c)), BOUND_ONLY));
    long p2 = keep(load(XDP, ret_prog(XDP_DROP), u32(ifx(d)), BOUND_ONLY));
    bpf_prog* prog2 = prog_of(p2);
    ASSERT_NE(prog2, nullptr);
    // Two devices registered without an offload device match each other.
    EXPECT_TRUE(bpf_offload_dev_match(prog2, c));
    // The last program bound to c takes c's entry with it.
    drop(p1);
    // prog2 itself is unchanged; the answer flips because c no longer has an entry to compare
    // with.
    EXPECT_FALSE(bpf_offload_dev_match(prog2, c));
    EXPECT_TRUE(bpf_offload_dev_match(prog2, d));

    // Unregistering d takes the binding; the program still runs on the host.
    drop_dev(d);
    // The offload record is gone but the dev_bound mark stays, so the program still counts as
    // bound even though it no longer matches a device.
    EXPECT_EQ(prog2->aux->offload, nullptr);
    EXPECT_TRUE(bpf_prog_is_dev_bound(prog2->aux));
    u8 frame[64] = {};
    xdp_buff xb{};
    // A minimal 64-byte frame: 16 bytes of headroom, no metadata (data_meta equals data) and 48
    // bytes of packet.
    xb.data_hard_start = frame;
    xb.data = xb.data_meta = frame + 16;
    xb.data_end = frame + 64;
    xb.frame_sz = sizeof(frame);
    xdp_rxq_info rxq{};
    // c stands in as the receiving device, since d has already been freed.
    rxq.dev = c;
    xb.rxq = &rxq;
    // XDP programs are run inside an RCU read section, which keeps the program from being freed
    // under the run.
    rcu_read_lock();
    EXPECT_EQ(bpf_prog_run_xdp(prog2, &xb), u32(XDP_DROP));
    rcu_read_unlock();

    // An offload device's entry stays when its device is unregistered: its
    // driver unregisters it.
    long p3 = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(b)), BOUND_ONLY));
    rtnl_lock();
    // Called directly, as unregistering the device would do, so that b itself stays in place. It
    // needs the RTNL lock.
    bpf_dev_bound_netdev_unregister(b);
    rtnl_unlock();
    EXPECT_NE(prog_of(p3)->aux->offload, nullptr);
}

TEST_F(Offload, InheritingABinding)
{
    long bound_fd = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(c)), BOUND_ONLY));
    long off_fd = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(a))));
    long host_fd = keep(load(XDP, ret_prog(XDP_PASS), 0));
    struct row {
        const char* name;
        long target;
        int ret;
        bool bound;
    };
    const row rows[] = {
        {"host target", host_fd, 0, false},
        {"offloaded target", off_fd, -EINVAL, false},
        {"device-bound target", bound_fd, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bpf_prog* tgt = prog_of(r.target);
        bpf_prog* np = bpf_prog_alloc(unsigned(bpf_prog_size(1)), GFP_KERNEL);
        ASSERT_NE(np, nullptr);
        EXPECT_EQ(bpf_prog_dev_bound_inherit(np, tgt), r.ret);
        // A host target succeeds without binding anything, so the return value alone does not tell
        // the rows apart.
        EXPECT_EQ(np->aux->dev_bound, r.bound);
        if (r.bound) {
            ASSERT_NE(np->aux->offload, nullptr);
            EXPECT_EQ(np->aux->offload->netdev, c);
            EXPECT_TRUE(bpf_prog_dev_bound_match(np, tgt));
        }
        // The new program was not published through a descriptor, so it is freed directly. settle
        // then finishes the deferred part before the next row.
        bpf_prog_free(np);
        settle();
    }
    // A target that lost its binding cannot pass it on.
    bpf_prog* tgt = prog_of(bound_fd);
    // tgt stays valid because its descriptor is still open; only its binding goes with the device.
    drop_dev(c);
    bpf_prog* np = bpf_prog_alloc(unsigned(bpf_prog_size(1)), GFP_KERNEL);
    ASSERT_NE(np, nullptr);
    EXPECT_EQ(bpf_prog_dev_bound_inherit(np, tgt), -EINVAL);
    bpf_prog_free(np);
    settle();
}

TEST_F(Offload, MetadataKfuncs)
{
    long bound_fd = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(c)), BOUND_ONLY));
    long off_fd = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(a))));
    long host_fd = keep(load(XDP, ret_prog(XDP_PASS), 0));

    struct row {
        const char* name;
        long fd;
        int ret;
        const char* log;
    };
    const row rows[] = {
        {"device-bound", bound_fd, 0, ""},
        {"offloaded", off_fd, -EINVAL, "metadata kfuncs can't be offloaded\n"},
        {"not bound", host_fd, -EINVAL, "metadata kfuncs require device-bound program\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The log slot is shared with load, so its first 256 bytes are cleared. The row that
        // expects no message would otherwise read old text.
        std::string zeros(256, '\0');
        put_user_bytes(ULOG, zeros.data(), zeros.size());
        bpf_verifier_log log{};
        ASSERT_EQ(bpf_vlog_init(&log, 1, reinterpret_cast<char*>(ULOG), 256), 0);
        EXPECT_EQ(bpf_dev_bound_kfunc_check(&log, prog_of(r.fd)->aux), r.ret);
        char text[256] = {};
        // Reads 255 bytes into a zeroed 256-byte array, so the string is terminated whatever the
        // log holds.
        get_user_bytes(text, ULOG, sizeof(text) - 1);
        EXPECT_STREQ(text, r.log);
    }

    // The driver's readers stand in for the generic bodies.
    bpf_prog* bound = prog_of(bound_fd);
    u32 ts_id = bpf_xdp_metadata_kfunc_id(XDP_METADATA_KFUNC_RX_TIMESTAMP);
    EXPECT_EQ(bpf_dev_bound_resolve_kfunc(bound, ts_id), nullptr);  // no readers yet
    c->xdp_metadata_ops = &meta_ops;
    EXPECT_EQ(bpf_dev_bound_resolve_kfunc(bound, ts_id), reinterpret_cast<void*>(meta_timestamp));
    // With no device bound there are no driver readers to pick, and null leaves the generic body
    // in use.
    EXPECT_EQ(bpf_dev_bound_resolve_kfunc(prog_of(host_fd), ts_id), nullptr);
    // Takes the readers off again once the resolve checks are done. The generic bodies called next
    // answer -EOPNOTSUPP without any context.
    c->xdp_metadata_ops = nullptr;
    EXPECT_EQ(bpf_xdp_metadata_rx_timestamp(nullptr, nullptr), -EOPNOTSUPP);
    EXPECT_EQ(bpf_xdp_metadata_rx_hash(nullptr, nullptr, nullptr), -EOPNOTSUPP);
}

TEST_F(Offload, RegistryErrors)
{
    EXPECT_EQ(bpf_offload_dev_priv(offdev), &drv);
    {
        test_support::console_capture con;
        // Calls the registry directly rather than through reg, because a failure is expected and
        // the pair for a is already in regs.
        EXPECT_EQ(bpf_offload_dev_netdev_register(offdev, a), -EEXIST);
        EXPECT_TRUE(con.has("failed to register for BPF offload"));
    }
    {
        // Unregistering a device that is not registered only warns.
        test_support::console_capture con;
        rtnl_lock();
        bpf_offload_dev_netdev_unregister(offdev, c);
        rtnl_unlock();
        // The call returns nothing, so the warning count is the only sign that it noticed the
        // unknown device.
        EXPECT_EQ(con.warnings(), 1u);
    }
    {
        // A device bound programs registered is taken by no driver.
        long fd = keep(load(XDP, ret_prog(XDP_PASS), u32(ifx(c)), BOUND_ONLY));
        test_support::console_capture con;
        // The program bound to c has already made a registry entry for it, and a device can have
        // only one.
        EXPECT_EQ(bpf_offload_dev_netdev_register(offdev, c), -EEXIST);
        drop(fd);
    }
    {
        // An offload device whose devices are all gone is destroyed quietly.
        test_support::console_capture con;
        bpf_offload_dev* od = bpf_offload_dev_create(&full_ops, nullptr);
        ASSERT_FALSE(IS_ERR(od));
        bpf_offload_dev_destroy(od);
        EXPECT_EQ(con.warnings(), 0u);
    }
}

}  // namespace
