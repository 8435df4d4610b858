// Overlay mount options as the mount calls hand them over: the legacy option
// string and its escapes, lower-layer lists with data-only layers, the
// layer limits in both syntaxes, the rules that settle dependent and
// conflicting options, the option line of the mount listings, the module
// parameters that give the defaults, and remount.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/capability_abi.h>
#include <orvek/errno.h>
#include <orvek/moduleparam.h>
#include <orvek/mount.h>

#include "lib/test_support.h"
#include "ovl_fixture.h"
#include "support/as_caller.h"

namespace {

using namespace orvek;
using ovltest::ovl_context;

// Adds nothing to the shared namespace fixture; it gives these tests a suite name of their own,
// apart from OverlayModuleParams, whose tests change the parameter defaults and so need extra
// cleanup.
class OverlayOptions : public ovltest::OverlayNamespace {};

// ---- the legacy separator ----

TEST(OverlayNextOpt, EndsAtTheFirstUnescapedComma)
{
    // Backslashes stay in the pieces, because splitting does not unescape. The text a\,b,c gives
    // "a\,b" and "c". In a\\,b the first backslash escapes the second, so the comma is free and
    // splits. A lone backslash at the end is kept as an ordinary character.
    struct {
        const char* in;
        std::vector<std::string> out;
    } cases[] = {
        {"a,b", {"a", "b"}},
        {"a\\,b,c", {"a\\,b", "c"}},
        {"a,,b", {"a", "", "b"}},
        {"a\\", {"a\\"}},
        {"a\\\\,b", {"a\\\\", "b"}},
        {"", {""}},
    };
    for (auto& c : cases) {
        // The splitter takes a pointer to mutable text, so the literal is copied; the + 1 brings
        // the terminating NUL along.
        std::vector<char> buf(c.in, c.in + std::strlen(c.in) + 1);
        char* s = buf.data();
        std::vector<std::string> got;
        // The end is signalled by a null pointer, not by an empty piece. That difference lets
        // "a,,b" yield an empty middle piece and lets an empty input yield one empty piece before
        // the loop stops.
        while (char* piece = ovl_next_opt(&s))
            got.emplace_back(piece);
        EXPECT_EQ(got, c.out) << c.in;
    }
}

// ---- lower-layer lists and layer options ----

struct layer_case {
    const char* options;  // legacy option string
    int err;
    // Layers the context still holds after the parse, in order and with their escapes. Failing
    // rows use it too, since some refusals come after earlier layers have already been added.
    std::vector<std::string> names;
    // How many of those layers are data-only. They sit at the end of the list, because a regular
    // layer after a data layer is refused.
    size_t nr_data;
    const char* message;  // expected in the log, or null
};

// Runs each option string through a fresh context and checks the result code, the layers left
// behind and the logged reason together, so a refusal at the wrong stage shows up as well as a
// wrong code.
TEST_F(OverlayOptions, LayerListsAndTheirRefusals)
{
    // A single colon starts a regular layer and a double colon a data-only one, so
    // /l/a:/l/b::/l/c::/l/d gives four layers, two of them data. Bad separators are refused with
    // no layer added, while /l/a::/l/b:/l/c fails at its third entry and leaves two layers, one of
    // them data. A second "lowerdir" replaces the first list, and an empty one clears it.
    const layer_case cases[] = {
        {"lowerdir=/l/a\\:b", 0, {"/l/a\\:b"}, 0, nullptr},
        {"lowerdir=/l/a:/l/b::/l/c::/l/d", 0, {"/l/a", "/l/b", "/l/c", "/l/d"}, 2, nullptr},
        {"lowerdir=/l/a::/l/b:/l/c", -EINVAL, {"/l/a", "/l/b"}, 1,
         "overlayfs: regular lower layers cannot follow data lower layers"},
        {"lowerdir=/l/a:::/l/b", -EINVAL, {}, 0,
         "overlayfs: only single ':' or double '::' sequences of unescaped colons in lowerdir mount option "
         "allowed."},
        {"lowerdir=/l/a:", -EINVAL, {}, 0, "overlayfs: unescaped trailing colons in lowerdir mount option."},
        {"lowerdir=/l/a::", -EINVAL, {}, 0, "overlayfs: unescaped trailing colons in lowerdir mount option."},
        {"lowerdir=:/l/a", -EINVAL, {}, 0, "overlayfs: cannot append lower layer"},
        {"lowerdir=/l/a,lowerdir=", 0, {}, 0, nullptr},
        {"lowerdir=/l/a,lowerdir=/l/b:/l/c", 0, {"/l/b", "/l/c"}, 0, nullptr},
        {"lowerdir=/l/x\\,y", 0, {"/l/x\\,y"}, 0, nullptr},
        {"lowerdir=/l/a,lowerdir+=/l/b", -EINVAL, {"/l/a"}, 0, "lowerdir+ and datadir+ cannot follow lowerdir"},
        {"lowerdir=/l/a,datadir+=/l/b", -EINVAL, {"/l/a"}, 0, "lowerdir+ and datadir+ cannot follow lowerdir"},
        {"datadir+=/l/a,lowerdir+=/l/b", -EINVAL, {"/l/a"}, 1, "regular lower layers cannot follow data layers"},
        {"lowerdir+=/l/a,datadir+=/l/b,datadir+=/l/c", 0, {"/l/a", "/l/b", "/l/c"}, 2, nullptr},
        // "lowerdir+" takes its value unescaped.
        {"lowerdir+=/l/a:b", 0, {"/l/a:b"}, 0, nullptr},
        {"lowerdir=/l/f", -EINVAL, {}, 0, "/l/f is not a directory"},
        {"lowerdir=/l/none", -ENOENT, {}, 0, "overlayfs: failed to resolve '/l/none': -2"},
        {"lowerdir=/l/a:/l/none", -ENOENT, {"/l/a"}, 0, "overlayfs: failed to resolve '/l/none': -2"},
        {"lowerdir=/l/a::/l/f", -EINVAL, {"/l/a"}, 0, "/l/f is not a directory"},
        {"upperdir=/ro", -EINVAL, {}, 0, "filesystem on /ro is read-only"},
        {"upperdir=", -EINVAL, {}, 0, nullptr},
        // A lone escape is an empty path once unescaped.
        {"lowerdir=\\", -EINVAL, {}, 0, "overlayfs: empty lowerdir"},
        {"index=maybe", -EINVAL, {}, 0, nullptr},
        {"volatile=1", -EINVAL, {}, 0, nullptr},
        {"nosuchoption", -EINVAL, {}, 0, nullptr},
    };
    // Gives the upperdir=/ro row a directory that exists but lies on a read-only file system.
    // Without it that row would fail for another reason, so the test stops if the mount fails.
    ASSERT_EQ(mount_at("none", "/ro", "tmpfs", MS_RDONLY), 0);
    for (const layer_case& c : cases) {
        // A new capture for each row, opened before parsing, keeps a message logged for one row
        // from satisfying the check of a later one.
        libtest::log_capture log;
        ovl_context oc;
        EXPECT_EQ(oc.monolithic(c.options), c.err) << c.options;
        EXPECT_EQ(oc.names(), c.names) << c.options;
        EXPECT_EQ(oc.ctx()->nr_data, c.nr_data) << c.options;
        // A null message leaves the log unchecked here. This differs from verify_case, where null
        // demands that no overlay message appears.
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.options << "\n" << log.text();
        }
    }
}

// The escapes matter twice: they must be gone when the path is looked up, but kept in the stored
// text, which has to survive being split again.
TEST_F(OverlayOptions, EscapesAreRemovedForTheLookupOnly)
{
    ovl_context oc;
    // After the C++ literal is read, the option holds /l/a\:b and /l/x\,y. Only the colon between
    // them is unescaped, so there are two layers and not three.
    ASSERT_EQ(oc.monolithic("lowerdir=/l/a\\:b:/l/x\\,y,upperdir=/u,workdir=/w"), 0);
    ASSERT_EQ(oc.ctx()->nr, 2u);
    // Comparing inodes shows which directory was really found, whatever text the context stores
    // for it.
    EXPECT_EQ(d_inode(oc.ctx()->lower[0].path.dentry), ino("/l/a:b"));
    EXPECT_EQ(d_inode(oc.ctx()->lower[1].path.dentry), ino("/l/x,y"));
    // The stored list is the text as given, with both backslashes still in place.
    EXPECT_STREQ(oc.ctx()->lowerdir_all, "/l/a\\:b:/l/x\\,y");
    EXPECT_STREQ(oc.config()->upperdir, "/u");
    EXPECT_EQ(d_inode(oc.ctx()->upper.dentry), ino("/u"));
    EXPECT_EQ(d_inode(oc.ctx()->work.dentry), ino("/w"));
}

// Each option is applied by a separate call on the same context, so a refused call can be checked
// against what the earlier successful calls left there.
TEST_F(OverlayOptions, AFailedLayerOptionLeavesTheStateAsItWas)
{
    libtest::log_capture log;
    ovl_context oc;
    ASSERT_EQ(oc.param("upperdir", "/u"), 0);
    ASSERT_EQ(oc.param("lowerdir+", "/l/a"), 0);
    // /l/f exists but is not a directory, while /l/none does not exist. The two refusals therefore
    // come from different checks, and neither may disturb the upper directory or the layer list.
    EXPECT_EQ(oc.param("upperdir", "/l/f"), -EINVAL);
    EXPECT_EQ(oc.param("lowerdir+", "/l/none"), -ENOENT);
    EXPECT_STREQ(oc.config()->upperdir, "/u");
    EXPECT_EQ(oc.names(), std::vector<std::string>{"/l/a"});
    // A later upper directory replaces the earlier one.
    ASSERT_EQ(oc.param("upperdir", "/w"), 0);
    EXPECT_STREQ(oc.config()->upperdir, "/w");
}

TEST_F(OverlayOptions, AtMost500LowerLayersInBothSyntaxes)
{
    // The string starts with one layer and the loop appends 499 more, which reaches the limit of
    // 500 exactly. Repeating the same directory is accepted at this stage, so one directory is
    // enough.
    std::string list = "lowerdir=/l/a";
    for (int i = 1; i < 500; i++)
        list += ":/l/a";
    {
        ovl_context oc;
        ASSERT_EQ(oc.monolithic(list), 0);
        EXPECT_EQ(oc.ctx()->nr, 500u);
        // Capacity may exceed the number of layers in use, so only the lower bound is checked.
        EXPECT_GE(oc.ctx()->capacity, 500u);
    }
    {
        libtest::log_capture log;
        ovl_context oc;
        // The 501st entry makes the whole string fail with no layer added, unlike the one-by-one
        // form below, where the first 500 are already in place.
        EXPECT_EQ(oc.monolithic(list + ":/l/b"), -EINVAL);
        EXPECT_EQ(oc.ctx()->nr, 0u);
        EXPECT_NE(log.text().find("overlayfs: too many lower directories, limit is 500"), std::string::npos);
    }
    {
        libtest::log_capture log;
        ovl_context oc;
        for (int i = 0; i < 500; i++)
            ASSERT_EQ(oc.param("lowerdir+", "/l/a"), 0) << i;
        // Data layers count towards the same limit as regular ones: after 500 "lowerdir+" calls,
        // one "datadir+" is refused and the 500 stay.
        EXPECT_EQ(oc.param("datadir+", "/l/b"), -EINVAL);
        EXPECT_EQ(oc.ctx()->nr, 500u);
        EXPECT_NE(log.text().find("too many lower directories, limit is 500"), std::string::npos);
    }
}

// ---- verification ----

struct verify_case {
    // A leading "upper:" is a marker for this table, not mount syntax; the test replaces it with
    // the UPPER options before parsing.
    const char* options;
    int err;
    const char* message;  // expected in the log, or null: no overlay message at all
    // Rows with an error leave out these last fields, which then become 0. That does no harm,
    // because the test skips the configuration checks for such rows.
    int redirect;         // expected values when err is 0; -1: not checked
    int metacopy;
    int index;
    int nfs_export;
    int uuid;
};

// Ends in a comma so that further options can be appended directly.
constexpr const char* UPPER = "upperdir=/u,workdir=/w,";

// Parsing accepts all of these combinations; it is verify() that settles or refuses them. The test
// therefore separates the two steps and looks at the configuration only after a successful
// verify().
TEST_F(OverlayOptions, DependentAndConflictingOptions)
{
    const int ON = OVL_REDIRECT_ON, FOLLOW = OVL_REDIRECT_FOLLOW, NOFOLLOW = OVL_REDIRECT_NOFOLLOW;
    // Two options set explicitly against each other give -EINVAL, while an option left at its
    // default is adjusted to suit: verity=require turns on metacopy and redirects, and
    // nfs_export=on turns on the index. One explicit pair is settled instead of refused: with
    // nfs_export=on,verity=on, NFS export is dropped with a message, yet the index stays on.
    // Without an upper layer, options that need one mostly fall back with a message.
    const verify_case cases[] = {
        // Without upper layer redirects are never made, so "follow" is "on".
        {"lowerdir=/l/a:/l/b", 0, nullptr, ON, 0, 0, 0, OVL_UUID_AUTO},
        {"upper:lowerdir=/l/a", 0, nullptr, FOLLOW, 0, 0, 0, OVL_UUID_AUTO},
        {"lowerdir=/l/a:/l/b,workdir=/w,index=on", 0,
         "overlayfs: option \"index=on\" is useless in a non-upper mount, ignore", ON, 0, 0, 0, -1},
        {"lowerdir=/l/a:/l/b,volatile", 0,
         "overlayfs: option \"volatile\" is meaningless in a non-upper mount, ignoring it.", -1, -1, -1, -1, -1},
        {"lowerdir=/l/a:/l/b,uuid=on", 0,
         "overlayfs: option \"uuid=on\" requires an upper fs, falling back to uuid=null.", -1, -1, -1, -1,
         OVL_UUID_NULL},
        {"lowerdir=/l/a:/l/b,nfs_export=on", 0,
         "overlayfs: NFS export requires \"redirect_dir=nofollow\" on non-upper mount, falling back to "
         "nfs_export=off.",
         ON, 0, 0, 0, -1},
        {"lowerdir=/l/a:/l/b,nfs_export=on,redirect_dir=nofollow", 0, nullptr, NOFOLLOW, 0, 1, 1, -1},
        {"upper:lowerdir=/l/a,metacopy=on,redirect_dir=nofollow", -EINVAL,
         "overlayfs: conflicting options: metacopy=on,redirect_dir=nofollow"},
        {"upper:lowerdir=/l/a,metacopy=on", 0, nullptr, ON, 1, 0, 0, -1},
        {"upper:lowerdir=/l/a,verity=on,metacopy=off", -EINVAL,
         "overlayfs: conflicting options: metacopy=off,verity=on"},
        {"upper:lowerdir=/l/a,verity=require", 0, nullptr, ON, 1, 0, 0, -1},
        {"upper:lowerdir=/l/a,verity=on,redirect_dir=follow", -EINVAL,
         "overlayfs: conflicting options: verity=on,redirect_dir=follow"},
        {"upper:lowerdir=/l/a,nfs_export=on", 0, nullptr, FOLLOW, 0, 1, 1, -1},
        {"upper:lowerdir=/l/a,nfs_export=on,index=off", -EINVAL,
         "overlayfs: conflicting options: nfs_export=on,index=off"},
        {"upper:lowerdir=/l/a,nfs_export=on,metacopy=on", -EINVAL,
         "overlayfs: conflicting options: nfs_export=on,metacopy=on"},
        {"upper:lowerdir=/l/a,nfs_export=on,verity=on", 0, "overlayfs: disabling nfs_export due to verity=on", ON,
         1, 1, 0, -1},
        {"upper:lowerdir=/l/a,userxattr,metacopy=on", -EINVAL,
         "overlayfs: conflicting options: userxattr,metacopy=on"},
        {"upper:lowerdir=/l/a,userxattr,redirect_dir=on", -EINVAL,
         "overlayfs: conflicting options: userxattr,redirect_dir=on"},
        {"upper:lowerdir=/l/a,userxattr,verity=on", -EINVAL, "overlayfs: conflicting options: userxattr,verity=on"},
        {"upper:lowerdir=/l/a,userxattr", 0, nullptr, NOFOLLOW, 0, 0, 0, -1},
        {"upper:lowerdir=/l/a,userxattr,redirect_dir=nofollow,metacopy=off", 0, nullptr, NOFOLLOW, 0, 0, 0, -1},
        {"upper:lowerdir=/l/a::/l/b", -EINVAL, "overlayfs: lower data-only dirs require metacopy support."},
        {"upper:lowerdir=/l/a::/l/b,metacopy=on", 0, nullptr, ON, 1, 0, 0, -1},
        {"upper:lowerdir=/l/a,redirect_dir=off", 0, nullptr, FOLLOW, 0, 0, 0, -1},
        {"upper:lowerdir=/l/a,uuid=off", 0, nullptr, FOLLOW, 0, 0, 0, OVL_UUID_OFF},
    };
    for (const verify_case& c : cases) {
        std::string options = c.options;
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test. The 6 below is the length of "upper:".
        if (options.rfind("upper:", 0) == 0)
            options = UPPER + options.substr(6);
        ovl_context oc;
        ASSERT_EQ(oc.monolithic(options), 0) << options;
        // Opened after parsing, so the checks below see only what verify() logs.
        libtest::log_capture log;
        EXPECT_EQ(oc.verify(), c.err) << options;
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << options << "\n" << log.text();
        } else {
            // A null message means verify() must stay silent about overlayfs. This catches a
            // fallback that reaches the right values but warns needlessly.
            EXPECT_EQ(log.text().find("overlayfs:"), std::string::npos) << options << "\n" << log.text();
        }
        // After a refusal the configuration may be half settled, so nothing is expected of it.
        if (c.err)
            continue;
        const ovl_config* cfg = oc.config();
        if (c.redirect >= 0) {
            EXPECT_EQ(cfg->redirect_mode, c.redirect) << options;
        }
        if (c.metacopy >= 0) {
            EXPECT_EQ(cfg->metacopy, bool(c.metacopy)) << options;
        }
        if (c.index >= 0) {
            EXPECT_EQ(cfg->index, bool(c.index)) << options;
        }
        if (c.nfs_export >= 0) {
            EXPECT_EQ(cfg->nfs_export, bool(c.nfs_export)) << options;
        }
        if (c.uuid >= 0) {
            EXPECT_EQ(cfg->uuid, c.uuid) << options;
        }
    }
}

// Three options that need an upper layer are given at once, to show that dropping one does not
// stop verify() from dealing with the others.
TEST_F(OverlayOptions, ANonUpperMountDropsTheWorkDirectoryAndIndexWithTwoMessages)
{
    ovl_context oc;
    ASSERT_EQ(oc.monolithic("lowerdir=/l/a:/l/b,workdir=/w,index=on,volatile"), 0);
    libtest::log_capture log;
    EXPECT_EQ(oc.verify(), 0);
    EXPECT_EQ(oc.config()->workdir, nullptr);
    EXPECT_FALSE(oc.config()->index);
    // The record that the index was set explicitly must go along with the value; otherwise the
    // dropped option would still count as a request by the user.
    EXPECT_FALSE(oc.ctx()->set.index);
    EXPECT_FALSE(oc.config()->ovl_volatile);
    EXPECT_NE(log.text().find("overlayfs: option \"workdir=/w\" is useless in a non-upper mount, ignore"),
              std::string::npos);
    EXPECT_NE(log.text().find("overlayfs: option \"index=on\" is useless in a non-upper mount, ignore"),
              std::string::npos);
}

// The first table holds features that need trusted attributes, and the loop after it holds
// settings that do not. Both run verify() under the same changed caller, so the options alone make
// the difference.
TEST_F(OverlayOptions, TrustedXattrFeaturesNeedTheAdministrator)
{
    struct {
        const char* options;
        const char* message;
    } cases[] = {
        {"redirect_dir=on", "overlayfs: redirect_dir requires permission to access trusted xattrs"},
        {"metacopy=on", "overlayfs: metacopy requires permission to access trusted xattrs"},
        {"verity=on", "overlayfs: verity requires permission to access trusted xattrs"},
    };
    for (auto& c : cases) {
        ovl_context oc;
        // Parsing and the directory lookups happen before the caller changes, so the -EPERM below
        // can come only from verify().
        ASSERT_EQ(oc.monolithic(std::string(UPPER) + "lowerdir=/l/a," + c.options), 0);
        libtest::log_capture log;
        {
            // The inner block limits the changed caller to the verify() call; the log is searched
            // after it has ended.
            test_support::as_caller user(1000, 1000, 0);
            EXPECT_EQ(oc.verify(), -EPERM) << c.options;
        }
        EXPECT_NE(log.text().find(c.message), std::string::npos) << c.options << "\n" << log.text();
    }
    // Without trusted attributes in play no privilege is needed.
    for (const char* options : {"redirect_dir=nofollow", "userxattr", "index=on"}) {
        ovl_context oc;
        ASSERT_EQ(oc.monolithic(std::string(UPPER) + "lowerdir=/l/a," + options), 0);
        // Declared after the context, so it is destroyed first and the context is torn down
        // outside the changed caller's lifetime.
        test_support::as_caller user(1000, 1000, 0);
        EXPECT_EQ(oc.verify(), 0) << options;
    }
}

// ---- the option line ----

void expect_same_configuration(ovl_context& a, ovl_context& b, const std::string& what)
{
    // The checks are non-fatal, so one run reports every field that differs, each labelled with
    // the option line that was parsed.
    const ovl_config *x = a.config(), *y = b.config();
    EXPECT_EQ(a.names(), b.names()) << what;
    EXPECT_EQ(a.ctx()->nr_data, b.ctx()->nr_data) << what;
    // EXPECT_STREQ accepts null pointers and treats two nulls as equal. Mounts without an upper
    // layer need this, since verify() leaves their work directory null.
    EXPECT_STREQ(x->upperdir, y->upperdir) << what;
    EXPECT_STREQ(x->workdir, y->workdir) << what;
    EXPECT_EQ(x->default_permissions, y->default_permissions) << what;
    EXPECT_EQ(x->redirect_mode, y->redirect_mode) << what;
    EXPECT_EQ(x->verity_mode, y->verity_mode) << what;
    EXPECT_EQ(x->index, y->index) << what;
    EXPECT_EQ(x->uuid, y->uuid) << what;
    EXPECT_EQ(x->nfs_export, y->nfs_export) << what;
    EXPECT_EQ(x->xino, y->xino) << what;
    EXPECT_EQ(x->metacopy, y->metacopy) << what;
    EXPECT_EQ(x->userxattr, y->userxattr) << what;
    EXPECT_EQ(x->ovl_volatile, y->ovl_volatile) << what;
}

// Goes from options to a shown line and back to options, comparing settled configurations. An
// option that is shown wrongly, or left out although it differs from the default, makes the second
// context differ.
TEST_F(OverlayOptions, EveryShownLineParsesBackToTheSameConfiguration)
{
    // Lines start with a comma and include values that verify() derived, such as index=on for
    // nfs_export=on. Backslashes and commas within paths appear as octal escapes: the path /l/x\,y
    // is shown as /l/x\134\054y, where \134 is the backslash and \054 the comma. The form of the
    // layer options is kept too, so layers given with "lowerdir+" are not merged into one
    // "lowerdir".
    struct {
        const char* options;
        const char* shown;
    } cases[] = {
        {"lowerdir=/l/a:/l/b", ",lowerdir=/l/a:/l/b,redirect_dir=on"},
        {"upper:lowerdir=/l/a", ",lowerdir=/l/a,upperdir=/u,workdir=/w"},
        {"upper:lowerdir=/l/a\\:b:/l/x\\,y", ",lowerdir=/l/a\\134:b:/l/x\\134\\054y,upperdir=/u,workdir=/w"},
        {"upper:lowerdir+=/l/a,lowerdir+=/l/b,datadir+=/l/c,metacopy=on",
         ",lowerdir+=/l/a,lowerdir+=/l/b,datadir+=/l/c,upperdir=/u,workdir=/w,redirect_dir=on,metacopy=on"},
        {"upper:lowerdir=/l/a::/l/c,metacopy=on,default_permissions",
         ",lowerdir=/l/a::/l/c,upperdir=/u,workdir=/w,default_permissions,redirect_dir=on,metacopy=on"},
        {"upper:lowerdir=/l/a,nfs_export=on,uuid=null,xino=on",
         ",lowerdir=/l/a,upperdir=/u,workdir=/w,index=on,uuid=null,nfs_export=on,xino=on"},
        {"upper:lowerdir=/l/a,userxattr,volatile", ",lowerdir=/l/a,upperdir=/u,workdir=/w,redirect_dir=nofollow,"
                                                   "volatile,userxattr"},
        {"upper:lowerdir=/l/a,verity=require", ",lowerdir=/l/a,upperdir=/u,workdir=/w,redirect_dir=on,"
                                               "metacopy=on,verity=require"},
        {"upper:lowerdir=/l/a,uuid=off,index=on", ",lowerdir=/l/a,upperdir=/u,workdir=/w,index=on,uuid=off"},
    };
    for (auto& c : cases) {
        std::string options = c.options;
        if (options.rfind("upper:", 0) == 0)
            options = UPPER + options.substr(6);
        ovl_context first;
        ASSERT_EQ(first.monolithic(options), 0) << options;
        // Must come before the line is produced, because the expected text shows settled values
        // and not just the options given.
        ASSERT_EQ(first.verify(), 0) << options;
        first.take_layer_names();
        std::string line = first.shown();
        EXPECT_EQ(line, c.shown) << options;

        ovl_context again;
        // Dropping the first character removes the leading comma, which would otherwise produce an
        // empty first option. Undoing the octal escapes brings back the backslashes that the
        // option parser needs: \134\054 becomes \, again.
        ASSERT_EQ(again.monolithic(ovltest::unescape_octal(line.substr(1))), 0) << line;
        ASSERT_EQ(again.verify(), 0) << line;
        expect_same_configuration(first, again, line);
    }
}

TEST_F(OverlayOptions, XinoIsShownOnlyWhenTheLayersSpanFileSystems)
{
    ovl_context oc;
    ASSERT_EQ(oc.monolithic(std::string(UPPER) + "lowerdir=/l/a,xino=on"), 0);
    ASSERT_EQ(oc.verify(), 0);
    // The same xino=on is shown in the round-trip test above, where this call is made without an
    // argument; passing 0 sets up the case in which it must be hidden.
    oc.take_layer_names(0);
    EXPECT_EQ(oc.shown().find("xino"), std::string::npos);
}

// ---- module parameters ----

// Sets built-in parameters as the kernel command line does.
int set_params(const std::string& text)
{
    // The parser needs writable, NUL-terminated text, so the string is copied and the terminator
    // added by hand.
    std::vector<char> buf(text.begin(), text.end());
    buf.push_back('\0');
    // The whole built-in parameter table is searched, which is why names in the text carry the
    // "overlay." prefix.
    char* rest = parse_args("test", buf.data(), __start___param, unsigned(__stop___param - __start___param), -1,
                            -1, nullptr, nullptr);
    // Failures come back encoded in the returned pointer; they are turned into a negative error
    // number, and any other result counts as success.
    return IS_ERR(rest) ? int(PTR_ERR(rest)) : 0;
}

// Module parameters outlive a single context and a single test, so this fixture puts them back
// after each test. The tables in the OverlayOptions tests rely on these defaults, for example on
// redirects being "follow" with an upper layer.
class OverlayModuleParams : public ovltest::OverlayNamespace {
protected:
    void TearDown() override
    {
        // A non-fatal check, so the base class still cleans up if resetting fails. Redirects off
        // together with "always follow" on gives the usual "follow" mode.
        EXPECT_EQ(set_params("overlay.redirect_dir=N overlay.redirect_always_follow=Y overlay.index=N "
                             "overlay.nfs_export=N overlay.xino_auto=N overlay.metacopy=N"),
                  0);
        OverlayNamespace::TearDown();
    }
};

// A context picks up the parameters when it is created, so each group sets them first and then
// builds a new context. Values carry over from one group to the next: the index set to Y here
// stays on for the rest of the test.
TEST_F(OverlayModuleParams, DefaultsComeFromTheCommandLine)
{
    ASSERT_EQ(set_params("overlay.redirect_always_follow=N overlay.index=Y overlay.xino_auto=Y"), 0);
    {
        ovl_context oc;
        // With redirects off and "always follow" off, the default becomes "nofollow". This is read
        // before any option is parsed, so it comes from the parameters alone.
        EXPECT_EQ(oc.config()->redirect_mode, OVL_REDIRECT_NOFOLLOW);
        EXPECT_TRUE(oc.config()->index);
        EXPECT_EQ(oc.config()->xino, OVL_XINO_AUTO);
        // What redirect_dir=off means depends on the "always follow" parameter: "nofollow" here,
        // but "follow" in the table of DependentAndConflictingOptions.
        ASSERT_EQ(oc.monolithic(std::string(UPPER) + "lowerdir=/l/a,redirect_dir=off"), 0);
        EXPECT_EQ(oc.config()->redirect_mode, OVL_REDIRECT_NOFOLLOW);
        ASSERT_EQ(oc.verify(), 0);
        oc.take_layer_names();
        // Values equal to the defaults are not shown.
        EXPECT_EQ(oc.shown(), ",lowerdir=/l/a,upperdir=/u,workdir=/w");
    }
    // "Always follow" is still off from the first group, so this shows that turning redirects on
    // takes precedence over it.
    ASSERT_EQ(set_params("overlay.redirect_dir=Y"), 0);
    {
        ovl_context oc;
        EXPECT_EQ(oc.config()->redirect_mode, OVL_REDIRECT_ON);
    }
    ASSERT_EQ(set_params("overlay.redirect_dir=N overlay.redirect_always_follow=Y overlay.metacopy=Y"), 0);
    {
        ovl_context oc;
        EXPECT_TRUE(oc.config()->metacopy);
        // Metacopy comes from the parameter and the redirect mode from the mount, so metacopy
        // gives way with a message. Written out as metacopy=on, the same pair is refused with
        // -EINVAL.
        ASSERT_EQ(oc.monolithic(std::string(UPPER) + "lowerdir=/l/a,redirect_dir=nofollow"), 0);
        libtest::log_capture log;
        ASSERT_EQ(oc.verify(), 0);
        EXPECT_FALSE(oc.config()->metacopy);
        EXPECT_NE(log.text().find("overlayfs: disabling metacopy due to redirect_dir=nofollow"), std::string::npos);
    }
    // Index is still on here, so NFS export can be kept unless a mount option stands against it.
    // The three blocks below vary only the mount options.
    ASSERT_EQ(set_params("overlay.metacopy=Y overlay.nfs_export=Y"), 0);
    {
        ovl_context oc;
        // An explicit index=off beats the NFS export default, which is dropped rather than making
        // the mount fail.
        ASSERT_EQ(oc.monolithic(std::string(UPPER) + "lowerdir=/l/a,index=off"), 0);
        libtest::log_capture log;
        ASSERT_EQ(oc.verify(), 0);
        EXPECT_FALSE(oc.config()->nfs_export);
        EXPECT_NE(log.text().find("overlayfs: disabling nfs_export due to index=off"), std::string::npos);
    }
    {
        ovl_context oc;
        // An explicit metacopy=on wins over NFS export that is on only by default.
        ASSERT_EQ(oc.monolithic(std::string(UPPER) + "lowerdir=/l/a,metacopy=on"), 0);
        libtest::log_capture log;
        ASSERT_EQ(oc.verify(), 0);
        EXPECT_FALSE(oc.config()->nfs_export);
        EXPECT_NE(log.text().find("overlayfs: disabling nfs_export due to metacopy=on"), std::string::npos);
    }
    {
        ovl_context oc;
        // Neither side is explicit here, so the two defaults conflict with each other; NFS export
        // wins and metacopy is turned off.
        ASSERT_EQ(oc.monolithic(std::string(UPPER) + "lowerdir=/l/a"), 0);
        libtest::log_capture log;
        ASSERT_EQ(oc.verify(), 0);
        EXPECT_TRUE(oc.config()->nfs_export);
        EXPECT_FALSE(oc.config()->metacopy);
        EXPECT_NE(log.text().find("overlayfs: disabling metacopy due to nfs_export=on"), std::string::npos);
    }
}

TEST_F(OverlayModuleParams, CheckCopyUpIsObsolete)
{
    const kernel_param* kp = nullptr;
    // The table is searched by full name, including the module prefix; the pointer stays null if
    // nothing matches, and the assertion below then stops the test before it is used.
    for (const kernel_param* p = __start___param; p < __stop___param; p++)
        if (!std::strcmp(p->name, "overlay.check_copy_up"))
            kp = p;
    ASSERT_NE(kp, nullptr);
    EXPECT_EQ(kp->perm, 0644);
    char buf[PARAM_GET_BUF] = {};
    // The getter returns the length of the text it wrote, without the terminator: "N" and a
    // newline make 2.
    EXPECT_EQ(kp->ops->get(buf, kp), 2);
    EXPECT_STREQ(buf, "N\n");
    libtest::log_capture log;
    // Setting the parameter still succeeds, so an old command line that contains it keeps working;
    // the only visible effect checked is the message.
    EXPECT_EQ(set_params("overlay.check_copy_up=Y"), 0);
    EXPECT_NE(log.text().find("overlayfs: \"check_copy_up\" module option is obsolete"), std::string::npos);
}

// ---- remount ----

TEST_F(OverlayOptions, RemountOptionsAreIgnoredOrRefused)
{
    // The same two options are tried through both interfaces. The old one ignores them and returns
    // 0, the new one refuses them with -EINVAL, and in neither case may the context change.
    for (bool oldapi : {true, false}) {
        ovl_context oc;
        libtest::log_capture log;
        // The context is created as for a new mount and switched to reconfiguration by hand, so no
        // mounted overlay is needed.
        oc.fc()->purpose = FS_CONTEXT_FOR_RECONFIGURE;
        oc.fc()->oldapi = oldapi;
        EXPECT_EQ(oc.param("lowerdir", "/l/a"), oldapi ? 0 : -EINVAL);
        EXPECT_EQ(oc.param("index", "on"), oldapi ? 0 : -EINVAL);
        EXPECT_EQ(oc.ctx()->nr, 0u);
        EXPECT_FALSE(oc.config()->index);
        // Compares two truth values, so the message must appear with the new interface and must be
        // absent with the old one.
        EXPECT_EQ(log.text().find("No changes allowed in reconfigure") != std::string::npos, !oldapi);
        // Puts the original purpose back before the context is destroyed at the end of this pass.
        oc.fc()->purpose = FS_CONTEXT_FOR_MOUNT;
    }
}

}  // namespace
