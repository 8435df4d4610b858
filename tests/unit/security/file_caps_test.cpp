// File capabilities: the "security.capability" attribute decoded for exec,
// the capability sets a new program gets, the attribute as callers in other
// user namespaces see and write it, and the rules on other "security."
// attributes.
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <orvek/binfmts.h>
#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/list.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/slab.h>
#include <orvek/xattr.h>

#include "cap_support.h"
#include "support/own_process.h"

using namespace cap_test;
using orvek::u32;
using orvek::u64;

// Whether the mount honours set-id bits, as the test decides.
bool test_mount_may_suid = true;
// Takes the place of orvek::mnt_may_suid through the linker's --wrap option, which sends
// references to a symbol to __wrap_ plus its name. The name holds the mangled signature, so a
// change to the real function's namespace, name or parameter must be repeated here, or the tests
// no longer control the answer.
extern "C" bool __wrap__ZN5orvek12mnt_may_suidEPKNS_8vfsmountE(const orvek::vfsmount*)
{
    return test_mount_may_suid;
}

namespace {

using bytes = std::vector<unsigned char>;

// The attributes of the one test inode, by full name.
std::map<std::string, bytes> attrs;

int store_get(const orvek::xattr_handler*, orvek::dentry*, orvek::inode*, const char* name, void* buffer,
              size_t size)
{
    // The handler gets the name without its prefix, so the prefix is put back to form the key of
    // the map.
    auto it = attrs.find(std::string("security.") + name);
    if (it == attrs.end())
        return -ENODATA;
    // A null buffer asks for the length only. With a buffer, one that is too small gives -ERANGE
    // and nothing is copied.
    if (!buffer)
        return int(it->second.size());
    if (size < it->second.size())
        return -ERANGE;
    std::memcpy(buffer, it->second.data(), it->second.size());
    return int(it->second.size());
}

int store_set(const orvek::xattr_handler*, orvek::mnt_idmap*, orvek::dentry*, orvek::inode*, const char* name,
              const void* value, size_t size, int)
{
    std::string full = std::string("security.") + name;
    // A null value means removal, and removing what is not there gives -ENODATA. The test of
    // cap_inode_killpriv sees this result.
    if (!value)
        return attrs.erase(full) ? 0 : -ENODATA;
    const auto* p = static_cast<const unsigned char*>(value);
    // Replaces an existing value or adds a new one. The flags argument is ignored, so a
    // create-only or replace-only request is not told apart.
    attrs[full] = bytes(p, p + size);
    return 0;
}

const orvek::xattr_handler security_handler = {
    .name = nullptr, .prefix = "security.", .flags = 0, .list = nullptr, .get = store_get, .set = store_set};
// The list of handlers ends with a null pointer.
const orvek::xattr_handler* const handlers[] = {&security_handler, nullptr};

void put_le32(bytes& b, size_t at, u32 v)
{
    // Lowest byte first, whatever the byte order of the host: 0x01020304 is stored as 04 03 02 01.
    // The caller must leave four bytes of room from at, since the vector is indexed without a
    // check.
    for (int i = 0; i < 4; ++i)
        b[at + size_t(i)] = static_cast<unsigned char>(v >> (8 * i));
}

u32 get_le32(const void* p, size_t at)
{
    const auto* b = static_cast<const unsigned char*>(p) + at;
    // Each byte is widened to u32 before the shift. Left as unsigned char it would be promoted to
    // int, and a top byte of 0x80 or more shifted by 24 would not fit.
    return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24;
}

// An attribute value of the given size: magic, the low words, then the high
// words and the root id where the size has room for them.
bytes caps_value(size_t size, u32 magic, u64 permitted, u64 inheritable, u32 rootid = 0)
{
    bytes b(size, 0);
    u32 words[] = {magic, u32(permitted), u32(inheritable), u32(permitted >> 32), u32(inheritable >> 32), rootid};
    // Writes as many whole words as fit: 12 bytes take the magic and the low words, 20 bytes add
    // the high words and 24 bytes add the root id. The magic is not checked against the size,
    // which lets the tests build values whose revision and size disagree.
    for (size_t i = 0; i * 4 + 4 <= size && i < 6; ++i)
        put_le32(b, i * 4, words[i]);
    return b;
}

constexpr u32 REV1 = orvek::VFS_CAP_REVISION_1, REV2 = orvek::VFS_CAP_REVISION_2, REV3 = orvek::VFS_CAP_REVISION_3;
// Shares the magic word with the revision, so rows combine the two with |.
constexpr u32 EFF = orvek::VFS_CAP_FLAGS_EFFECTIVE;
const u64 KILL = bit(orvek::CAP_KILL), RAW = bit(orvek::CAP_NET_RAW), SETUID = bit(orvek::CAP_SETUID);

// One file system with one file: superblock, inode, its dentry, a mount
// and an open file of it.
struct test_file {
    orvek::superblock sb{};
    orvek::inode ino{};
    orvek::dentry d{};
    orvek::vfsmount mnt{};
    orvek::file f{};
    // The members point at each other, so a test_file has to stay where it was built: a copy would
    // still point into the first object.
    test_file()
    {
        sb.s_user_ns = &orvek::init_user_ns;
        sb.s_xattr = handlers;
        ino.i_sb = &sb;
        // Tests clear this field to get an inode whose file system has no attributes.
        ino.i_opflags = orvek::IOP_XATTR;
        d.d_inode = &ino;
        d.d_sb = &sb;
        d.d_lockref.count = 100;  // never the last reference here
        // cap_inode_getsecurity is given an inode and no dentry, and finds the dentry through this
        // list. An inode with an empty list makes it fail with -EINVAL.
        orvek::hlist_add_head(&d.d_alias, &ino.i_dentry);
        mnt.mnt_sb = &sb;
        mnt.mnt_root = &d;
        mnt.mnt_idmap = &orvek::nop_mnt_idmap;
        f.f_path = {&mnt, &d};
        f.f_inode = &ino;
        // The store is global, so a new file starts without attributes. A test must therefore
        // build its test_file first and store the attribute afterwards; the other way round the
        // attribute would be lost.
        attrs.clear();
    }
};

class FileCaps : public CapTest {
protected:
    void SetUp() override
    {
        CapTest::SetUp();
        // Both switches are globals that ExecIgnoresFileCapabilitiesWhereTheyMustNotApply turns
        // off, so each test starts with them on.
        test_mount_may_suid = true;
        orvek::file_caps_enabled = 1;
    }
    void TearDown() override
    {
        attrs.clear();
        orvek::file_caps_enabled = 1;
        CapTest::TearDown();
    }
};

// A caller's namespace: its uid 0 is kernel uid 100000, and its uid 1000 is
// the kernel's root.
test_user_ns& shifted_ns()
{
    // Ids outside the two ranges have no mapping: kernel uid 50 cannot be shown in this namespace,
    // and its uid 5000 stands for no kernel uid. The rows that expect -EOVERFLOW and -EINVAL build
    // on this. The object is static, so the tests share one namespace that outlives the
    // credentials pointing to it.
    static test_user_ns ns(&orvek::init_user_ns, 0, {{0, 100000, 1000}, {1000, 0, 1}});
    return ns;
}

// ---- decoding -----------------------------------------------------------------

TEST_F(FileCaps, TheAttributeIsDecodedByRevisionAndSize)
{
    run([] {
        struct {
            const char* what;
            // nullopt means that no attribute is stored, which differs from a value that is too
            // short.
            std::optional<bytes> value;
            orvek::user_namespace* caller_ns;
            int expect;
            u64 permitted, inheritable;
            // A kernel uid: the root of shifted_ns is 100000 here, not 0.
            orvek::kuid_t rootid;
        } rows[] = {
            {"no attribute", std::nullopt, &orvek::init_user_ns, -ENODATA, 0, 0, 0},
            {"revision 1", caps_value(12, REV1 | EFF, KILL | RAW, KILL), &orvek::init_user_ns, 0, KILL | RAW, KILL, 0},
            {"revision 1 of 20 bytes", caps_value(20, REV1, KILL, 0), &orvek::init_user_ns, -EINVAL, 0, 0, 0},
            {"revision 2 masked to 41 capabilities", caps_value(20, REV2, ~0ull, ~0ull), &orvek::init_user_ns, 0, ALL,
             ALL, 0},
            {"revision 2 of 24 bytes", caps_value(24, REV2, KILL, 0), &orvek::init_user_ns, -EINVAL, 0, 0, 0},
            {"revision 3 of 20 bytes", caps_value(20, REV3, KILL, 0), &orvek::init_user_ns, -EINVAL, 0, 0, 0},
            {"revision 3 for the initial root", caps_value(24, REV3, bit(40), 0, 0), &orvek::init_user_ns, 0,
             bit(40), 0, 0},
            {"revision 3 for another namespace's root", caps_value(24, REV3, KILL, 0, 100000), &orvek::init_user_ns,
             -ENODATA, 0, 0, 0},
            {"revision 3 seen from that namespace", caps_value(24, REV3, KILL, 0, 100000), &shifted_ns().ns, 0, KILL,
             0, 100000},
            {"revision 2 holds in every namespace below", caps_value(20, REV2, KILL, 0), &shifted_ns().ns, 0, KILL, 0,
             0},
            {"an unknown revision", caps_value(24, 0x04000000, KILL, 0), &orvek::init_user_ns, -EINVAL, 0, 0, 0},
            {"shorter than the magic", bytes(3, 0), &orvek::init_user_ns, -EINVAL, 0, 0, 0},
        };
        for (const auto& r : rows) {
            test_file t;
            if (r.value)
                attrs["security.capability"] = *r.value;
            // The same stored bytes can give another result for another caller. Root id 100000 is
            // foreign to the initial namespace, hence -ENODATA, but is the root of shifted_ns,
            // where the value decodes.
            become({.ns = r.caller_ns});
            orvek::cpu_vfs_cap_data caps;
            // Filled with a pattern rather than zeros, so a field that the decoder leaves unset
            // does not pass for an expected 0.
            std::memset(&caps, 0xa5, sizeof caps);
            EXPECT_EQ(orvek::get_vfs_caps_from_disk(&orvek::nop_mnt_idmap, &t.d, &caps), r.expect) << r.what;
            if (r.expect == 0) {
                EXPECT_EQ(caps.permitted, r.permitted) << r.what;
                EXPECT_EQ(caps.inheritable, r.inheritable) << r.what;
                EXPECT_EQ(caps.rootid, r.rootid) << r.what;
                // magic_etc must be the stored little-endian word in the host's order, with
                // revision and flag both kept.
                EXPECT_EQ(caps.magic_etc, get_le32(r.value->data(), 0)) << r.what;
            }
        }
        become({});
        test_file t;
        t.ino.i_opflags = 0;
        orvek::cpu_vfs_cap_data caps;
        EXPECT_EQ(orvek::get_vfs_caps_from_disk(&orvek::nop_mnt_idmap, &t.d, &caps), -ENODATA)
            << "a file system without attributes";
        // A dentry without an inode gives the same answer as a file without the attribute, not a
        // crash.
        t.d.d_inode = nullptr;
        EXPECT_EQ(orvek::get_vfs_caps_from_disk(&orvek::nop_mnt_idmap, &t.d, &caps), -ENODATA) << "no inode";
    });
}

// ---- exec ---------------------------------------------------------------------

struct exec_row {
    const char* what;
    cred_ids old;
    orvek::kuid_t new_euid;  // the set-user-id owner, or the caller's euid
    // nullopt runs the program without the attribute.
    std::optional<bytes> value;
    int unsafe;
    // When true, run_exec installs a tracer without capabilities. When false it leaves the task's
    // ptracer_cred alone, and the LSM_UNSAFE_PTRACE row then expects the full gain.
    bool traced_by_unprivileged;
    // When this is an error, permitted is the one other result compared; the remaining fields of
    // such a row are fillers.
    int expect;
    u64 permitted, effective, ambient;
    // Compared with euid, suid and fsuid alike, since all three must follow the new effective id.
    orvek::kuid_t euid_after;
    bool secure;
    bool personality_cleared;
};

void run_exec(const exec_row& r)
{
    // Built before the attribute is stored, because its constructor empties the store.
    test_file t;
    if (r.value)
        attrs["security.capability"] = *r.value;
    become(r.old);
    orvek::cred* tracer = nullptr;
    if (r.traced_by_unprivileged) {
        tracer = make_cred({.uid = 5000, .euid = 5000, .effective = 0, .permitted = 0});
        // The task holds a plain pointer here. It is set back to null at the end before put_cred
        // drops the reference, so that the task is not left pointing at a released cred.
        orvek::current->ptracer_cred = tracer;
    }
    orvek::bprm b{};
    b.filename = "/bin/prog";
    // Starts from a copy of the caller's credentials, so the old sets and ids come from r.old.
    b.new_cred = orvek::prepare_creds();
    ASSERT_NE(b.new_cred, nullptr);
    // Stands in for the set-user-id step, which has to come before the call under test. suid and
    // fsuid still hold the caller's ids at this point.
    b.new_cred->euid = r.new_euid;
    b.unsafe_mask = r.unsafe;
    EXPECT_EQ(orvek::cap_bprm_creds_from_file(&b, &t.f), r.expect) << r.what;
    const orvek::cred* nw = b.new_cred;
    // Also checked on failure. When the bounding set takes away a capability that the file marks
    // effective, the permitted set must end up empty.
    EXPECT_EQ(nw->cap_permitted, r.permitted) << r.what;
    if (r.expect == 0) {
        EXPECT_EQ(nw->cap_effective, r.effective) << r.what;
        EXPECT_EQ(nw->cap_ambient, r.ambient) << r.what;
        EXPECT_EQ(nw->euid, r.euid_after) << r.what;
        EXPECT_EQ(nw->suid, r.euid_after) << r.what;
        EXPECT_EQ(nw->fsuid, r.euid_after) << r.what;
        // Holds for every row that succeeds, including the one whose caller had the bit set.
        EXPECT_EQ(nw->securebits & orvek::SECURE_KEEP_CAPS, 0u) << r.what;
        EXPECT_EQ(bool(b.secure_exec), r.secure) << r.what;
        EXPECT_EQ(b.personality_clear, r.personality_cleared ? orvek::PER_CLEAR_ON_SETID : 0u) << r.what;
    }
    // The new credentials are dropped and not committed, so the task keeps the caller's
    // credentials until the next become.
    orvek::abort_creds(b.new_cred);
    if (tracer) {
        orvek::current->ptracer_cred = nullptr;
        orvek::put_cred(tracer);
    }
}

TEST_F(FileCaps, ExecComputesTheNewSets)
{
    run([] {
        const cred_ids root{};
        // The empty sets are spelled out because a default cred_ids carries capabilities.
        const cred_ids user{.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = 0,
                             .permitted = 0};
        // Values follow the order of exec_row. Inheritable sets are intersected: the caller's KILL
        // | RAW with the file's KILL leaves KILL. The bounding set limits what the file permits:
        // KILL | RAW without RAW leaves KILL, which is an error if the file has the effective flag
        // and fine without it. Rows that refuse a gain, as under no-new-privileges, still expect a
        // secure exec and a cleared personality. The set-user-id program of uid 2000 gains
        // nothing, so it is secure but keeps the personality.
        const exec_row rows[] = {
            {"root runs a plain program", root, 0, std::nullopt, 0, false, 0, ALL, ALL, 0, 0, false, false},
            {"root within its bounding set", {.effective = ALL & ~KILL, .permitted = ALL & ~KILL, .bounding = ALL & ~KILL},
             0, std::nullopt, 0, false, 0, ALL & ~KILL, ALL & ~KILL, 0, 0, false, false},
            {"root's keep-caps is cleared", {.securebits = orvek::SECURE_KEEP_CAPS}, 0, std::nullopt, 0, false, 0, ALL,
             ALL, 0, 0, false, false},
            {"root without root privilege", {.effective = ALL, .permitted = ALL, .securebits = orvek::SECURE_NOROOT},
             0, std::nullopt, 0, false, 0, 0, 0, 0, 0, false, false},
            {"a user runs a plain program", user, 1000, std::nullopt, 0, false, 0, 0, 0, 0, 1000, false, false},
            {"a user runs a set-user-id-root program", user, 0, std::nullopt, 0, false, 0, ALL, ALL, 0, 0, true, true},
            {"set-user-id-root under no-new-privileges", user, 0, std::nullopt, orvek::LSM_UNSAFE_NO_NEW_PRIVS, false,
             0, 0, 0, 0, 1000, true, true},
            {"set-user-id-root traced by a privileged tracer", user, 0, std::nullopt, orvek::LSM_UNSAFE_PTRACE, false,
             0, ALL, ALL, 0, 0, true, true},
            {"set-user-id-root traced by an unprivileged tracer", user, 0, std::nullopt, orvek::LSM_UNSAFE_PTRACE,
             true, 0, 0, 0, 0, 1000, true, true},
            {"shared state with CAP_SETUID keeps the ids, not the gain",
             {.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = SETUID, .permitted = SETUID}, 0,
             std::nullopt, orvek::LSM_UNSAFE_SHARE, false, 0, SETUID, SETUID, 0, 0, true, true},
            {"file capabilities, effective", user, 1000, caps_value(20, REV2 | EFF, KILL | RAW, 0), 0, false, 0,
             KILL | RAW, KILL | RAW, 0, 1000, true, true},
            {"file capabilities, not effective", user, 1000, caps_value(20, REV2, KILL, 0), 0, false, 0, KILL, 0, 0,
             1000, true, true},
            {"inheritable file capabilities meet the caller's",
             {.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = 0, .permitted = 0,
              .inheritable = KILL | RAW},
             1000, caps_value(20, REV2 | EFF, 0, KILL), 0, false, 0, KILL, KILL, 0, 1000, true, true},
            {"effective capabilities the bounding set removes",
             {.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = 0, .permitted = 0,
              .bounding = ALL & ~RAW},
             1000, caps_value(20, REV2 | EFF, KILL | RAW, 0), 0, false, -EPERM, 0, 0, 0, 0, false, false},
            {"the same without the effective flag",
             {.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = 0, .permitted = 0,
              .bounding = ALL & ~RAW},
             1000, caps_value(20, REV2, KILL | RAW, 0), 0, false, 0, KILL, 0, 0, 1000, true, true},
            {"file capabilities under no-new-privileges", user, 1000, caps_value(20, REV2 | EFF, KILL, 0),
             orvek::LSM_UNSAFE_NO_NEW_PRIVS, false, 0, 0, 0, 0, 1000, true, true},
            {"a malformed attribute", user, 1000, caps_value(24, REV2, KILL, 0), 0, false, -EINVAL, 0, 0, 0, 0, false,
             false},
            {"an attribute for another namespace's root", user, 1000, caps_value(24, REV3 | EFF, KILL, 0, 100000), 0,
             false, 0, 0, 0, 0, 1000, false, false},
            {"the ambient set stays effective for a plain program",
             {.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = KILL, .permitted = KILL,
              .inheritable = KILL, .ambient = KILL},
             1000, std::nullopt, 0, false, 0, KILL, KILL, KILL, 1000, false, false},
            {"a set-user-id program clears the ambient set",
             {.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = KILL, .permitted = KILL,
              .inheritable = KILL, .ambient = KILL},
             2000, std::nullopt, 0, false, 0, 0, 0, 0, 2000, true, false},
            {"file capabilities clear the ambient set",
             {.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = KILL, .permitted = KILL,
              .inheritable = KILL, .ambient = KILL},
             1000, caps_value(20, REV2, RAW, 0), 0, false, 0, RAW, 0, 0, 1000, true, true},
            {"a broken ambient set of the caller",
             {.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = KILL, .permitted = KILL,
              .ambient = KILL},
             1000, std::nullopt, 0, false, -EPERM, KILL, 0, 0, 0, false, false},
        };
        for (const auto& r : rows)
            run_exec(r);
    });
}

TEST_F(FileCaps, ExecIgnoresFileCapabilitiesWhereTheyMustNotApply)
{
    const cred_ids user{.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = 0, .permitted = 0};
    // The file would grant KILL, yet the expected results are those of a plain program: no
    // capabilities and no secure exec.
    const exec_row ignored = {"ignored", user, 1000, caps_value(20, REV2 | EFF, KILL, 0), 0, false, 0, 0, 0, 0,
                              1000, false, false};
    run([&] {
        orvek::file_caps_enabled = 0;
        run_exec(ignored);
        // Turned on again before the mount is changed, so the second run shows the effect of the
        // mount alone.
        orvek::file_caps_enabled = 1;
        test_mount_may_suid = false;
        run_exec(ignored);
        test_mount_may_suid = true;
    });
}

// The set-user-id warning is given once in a boot: the case has a process
// of its own.
TEST_F(FileCaps, ExecReportsBadAttributesAndSetUserIdRootWithCapabilities)
{
    // True where the case has been handed to its own process; the checks below then do not run
    // here.
    if (test_support::ran_in_own_process())
        return;
    const cred_ids user{.uid = 1000, .euid = 1000, .suid = 1000, .fsuid = 1000, .effective = 0, .permitted = 0};
    // The board's console writes to the standard error stream.
    testing::internal::CaptureStderr();
    run([&] {
        // A malformed attribute stops the exec with -EINVAL and is reported with the program's
        // name. The two runs after it expect KILL and not the full set that set-user-id root would
        // otherwise give.
        run_exec({"revision 3 of 20 bytes", user, 1000, caps_value(20, REV3, KILL, 0), 0, false, -EINVAL, 0, 0, 0,
                  0, false, false});
        // Set-user-id root with file capabilities: only the file's
        // capabilities, and a warning the first time.
        for (int i = 0; i < 2; ++i)
            run_exec({"set-user-id root with file capabilities", user, 0, caps_value(20, REV2 | EFF, KILL, 0), 0,
                      false, 0, KILL, KILL, 0, 0, true, true});
        pr_info("\n");  // flushes deferred messages to the consoles
    });
    const std::string text = testing::internal::GetCapturedStderr();
    EXPECT_NE(text.find("Invalid argument reading file caps for /bin/prog"), std::string::npos) << text;
    const std::string warning =
        "warning: `/bin/prog' has both setuid-root and effective capabilities. Therefore not raising all "
        "capabilities.";
    size_t first = text.find(warning);
    EXPECT_NE(first, std::string::npos) << text;
    // The program ran twice with the same attribute, so a second match would mean that the warning
    // is repeated.
    EXPECT_EQ(text.find(warning, first + 1), std::string::npos) << "once per boot";
}

// ---- the attribute across namespaces ------------------------------------------

TEST_F(FileCaps, ReadingTheAttributeShowsItForTheCallersNamespace)
{
    run([] {
        struct {
            const char* what;
            bytes stored;
            orvek::user_namespace* caller_ns;
            // A positive value is the length returned: 20 for revision 2 and 24 for revision 3,
            // whatever the length of the stored value.
            int expect;
            u32 magic;
            // The id as the caller's namespace sees it. Kernel uid 0 is uid 1000 in shifted_ns and
            // must be shown as such, while kernel uid 100000 is that namespace's own root and so
            // needs no id at all.
            u32 rootid;
        } rows[] = {
            {"revision 2 for the initial root", caps_value(20, REV2 | EFF, KILL, RAW), &orvek::init_user_ns, 20,
             REV2 | EFF, 0},
            {"revision 3 for the initial root is shown as revision 2", caps_value(24, REV3 | EFF, KILL, RAW, 0),
             &orvek::init_user_ns, 20, REV2 | EFF, 0},
            {"revision 2 where the root is uid 1000", caps_value(20, REV2 | EFF, KILL, RAW), &shifted_ns().ns, 24,
             REV3 | EFF, 1000},
            {"revision 3 where the root is uid 1000", caps_value(24, REV3, KILL, RAW, 0), &shifted_ns().ns, 24, REV3,
             1000},
            {"revision 3 for the namespace's own root", caps_value(24, REV3, KILL, RAW, 100000), &shifted_ns().ns, 20,
             REV2, 0},
            {"revision 3 for another namespace's root, from the initial one", caps_value(24, REV3, KILL, RAW, 100000),
             &orvek::init_user_ns, 24, REV3, 100000},
            {"revision 3 for a root the caller cannot see", caps_value(24, REV3, KILL, RAW, 50), &shifted_ns().ns,
             -EOVERFLOW, 0, 0},
            {"a malformed value", caps_value(24, REV2, KILL, RAW), &orvek::init_user_ns, -EINVAL, 0, 0},
        };
        for (const auto& r : rows) {
            test_file t;
            attrs["security.capability"] = r.stored;
            become({.ns = r.caller_ns});
            // With no buffer and no allocation the call must still decode and convert, since the
            // length and the errors have to match those of the real read below.
            EXPECT_EQ(orvek::cap_inode_getsecurity(&orvek::nop_mnt_idmap, &t.ino, "capability", nullptr, false),
                      r.expect)
                << r.what << ": the length only";
            // Starts as null, so kfree is not handed a stray pointer when a failing call writes
            // nothing here.
            void* buf = nullptr;
            EXPECT_EQ(orvek::cap_inode_getsecurity(&orvek::nop_mnt_idmap, &t.ino, "capability", &buf, true), r.expect)
                << r.what;
            if (r.expect > 0) {
                ASSERT_NE(buf, nullptr) << r.what;
                EXPECT_EQ(get_le32(buf, 0), r.magic) << r.what;
                EXPECT_EQ(get_le32(buf, 4), u32(KILL)) << r.what;
                EXPECT_EQ(get_le32(buf, 8), u32(RAW)) << r.what;
                // A 20-byte value ends before offset 20, so there is no root id to read.
                if (r.expect == 24) {
                    EXPECT_EQ(get_le32(buf, 20), r.rootid) << r.what;
                }
            }
            orvek::kfree(buf);
            // The dentry found through the inode is held during the read. A count other than 100
            // would mean a reference leaked or dropped twice.
            EXPECT_EQ(t.d.d_lockref.count, 100) << r.what << ": the alias is dropped again";
        }
        become({});
        test_file t;
        EXPECT_EQ(orvek::cap_inode_getsecurity(&orvek::nop_mnt_idmap, &t.ino, "label", nullptr, false),
                  -EOPNOTSUPP);
        // The new test_file emptied the store, so the name is supported but has no value.
        EXPECT_EQ(orvek::cap_inode_getsecurity(&orvek::nop_mnt_idmap, &t.ino, "capability", nullptr, false),
                  -ENODATA);
        // Never added to a dentry's alias list, so there is no dentry to read through.
        orvek::inode lonely{};
        lonely.i_sb = &t.sb;
        EXPECT_EQ(orvek::cap_inode_getsecurity(&orvek::nop_mnt_idmap, &lonely, "capability", nullptr, false),
                  -EINVAL)
            << "no dentry";
    });
}

TEST_F(FileCaps, WritingTheAttributeStoresTheRootOfTheCallersNamespace)
{
    run([] {
        struct {
            const char* what;
            bytes value;
            cred_ids caller;
            int expect;
            // Whether the call must replace the value by a new buffer in revision 3 form. Revision
            // 2 written by the initial root stays as it is.
            bool converted;
            // The kernel uid that gets stored. Inside shifted_ns a revision 2 value gets 100000,
            // the namespace's root, and a given root id of 1000 becomes 0.
            u32 rootid;
        } rows[] = {
            {"revision 2 by the initial root is kept", caps_value(20, REV2 | EFF, KILL, RAW), {}, 20, false, 0},
            {"revision 3 for the initial root", caps_value(24, REV3 | EFF, KILL, RAW, 0), {}, 24, true, 0},
            {"revision 2 inside a namespace names its root",
             caps_value(20, REV2 | EFF, KILL, RAW),
             {.ns = &shifted_ns().ns},
             24,
             true,
             100000},
            {"revision 3 inside a namespace maps its root id", caps_value(24, REV3, KILL, RAW, 1000),
             {.ns = &shifted_ns().ns}, 24, true, 0},
            {"a root id the caller's namespace lacks", caps_value(24, REV3, KILL, RAW, 5000), {.ns = &shifted_ns().ns},
             -EINVAL, false, 0},
            {"without CAP_SETFCAP", caps_value(20, REV2, KILL, RAW), {.effective = ALL & ~bit(orvek::CAP_SETFCAP)},
             -EPERM, false, 0},
            {"revision 1 is not written", caps_value(12, REV1, KILL, RAW), {}, -EINVAL, false, 0},
            {"revision 3 of 20 bytes", caps_value(20, REV3, KILL, RAW), {}, -EINVAL, false, 0},
        };
        for (const auto& r : rows) {
            test_file t;
            // The owner must be visible in the caller's namespace.
            t.ino.i_uid = 100000;
            t.ino.i_gid = 100000;
            become(r.caller);
            // cap_convert_nscap takes the address of this pointer and redirects it when it
            // converts.
            const void* value = r.value.data();
            EXPECT_EQ(orvek::cap_convert_nscap(&orvek::nop_mnt_idmap, &t.d, &value, r.value.size()), r.expect)
                << r.what;
            EXPECT_EQ(value != r.value.data(), r.converted) << r.what;
            if (r.converted) {
                // The revision becomes 3 and the effective flag is carried over: REV2 | EFF turns
                // into REV3 | EFF, and REV3 alone stays REV3.
                EXPECT_EQ(get_le32(value, 0), REV3 | (get_le32(r.value.data(), 0) & EFF)) << r.what;
                EXPECT_EQ(get_le32(value, 4), u32(KILL)) << r.what;
                EXPECT_EQ(get_le32(value, 8), u32(RAW)) << r.what;
                EXPECT_EQ(get_le32(value, 20), r.rootid) << r.what;
                // Done for converted values only. Otherwise the pointer still refers to the row's
                // vector, which frees its own memory.
                orvek::kfree(value);
            }
        }
        become({});
        test_file t;
        const void* none = nullptr;
        // The size would be right for revision 2, so the null value is what makes the call fail.
        EXPECT_EQ(orvek::cap_convert_nscap(&orvek::nop_mnt_idmap, &t.d, &none, 20), -EINVAL);
    });
}

// ---- other attribute rules ----------------------------------------------------

TEST_F(FileCaps, SecurityAttributesNeedTheirCapabilities)
{
    run([] {
        test_file t;
        const u64 NOT_ADMIN = ALL & ~bit(orvek::CAP_SYS_ADMIN), NOT_SETFCAP = ALL & ~bit(orvek::CAP_SETFCAP);
        struct {
            const char* name;
            u64 effective;
            // Setting security.capability passes here even without CAP_SETFCAP, because that
            // capability is asked for in cap_convert_nscap; removal has no such step and is
            // refused here. Other "security." names need CAP_SYS_ADMIN both ways, and names
            // outside that prefix are left to other checks.
            int set_expect, remove_expect;
        } rows[] = {
            {"user.comment", 0, 0, 0},
            {"trusted.x", 0, 0, 0},
            {"security.capability", NOT_SETFCAP, 0, -EPERM},
            {"security.capability", ALL, 0, 0},
            {"security.label", NOT_ADMIN, -EPERM, -EPERM},
            {"security.label", bit(orvek::CAP_SYS_ADMIN), 0, 0},
        };
        for (const auto& r : rows) {
            become({.effective = r.effective});
            EXPECT_EQ(orvek::cap_inode_setxattr(&t.d, r.name, "", 0, 0), r.set_expect) << r.name;
            EXPECT_EQ(orvek::cap_inode_removexattr(&orvek::nop_mnt_idmap, &t.d, r.name), r.remove_expect) << r.name;
        }
        become({});
        // A dentry without an inode: even a caller with the needed capability gets -EINVAL.
        orvek::dentry negative{};
        negative.d_sb = &t.sb;
        EXPECT_EQ(orvek::cap_inode_removexattr(&orvek::nop_mnt_idmap, &negative, "security.capability"), -EINVAL);
    });
}

TEST_F(FileCaps, KillingPrivilegesRemovesTheAttribute)
{
    run([] {
        test_file t;
        EXPECT_EQ(orvek::cap_inode_need_killpriv(&t.d), 0);
        EXPECT_EQ(orvek::cap_inode_killpriv(&orvek::nop_mnt_idmap, &t.d), -ENODATA) << "nothing to remove";
        attrs["security.capability"] = caps_value(20, REV2, KILL, 0);
        // A second attribute shows that the removal picks out one name and does not empty the
        // store.
        attrs["security.label"] = bytes{1};
        EXPECT_EQ(orvek::cap_inode_need_killpriv(&t.d), 1);
        EXPECT_EQ(orvek::cap_inode_killpriv(&orvek::nop_mnt_idmap, &t.d), 0);
        EXPECT_EQ(attrs.count("security.capability"), 0u);
        EXPECT_EQ(attrs.count("security.label"), 1u) << "other attributes stay";
        EXPECT_EQ(orvek::cap_inode_need_killpriv(&t.d), 0);
        t.ino.i_opflags = 0;
        // Differs from the first call of this test: a file system that cannot hold attributes
        // counts as done, while a missing attribute on one that can gives -ENODATA.
        EXPECT_EQ(orvek::cap_inode_killpriv(&orvek::nop_mnt_idmap, &t.d), 0) << "no attributes at all";
    });
}

}  // namespace
