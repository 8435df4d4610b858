// File-system contexts: the generic parameter handling, splitting of
// monolithic option strings, the legacy adapter, the message ring and the
// table-driven parameter parser.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "lib/test_support.h"

namespace {

using namespace orvek;

// A file system whose parse_param records what reaches it and claims only
// "mode" and "noatime".
struct seen_param {
    std::string key;
    int type;
    std::string value;
};
// Shared by the tests in this file; a test that checks it clears it first, since earlier tests
// leave their entries behind.
std::vector<seen_param> seen;

// Records before deciding, so a refused key is seen too. On -ENOPARAM the generic code goes on: it
// takes "source" itself and turns other unclaimed keys into -EINVAL.
int rec_parse_param(fs_context*, fs_parameter* param)
{
    seen.push_back({param->key, param->type, param->type == fs_value_is_string ? param->string : ""});
    if (!std::strcmp(param->key, "mode") || !std::strcmp(param->key, "noatime"))
        return 0;
    return -ENOPARAM;
}

// rec_init attaches no private data, so there is nothing to copy; success lets vfs_dup_fs_context
// finish.
int rec_dup(fs_context*, fs_context*) { return 0; }

const fs_context_operations rec_ops = {.dup = rec_dup, .parse_param = rec_parse_param};

int rec_init(fs_context* fc)
{
    fc->ops = &rec_ops;
    return 0;
}

fs_type rec_type = {.name = "recfs", .init_fs_context = rec_init};

// A type with only the legacy mount operation.
std::string legacy_seen_data;
// Keeps the option data, then fails with -ENODEV so that no superblock is built. The tests take
// that error from get_tree as the sign that the adapter reached this function.
dentry* legacy_mount(fs_type*, int, const char*, void* data)
{
    legacy_seen_data = data ? static_cast<char*>(data) : "(none)";
    return static_cast<dentry*>(ERR_PTR(-ENODEV));
}
// With no init_fs_context the context gets the legacy operations, which collect options as text
// and hand them to mount.
fs_type legacy_type = {.name = "oldfs", .mount = legacy_mount};

// Puts the context on the early return of a failed ASSERT as well as at the end of a test.
struct ctx_deleter {
    void operator()(fs_context* fc) const { put_fs_context(fc); }
};
using ctx_ptr = std::unique_ptr<fs_context, ctx_deleter>;

ctx_ptr new_ctx(fs_type* t)
{
    fs_context* fc = fs_context_for_mount(t, 0);
    EXPECT_FALSE(IS_ERR(fc));
    return ctx_ptr(fc);
}

TEST(FsContext, MonolithicStringSkipsEmptyAndEqualsTokensAndKeepsCommonFlags)
{
    seen.clear();
    ctx_ptr fc = new_ctx(&rec_type);
    // Five tokens: "ro" is a common flag word, the empty one and "=x" have no key and are dropped,
    // and "mode" and "noatime" go on to rec_parse_param.
    char opts[] = "ro,,=x,mode=0755,noatime";
    ASSERT_EQ(generic_parse_monolithic(fc.get(), opts), 0);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].key, "mode");
    EXPECT_EQ(seen[0].type, fs_value_is_string);
    EXPECT_EQ(seen[0].value, "0755");
    EXPECT_EQ(seen[1].key, "noatime");
    EXPECT_EQ(seen[1].type, fs_value_is_flag);
    EXPECT_EQ(fc->sb_flags, SB_RDONLY);
    EXPECT_EQ(fc->sb_flags_mask, SB_RDONLY);
}

TEST(FsContext, CommonClearWordsClearTheFlagAndMarkItInTheMask)
{
    struct row {
        const char* word;
        unsigned int flag;
        bool set;
    };
    const row rows[] = {
        {"dirsync", SB_DIRSYNC, true},  {"lazytime", SB_LAZYTIME, true}, {"mand", SB_MANDLOCK, true},
        {"ro", SB_RDONLY, true},        {"sync", SB_SYNCHRONOUS, true},  {"async", SB_SYNCHRONOUS, false},
        {"nolazytime", SB_LAZYTIME, false}, {"nomand", SB_MANDLOCK, false}, {"rw", SB_RDONLY, false},
    };
    for (const row& r : rows) {
        seen.clear();
        // A clearing word starts with its flag already set; otherwise a word that did nothing
        // would pass as well.
        fs_context* fc = fs_context_for_mount(&rec_type, r.set ? 0 : r.flag);
        ASSERT_FALSE(IS_ERR(fc));
        EXPECT_EQ(vfs_parse_fs_string(fc, r.word, nullptr, 0), 0) << r.word;
        EXPECT_EQ(fc->sb_flags, r.set ? r.flag : 0u) << r.word;
        // The mask has the bit in both directions. It tells "rw was asked for" from "nothing was
        // said", where sb_flags is 0 either way.
        EXPECT_EQ(fc->sb_flags_mask, r.flag) << r.word;
        EXPECT_TRUE(seen.empty()) << r.word;
        put_fs_context(fc);
    }
}

TEST(FsContext, SourceIsTakenOnceAndUnknownKeysAreRejected)
{
    libtest::log_capture log;
    ctx_ptr fc = new_ctx(&rec_type);
    // The recorder declines "source" with -ENOPARAM, which leaves it to the generic code. The last
    // argument is the value's length without the NUL.
    ASSERT_EQ(vfs_parse_fs_string(fc.get(), "source", "/dev/a", 6), 0);
    EXPECT_STREQ(fc->source, "/dev/a");
    EXPECT_EQ(vfs_parse_fs_string(fc.get(), "source", "/dev/b", 6), -EINVAL);
    EXPECT_STREQ(fc->source, "/dev/a");
    EXPECT_NE(log.text().find("Multiple sources"), std::string::npos) << log.text();

    EXPECT_EQ(vfs_parse_fs_string(fc.get(), "source", nullptr, 0), -EINVAL);
    EXPECT_NE(log.text().find("Non-string source"), std::string::npos);

    EXPECT_EQ(vfs_parse_fs_string(fc.get(), "bogus", "1", 1), -EINVAL);
    EXPECT_NE(log.text().find("recfs: Unknown parameter 'bogus'"), std::string::npos) << log.text();
}

TEST(FsContext, MonolithicParsingStopsAtTheFirstError)
{
    seen.clear();
    ctx_ptr fc = new_ctx(&rec_type);
    char opts[] = "mode=1,bogus,noatime";
    EXPECT_EQ(generic_parse_monolithic(fc.get(), opts), -EINVAL);
    // "mode" was accepted and "bogus" was recorded before its refusal; "noatime" behind it was
    // never handed over.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].key, "bogus");
    EXPECT_EQ(parse_monolithic_mount_data(fc.get(), nullptr), 0);
}

TEST(FsContext, LogRingKeepsTheLastEightMessages)
{
    ctx_ptr fc = new_ctx(&rec_type);
    // The ring is attached by hand; the context owns it from here and put_fs_context drops its one
    // reference. Zeroed memory starts head and tail at 0.
    auto* log = static_cast<fc_log*>(kzalloc(sizeof(fc_log), GFP_KERNEL));
    refcount_set(&log->usage, 1);
    fc->log.log = log;
    // Nine messages for eight slots: the ninth pushes out message 0 and moves the tail to 1.
    for (int i = 0; i < 9; i++)
        errorfc(fc.get(), "message %d", i);
    // head is 9 and tail 1. The cast takes the difference modulo 256, so it stays right after the
    // counters wrap.
    EXPECT_EQ(static_cast<u8>(log->head - log->tail), 8);
    EXPECT_EQ(log->tail, 1);
    EXPECT_STREQ(log->buffer[log->tail & 7], "e recfs: message 1\n");
    // Masking with 7 turns a counter into a slot: the newest message has index 8 and sits in slot
    // 0, where message 0 was.
    EXPECT_STREQ(log->buffer[(log->head - 1) & 7], "e recfs: message 8\n");
    // One bit for each slot whose text was allocated and has to be freed; here all eight are.
    EXPECT_EQ(log->need_free, 0xff);
    warnf(fc.get(), "plain");
    EXPECT_STREQ(log->buffer[(log->head - 1) & 7], "w plain\n");
}

TEST(FsContext, DuplicateGetsItsOwnSourceAndSharesTheLog)
{
    ctx_ptr fc = new_ctx(&rec_type);
    ASSERT_EQ(vfs_parse_fs_string(fc.get(), "source", "x", 1), 0);
    fs_context* copy = vfs_dup_fs_context(fc.get());
    ASSERT_FALSE(IS_ERR(copy));
    // The source string is not carried over; a shared pointer would be freed twice, once by each
    // put.
    EXPECT_EQ(copy->source, nullptr);
    EXPECT_EQ(copy->fs_type, &rec_type);
    put_fs_context(copy);
    EXPECT_STREQ(fc->source, "x");
}

TEST(FsContextLegacy, IndividualOptionsAreJoinedWithCommas)
{
    ctx_ptr fc = new_ctx(&legacy_type);
    ASSERT_EQ(vfs_parse_fs_string(fc.get(), "source", "dev", 3), 0);
    ASSERT_EQ(vfs_parse_fs_string(fc.get(), "a", "1", 1), 0);
    ASSERT_EQ(vfs_parse_fs_string(fc.get(), "b", nullptr, 0), 0);
    ASSERT_EQ(vfs_parse_fs_string(fc.get(), "ro", nullptr, 0), 0);
    // get_tree passes the collected text to legacy_mount. The generic code takes "source" and
    // "ro", so they are absent from it; a flag is added without an equals sign.
    EXPECT_EQ(fc->ops->get_tree(fc.get()), -ENODEV);
    EXPECT_EQ(legacy_seen_data, "a=1,b");

    fs_context* copy = vfs_dup_fs_context(fc.get());
    ASSERT_FALSE(IS_ERR(copy));
    legacy_seen_data.clear();
    EXPECT_EQ(copy->ops->get_tree(copy), -ENODEV);
    EXPECT_EQ(legacy_seen_data, "a=1,b");
    put_fs_context(copy);

    libtest::log_capture log;
    // A comma inside a value would look like the start of another option once the options are
    // joined.
    EXPECT_EQ(vfs_parse_fs_string(fc.get(), "c", "x,y", 3), -EINVAL);
    EXPECT_NE(log.text().find("VFS: Legacy: Option 'c' contained comma"), std::string::npos);
    char opts[] = "z";
    EXPECT_EQ(parse_monolithic_mount_data(fc.get(), opts), -EINVAL);
    EXPECT_NE(log.text().find("fs_context: VFS: Can't mix monolithic and individual options"), std::string::npos);
}

TEST(FsContextLegacy, CumulativeLimitIsFourThousandNinetyFourCharacters)
{
    libtest::log_capture log;
    ctx_ptr fc = new_ctx(&legacy_type);
    // The limit is a 4096-byte buffer including its NUL. 4092 plus a comma and "q" makes 4094; a
    // further comma and "r" would make 4096 and leave no room for the NUL.
    std::string big(4092, 'k');
    ASSERT_EQ(vfs_parse_fs_string(fc.get(), big.c_str(), nullptr, 0), 0);
    ASSERT_EQ(vfs_parse_fs_string(fc.get(), "q", nullptr, 0), 0);  // 4094 characters now
    EXPECT_EQ(vfs_parse_fs_string(fc.get(), "r", nullptr, 0), -EINVAL);
    EXPECT_NE(log.text().find("VFS: Legacy: Cumulative options too large"), std::string::npos);
    EXPECT_EQ(fc->ops->get_tree(fc.get()), -ENODEV);
    EXPECT_EQ(legacy_seen_data.size(), 4094u);

    // Filled to 4095 characters (the last byte holds the NUL): nothing more fits.
    ctx_ptr full = new_ctx(&legacy_type);
    std::string most(4090, 'k');
    ASSERT_EQ(vfs_parse_fs_string(full.get(), most.c_str(), nullptr, 0), 0);
    ASSERT_EQ(vfs_parse_fs_string(full.get(), "wxyz", nullptr, 0), 0);
    EXPECT_EQ(vfs_parse_fs_string(full.get(), "s", nullptr, 0), -EINVAL);
    EXPECT_EQ(full->ops->get_tree(full.get()), -ENODEV);
    EXPECT_EQ(legacy_seen_data.size(), 4095u);
}

TEST(FsContextLegacy, MonolithicDataIsPassedUnchangedAndExcludesIndividualOptions)
{
    ctx_ptr fc = new_ctx(&legacy_type);
    char opts[] = "any,thing=1";
    // The string goes through whole, commas included, and closes the context to single options;
    // the joining test checks the opposite order.
    ASSERT_EQ(parse_monolithic_mount_data(fc.get(), opts), 0);
    EXPECT_EQ(vfs_parse_fs_string(fc.get(), "a", nullptr, 0), -EINVAL);
    EXPECT_EQ(fc->ops->get_tree(fc.get()), -ENODEV);
    EXPECT_EQ(legacy_seen_data, "any,thing=1");
}

// The parser table.
enum { Opt_size, Opt_mode, Opt_uid, Opt_atime, Opt_big, Opt_kind, Opt_name, Opt_fd, Opt_ro, Opt_acl, Opt_old };
// The second "one" shows that the first match wins: looking it up gives 1, not 9.
const constant_table kinds[] = {{"one", 1}, {"two", 2}, {"one", 9}, {nullptr, 0}};
// A null type function describes a flag. A name may appear twice, as "acl" does, once as a flag
// and once with a value. The last member depends on the type: the number base 8 for "mode", the
// name table for "kind". The null name ends the table.
const fs_parameter_spec spec[] = {
    {"size", fs_param_is_bool, Opt_size, fs_param_can_be_empty, nullptr},
    {"mode", fs_param_is_u32, Opt_mode, 0, reinterpret_cast<const void*>(8)},
    {"uid", fs_param_is_u32, Opt_uid, 0, nullptr},
    {"atime", nullptr, Opt_atime, fs_param_neg_with_no, nullptr},
    {"big", fs_param_is_u64, Opt_big, 0, nullptr},
    {"kind", fs_param_is_enum, Opt_kind, 0, kinds},
    {"name", fs_param_is_string, Opt_name, 0, nullptr},
    {"fd", fs_param_is_fd, Opt_fd, 0, nullptr},
    {"ro", nullptr, Opt_ro, 0, nullptr},
    {"acl", nullptr, Opt_acl, 0, nullptr},
    {"acl", fs_param_is_s32, Opt_acl, 0, nullptr},
    {"old", nullptr, Opt_old, fs_param_deprecated, nullptr},
    {nullptr, nullptr, 0, 0, nullptr},
};

struct parse_row {
    const char* key;
    const char* value;  // null: a flag
    int want;           // opt or negative error
    bool negated;
    u64 result;
};

TEST(FsParser, TableDrivenRows)
{
    // "755" in base 8 is 7*64 + 5*8 + 5 = 493, and 8 is no octal digit. "uid" names no base, so
    // the prefix chooses: "0x10" is 16, "010" is 8. 4294967296 is one more than a u32 holds,
    // 2147483648 one more than an int. The "no" prefix needs a flag whose entry allows it, so
    // "noro" and "noatime=1" are unknown.
    const parse_row rows[] = {
        {"size", "yes", Opt_size, false, 1},
        {"size", "0", Opt_size, false, 0},
        {"size", "", Opt_size, false, 0},
        {"size", "maybe", -EINVAL, false, 0},
        {"mode", "755", Opt_mode, false, 493},
        {"mode", "8", -EINVAL, false, 0},
        {"uid", "0x10", Opt_uid, false, 16},
        {"uid", "010", Opt_uid, false, 8},
        {"uid", "10", Opt_uid, false, 10},
        {"uid", "", -EINVAL, false, 0},
        {"uid", "4294967296", -EINVAL, false, 0},
        {"atime", nullptr, Opt_atime, false, 1},
        {"noatime", nullptr, Opt_atime, true, 0},
        {"noatime", "1", -ENOPARAM, false, 0},
        {"no", nullptr, -ENOPARAM, false, 0},
        {"noro", nullptr, -ENOPARAM, false, 0},
        {"atime", "1", -EINVAL, false, 0},
        {"big", "0x100000000", Opt_big, false, 0x100000000ull},
        {"kind", "two", Opt_kind, false, 2},
        {"kind", "one", Opt_kind, false, 1},
        {"kind", "three", -EINVAL, false, 0},
        {"name", "x", Opt_name, false, 0},
        {"name", "", -EINVAL, false, 0},
        {"fd", "2147483647", Opt_fd, false, 2147483647},
        {"fd", "2147483648", -EINVAL, false, 0},
        {"fd", "", -EINVAL, false, 0},
        {"acl", nullptr, Opt_acl, false, 1},
        {"acl", "-3", Opt_acl, false, static_cast<u32>(-3)},
        {"old", nullptr, Opt_old, false, 1},
        {"missing", nullptr, -ENOPARAM, false, 0},
    };
    for (const parse_row& r : rows) {
        fs_parameter param{};
        param.key = r.key;
        // Declared outside the branch because param.string points into it until the parse is done.
        std::string v = r.value ? r.value : "";
        param.type = r.value ? fs_value_is_string : fs_value_is_flag;
        if (r.value) {
            param.string = v.data();
            param.size = static_cast<u32>(v.size());
        }
        fs_parse_result result;
        // Garbage beforehand exposes a member the parser does not set; a string option, for one,
        // has to come back with uint_64 at 0.
        std::memset(&result, 0xa5, sizeof(result));
        p_log log{"tfs", nullptr};
        int got = __fs_parse(&log, spec, &param, &result);
        EXPECT_EQ(got, r.want) << r.key << "=" << v;
        if (got >= 0) {
            EXPECT_EQ(result.negated, r.negated) << r.key;
            // Which member counts depends on the type. "acl" needs its value looked at as well,
            // since its flag form fills boolean and its s32 form the 32-bit member.
            if (r.want == Opt_mode || r.want == Opt_uid || r.want == Opt_kind || r.want == Opt_fd ||
                (r.want == Opt_acl && r.value))
                EXPECT_EQ(result.uint_32, static_cast<u32>(r.result)) << r.key << "=" << v;
            else if (r.want == Opt_big)
                EXPECT_EQ(result.uint_64, r.result);
            else if (r.want == Opt_name)
                EXPECT_EQ(result.uint_64, 0u);
            else
                EXPECT_EQ(result.boolean, r.result != 0) << r.key << "=" << v;
        }
    }
}

TEST(FsParser, MessagesCarryTheLogPrefix)
{
    libtest::log_capture log;
    p_log plog{"tfs", nullptr};
    fs_parse_result result;
    char bad[] = "maybe";
    fs_parameter param{};
    param.key = "size";
    param.type = fs_value_is_string;
    param.string = bad;
    param.size = 5;
    EXPECT_EQ(__fs_parse(&plog, spec, &param, &result), -EINVAL);
    EXPECT_NE(log.text().find("tfs: Bad value for 'size'"), std::string::npos) << log.text();
    fs_parameter old{};
    old.key = "old";
    old.type = fs_value_is_flag;
    EXPECT_EQ(__fs_parse(&plog, spec, &old, &result), Opt_old);
    EXPECT_NE(log.text().find("tfs: Deprecated parameter 'old'"), std::string::npos);
    old.key = "ro";
    // "ro" has a flag entry alone, so giving it a value is -EINVAL and not an unknown key.
    old.type = fs_value_is_string;
    old.string = bad;
    EXPECT_EQ(__fs_parse(&plog, spec, &old, &result), -EINVAL);
    EXPECT_NE(log.text().find("tfs: Unexpected value for 'ro'"), std::string::npos);
    EXPECT_EQ(lookup_constant(kinds, "one", -1), 1);
    EXPECT_EQ(lookup_constant(kinds, "nine", -1), -1);
}

}  // namespace
