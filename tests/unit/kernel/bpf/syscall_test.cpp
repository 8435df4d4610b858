// The bpf() entry and dispatcher: the size and tail rules, the command
// table's member ends, the checks each command makes before its handler in
// their order, the attach-type table and the sysctl
// kernel.unprivileged_bpf_disabled.
#include <orvek/bpf.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/sysctl.h>
#include <orvek/syscalls.h>
#include <orvek/fdtable.h>
#include <orvek/jump_label.h>

#include <string>
#include <vector>

#include "bpf_support.h"

namespace bpf_syscall_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_attr;

constexpr unsigned CLOSED_FD = 1000;  // never open in the tests

bpf_attr zero_attr()
{
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

TEST(BpfEntry, TheSystemCallIsNumber361)
{
    EXPECT_EQ(orvek::sys_call_table[NR_BPF], orvek::sys_bpf);
}

TEST(BpfEntry, SizesAboveTheRecordNeedAZeroTailAndAtMost4096Bytes)
{
    std::vector<unsigned char> page(4097, 0);
    put_bytes(UBASE, page.data(), page.size());
    // An all-zero map creation: map type 0 has no entry.
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UBASE, 0), -EINVAL) << "size 0 reads an all-zero record";
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UBASE, 144), -EINVAL);
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UBASE, 200), -EINVAL) << "a zero tail reads as 144 bytes";
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UBASE, 4096), -EINVAL);
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UBASE, 4097), -E2BIG) << "4097 bytes, all zero";
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UBASE, ~0u), -E2BIG);
    // Any command, even an unknown one, checks the size first.
    EXPECT_EQ(bpf_at(36, UBASE, 4097), -E2BIG);
    for (unsigned at : {144u, 150u, 199u}) {
        unsigned char one = 1;
        put_bytes(UBASE + at, &one, 1);
        EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UBASE, 200), -E2BIG) << "non-zero byte " << at;
        EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UBASE, at), -EINVAL) << "the byte lies past the size";
        unsigned char zero = 0;
        put_bytes(UBASE + at, &zero, 1);
    }
}

TEST(BpfEntry, FaultsOnTheRecordOrItsTailAreEfault)
{
    bpf_attr a = zero_attr();
    // The record's last bytes run off the mapped pages.
    put_bytes(UEND - 100, &a, 100);
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UEND - 100, 144), -EFAULT);
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UEND - 100, 100), -EINVAL) << "the 100 bytes read whole";
    // A long record whose tail reaches unmapped memory.
    put_bytes(UEND - 144, &a, 144);
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UEND - 144, 145), -EFAULT);
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, UBASE + UPAGES * 4096 * 4, 16), -EFAULT);
    EXPECT_EQ(bpf_at(orvek::BPF_MAP_CREATE, 0, 16), -EFAULT);
}

TEST(BpfEntry, CommandNumbersOutsideTheTableAreEinval)
{
    bpf_attr a = zero_attr();
    for (int cmd : {36, 37, 1000, -1, int(0x80000000)})
        EXPECT_EQ(bpf(cmd, a), -EINVAL) << cmd;
}

// Commands whose success is a new descriptor.
bool makes_descriptor(int cmd)
{
    switch (cmd) {
    case orvek::BPF_MAP_CREATE:
    case orvek::BPF_OBJ_GET:
    case orvek::BPF_PROG_GET_FD_BY_ID:
    case orvek::BPF_MAP_GET_FD_BY_ID:
    case orvek::BPF_LINK_GET_FD_BY_ID:
    case orvek::BPF_BTF_GET_FD_BY_ID:
    case orvek::BPF_RAW_TRACEPOINT_OPEN:
    case orvek::BPF_BTF_LOAD:
    case orvek::BPF_LINK_CREATE:
    case orvek::BPF_ENABLE_STATS:
    case orvek::BPF_ITER_CREATE:
        return true;
    default:
        return false;
    }
}

// Each command's member end: a non-zero byte there, or in the record's last
// byte, is refused before anything else, with or without capabilities.
TEST(BpfEntry, EveryCommandAppliesTheTailRuleFromItsMemberEnd)
{
    struct {
        int cmd;
        unsigned end;
    } const table[] = {
        {orvek::BPF_MAP_CREATE, 72},
        {orvek::BPF_MAP_LOOKUP_ELEM, 32},
        {orvek::BPF_MAP_UPDATE_ELEM, 32},
        {orvek::BPF_MAP_DELETE_ELEM, 16},
        {orvek::BPF_MAP_GET_NEXT_KEY, 24},
        {orvek::BPF_OBJ_PIN, 20},
        {orvek::BPF_OBJ_GET, 20},
        {orvek::BPF_PROG_ATTACH, 32},
        {orvek::BPF_PROG_DETACH, 32},
        {orvek::BPF_PROG_TEST_RUN, 76},
        {orvek::BPF_PROG_GET_NEXT_ID, 8},
        {orvek::BPF_MAP_GET_NEXT_ID, 8},
        {orvek::BPF_PROG_GET_FD_BY_ID, 4},
        {orvek::BPF_MAP_GET_FD_BY_ID, 12},
        {orvek::BPF_OBJ_GET_INFO_BY_FD, 16},
        {orvek::BPF_PROG_QUERY, 64},
        {orvek::BPF_RAW_TRACEPOINT_OPEN, 12},
        {orvek::BPF_BTF_LOAD, 32},
        {orvek::BPF_BTF_GET_FD_BY_ID, 4},
        {orvek::BPF_TASK_FD_QUERY, 48},
        {orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, 32},
        {orvek::BPF_MAP_FREEZE, 4},
        {orvek::BPF_BTF_GET_NEXT_ID, 8},
        {orvek::BPF_MAP_LOOKUP_BATCH, 56},
        {orvek::BPF_MAP_LOOKUP_AND_DELETE_BATCH, 56},
        {orvek::BPF_MAP_UPDATE_BATCH, 56},
        {orvek::BPF_MAP_DELETE_BATCH, 56},
        {orvek::BPF_LINK_CREATE, 60},
        {orvek::BPF_LINK_UPDATE, 16},
        {orvek::BPF_LINK_GET_FD_BY_ID, 4},
        {orvek::BPF_LINK_GET_NEXT_ID, 8},
        {orvek::BPF_ENABLE_STATS, 4},
        {orvek::BPF_ITER_CREATE, 8},
        {orvek::BPF_LINK_DETACH, 4},
        {orvek::BPF_PROG_BIND_MAP, 12},
    };
    for (const auto& c : table) {
        for (unsigned at : {c.end, 143u}) {
            bpf_attr a = zero_attr();
            a.bytes[at] = 0x80;
            EXPECT_EQ(bpf(c.cmd, a), -EINVAL) << "command " << c.cmd << ", byte " << at;
            if (c.cmd != orvek::BPF_PROG_QUERY) {
                with_caps none({});
                EXPECT_EQ(bpf(c.cmd, a), -EINVAL) << "command " << c.cmd << " unprivileged, byte " << at;
            }
            // A record that ends before the byte reads it as zero.
            long r = bpf(c.cmd, a, at);
            EXPECT_NE(r, -E2BIG) << "command " << c.cmd;
            if (r >= 0 && makes_descriptor(c.cmd))
                orvek::host_syscall(6, unsigned(r));  // close what it made

        }
    }
}

TEST(BpfEntry, TheDeleteMemberEndsBeforeTheValueField)
{
    bpf_attr a = zero_attr();
    a.map_elem.map_fd = CLOSED_FD;
    a.map_elem.value = 0x1000;
    EXPECT_EQ(bpf(orvek::BPF_MAP_DELETE_ELEM, a), -EINVAL);
    EXPECT_NE(bpf(orvek::BPF_MAP_UPDATE_ELEM, a), -EINVAL);
}

// Checks the dispatcher makes before a command's handler, in their order:
// each row gives a record, the capabilities held and the result.
TEST(BpfEntry, DispatchChecksComeInTheCommandsOrder)
{
    enum { NONE, ADMIN, NET_ADMIN, BPF_ONLY, ALL };
    struct row {
        const char* what;
        int cmd;
        int caps;
        void (*fill)(bpf_attr&);
        long result;
    };
    const row rows[] = {
        {"query without network administration, bad tail", orvek::BPF_PROG_QUERY, ADMIN,
         [](bpf_attr& a) { a.bytes[64] = 1; }, -EPERM},
        {"query with it, bad tail", orvek::BPF_PROG_QUERY, NET_ADMIN, [](bpf_attr& a) { a.bytes[64] = 1; }, -EINVAL},
        {"query flags above 1", orvek::BPF_PROG_QUERY, NET_ADMIN,
         [](bpf_attr& a) {
             a.query.attach_type = orvek::BPF_TCX_INGRESS;
             a.query.query_flags = 2;
         },
         -EINVAL},
        {"query of an attach type without a target", orvek::BPF_PROG_QUERY, NET_ADMIN,
         [](bpf_attr& a) { a.query.attach_type = orvek::BPF_XDP; }, -EINVAL},
        {"program by id needs CAP_SYS_ADMIN", orvek::BPF_PROG_GET_FD_BY_ID, BPF_ONLY,
         [](bpf_attr& a) { a.get_id.prog_id = 1; }, -EPERM},
        {"link by id needs CAP_SYS_ADMIN", orvek::BPF_LINK_GET_FD_BY_ID, NET_ADMIN,
         [](bpf_attr& a) { a.get_id.link_id = 1; }, -EPERM},
        {"BTF by id needs CAP_SYS_ADMIN", orvek::BPF_BTF_GET_FD_BY_ID, BPF_ONLY,
         [](bpf_attr& a) { a.get_id.btf_id = 1; }, -EPERM},
        {"map by id: unknown open flag before the capability", orvek::BPF_MAP_GET_FD_BY_ID, NONE,
         [](bpf_attr& a) { a.get_id.open_flags = 0x20; }, -EINVAL},
        {"map by id: both access flags after the capability", orvek::BPF_MAP_GET_FD_BY_ID, NONE,
         [](bpf_attr& a) { a.get_id.open_flags = orvek::BPF_F_RDONLY | orvek::BPF_F_WRONLY; }, -EPERM},
        {"map by id: both access flags", orvek::BPF_MAP_GET_FD_BY_ID, ADMIN,
         [](bpf_attr& a) { a.get_id.open_flags = orvek::BPF_F_RDONLY | orvek::BPF_F_WRONLY; }, -EINVAL},
        {"task descriptor query needs CAP_SYS_ADMIN", orvek::BPF_TASK_FD_QUERY, BPF_ONLY, [](bpf_attr&) {}, -EPERM},
        {"statistics need CAP_SYS_ADMIN", orvek::BPF_ENABLE_STATS, BPF_ONLY, [](bpf_attr&) {}, -EPERM},
        {"statistics of type 1", orvek::BPF_ENABLE_STATS, ADMIN, [](bpf_attr& a) { a.enable_stats.type = 1; },
         -EINVAL},
        {"BTF load needs CAP_BPF or CAP_SYS_ADMIN", orvek::BPF_BTF_LOAD, NET_ADMIN, [](bpf_attr&) {}, -EPERM},
        {"lookup and delete with a flag other than BPF_F_LOCK", orvek::BPF_MAP_LOOKUP_AND_DELETE_ELEM, ALL,
         [](bpf_attr& a) {
             a.map_elem.map_fd = CLOSED_FD;
             a.map_elem.flags = 1;
         },
         -EINVAL},
        {"link update with a flag other than BPF_ATTACH_REPLACE", orvek::BPF_LINK_UPDATE, ALL,
         [](bpf_attr& a) {
             a.link_update.link_fd = CLOSED_FD;
             a.link_update.flags = 1;
         },
         -EINVAL},
        {"iterator creation with flags", orvek::BPF_ITER_CREATE, ALL,
         [](bpf_attr& a) {
             a.iter_create.link_fd = CLOSED_FD;
             a.iter_create.flags = 1;
         },
         -EINVAL},
        {"iterator creation on a closed descriptor", orvek::BPF_ITER_CREATE, ALL,
         [](bpf_attr& a) { a.iter_create.link_fd = CLOSED_FD; }, -EBADF},
        {"binding a map with flags", orvek::BPF_PROG_BIND_MAP, ALL,
         [](bpf_attr& a) {
             a.prog_bind_map.prog_fd = CLOSED_FD;
             a.prog_bind_map.flags = 1;
         },
         -EINVAL},
        {"pin with a flag other than BPF_F_PATH_FD", orvek::BPF_OBJ_PIN, ALL,
         [](bpf_attr& a) { a.obj.file_flags = orvek::BPF_F_RDONLY; }, -EINVAL},
        {"pin with a path descriptor but no BPF_F_PATH_FD", orvek::BPF_OBJ_PIN, ALL,
         [](bpf_attr& a) { a.obj.path_fd = 3; }, -EINVAL},
        {"get with a descriptor", orvek::BPF_OBJ_GET, ALL, [](bpf_attr& a) { a.obj.bpf_fd = 3; }, -EINVAL},
        {"get with a path descriptor but no BPF_F_PATH_FD", orvek::BPF_OBJ_GET, ALL,
         [](bpf_attr& a) { a.obj.path_fd = 3; }, -EINVAL},
        {"get with an unknown flag", orvek::BPF_OBJ_GET, ALL, [](bpf_attr& a) { a.obj.file_flags = 0x20; },
         -EINVAL},
        {"attach type 48", orvek::BPF_PROG_ATTACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_bpf_fd = CLOSED_FD;
             a.prog_attach.attach_type = 48;
         },
         -EINVAL},
        {"attach type without a program type", orvek::BPF_PROG_ATTACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_bpf_fd = CLOSED_FD;
             a.prog_attach.attach_type = orvek::BPF_XDP_DEVMAP;
         },
         -EINVAL},
        {"sockmap attach with a tcx flag, before the program", orvek::BPF_PROG_ATTACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_bpf_fd = CLOSED_FD;
             a.prog_attach.attach_type = orvek::BPF_SK_SKB_STREAM_VERDICT;
             a.prog_attach.attach_flags = orvek::BPF_ATTACH_BEFORE;
         },
         -EINVAL},
        {"sockmap attach with a relative descriptor", orvek::BPF_PROG_ATTACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_bpf_fd = CLOSED_FD;
             a.prog_attach.attach_type = orvek::BPF_SK_MSG_VERDICT;
             a.prog_attach.relative_fd = 1;
         },
         -EINVAL},
        {"flow dissector attach with an expected revision", orvek::BPF_PROG_ATTACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_bpf_fd = CLOSED_FD;
             a.prog_attach.attach_type = orvek::BPF_FLOW_DISSECTOR;
             a.prog_attach.expected_revision = 1;
         },
         -EINVAL},
        {"tcx attach with the same flag reaches the program", orvek::BPF_PROG_ATTACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_bpf_fd = CLOSED_FD;
             a.prog_attach.attach_type = orvek::BPF_TCX_INGRESS;
             a.prog_attach.attach_flags = orvek::BPF_ATTACH_BEFORE;
         },
         -EBADF},
        {"tcx attach with a flag outside its set", orvek::BPF_PROG_ATTACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_bpf_fd = CLOSED_FD;
             a.prog_attach.attach_type = orvek::BPF_TCX_EGRESS;
             a.prog_attach.attach_flags = orvek::BPF_ATTACH_ALLOW_MULTI;
         },
         -EINVAL},
        {"sockmap attach with an allowed flag reaches the program", orvek::BPF_PROG_ATTACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_bpf_fd = CLOSED_FD;
             a.prog_attach.attach_type = orvek::BPF_SK_SKB_VERDICT;
             a.prog_attach.attach_flags = orvek::BPF_ATTACH_FLAG_64;
         },
         -EBADF},
        {"attach of a type without a target checks the program first", orvek::BPF_PROG_ATTACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_bpf_fd = CLOSED_FD;
             a.prog_attach.attach_type = orvek::BPF_SOCK_OPS;
         },
         -EBADF},
        {"detach of a one-program target with flags", orvek::BPF_PROG_DETACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_type = orvek::BPF_FLOW_DISSECTOR;
             a.prog_attach.attach_flags = orvek::BPF_ATTACH_ALLOW_OVERRIDE;
         },
         -EINVAL},
        {"detach of a one-program target with an expected revision", orvek::BPF_PROG_DETACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_type = orvek::BPF_SK_MSG_VERDICT;
             a.prog_attach.expected_revision = 5;
         },
         -EINVAL},
        {"detach at an attach type without a target", orvek::BPF_PROG_DETACH, ALL,
         [](bpf_attr& a) { a.prog_attach.attach_type = 48; }, -EINVAL},
        {"tcx detach with a flag outside its set", orvek::BPF_PROG_DETACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_type = orvek::BPF_TCX_INGRESS;
             a.prog_attach.attach_flags = orvek::BPF_ATTACH_ALLOW_OVERRIDE;
         },
         -EINVAL},
        {"tcx detach looks at a given program", orvek::BPF_PROG_DETACH, ALL,
         [](bpf_attr& a) {
             a.prog_attach.attach_type = orvek::BPF_TCX_INGRESS;
             a.prog_attach.attach_bpf_fd = CLOSED_FD;
         },
         -EBADF},
        {"test run with a context size but no context", orvek::BPF_PROG_TEST_RUN, ALL,
         [](bpf_attr& a) {
             a.test.prog_fd = CLOSED_FD;
             a.test.ctx_size_in = 16;
         },
         -EINVAL},
        {"test run with an output context but no size", orvek::BPF_PROG_TEST_RUN, ALL,
         [](bpf_attr& a) {
             a.test.prog_fd = CLOSED_FD;
             a.test.ctx_out = UBASE;
         },
         -EINVAL},
        {"test run pairing tests the context's high word too", orvek::BPF_PROG_TEST_RUN, ALL,
         [](bpf_attr& a) {
             a.test.prog_fd = CLOSED_FD;
             a.test.ctx_size_in = 16;
             a.test.ctx_in = 0x100000000ull;
         },
         -EBADF},
        {"link creation on a closed program descriptor", orvek::BPF_LINK_CREATE, ALL,
         [](bpf_attr& a) {
             a.link_create.prog_fd = CLOSED_FD;
             a.link_create.attach_type = orvek::BPF_XDP;
         },
         -EBADF},
        {"raw tracepoint on a closed program descriptor", orvek::BPF_RAW_TRACEPOINT_OPEN, ALL,
         [](bpf_attr& a) { a.raw_tracepoint.prog_fd = CLOSED_FD; }, -EBADF},
        {"test run on a closed program descriptor", orvek::BPF_PROG_TEST_RUN, ALL,
         [](bpf_attr& a) { a.test.prog_fd = CLOSED_FD; }, -EBADF},
    };
    for (const row& r : rows) {
        bpf_attr a = zero_attr();
        r.fill(a);
        long got;
        switch (r.caps) {
        case NONE: {
            with_caps c({});
            got = bpf(r.cmd, a);
            break;
        }
        case ADMIN: {
            with_caps c({orvek::CAP_SYS_ADMIN});
            got = bpf(r.cmd, a);
            break;
        }
        case NET_ADMIN: {
            with_caps c({orvek::CAP_NET_ADMIN});
            got = bpf(r.cmd, a);
            break;
        }
        case BPF_ONLY: {
            with_caps c({orvek::CAP_BPF, orvek::CAP_PERFMON});
            got = bpf(r.cmd, a);
            break;
        }
        default:
            got = bpf(r.cmd, a);
        }
        EXPECT_EQ(got, r.result) << r.what;
    }
}

TEST(BpfEntry, BtfLoadAcceptsCapBpfOrCapSysAdmin)
{
    bpf_attr a = zero_attr();
    for (int cap : {int(orvek::CAP_BPF), int(orvek::CAP_SYS_ADMIN)}) {
        with_caps c({cap});
        EXPECT_NE(bpf(orvek::BPF_BTF_LOAD, a), -EPERM) << cap;
    }
}

TEST(BpfEntry, TheCallerRecordIsWrittenOnlyByHandlers)
{
    // A refused command leaves the caller's record as it was.
    bpf_attr a = zero_attr();
    a.get_id.start_id = 7;
    a.get_id.next_id = 0x55555555;
    a.bytes[100] = 9;
    EXPECT_EQ(bpf(orvek::BPF_PROG_GET_NEXT_ID, a), -EINVAL);
    bpf_attr back;
    get_bytes(UBASE, &back, sizeof(back));
    EXPECT_EQ(std::memcmp(&a, &back, sizeof(a)), 0);
}

// The program type each attach type belongs to, as the attach check reads it.
TEST(BpfAttachTypes, TheCheckMatchesTheProgramTypeOfTheAttachType)
{
    struct {
        unsigned prog_type;
        unsigned expected_attach_type;
        unsigned attach_type;
        int result;
    } const cases[] = {
        {orvek::BPF_PROG_TYPE_SOCK_OPS, 0, orvek::BPF_SOCK_OPS, 0},
        {orvek::BPF_PROG_TYPE_SK_SKB, 0, orvek::BPF_SK_SKB_STREAM_PARSER, 0},
        {orvek::BPF_PROG_TYPE_SK_SKB, 0, orvek::BPF_SK_SKB_STREAM_VERDICT, 0},
        {orvek::BPF_PROG_TYPE_SK_SKB, 0, orvek::BPF_SK_SKB_VERDICT, 0},
        {orvek::BPF_PROG_TYPE_SK_SKB, 0, orvek::BPF_SK_MSG_VERDICT, -EINVAL},
        {orvek::BPF_PROG_TYPE_SK_MSG, 0, orvek::BPF_SK_MSG_VERDICT, 0},
        {orvek::BPF_PROG_TYPE_FLOW_DISSECTOR, 0, orvek::BPF_FLOW_DISSECTOR, 0},
        {orvek::BPF_PROG_TYPE_XDP, 0, orvek::BPF_XDP, 0},
        {orvek::BPF_PROG_TYPE_XDP, 0, orvek::BPF_XDP_DEVMAP, -EINVAL},
        {orvek::BPF_PROG_TYPE_XDP, 0, 48, -EINVAL},
        {orvek::BPF_PROG_TYPE_SOCKET_FILTER, 0, 0, -EINVAL},
        {orvek::BPF_PROG_TYPE_SCHED_CLS, 0, orvek::BPF_TCX_INGRESS, 0},
        {orvek::BPF_PROG_TYPE_SCHED_CLS, 0, orvek::BPF_TCX_EGRESS, 0},
        {orvek::BPF_PROG_TYPE_SCHED_CLS, 0, orvek::BPF_XDP, -EINVAL},
        {orvek::BPF_PROG_TYPE_SK_LOOKUP, orvek::BPF_SK_LOOKUP, orvek::BPF_SK_LOOKUP, 0},
        {orvek::BPF_PROG_TYPE_SK_LOOKUP, 0, orvek::BPF_SK_LOOKUP, -EINVAL},
        {orvek::BPF_PROG_TYPE_EXT, 0, 1000, 0},
        {orvek::BPF_PROG_TYPE_NETFILTER, 0, orvek::BPF_NETFILTER, 0},
        {orvek::BPF_PROG_TYPE_NETFILTER, orvek::BPF_NETFILTER, orvek::BPF_TCX_INGRESS, -EINVAL},
        // Program types without an implementation, by number.
        {8, 0, 0, 0},
        {8, 0, 1, 0},
        {9, 0, 34, 0},
        {18, 0, 32, 0},
        {26, 0, orvek::BPF_TRACE_ITER, 0},
        {29, 0, orvek::BPF_LSM_CGROUP, 0},
        {25, 0, 22, 0},
        {23, 0, 18, 0},
    };
    for (const auto& c : cases) {
        orvek::bpf_prog prog{};
        prog.type = c.prog_type;
        prog.expected_attach_type = c.expected_attach_type;
        EXPECT_EQ(orvek::bpf_prog_attach_check_attach_type(&prog, c.attach_type), c.result)
            << "program type " << c.prog_type << ", attach type " << c.attach_type;
    }
}

// ---- kernel.unprivileged_bpf_disabled -------------------------------------------------------

// Writes text through a sysctl handler into *v, as an entry of range
// 0 to max.
int write_sysctl(orvek::proc_handler_fn* handler, const int* max, int* v, const std::string& text)
{
    orvek::ctl_table t{};
    t.procname = "test";
    t.data = v;
    t.maxlen = sizeof(int);
    t.mode = 0644;
    t.proc_handler = handler;
    t.extra1 = const_cast<int*>(orvek::SYSCTL_ZERO);
    t.extra2 = const_cast<int*>(max);
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back(0);
    size_t len = text.size();
    orvek::loff_t pos = 0;
    return t.proc_handler(&t, 1, buf.data(), &len, &pos);
}

int write_value(int* v, const std::string& text)
{
    return write_sysctl(orvek::bpf_unpriv_handler, orvek::SYSCTL_TWO, v, text);
}

TEST(BpfSysctl, StartsAt2)
{
    EXPECT_EQ(orvek::sysctl_unprivileged_bpf_disabled, 2);
}

TEST(BpfSysctl, ValuesMoveFreelyUntil1WhichIsFinal)
{
    int v = 2;
    struct {
        const char* text;
        int ret;
        int after;
    } const steps[] = {
        {"0", 0, 0}, {"2", 0, 2}, {"3", -EINVAL, 2}, {"-1", -EINVAL, 2}, {"0", 0, 0},
        {"1", 0, 1}, {"0", -EPERM, 1}, {"2", -EPERM, 1}, {"3", -EINVAL, 1}, {"1", 0, 1},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(write_value(&v, s.text), s.ret) << s.text;
        EXPECT_EQ(v, s.after) << s.text;
    }
}

TEST(BpfSysctl, WritesNeedCapSysAdmin)
{
    int v = 2;
    with_caps c({orvek::CAP_BPF, orvek::CAP_NET_ADMIN});
    EXPECT_EQ(write_value(&v, "0"), -EPERM);
    EXPECT_EQ(v, 2);
}

}  // namespace
}  // namespace bpf_syscall_tests

// ---- Run-time statistics ----------------------------------------------------------------------

namespace bpf_syscall_tests {
namespace {

int stats_count() { return orvek::atomic_read(&orvek::bpf_stats_enabled_key.enabled); }

int write_stats(int* v, const std::string& text)
{
    return write_sysctl(orvek::bpf_stats_handler, orvek::SYSCTL_ONE, v, text);
}

TEST(BpfStats, EachDescriptorHoldsTheSwitchOnUntilClosed)
{
    ASSERT_EQ(stats_count(), 0);
    bpf_attr a = zero_attr();
    long fd1 = bpf(orvek::BPF_ENABLE_STATS, a);
    long fd2 = bpf(orvek::BPF_ENABLE_STATS, a);
    ASSERT_GE(fd1, 0);
    ASSERT_GE(fd2, 0);
    EXPECT_TRUE(orvek::get_close_on_exec(unsigned(fd1)));
    EXPECT_EQ(stats_count(), 2);
    EXPECT_EQ(orvek::host_syscall(6, unsigned(fd1)), 0);
    EXPECT_EQ(stats_count(), 1);
    EXPECT_EQ(orvek::host_syscall(6, unsigned(fd2)), 0);
    EXPECT_EQ(stats_count(), 0);
    EXPECT_FALSE(orvek::static_key_enabled(&orvek::bpf_stats_enabled_key));

    orvek::atomic_set(&orvek::bpf_stats_enabled_key.enabled, 1 << 30);
    EXPECT_EQ(bpf(orvek::BPF_ENABLE_STATS, a), -EBUSY);
    orvek::atomic_set(&orvek::bpf_stats_enabled_key.enabled, 0);
}

TEST(BpfStats, TheSysctlCountsOnceForOnAndOnceForOff)
{
    ASSERT_EQ(stats_count(), 0);
    int v = 0;
    struct {
        const char* text;
        int ret;
        int after;
        int count;
    } const steps[] = {
        {"1", 0, 1, 1}, {"1", 0, 1, 1}, {"2", -EINVAL, 1, 1}, {"0", 0, 0, 0}, {"0", 0, 0, 0}, {"-1", -EINVAL, 0, 0},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(write_stats(&v, s.text), s.ret) << s.text;
        EXPECT_EQ(v, s.after) << s.text;
        EXPECT_EQ(stats_count(), s.count) << s.text;
    }
    with_caps c({orvek::CAP_BPF});
    EXPECT_EQ(write_stats(&v, "1"), -EPERM);
    EXPECT_EQ(stats_count(), 0);
}

}  // namespace
}  // namespace bpf_syscall_tests
