// The initramfs unpacker against the real cpio tool: random trees staged by
// python3 under fakeroot and packed with "cpio -o -H newc" (and "-H crc"),
// fed whole or in random chunk splits, must unpack to what "cpio -itv" lists
// and to the staged contents; damaged and foreign archives stop with their
// message, keep what came before and leave no file open; the built-in
// archive lists as the tool reads it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/namei.h>
#include <orvek/stat.h>
#include <orvek/task_work.h>

#include "fs/tmpfs_ns.h"
#include "initramfs.h"
#include "initramfs_support.h"

namespace {

using namespace orvek;
using tmpfsns::TmpfsNamespace;

// The staging script lies beside this file.
const std::string TOOL_DIR = ORVEK_SOURCE_DIR "/tests/unit/init/initramfs";

using initramfs_test::read_host_file;

void write_host_file(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary);
    f << data;
}

std::string run_output(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// A scratch directory on the host, removed at the end.
struct host_dir {
    std::string path;
    host_dir()
    {
        char tmpl[] = "/tmp/orvek-initramfs-XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~host_dir() { std::system(("chmod -R u+rwx '" + path + "' 2>/dev/null; rm -rf '" + path + "'").c_str()); }
};

// Stages a random tree in dir/tree under fakeroot and packs it with cpio in
// the given format; returns the archive.
std::string stage_and_pack(const host_dir& dir, unsigned seed, const std::string& format)
{
    const std::string cmd = "fakeroot -- sh -c 'python3 \"$1\" \"$2/tree\" \"$3\" && cd \"$2/tree\" && "
                            "find . -mindepth 1 -printf \"%P\\n\" | LC_ALL=C sort | "
                            "cpio -o -H \"$4\" --quiet > \"$2/archive\"' sh '" +
                            TOOL_DIR + "/stage_tree.py' '" + dir.path + "' " + std::to_string(seed) + " " + format;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_host_file(dir.path + "/archive");
}

// Packs the named files of dir/tree (made by the caller) with cpio.
std::string pack(const host_dir& dir, const std::string& names, const std::string& format = "newc")
{
    const std::string cmd = "cd '" + dir.path + "/tree' && printf '" + names + "' | cpio -o -H " + format +
                            " --quiet > '" + dir.path + "/archive'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return read_host_file(dir.path + "/archive");
}

struct listed {
    std::string mode, name, target;
    unsigned nlink = 0, uid = 0, gid = 0, major = 0, minor = 0;
    unsigned long long size = 0;
};

// "cpio -itv" of an archive, numeric owners.
std::vector<listed> cpio_list(const host_dir& dir, const std::string& archive)
{
    write_host_file(dir.path + "/listed", archive);
    std::istringstream in(run_output("cpio -itv --numeric-uid-gid --quiet < '" + dir.path + "/listed'"));
    std::vector<listed> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        listed l;
        std::string tok, d1, d2, d3;
        w >> l.mode >> l.nlink >> l.uid >> l.gid;
        if (l.mode[0] == 'b' || l.mode[0] == 'c') {
            std::string ma;
            w >> ma >> l.minor;
            l.major = unsigned(std::stoul(ma));
        } else {
            w >> l.size;
        }
        w >> d1 >> d2 >> d3 >> l.name;
        if (w >> tok && tok == "->")
            w >> l.target;
        out.push_back(l);
    }
    return out;
}

std::string mode_string(umode_t m)
{
    char t = S_ISDIR(m) ? 'd' : S_ISLNK(m) ? 'l' : S_ISCHR(m) ? 'c' : S_ISBLK(m) ? 'b' : S_ISFIFO(m) ? 'p'
           : S_ISSOCK(m) ? 's' : '-';
    std::string s(1, t);
    for (int i = 0; i < 9; i++)
        s += (m & (0400 >> i)) ? "rwx"[i % 3] : '-';
    if (m & 04000)
        s[3] = (m & 0100) ? 's' : 'S';
    if (m & 02000)
        s[6] = (m & 010) ? 's' : 'S';
    if (m & 01000)
        s[9] = (m & 01) ? 't' : 'T';
    return s;
}

class Unpack : public TmpfsNamespace {
protected:
    // Settles deferred releases so the open-file count is current.
    static s64 open_files()
    {
        task_work_run();
        flush_delayed_fput();
        return nr_files;
    }

    // The contents of an unpacked regular file.
    static std::string contents(const std::string& name)
    {
        file* f = filp_open(name.c_str(), O_RDONLY, 0);
        EXPECT_FALSE(IS_ERR(f)) << name;
        if (IS_ERR(f))
            return {};
        std::string out;
        loff_t pos = 0;
        char buf[4096];
        ssize_t n;
        while ((n = kernel_read(f, buf, sizeof(buf), &pos)) > 0)
            out.append(buf, size_t(n));
        fput(f);
        return out;
    }

    static std::string link_target(const std::string& name)
    {
        static char page[8192];
        uname(name);
        pt_regs regs = {};
        regs.gpr[3] = ularg(AT_FDCWD);
        regs.gpr[4] = NAME;
        regs.gpr[5] = BUF;
        regs.gpr[6] = 4096;
        long n = sys_readlinkat(&regs);
        if (n < 0)
            return "<error " + std::to_string(n) + ">";
        EXPECT_EQ(copy_from_user(page, reinterpret_cast<const void __user*>(BUF), size_t(n)), 0u);
        return std::string(page, size_t(n));
    }

    static bool stat_of(const std::string& name, kstat* st) { return init_stat(name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0; }

    // Feeds the archive in chunks of random sizes, as a decompressor's
    // output would arrive.
    static const char* unpack_in_chunks(std::string data, std::mt19937& rng, size_t largest = 9000)
    {
        unpack_begin();
        size_t at = 0;
        while (at < data.size()) {
            size_t n = std::uniform_int_distribution<size_t>(1, rng() % 3 == 0 ? 7 : largest)(rng);
            n = std::min(n, data.size() - at);
            if (flush_buffer(&data[at], n) < 0)
                break;
            at += n;
        }
        return unpack_finish();
    }

    static const char* unpack_whole(std::string data) { return unpack_to_rootfs(data.data(), data.size()); }

    // Every listed member exists with the listed type, mode, owner, link
    // count, device and size, and with the staged contents.
    void expect_matches_listing(const std::vector<listed>& list, const std::string& staged)
    {
        ASSERT_FALSE(list.empty());
        for (const listed& l : list) {
            SCOPED_TRACE(l.name);
            kstat st{};
            ASSERT_TRUE(stat_of(l.name, &st));
            EXPECT_EQ(mode_string(st.mode), l.mode);
            EXPECT_EQ(st.uid, l.uid);
            EXPECT_EQ(st.gid, l.gid);
            if (!S_ISDIR(st.mode)) {
                EXPECT_EQ(st.nlink, l.nlink);
            }
            if (S_ISCHR(st.mode) || S_ISBLK(st.mode)) {
                EXPECT_EQ(MAJOR(st.rdev), l.major);
                EXPECT_EQ(MINOR(st.rdev), l.minor);
            } else if (S_ISREG(st.mode)) {
                // The tool stores a link group's data with its last member
                // only; the others list as empty.
                const std::string want = read_host_file(staged + "/" + l.name);
                EXPECT_TRUE(l.size == 0 || l.size == want.size());
                EXPECT_EQ(st.size, s64(want.size()));
                EXPECT_TRUE(contents(l.name) == want);
            } else if (S_ISLNK(st.mode)) {
                EXPECT_EQ(st.size, s64(l.size));
                EXPECT_EQ(link_target(l.name), l.target);
            }
        }
    }
};

TEST_F(Unpack, RandomTreesMatchTheToolsListingWholeAndInChunks)
{
    struct row {
        const char* format;
        unsigned seed;
        bool chunks;
    };
    const row rows[] = {
        {"newc", 1, false}, {"newc", 2, true}, {"newc", 3, true}, {"crc", 4, false}, {"crc", 5, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.format) + " seed " + std::to_string(r.seed));
        host_dir dir;
        const std::string archive = stage_and_pack(dir, r.seed, r.format);
        const std::vector<listed> list = cpio_list(dir, archive);
        const std::string top = "/u" + std::to_string(r.seed);
        ASSERT_EQ(init_mkdir(top.c_str(), 0755), 0);
        ASSERT_EQ(init_chdir(top.c_str()), 0);
        const s64 before = open_files();
        std::mt19937 rng(r.seed);
        const char* msg = r.chunks ? unpack_in_chunks(archive, rng) : unpack_whole(archive);
        EXPECT_EQ(msg, nullptr) << msg;
        EXPECT_EQ(open_files(), before);
        expect_matches_listing(list, dir.path + "/tree");
        // Unpacking again over the tree keeps it as it is: existing entries
        // of the same type are reused, files truncated and rewritten.
        std::mt19937 rng2(r.seed + 100);
        msg = unpack_in_chunks(archive, rng2);
        EXPECT_EQ(msg, nullptr) << msg;
        expect_matches_listing(list, dir.path + "/tree");
        ASSERT_EQ(init_chdir("/"), 0);
    }
}

// The offset of member `index` (0 first) of a newc archive.
size_t member_offset(const std::string& a, int index)
{
    size_t at = 0;
    for (int i = 0; i < index; i++) {
        const size_t namesize = std::stoul(a.substr(at + 94, 8), nullptr, 16);
        const size_t filesize = std::stoul(a.substr(at + 54, 8), nullptr, 16);
        at = (at + 110 + namesize + 3) & ~size_t(3);
        at = (at + filesize + 3) & ~size_t(3);
    }
    return at;
}

size_t body_offset(const std::string& a, int index)
{
    const size_t at = member_offset(a, index);
    const size_t namesize = std::stoul(a.substr(at + 94, 8), nullptr, 16);
    return (at + 110 + namesize + 3) & ~size_t(3);
}

void set_field(std::string& a, size_t member, size_t field_offset, unsigned value)
{
    char hex[9];
    std::snprintf(hex, sizeof(hex), "%08X", value);
    a.replace(member + field_offset, 8, hex);
}

TEST_F(Unpack, DamagedAndForeignArchivesStopWithTheirMessageAndKeepEarlierMembers)
{
    host_dir dir;
    ASSERT_EQ(std::system(("mkdir -p '" + dir.path + "/tree/sub' && cd '" + dir.path +
                           "/tree' && printf 'first member' > keep && printf 'second body data' > second && "
                           "printf 'third' > third && printf 'one' > x")
                              .c_str()),
              0);
    // The member everything else follows: "keep" with its contents.
    const std::string good = pack(dir, "keep\\n");
    const std::string three = pack(dir, "keep\\nsecond\\nthird\\n");
    const std::string three_crc = pack(dir, "keep\\nsecond\\nthird\\n", "crc");
    const std::string odc = pack(dir, "second\\n", "odc");
    const std::string later = pack(dir, "third\\n");

    std::map<std::string, std::string> compressed;
    const std::pair<const char*, const char*> tools[] = {
        {"gzip", "gzip -c"}, {"bzip2", "bzip2 -c"}, {"xz", "xz -c"}, {"lzma", "xz --format=lzma -c"},
        {"lz4", "lz4 -l -c"}, {"zstd", "zstd -q -c"},
    };
    for (auto [name, tool] : tools) {
        compressed[name] = run_output(std::string(tool) + " < '" + dir.path + "/archive'");
        ASSERT_GT(compressed[name].size(), 2u) << name;
    }

    std::string no_magic = three;
    no_magic.replace(member_offset(three, 1), 6, "0X0701");
    std::string no_nul = three;
    {
        const size_t m = member_offset(three, 1);
        const size_t namesize = std::stoul(three.substr(m + 94, 8), nullptr, 16);
        no_nul[m + 110 + namesize - 1] = 'X';
    }
    std::string bad_sum = three_crc;
    bad_sum[body_offset(three_crc, 1) + 3] ^= 0x20;
    std::string bad_sum_body = "secOnd body data";
    bad_sum_body[3] = char('o' ^ 0x20);
    const std::string cut_in_body = three.substr(0, body_offset(three, 1) + 5);
    const std::string cut_in_header = three.substr(0, member_offset(three, 1) + 60);
    const std::string cut_in_name = three.substr(0, member_offset(three, 1) + 112);
    // A member announcing the largest name size: its name area runs some
    // 4 GB on, past the end of the input, and nothing inside it may be read
    // as a member. Two bytes into it lies a whole archive.
    std::string huge_name = later.substr(0, 110);
    set_field(huge_name, 0, 54, 0);
    set_field(huge_name, 0, 94, 0xFFFFFFFFu);
    huge_name += std::string(2, '\0') + later;
    // Fed as a decompressor's output (in chunks), bytes that start no
    // archive are junk within it.
    const char* junk = "junk within compressed archive";
    struct row {
        const char* what;
        std::string archive;
        const char* message;        // unpacked whole
        const char* chunk_message;  // fed in chunks
        const char* absent;         // a later member that must not exist, or null
    };
    std::vector<row> rows = {
        {"old portable format", good + odc, "incorrect cpio method used: use -H newc option",
         "incorrect cpio method used: use -H newc option", "second"},
        {"junk after the archive", good + "junk data here!!", "invalid magic at start of compressed archive", junk,
         nullptr},
        {"member without magic", no_magic, "no cpio magic", "no cpio magic", "second"},
        {"name without its zero", no_nul, "malformed archive", "malformed archive", "second"},
        {"unaligned second archive", good + std::string(2, '\0') + later, "broken padding", "broken padding",
         "third"},
        {"non-zero padding", good + std::string(3, '\0') + "X", "broken padding", "broken padding", nullptr},
        {"archive at an unaligned start", std::string(1, '\0') + good,
         "invalid magic at start of compressed archive", "no cpio magic", "keep"},
        {"bad data checksum", bad_sum, "bad data checksum", "bad data checksum", nullptr},
        {"cut inside a body", cut_in_body, "incomplete archive", "incomplete archive", "third"},
        {"cut inside a header", cut_in_header, "incomplete archive", "incomplete archive", "second"},
        {"cut inside a name", cut_in_name, "incomplete archive", "incomplete archive", "second"},
        {"name size of 4 GB", good + huge_name, "incomplete archive", "incomplete archive", "third"},
    };
    std::vector<std::string> messages;
    messages.reserve(std::size(tools));
    for (auto& [name, data] : compressed) {
        messages.push_back("compression method " + name + " not configured");
        rows.push_back({name.c_str(), good + data, messages.back().c_str(), junk, nullptr});
    }

    int run = 0;
    for (const row& r : rows) {
        for (bool chunks : {false, true}) {
            SCOPED_TRACE(std::string(r.what) + (chunks ? " in chunks" : " whole"));
            const std::string top = "/b" + std::to_string(run++);
            ASSERT_EQ(init_mkdir(top.c_str(), 0755), 0);
            ASSERT_EQ(init_chdir(top.c_str()), 0);
            const s64 before = open_files();
            std::mt19937 rng(run);
            const char* msg = chunks ? unpack_in_chunks(r.archive, rng) : unpack_whole(r.archive);
            ASSERT_NE(msg, nullptr);
            EXPECT_STREQ(msg, chunks ? r.chunk_message : r.message);
            EXPECT_EQ(open_files(), before) << "no file is left open";
            kstat st{};
            if (r.absent) {
                EXPECT_FALSE(stat_of(r.absent, &st));
            }
            if (!r.absent || std::string(r.absent) != "keep") {
                EXPECT_EQ(contents("keep"), "first member");
            }
            if (std::string(r.what) == "bad data checksum") {
                // The file is written in full before the sums are compared.
                EXPECT_EQ(contents("second"), bad_sum_body);
                EXPECT_FALSE(stat_of("third", &st)) << "nothing after the bad member";
            }
            if (std::string(r.what) == "cut inside a body") {
                // What arrived is kept; the file has its announced size.
                EXPECT_EQ(contents("second"), "secon" + std::string(11, '\0'));
            }
            ASSERT_EQ(init_chdir("/"), 0);
        }
    }
}

TEST_F(Unpack, OversizedAndEmptyNamesAreSkippedWithTheirBodies)
{
    host_dir dir;
    // A path of 4095 characters (a name size of 4096, the largest taken) in
    // components of 200, and a one-character name whose name area is as
    // long as that of a name size of 0.
    std::string longname;
    while (longname.size() + 201 <= 4095 - 1)
        longname += std::string(200, 'd') + "/";
    longname += std::string(4095 - longname.size(), 'f');
    ASSERT_EQ(longname.size(), 4095u);
    const std::string parent = longname.substr(0, longname.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir.path + "/tree/" + parent + "' && cd '" + dir.path +
                           "/tree' && printf 'long' > '" + longname + "' && printf 'one' > x && printf 'after' > after")
                              .c_str()),
              0);
    std::string names;
    for (size_t at = longname.find('/'); at != std::string::npos; at = longname.find('/', at + 1))
        names += longname.substr(0, at) + "\\n";
    const std::string base = pack(dir, names + longname + "\\nx\\nafter\\n");
    const int long_member = int(std::count(longname.begin(), longname.end(), '/'));
    struct row {
        const char* what;
        int member;
        unsigned namesize;  // written into the member's header
        const char* gone;
    };
    const row rows[] = {
        {"largest name", -1, 0, nullptr},
        {"name size 4097", long_member, 4097, "long"},
        {"name size 0", long_member + 1, 0, "x"},
    };
    int run = 0;
    for (const row& r : rows)
    for (bool chunks : {false, true}) {
        SCOPED_TRACE(std::string(r.what) + (chunks ? " in chunks" : " whole"));
        std::string a = base;
        if (r.member >= 0)
            set_field(a, member_offset(a, r.member), 94, r.namesize);
        const std::string top = "/n" + std::to_string(run++);
        ASSERT_EQ(init_mkdir(top.c_str(), 0755), 0);
        ASSERT_EQ(init_chdir(top.c_str()), 0);
        // Small chunks split the headers, so they are collected.
        std::mt19937 rng(run);
        EXPECT_EQ(chunks ? unpack_in_chunks(a, rng, 200) : unpack_whole(a), nullptr);
        kstat st{};
        EXPECT_EQ(stat_of(longname, &st), std::string(r.gone ? r.gone : "") != "long");
        EXPECT_EQ(stat_of("x", &st), std::string(r.gone ? r.gone : "") != "x");
        EXPECT_EQ(contents("after"), "after") << "the member after the skipped one";
        if (!r.gone) {
            EXPECT_EQ(contents(longname), "long");
        }
        ASSERT_EQ(init_chdir("/"), 0);
    }
}

TEST_F(Unpack, MembersReplaceEntriesOfAnotherTypeAndLinkGroupsShareTheirInode)
{
    host_dir dir;
    ASSERT_EQ(std::system(("mkdir -p '" + dir.path + "/tree/a' && cd '" + dir.path +
                           "/tree' && printf 'data' > f && ln f g && ln f a/h && ln -s f s")
                              .c_str()),
              0);
    const std::string archive = pack(dir, "a\\nf\\ng\\na/h\\ns\\n");
    // In the way: a file where the directory goes, a directory where a
    // file goes, a file where the symbolic link goes.
    file* in_the_way = filp_open("a", O_WRONLY | O_CREAT, 0644);
    ASSERT_FALSE(IS_ERR(in_the_way));
    fput(in_the_way);
    ASSERT_EQ(init_mkdir("g", 0755), 0);
    ASSERT_EQ(init_mknod("s", S_IFIFO | 0644, 0), 0);
    EXPECT_EQ(unpack_whole(archive), nullptr);
    kstat f{}, g{}, h{}, s{}, a{};
    ASSERT_TRUE(stat_of("a", &a) && stat_of("f", &f) && stat_of("g", &g) && stat_of("a/h", &h) && stat_of("s", &s));
    EXPECT_TRUE(S_ISDIR(a.mode));
    EXPECT_TRUE(S_ISLNK(s.mode));
    EXPECT_EQ(link_target("s"), "f");
    EXPECT_EQ(f.ino, g.ino);
    EXPECT_EQ(f.ino, h.ino);
    EXPECT_EQ(f.nlink, 3u);
    EXPECT_EQ(contents("g"), "data");
}

TEST_F(Unpack, BuiltInArchiveListsAsTheToolReadsItAndUnpacks)
{
    host_dir dir;
    const std::string builtin(__initramfs_start, __initramfs_size);
    EXPECT_EQ(builtin.size(), 512u);
    const std::vector<listed> list = cpio_list(dir, builtin);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "dev");
    EXPECT_EQ(list[0].mode, "drwxr-xr-x");
    EXPECT_EQ(list[1].name, "dev/console");
    EXPECT_EQ(list[1].mode, "crw-------");
    EXPECT_EQ(list[1].major, 5u);
    EXPECT_EQ(list[1].minor, 1u);
    EXPECT_EQ(list[2].name, "root");
    EXPECT_EQ(list[2].mode, "drwx------");
    for (const listed& l : list) {
        EXPECT_EQ(l.uid, 0u);
        EXPECT_EQ(l.gid, 0u);
    }
    EXPECT_EQ(unpack_whole(builtin), nullptr);
    expect_matches_listing(list, dir.path);
}

TEST(DecompressMethod, KnownMagicsAreNamedAndNoneIsBuiltIn)
{
    const std::pair<std::string, const char*> rows[] = {
        {"\x1f\x8b", "gzip"}, {"\x1f\x9e", "gzip"}, {"BZ", "bzip2"}, {std::string("\x5d\0", 2), "lzma"},
        {std::string("\x6d\0", 2), "lzma-kalvren"}, {"\xfd\x37", "xz"}, {"\x89\x4c", "lzo"},
        {"\x02\x21", "lz4"}, {"\x28\xb5", "zstd"}, {"07", nullptr}, {"\x1f\x00", nullptr},
    };
    for (const auto& [magic, name] : rows) {
        const char* got = "unset";
        EXPECT_EQ(decompress_method(reinterpret_cast<const unsigned char*>(magic.data()), 2, &got), nullptr);
        if (name) {
            EXPECT_STREQ(got, name);
        }
        else
            EXPECT_EQ(got, nullptr);
    }
}

}  // namespace
