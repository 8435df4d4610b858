// The bpf() system call: the entry (number 361) and the dispatcher with its
// checks in each command's order, the attribute pointer's copies between
// user or kernel memory, the tail rule, the attach, detach, query, link,
// test-run, BTF, iterator and pin commands, and the sysctl
// kernel.unprivileged_bpf_disabled.
//
// The dispatcher copies the caller's record once, applies the tail rule of
// the command's member and the checks the command makes before its handler,
// and hands the local copy to the handler; out fields go to the caller's
// record (uattr), never to the copy.
#include <orvek/bpf.h>
#include <orvek/bpf_struct_ops.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/namei.h>
#include <orvek/netdevice.h>
#include <orvek/netfilter.h>
#include <orvek/netns_bpf.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/sysctl.h>
#include <orvek/tcx.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

namespace orvek {

// Accepts 0 to 2 through the sysctl table at the end of the file. It starts at 2, a setting an
// administrator can still move to 0 or 1, whereas bpf_unpriv_handler refuses every change away
// from 1. The dispatcher below does not read it.
constinit int sysctl_unprivileged_bpf_disabled = 2;

// Either capability is enough, so an administrator without CAP_BPF still passes. In the dispatcher
// this gates BPF_BTF_LOAD, while the lookups by id ask for CAP_SYS_ADMIN alone.
bool bpf_capable() { return capable(CAP_BPF) || capable(CAP_SYS_ADMIN); }

int copy_from_bpfptr_offset(void* dst, bpfptr src, size_t offset, size_t size)
{
    // Outside addresses may wrap: add them as numbers, the copy refuses
    // what is not mapped.
    auto* from = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(src.ptr) + offset);
    // The origin flag in the pointer picks the copy routine, and both paths fold every failure
    // into -EFAULT, so callers need only test for nonzero. The kernel path uses the nofault copy,
    // which turns a bad kernel address into an error instead of an oops.
    if (src.is_kernel)
        return copy_from_kernel_nofault(dst, from, size) ? -EFAULT : 0;
    return copy_from_user(dst, from, size) ? -EFAULT : 0;
}

int copy_to_bpfptr_offset(bpfptr dst, size_t offset, const void* src, size_t size)
{
    auto* to = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(dst.ptr) + offset);
    if (dst.is_kernel)
        return copy_to_kernel_nofault(to, src, size) ? -EFAULT : 0;
    return copy_to_user(to, src, size) ? -EFAULT : 0;
}

// Unlike the two copies above, the result of the chosen routine is handed back unchanged, so a
// caller has to look at the sign and the length and not just test for nonzero.
long strncpy_from_bpfptr(char* dst, bpfptr src, size_t count)
{
    if (src.is_kernel)
        return strncpy_from_kernel_nofault(dst, src.ptr, long(count));
    return strncpy_from_user(dst, static_cast<const char*>(src.ptr), long(count));
}

// Returns a buffer that the caller owns and must release with kvfree, or an error pointer. It
// never returns null, so callers must test with IS_ERR. The length may come from user space, which
// is why __GFP_NOWARN keeps a huge request from logging an allocation warning.
void* kvmemdup_bpfptr(bpfptr src, size_t len)
{
    void* p = kvmalloc(len, GFP_USER | __GFP_NOWARN);
    if (!p)
        return ERR_PTR<void>(-ENOMEM);
    if (copy_from_bpfptr(p, src, len)) {
        kvfree(p);
        return ERR_PTR<void>(-EFAULT);
    }
    return p;
}

// Lets a caller built against a larger record work here as long as the part this kernel does not
// know is zero. A nonzero byte there means a feature that would be silently ignored, so it gives
// -E2BIG. A record no longer than expected_size has no tail and passes without any memory being
// read.
int bpf_check_uarg_tail_zero(bpfptr uaddr, size_t expected_size, size_t actual_size)
{
    // This bound comes first, so a caller cannot make the loop below walk an arbitrarily long
    // range.
    if (actual_size > 4096)
        return -E2BIG;
    if (actual_size <= expected_size)
        return 0;
    // Read the tail in pieces: a fault anywhere in it is -EFAULT.
    u8 buf[64];
    for (size_t off = expected_size; off < actual_size;) {
        // The last piece is cut to what remains. With expected_size 144 and actual_size 300, the
        // loop reads 64 bytes at 144, 64 at 208 and 28 at 272, then off reaches 300 and it stops.
        size_t n = actual_size - off < sizeof(buf) ? actual_size - off : sizeof(buf);
        if (copy_from_bpfptr_offset(buf, uaddr, off, n))
            return -EFAULT;
        for (size_t i = 0; i < n; i++)
            if (buf[i])
                return -E2BIG;
        off += n;
    }
    return 0;
}

namespace {

constexpr int BPF_CMD_LAST = BPF_PROG_BIND_MAP;

// Where each command's member ends: the tail rule applies from there.
struct bpf_cmd_member_ends {
    // Indexed directly by command number, so a command must be checked against 0 and BPF_CMD_LAST
    // before it is used here. The ends are byte offsets from the start of the record and have to
    // fit in a u8.
    u8 end[BPF_CMD_LAST + 1];
};
// Builds the table at compile time from (command, end) pairs, so the rows need not follow numeric
// order. A command without a row would keep end 0, and attr_tail_zero would then refuse any record
// with a nonzero byte. A new command therefore needs a row here as well as a case in the
// dispatcher.
constexpr bpf_cmd_member_ends make_bpf_cmd_member_ends()
{
    struct row {
        int cmd;
        u8 end;
    };
    constexpr row rows[] = {
        {BPF_MAP_CREATE, 72},
        {BPF_MAP_LOOKUP_ELEM, 32},
        {BPF_MAP_UPDATE_ELEM, 32},
        {BPF_MAP_DELETE_ELEM, 16},
        {BPF_MAP_GET_NEXT_KEY, 24},
        {BPF_PROG_LOAD, 144},
        {BPF_OBJ_PIN, 20},
        {BPF_OBJ_GET, 20},
        {BPF_PROG_ATTACH, 32},
        {BPF_PROG_DETACH, 32},
        {BPF_PROG_TEST_RUN, 76},
        {BPF_PROG_GET_NEXT_ID, 8},
        {BPF_MAP_GET_NEXT_ID, 8},
        {BPF_PROG_GET_FD_BY_ID, 4},
        {BPF_MAP_GET_FD_BY_ID, 12},
        {BPF_OBJ_GET_INFO_BY_FD, 16},
        {BPF_PROG_QUERY, 64},
        {BPF_RAW_TRACEPOINT_OPEN, 12},
        {BPF_BTF_LOAD, 32},
        {BPF_BTF_GET_FD_BY_ID, 4},
        {BPF_TASK_FD_QUERY, 48},
        {BPF_MAP_LOOKUP_AND_DELETE_ELEM, 32},
        {BPF_MAP_FREEZE, 4},
        {BPF_BTF_GET_NEXT_ID, 8},
        {BPF_MAP_LOOKUP_BATCH, 56},
        {BPF_MAP_LOOKUP_AND_DELETE_BATCH, 56},
        {BPF_MAP_UPDATE_BATCH, 56},
        {BPF_MAP_DELETE_BATCH, 56},
        {BPF_LINK_CREATE, 60},
        {BPF_LINK_UPDATE, 16},
        {BPF_LINK_GET_FD_BY_ID, 4},
        {BPF_LINK_GET_NEXT_ID, 8},
        {BPF_ENABLE_STATS, 4},
        {BPF_ITER_CREATE, 8},
        {BPF_LINK_DETACH, 4},
        {BPF_PROG_BIND_MAP, 12},
    };
    bpf_cmd_member_ends t{};
    for (const row& r : rows)
        t.end[r.cmd] = r.end;
    return t;
}
constexpr bpf_cmd_member_ends bpf_cmd_member_end = make_bpf_cmd_member_ends();
// Spot-checks the first and the last command only; a wrong end in a row between them still
// compiles.
static_assert(bpf_cmd_member_end.end[BPF_MAP_CREATE] == 72 && bpf_cmd_member_end.end[BPF_CMD_LAST] == 12);

// The program type each attach type belongs to; 0 for none. Types without
// an implementation here appear by number.
constexpr u8 bpf_attach_prog_type[BPF_ATTACH_TYPE_TABLE_SIZE] = {
    8, 8, 9, BPF_PROG_TYPE_SOCK_OPS, BPF_PROG_TYPE_SK_SKB, BPF_PROG_TYPE_SK_SKB, 15,
    BPF_PROG_TYPE_SK_MSG,                                   // 7
    18, 18, 18, 18, 9, 9, 18, 18, 20,                       // 8-16
    BPF_PROG_TYPE_FLOW_DISSECTOR,                           // 17
    23, 18, 18, 25, 25, 26, 26, 26, 26, 29, 26, 18, 18, 18, 18,  // 18-32
    0, 9, 0,                                                // 33-35
    BPF_PROG_TYPE_SK_LOOKUP, BPF_PROG_TYPE_XDP, BPF_PROG_TYPE_SK_SKB,  // 36-38
    0, 0, 0, 0, 29, 0, 0,                                   // 39-45
    BPF_PROG_TYPE_SCHED_CLS, BPF_PROG_TYPE_SCHED_CLS,       // 46-47
};

// Attach flags a one-program target lets through, and those of a
// multi-program (tcx) target.
constexpr u32 BPF_ONE_PROG_ATTACH_FLAGS =
    BPF_ATTACH_ALLOW_OVERRIDE | BPF_ATTACH_ALLOW_MULTI | BPF_ATTACH_REPLACE | BPF_ATTACH_FLAG_64;
constexpr u32 BPF_MPROG_ATTACH_FLAGS =
    BPF_ATTACH_REPLACE | BPF_ATTACH_BEFORE | BPF_ATTACH_AFTER | BPF_ATTACH_ID | BPF_ATTACH_LINK;

// Returns 0 both for a number past the table and for an entry that has no program type, so callers
// treat the two alike. For example, 46 gives BPF_PROG_TYPE_SCHED_CLS, while 33 gives 0. The range
// test matters because attach_type comes straight from the caller.
u32 attach_type_to_prog_type(u32 attach_type)
{
    return attach_type < BPF_ATTACH_TYPE_TABLE_SIZE ? bpf_attach_prog_type[attach_type] : 0;
}

// The tail rule on the local copy: every byte from the member's end on is
// zero.
bool attr_tail_zero(const union bpf_attr* attr, int cmd)
{
    // For BPF_MAP_GET_FD_BY_ID the end is 12, so the scan starts at byte 12 and bytes 0 to 11 are
    // left to the command's own checks. This covers the rest of the local union; bytes beyond the
    // union were already tested by bpf_check_uarg_tail_zero.
    for (size_t i = bpf_cmd_member_end.end[cmd]; i < sizeof(attr->bytes); i++)
        if (attr->bytes[i])
            return false;
    return true;
}

// Derives the program type from the attach type, takes a reference on a program of that type and
// passes it to the subsystem that owns the target. On success the reference stays with the
// attachment; on any failure it is dropped here.
int bpf_prog_attach(const union bpf_attr* attr)
{
    u32 ptype = attach_type_to_prog_type(attr->prog_attach.attach_type);
    if (!ptype)
        return -EINVAL;
    // Only tcx targets hold an ordered list of programs, so only they may use relative_fd and
    // expected_revision. For other targets a nonzero value in either field is refused rather than
    // ignored.
    if (ptype == BPF_PROG_TYPE_SCHED_CLS) {
        if (attr->prog_attach.attach_flags & ~BPF_MPROG_ATTACH_FLAGS)
            return -EINVAL;
    } else if ((attr->prog_attach.attach_flags & ~BPF_ONE_PROG_ATTACH_FLAGS) || attr->prog_attach.relative_fd ||
               attr->prog_attach.expected_revision) {
        return -EINVAL;
    }
    bpf_prog* prog = bpf_prog_get_type_dev(attr->prog_attach.attach_bpf_fd, ptype, false);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    if (bpf_prog_attach_check_attach_type(prog, attr->prog_attach.attach_type)) {
        bpf_prog_put(prog);
        return -EINVAL;
    }
    int ret;
    switch (ptype) {
    case BPF_PROG_TYPE_SK_SKB:
    case BPF_PROG_TYPE_SK_MSG:
        ret = sock_map_get_from_fd(attr, prog);
        break;
    case BPF_PROG_TYPE_SCHED_CLS:
        ret = tcx_prog_attach(attr, prog);
        break;
    case BPF_PROG_TYPE_FLOW_DISSECTOR:
        ret = netns_bpf_prog_attach(attr, prog);
        break;
    // Reached by types that the attach table knows but that have no handler in this switch, such
    // as BPF_PROG_TYPE_XDP. The error makes the code below drop the program reference.
    default:
        ret = -EINVAL;
    }
    if (ret)
        bpf_prog_put(prog);
    return ret;
}

// No test for type 0 is needed, because it falls through to the default case and gives -EINVAL.
// The tcx branch comes first since its flags and relative fields are legal there, while the check
// after it demands zero in all of them.
int bpf_prog_detach(const union bpf_attr* attr)
{
    u32 ptype = attach_type_to_prog_type(attr->prog_attach.attach_type);
    if (ptype == BPF_PROG_TYPE_SCHED_CLS) {
        if (attr->prog_attach.attach_flags & ~BPF_MPROG_ATTACH_FLAGS)
            return -EINVAL;
        bpf_prog* prog = nullptr;
        // Naming a program is optional, and 0 stands for none, so descriptor 0 cannot be used to
        // name one. The reference only has to last for the call: it is dropped whether or not the
        // detach succeeds.
        if (attr->prog_attach.attach_bpf_fd) {
            prog = bpf_prog_get_type_dev(attr->prog_attach.attach_bpf_fd, ptype, false);
            if (IS_ERR(prog))
                return int(PTR_ERR(prog));
        }
        int ret = tcx_prog_detach(attr, prog);
        if (prog)
            bpf_prog_put(prog);
        return ret;
    }
    if (attr->prog_attach.attach_flags || attr->prog_attach.relative_fd || attr->prog_attach.expected_revision)
        return -EINVAL;
    switch (ptype) {
    case BPF_PROG_TYPE_SK_SKB:
    case BPF_PROG_TYPE_SK_MSG:
        return sock_map_prog_detach(attr, ptype);
    case BPF_PROG_TYPE_FLOW_DISSECTOR:
        return netns_bpf_prog_detach(attr, ptype);
    default:
        return -EINVAL;
    }
}

// Selects by attach type, not by program type as attach and detach do. Results are written through
// uattr, the caller's own record. The dispatcher has already required CAP_NET_ADMIN, so there is
// no capability check here.
int bpf_prog_query(const union bpf_attr* attr, union bpf_attr* uattr)
{
    if (attr->query.query_flags & ~u32(BPF_F_QUERY_EFFECTIVE))
        return -EINVAL;
    switch (attr->query.attach_type) {
    case BPF_SK_SKB_STREAM_PARSER:
    case BPF_SK_SKB_STREAM_VERDICT:
    case BPF_SK_MSG_VERDICT:
    case BPF_SK_SKB_VERDICT:
        return sock_map_bpf_prog_query(attr, uattr);
    case BPF_FLOW_DISSECTOR:
    case BPF_SK_LOOKUP:
        return netns_bpf_prog_query(attr, uattr);
    case BPF_TCX_INGRESS:
    case BPF_TCX_EGRESS:
        return tcx_prog_query(attr, uattr);
    default:
        return -EINVAL;
    }
}

int bpf_prog_test_run(const union bpf_attr* attr, union bpf_attr* uattr)
{
    // Each context size and its pointer must be both zero or both set. A ctx_size_in of 16 with a
    // null ctx_in compares false with true and gives -EINVAL, before any program reference is
    // taken.
    if (!attr->test.ctx_size_in != !attr->test.ctx_in || !attr->test.ctx_size_out != !attr->test.ctx_out)
        return -EINVAL;
    bpf_prog* prog = bpf_prog_get(attr->test.prog_fd);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    const bpf_prog_ops* ops = bpf_prog_type_ops(prog->type);
    // A program type may lack an operations table or a test_run handler; both cases end in
    // -ENOTSUPP. The reference is held across the run and dropped on every outcome.
    int ret = ops && ops->test_run ? ops->test_run(prog, attr, uattr) : -ENOTSUPP;
    bpf_prog_put(prog);
    return ret;
}

int bpf_raw_tracepoint_open(const union bpf_attr* attr)
{
    bpf_prog* prog = bpf_prog_get(attr->raw_tracepoint.prog_fd);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int fd = bpf_raw_tp_link_attach(prog, static_cast<const char*>(u64_to_bpfptr_addr(attr->raw_tracepoint.name)));
    // A descriptor of 0 or above means the new link now holds the program reference, so it is
    // dropped only on failure.
    if (fd < 0)
        bpf_prog_put(prog);
    return fd;
}

int link_create(union bpf_attr* attr)
{
    // Struct-ops links are created without a program, so this branch must come before prog_fd is
    // looked up as one.
    if (attr->link_create.attach_type == BPF_STRUCT_OPS)
        return bpf_struct_ops_link_create(attr);
    bpf_prog* prog = bpf_prog_get(attr->link_create.prog_fd);
    if (IS_ERR(prog))
        return int(PTR_ERR(prog));
    int ret = bpf_prog_attach_check_attach_type(prog, attr->link_create.attach_type);
    if (!ret) {
        switch (prog->type) {
        case BPF_PROG_TYPE_SCHED_CLS:
            ret = tcx_link_attach(attr, prog);
            break;
        case BPF_PROG_TYPE_XDP:
            ret = bpf_xdp_link_attach(attr, prog);
            break;
        case BPF_PROG_TYPE_FLOW_DISSECTOR:
        case BPF_PROG_TYPE_SK_LOOKUP:
            ret = netns_bpf_link_create(attr, prog);
            break;
        case BPF_PROG_TYPE_NETFILTER:
            ret = bpf_nf_link_attach(attr, prog);
            break;
        case BPF_PROG_TYPE_EXT:
            ret = bpf_tracing_prog_attach(prog, int(attr->link_create.target_fd),
                                          attr->link_create.tracing.target_btf_id, attr->link_create.tracing.cookie);
            break;
        default:
            ret = -EINVAL;
        }
    }
    // A failed type check skips the switch and arrives here with its negative error, so this one
    // place releases the program for every failure. The test is for less than zero because success
    // may be a descriptor, and 0 is a valid one.
    if (ret < 0)
        bpf_prog_put(prog);
    return ret;
}

int bpf_iter_create(const union bpf_attr* attr)
{
    if (attr->iter_create.flags)
        return -EINVAL;
    bpf_link* link = bpf_link_get_from_fd(attr->iter_create.link_fd);
    if (IS_ERR(link))
        return int(PTR_ERR(link));
    int fd = bpf_iter_new_fd(link);
    // The link reference is needed only during the call and is dropped on success as well as on
    // failure.
    bpf_link_put(link);
    return fd;
}

// The path rule of pin and get: path_fd is read only with BPF_F_PATH_FD;
// without it the path is taken relative to the current directory.
int bpf_obj_path_fd(const union bpf_attr* attr, int* path_fd)
{
    if (attr->obj.file_flags & BPF_F_PATH_FD) {
        *path_fd = attr->obj.path_fd;
        return 0;
    }
    // Refusing a stray path_fd tells a caller who forgot the flag about the mistake, instead of
    // resolving the path from the wrong directory.
    if (attr->obj.path_fd)
        return -EINVAL;
    *path_fd = AT_FDCWD;
    return 0;
}

int bpf_obj_pin(const union bpf_attr* attr)
{
    int path_fd;
    if (attr->obj.file_flags & ~u32(BPF_F_PATH_FD) || bpf_obj_path_fd(attr, &path_fd))
        return -EINVAL;
    return bpf_obj_pin_user(attr->obj.bpf_fd, path_fd, static_cast<const char*>(u64_to_bpfptr_addr(attr->obj.pathname)));
}

// Opening a pinned object takes no input descriptor, so bpf_fd must be 0. Unlike pinning, it also
// accepts the read-only and write-only flags, and passes file_flags on to the open.
int bpf_obj_get(const union bpf_attr* attr)
{
    int path_fd;
    if (attr->obj.bpf_fd || attr->obj.file_flags & ~u32(BPF_F_RDONLY | BPF_F_WRONLY | BPF_F_PATH_FD) ||
        bpf_obj_path_fd(attr, &path_fd))
        return -EINVAL;
    return bpf_obj_get_user(path_fd, static_cast<const char*>(u64_to_bpfptr_addr(attr->obj.pathname)),
                            int(attr->obj.file_flags));
}

}  // namespace

// Returns 0 or -EINVAL. Both the attach command and link creation call it after they have the
// program, so the rule for which program fits which attach type lives in one place.
int bpf_prog_attach_check_attach_type(const bpf_prog* prog, u32 attach_type)
{
    switch (prog->type) {
    case BPF_PROG_TYPE_SK_LOOKUP:
        // The attach type must equal the one the program was loaded with; matching the program
        // type alone is not enough.
        return attach_type == prog->expected_attach_type ? 0 : -EINVAL;
    case BPF_PROG_TYPE_EXT:
        // Any attach type passes, because link_create finds the target of such a program through
        // target_fd and target_btf_id.
        return 0;
    case BPF_PROG_TYPE_NETFILTER:
        return attach_type == BPF_NETFILTER ? 0 : -EINVAL;
    case BPF_PROG_TYPE_SCHED_CLS:
        return attach_type == BPF_TCX_INGRESS || attach_type == BPF_TCX_EGRESS ? 0 : -EINVAL;
    default: {
        u32 ptype = attach_type_to_prog_type(attach_type);
        // The first test stops an unknown attach type from matching a program type of 0. An XDP
        // program with attach type 37 passes, since entry 37 is XDP; with 36 the table gives
        // SK_LOOKUP and the result is -EINVAL.
        return ptype && ptype == prog->type ? 0 : -EINVAL;
    }
    }
}

// Entry for both user and kernel callers, told apart by the flag in uattr. The order of the checks
// decides which error a caller sees: a bad oversized tail gives -E2BIG before the command number
// is even looked at, and an unknown command gives -EINVAL before any capability check.
int __sys_bpf(int cmd, bpfptr uattr, unsigned int size)
{
    union bpf_attr attr;
    int err = bpf_check_uarg_tail_zero(uattr, sizeof(attr), size);
    if (err)
        return err;
    if (size > sizeof(attr))
        size = sizeof(attr);
    // A shorter record from an older caller is filled up with zeros. With size 8, every byte from
    // 8 on reads as zero, which handlers take as not set. Without the clearing, stack contents
    // would be read as arguments.
    memset(&attr, 0, sizeof(attr));
    if (copy_from_bpfptr(&attr, uattr, size))
        return -EFAULT;
    // Must come before attr_tail_zero, which uses cmd as an array index.
    if (cmd < 0 || cmd > BPF_CMD_LAST)
        return -EINVAL;
    // The query's capability check comes before its tail rule.
    if (cmd == BPF_PROG_QUERY && !capable(CAP_NET_ADMIN))
        return -EPERM;
    if (!attr_tail_zero(&attr, cmd))
        return -EINVAL;
    auto* out = static_cast<union bpf_attr*>(uattr.ptr);

    switch (cmd) {
    case BPF_MAP_CREATE:
        return map_create(&attr);
    case BPF_MAP_LOOKUP_ELEM:
        return map_lookup_elem(&attr);
    case BPF_MAP_UPDATE_ELEM:
        return map_update_elem(&attr, uattr);
    case BPF_MAP_DELETE_ELEM:
        return map_delete_elem(&attr, uattr);
    case BPF_MAP_GET_NEXT_KEY:
        return map_get_next_key(&attr);
    case BPF_MAP_FREEZE:
        return map_freeze(&attr);
    case BPF_PROG_LOAD:
        return bpf_prog_load(&attr, uattr, size);
    case BPF_OBJ_PIN:
        return bpf_obj_pin(&attr);
    case BPF_OBJ_GET:
        return bpf_obj_get(&attr);
    case BPF_PROG_ATTACH:
        return bpf_prog_attach(&attr);
    case BPF_PROG_DETACH:
        return bpf_prog_detach(&attr);
    case BPF_PROG_QUERY:
        return bpf_prog_query(&attr, out);
    case BPF_PROG_TEST_RUN:
        return bpf_prog_test_run(&attr, out);
    case BPF_PROG_GET_NEXT_ID:
        return bpf_obj_get_next_id(&attr, out, BPF_PROG_GET_NEXT_ID);
    case BPF_MAP_GET_NEXT_ID:
        return bpf_obj_get_next_id(&attr, out, BPF_MAP_GET_NEXT_ID);
    case BPF_BTF_GET_NEXT_ID:
        return bpf_obj_get_next_id(&attr, out, BPF_BTF_GET_NEXT_ID);
    case BPF_LINK_GET_NEXT_ID:
        return bpf_obj_get_next_id(&attr, out, BPF_LINK_GET_NEXT_ID);
    case BPF_PROG_GET_FD_BY_ID:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return bpf_prog_get_fd_by_id(&attr);
    case BPF_MAP_GET_FD_BY_ID:
        // The order here is visible to callers. Unknown flags give -EINVAL to everyone, but
        // read-only together with write-only gives -EPERM to a caller without CAP_SYS_ADMIN and
        // -EINVAL only to one who has it.
        if (attr.get_id.open_flags & ~u32(BPF_F_RDONLY | BPF_F_WRONLY))
            return -EINVAL;
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if ((attr.get_id.open_flags & BPF_F_RDONLY) && (attr.get_id.open_flags & BPF_F_WRONLY))
            return -EINVAL;
        return bpf_map_get_fd_by_id(&attr);
    case BPF_LINK_GET_FD_BY_ID:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return bpf_link_get_fd_by_id(&attr);
    case BPF_BTF_GET_FD_BY_ID:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return btf_get_fd_by_id(attr.get_id.btf_id);
    case BPF_OBJ_GET_INFO_BY_FD:
        return bpf_obj_get_info_by_fd(&attr, out);
    case BPF_RAW_TRACEPOINT_OPEN:
        return bpf_raw_tracepoint_open(&attr);
    case BPF_BTF_LOAD:
        if (!bpf_capable())
            return -EPERM;
        return btf_new_fd(&attr, uattr, size);
    case BPF_TASK_FD_QUERY:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        return bpf_task_fd_query(&attr, out);
    case BPF_MAP_LOOKUP_AND_DELETE_ELEM:
        if (attr.map_elem.flags & ~u64(BPF_F_LOCK))
            return -EINVAL;
        return map_lookup_and_delete_elem(&attr);
    case BPF_MAP_LOOKUP_BATCH:
    case BPF_MAP_LOOKUP_AND_DELETE_BATCH:
    case BPF_MAP_UPDATE_BATCH:
    case BPF_MAP_DELETE_BATCH:
        return bpf_map_do_batch(&attr, out, cmd);
    case BPF_LINK_CREATE:
        return link_create(&attr);
    case BPF_LINK_UPDATE:
        if (attr.link_update.flags & ~u32(BPF_ATTACH_REPLACE))
            return -EINVAL;
        return link_update(&attr);
    case BPF_LINK_DETACH:
        return link_detach(&attr);
    case BPF_ENABLE_STATS:
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
        if (attr.enable_stats.type != BPF_STATS_RUN_TIME)
            return -EINVAL;
        return bpf_enable_stats(&attr);
    case BPF_ITER_CREATE:
        return bpf_iter_create(&attr);
    case BPF_PROG_BIND_MAP:
        if (attr.prog_bind_map.flags)
            return -EINVAL;
        return bpf_prog_bind_map(&attr);
    default:
        return -EINVAL;
    }
}

long sys_bpf(pt_regs* regs)
{
    // The command and the size keep just the low 32 bits of their registers, so a size register of
    // 0x100000008 is handled as 8.
    int cmd = int(syscall_arg(regs, 0));
    void* uattr = reinterpret_cast<void*>(syscall_arg(regs, 1));
    unsigned int size = unsigned(syscall_arg(regs, 2));
    return __sys_bpf(cmd, USER_BPFPTR(uattr), size);
}

int bpf_unpriv_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    int* value = static_cast<int*>(table->data);
    int unpriv_enable = *value;
    if (write && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    // The parser works on a copy of the table entry whose data points at a local variable. The
    // limits come along with the copy, so range checking still applies, but the real setting
    // changes only after the rule below has accepted the new value.
    ctl_table tmp = *table;
    tmp.data = &unpriv_enable;
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    // From 2, writing 0 or 1 is accepted. From 1, writing 0 parses correctly and still gives
    // -EPERM, while writing 1 again succeeds.
    if (write && !ret) {
        // 1 is final: once set, it stays until the next boot.
        if (*value == 1 && unpriv_enable != 1)
            return -EPERM;
        *value = unpriv_enable;
    }
    return ret;
}

namespace {

// The extra1 and extra2 fields are the lowest and highest accepted values: 0 to 2 for the first
// entry and 0 to 1 for the second. Each entry has its own handler, since a plain integer handler
// would not enforce the final state of the first setting.
constinit ctl_table bpf_syscall_table[] = {
    {.procname = "unprivileged_bpf_disabled", .data = &sysctl_unprivileged_bpf_disabled, .maxlen = sizeof(int),
     .mode = 0644, .proc_handler = bpf_unpriv_handler, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_TWO)},
    {.procname = "bpf_stats_enabled", .data = &sysctl_bpf_stats_enabled, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = bpf_stats_handler, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_ONE)},
};

}  // namespace

int bpf_syscall_sysctl_init()
{
    register_sysctl_init("kernel", bpf_syscall_table, "bpf_syscall_table");
    return 0;
}
// Runs during boot, at the late initcall stage; until then the setting keeps its initial value of
// 2 and has no entry under the kernel sysctl directory.
late_initcall(bpf_syscall_sysctl_init);

}  // namespace orvek
