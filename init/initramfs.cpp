// Unpacking the initramfs: the archive built into the image and the initrd
// the boot loader handed over, both "newc" cpio archives, into the initial
// root file system. The unpacker is a byte-driven state machine that accepts
// its input in chunks of any size, so a decompressor's output callback could
// feed it; no decompressor is built in, so compressed archives are only
// recognised and refused.
#include "initramfs.h"

#include <orvek/async.h>
#include <orvek/bug.h>
#include <orvek/cmdline.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/init_syscalls.h>
#include <orvek/kdev_t.h>
#include <orvek/kstat.h>
#include <orvek/kstrtox.h>
#include <orvek/memblock.h>
#include <orvek/namei.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/start.h>
#include <orvek/stat.h>
#include <orvek/string.h>
#include <orvek/task_work.h>
#include <orvek/umh.h>
#include <orvek/vmstat.h>

#include "do_mounts.h"

namespace orvek {

unsigned long initrd_start;
unsigned long initrd_end;
int initrd_below_start_ok;
phys_addr_t phys_initrd_start;
unsigned long phys_initrd_size;
bool initramfs_async = true;

namespace {

constexpr unsigned CPIO_HEADER_SIZE = 110;
constexpr unsigned CPIO_PATH_MAX = 4096;

// The name area of a member: name and header end on a 4-byte boundary.
// Computed in 64 bits, so that the largest name size a header can give
// (0xFFFFFFFF) moves the next member 4 GB on instead of wrapping to 2.
constexpr u64 N_ALIGN(u64 len) { return ((len + 1) & ~u64(3)) + 2; }

// ---- The archive built into the image ----

struct builtin_archive {
    char bytes[512];
};

struct builtin_member {
    const char* name;
    unsigned long ino, mode, nlink, rmajor, rminor;
};

constexpr void put_hex(char* p, unsigned long v)
{
    for (int i = 7; i >= 0; i--, v >>= 4)
        p[i] = "0123456789ABCDEF"[v & 15];
}

constexpr unsigned long put_member(char* out, unsigned long at, const builtin_member& m)
{
    char* h = out + at;
    const char* magic = "070701";
    for (int i = 0; i < 6; i++)
        h[i] = magic[i];
    unsigned long namesize = 1;
    while (m.name[namesize - 1])
        namesize++;
    const unsigned long fields[13] = {m.ino, m.mode, 0, 0, m.nlink, 0, 0, 0, 0, m.rmajor, m.rminor, namesize, 0};
    for (int i = 0; i < 13; i++)
        put_hex(h + 6 + 8 * i, fields[i]);
    for (unsigned long i = 0; i < namesize; i++)
        h[CPIO_HEADER_SIZE + i] = m.name[i];
    return (at + CPIO_HEADER_SIZE + namesize + 3) & ~3ul;
}

// dev (0755), dev/console (character device 5:1, 0600) and root (0700),
// owned by 0:0, then the trailer; zero-padded to 512 bytes.
constexpr builtin_archive make_builtin_archive()
{
    builtin_archive a{};
    const builtin_member members[] = {
        {"dev", 721, 040755, 2, 0, 0},
        {"dev/console", 722, 020600, 1, 5, 1},
        {"root", 723, 040700, 2, 0, 0},
        {"TRAILER!!!", 0, 0, 1, 0, 0},
    };
    unsigned long at = 0;
    for (const builtin_member& m : members)
        at = put_member(a.bytes, at, m);
    return a;
}

__initconst constexpr builtin_archive builtin = make_builtin_archive();

// ---- Unpacker state (one run at a time) ----

enum unpack_state {
    unpack_start = 0,
    unpack_collect = 1,
    unpack_got_header = 2,
    unpack_skip = 3,
    unpack_got_name = 4,
    unpack_copy_file = 5,
    unpack_got_symlink = 6,
    unpack_reset = 7,
};

__initdata const char* message;
__initdata char msg_buf[64];

__initdata char* victim;          // the next unread byte
__initdata unsigned long byte_count;  // bytes left in the current chunk
__initdata loff_t this_header;    // offset from the start of this run of data
__initdata loff_t next_header;    // where the next member begins

__initdata char* collected;       // the item read, in the input or a buffer
__initdata long remains;          // bytes still to collect
__initdata char* collect;         // where the next collected byte goes

__initdata unsigned long ino, major, minor, nlink;
__initdata umode_t mode;
__initdata unsigned long body_len, name_len;
__initdata uid_t uid;
__initdata gid_t gid;
__initdata unsigned rdev;
__initdata u32 hdr_csum;
__initdata bool csum_present;
__initdata u32 io_csum;
__initdata file* wfile;
__initdata loff_t wfile_pos;

__initdata char* header_buf;
__initdata char* symlink_buf;
__initdata char* name_buf;

__initdata unpack_state state, next_state;

// The first error wins.
__init void error(const char* x)
{
    if (!message)
        message = x;
}

[[noreturn]] __init void panic_show_mem(const char* msg)
{
    show_mem();
    panic("%s", msg);
}

// ---- Hard-link groups: members that share an inode ----

struct link_hash {
    unsigned long ino, minor, major;
    umode_t mode;
    link_hash* next;
    char name[N_ALIGN(CPIO_PATH_MAX)];
};

__initdata link_hash* head[32];

__init unsigned hash(unsigned long major, unsigned long minor, unsigned long ino)
{
    u32 h = u32(ino) + u32(minor) + (u32(major) << 3);
    h += h >> 5;
    return h & 31;
}

// The name of an earlier member of the group, or null after recording this
// one as the group's first.
__init const char* find_link(unsigned long major, unsigned long minor, unsigned long ino, umode_t mode,
                             const char* name)
{
    link_hash** p;
    for (p = head + hash(major, minor, ino); *p; p = &(*p)->next) {
        link_hash* q = *p;
        if (q->ino == ino && q->minor == minor && q->major == major && !((q->mode ^ mode) & S_IFMT))
            return q->name;
    }
    auto* q = static_cast<link_hash*>(kmalloc(sizeof(link_hash), GFP_KERNEL));
    if (!q)
        panic_show_mem("can't allocate link hash entry");
    q->major = major;
    q->minor = minor;
    q->ino = ino;
    q->mode = mode;
    strcpy(q->name, name);
    q->next = nullptr;
    *p = q;
    return nullptr;
}

__init void free_hash()
{
    for (link_hash*& h : head) {
        while (h) {
            link_hash* q = h;
            h = q->next;
            kfree(q);
        }
    }
}

// ---- Input ----

__init void eat(unsigned long n)
{
    victim += n;
    this_header += n;
    byte_count -= n;
}

__init void read_into(char* buf, unsigned size, unpack_state next)
{
    if (byte_count >= size) {
        collected = victim;
        eat(size);
        state = next;
    } else {
        collect = collected = buf;
        remains = size;
        next_state = next;
        state = unpack_collect;
    }
}

// An 8-digit hexadecimal field; parsing stops at the first other character.
__init unsigned long parse_hex8(const char* s)
{
    unsigned long v = 0;
    for (int i = 0; i < 8; i++) {
        char c = s[i];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = unsigned(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = unsigned(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = unsigned(c - 'A' + 10);
        else
            break;
        v = v * 16 + d;
    }
    return v;
}

__init void parse_header(const char* s)
{
    unsigned long parsed[13];
    for (int i = 0; i < 13; i++)
        parsed[i] = parse_hex8(s + 6 + 8 * i);
    ino = parsed[0];
    mode = umode_t(parsed[1]);
    uid = uid_t(parsed[2]);
    gid = gid_t(parsed[3]);
    nlink = parsed[4];
    // parsed[5], the modification time, is not applied.
    body_len = parsed[6];
    major = parsed[7];
    minor = parsed[8];
    rdev = new_encode_dev(MKDEV(unsigned(parsed[9]), unsigned(parsed[10])));
    name_len = parsed[11];
    hdr_csum = u32(parsed[12]);
}

// Removes an entry at path whose file type differs from the one in fmode.
__init void clean_path(const char* path, umode_t fmode)
{
    kstat st{};
    if (!init_stat(path, &st, AT_SYMLINK_NOFOLLOW) && ((st.mode ^ fmode) & S_IFMT)) {
        if (S_ISDIR(st.mode))
            init_rmdir(path);
        else
            init_unlink(path);
    }
}

// 1: the member became a hard link to an earlier one; 0: it is to be made;
// -1: the link failed.
__init int maybe_link()
{
    if (nlink >= 2) {
        const char* old = find_link(major, minor, ino, mode, collected);
        if (old) {
            clean_path(collected, 0);
            return init_link(old, collected) < 0 ? -1 : 1;
        }
    }
    return 0;
}

__init ssize_t xwrite(file* f, const char* p, size_t count, loff_t* pos)
{
    ssize_t out = 0;
    while (count) {
        ssize_t rv = kernel_write(f, p, count, pos);
        if (rv < 0) {
            if (rv == -EINTR || rv == -EAGAIN)
                continue;
            return out ? out : rv;
        }
        if (rv == 0)
            break;
        if (csum_present) {
            for (ssize_t i = 0; i < rv; i++)
                io_csum += static_cast<unsigned char>(p[i]);
        }
        p += rv;
        out += rv;
        count -= size_t(rv);
    }
    return out;
}

// ---- State actions: 0 goes on, 1 waits for more input ----

__init int do_start()
{
    read_into(header_buf, CPIO_HEADER_SIZE, unpack_got_header);
    return 0;
}

__init int do_collect()
{
    unsigned long n = static_cast<unsigned long>(remains);
    if (byte_count < n)
        n = byte_count;
    memcpy(collect, victim, n);
    eat(n);
    collect += n;
    remains -= long(n);
    if (remains != 0)
        return 1;
    state = next_state;
    return 0;
}

__init int do_header()
{
    if (!memcmp(collected, "070701", 6)) {
        csum_present = false;
    } else if (!memcmp(collected, "070702", 6)) {
        csum_present = true;
    } else {
        if (!memcmp(collected, "070707", 6))
            error("incorrect cpio method used: use -H newc option");
        else
            error("no cpio magic");
        return 1;
    }
    parse_header(collected);
    next_header = this_header + loff_t(N_ALIGN(name_len)) + loff_t(body_len);
    next_header = (next_header + 3) & ~loff_t(3);
    state = unpack_skip;
    // A member that is skipped is followed by padding as any other; without
    // this, a header collected across chunks would be parsed again after
    // the skip.
    next_state = unpack_reset;
    if (name_len == 0 || name_len > CPIO_PATH_MAX)
        return 0;
    if (S_ISLNK(mode)) {
        if (body_len > CPIO_PATH_MAX)
            return 0;
        collect = collected = symlink_buf;
        remains = long(N_ALIGN(name_len) + body_len);
        next_state = unpack_got_symlink;
        state = unpack_collect;
        return 0;
    }
    if (S_ISREG(mode) || !body_len)
        read_into(name_buf, unsigned(N_ALIGN(name_len)), unpack_got_name);
    return 0;
}

__init int do_skip()
{
    if (this_header + loff_t(byte_count) < next_header) {
        eat(byte_count);
        return 1;
    }
    eat(static_cast<unsigned long>(next_header - this_header));
    state = next_state;
    return 0;
}

__init int do_reset()
{
    while (byte_count && *victim == '\0')
        eat(1);
    if (byte_count && (this_header & 3))
        error("broken padding");
    return 1;
}

__init int do_name()
{
    state = unpack_skip;
    next_state = unpack_reset;
    if (collected[name_len - 1] != '\0') {
        pr_err("initramfs name without nulterm: %.*s\n", int(name_len), collected);
        error("malformed archive");
        return 1;
    }
    if (!strcmp(collected, "TRAILER!!!")) {
        free_hash();
        return 0;
    }
    clean_path(collected, mode);
    if (S_ISREG(mode)) {
        int ml = maybe_link();
        if (ml >= 0) {
            // Never waiting: a name linked to an earlier entry that a later
            // one replaced by a FIFO must not hold up start-up waiting for a
            // reader (the open then fails and the data is skipped).
            int openflags = O_WRONLY | O_CREAT | O_NONBLOCK;
            if (ml != 1)
                openflags |= O_TRUNC;
            wfile = filp_open(collected, openflags, mode);
            if (IS_ERR(wfile)) {
                wfile = nullptr;
                return 0;
            }
            wfile_pos = 0;
            io_csum = 0;
            chown_common(&wfile->f_path, uid, gid);
            chmod_common(&wfile->f_path, mode);
            if (body_len)
                vfs_truncate(&wfile->f_path, loff_t(body_len));
            state = unpack_copy_file;
        }
    } else if (S_ISDIR(mode)) {
        init_mkdir(collected, mode);
        init_chown(collected, uid, gid, 0);
        init_chmod(collected, mode);
    } else if (S_ISBLK(mode) || S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode)) {
        if (maybe_link() == 0) {
            init_mknod(collected, mode, rdev);
            init_chown(collected, uid, gid, 0);
            init_chmod(collected, mode);
        }
    }
    return 0;
}

__init int do_copy()
{
    if (byte_count >= body_len) {
        if (xwrite(wfile, victim, body_len, &wfile_pos) != ssize_t(body_len))
            error("write error");
        fput(wfile);
        wfile = nullptr;
        if (csum_present && io_csum != hdr_csum)
            error("bad data checksum");
        eat(body_len);
        state = unpack_skip;
        return 0;
    }
    if (xwrite(wfile, victim, byte_count, &wfile_pos) != ssize_t(byte_count))
        error("write error");
    body_len -= byte_count;
    eat(byte_count);
    return 1;
}

__init int do_symlink()
{
    if (collected[name_len - 1] != '\0') {
        pr_err("initramfs symlink without nulterm: %.*s\n", int(name_len), collected);
        error("malformed archive");
        return 1;
    }
    collected[N_ALIGN(name_len) + body_len] = '\0';
    clean_path(collected, 0);
    init_symlink(collected + N_ALIGN(name_len), collected);
    init_chown(collected, uid, gid, AT_SYMLINK_NOFOLLOW);
    state = unpack_skip;
    next_state = unpack_reset;
    return 0;
}

using action_fn = int (*)();
constexpr action_fn actions[] = {
    do_start, do_collect, do_header, do_skip, do_name, do_copy, do_symlink, do_reset,
};

__init long write_buffer(char* buf, unsigned long len)
{
    byte_count = len;
    victim = buf;
    while (!actions[state]())
        ;
    return long(len - byte_count);
}

struct compress_format {
    unsigned char magic[2];
    const char* name;
    decompress_fn decompressor;
};

constexpr compress_format compressed_formats[] = {
    {{0x1f, 0x8b}, "gzip", nullptr},  {{0x1f, 0x9e}, "gzip", nullptr},
    {{0x42, 0x5a}, "bzip2", nullptr}, {{0x5d, 0x00}, "lzma", nullptr},
    {{0x6d, 0x00}, "lzma-kalvren", nullptr}, {{0xfd, 0x37}, "xz", nullptr},
    {{0x89, 0x4c}, "lzo", nullptr},   {{0x02, 0x21}, "lz4", nullptr},
    {{0x28, 0xb5}, "zstd", nullptr},  {{0, 0}, nullptr, nullptr},
};

// Read by waiters after start-up too (user-mode helpers, firmware loading).
async_cookie_t initramfs_cookie;
ASYNC_DOMAIN_EXCLUSIVE(initramfs_domain);
__initdata bool do_retain_initrd;

__init void do_populate_rootfs(void*, async_cookie_t)
{
    const char* err = unpack_to_rootfs(const_cast<char*>(__initramfs_start), __initramfs_size);
    if (err)
        panic_show_mem(err);
    if (initrd_start) {
        pr_info("Unpacking initramfs...\n");
        char* buf = reinterpret_cast<char*>(initrd_start);
        unsigned long len = initrd_end - initrd_start;
        err = initramfs_bench_requested ? initramfs_bench(buf, len) : unpack_to_rootfs(buf, len);
        if (err)
            pr_emerg("Initramfs unpacking failed: %s\n", err);
        if (!do_retain_initrd)
            free_initrd_mem(initrd_start, initrd_end);
    }
    initrd_start = 0;
    initrd_end = 0;
    // Every file written is closed before anyone waiting on the cookie looks.
    flush_delayed_fput();
    task_work_run();
}

__init int retain_initrd_param(char* str)
{
    if (*str)
        return 0;
    do_retain_initrd = true;
    return 1;
}

__init int initramfs_async_setup(char* str)
{
    return kstrtobool(str, &initramfs_async) == 0;
}

// "initrd=start,size" and "initrdmem=start,size".
__init int early_initrdmem(char* p)
{
    // A bare "initrd" names no range.
    if (!p)
        return -EINVAL;
    char* endp;
    unsigned long long start = memparse(p, &endp);
    if (*endp == ',') {
        unsigned long long size = memparse(endp + 1, nullptr);
        phys_initrd_start = phys_addr_t(start);
        phys_initrd_size = static_cast<unsigned long>(size);
    }
    return 0;
}

}  // namespace

const char* const __initramfs_start = builtin.bytes;
const unsigned long __initramfs_size = sizeof(builtin.bytes);

__init decompress_fn decompress_method(const unsigned char* buf, long len, const char** name)
{
    if (len < 2) {
        if (name)
            *name = nullptr;
        return nullptr;
    }
    const compress_format* cf;
    for (cf = compressed_formats; cf->name; cf++) {
        if (!memcmp(buf, cf->magic, 2))
            break;
    }
    if (name)
        *name = cf->name;
    return cf->decompressor;
}

__init void unpack_begin()
{
    header_buf = static_cast<char*>(kmalloc(CPIO_HEADER_SIZE, GFP_KERNEL));
    symlink_buf = static_cast<char*>(kmalloc(CPIO_PATH_MAX + N_ALIGN(CPIO_PATH_MAX) + 1, GFP_KERNEL));
    name_buf = static_cast<char*>(kmalloc(N_ALIGN(CPIO_PATH_MAX), GFP_KERNEL));
    if (!header_buf || !symlink_buf || !name_buf)
        panic_show_mem("can't allocate buffers");
    state = unpack_start;
    this_header = 0;
    message = nullptr;
    wfile = nullptr;
}

__init long flush_buffer(void* bufv, unsigned long len)
{
    auto* buf = static_cast<char*>(bufv);
    long origlen = long(len);
    if (message)
        return -1;
    long written;
    while ((written = write_buffer(buf, len)) < long(len) && !message) {
        char c = buf[written];
        if (c == '0') {
            buf += written;
            len -= static_cast<unsigned long>(written);
            state = unpack_start;
        } else if (c == 0) {
            buf += written;
            len -= static_cast<unsigned long>(written);
            state = unpack_reset;
        } else {
            error("junk within compressed archive");
        }
    }
    return origlen;
}

__init const char* unpack_finish()
{
    // Input that ends inside a member leaves it unfinished: a file being
    // written is closed and the archive reported incomplete.
    if (wfile) {
        fput(wfile);
        wfile = nullptr;
    }
    if (state != unpack_reset && state != unpack_start)
        error("incomplete archive");
    free_hash();
    kfree(header_buf);
    kfree(symlink_buf);
    kfree(name_buf);
    header_buf = symlink_buf = name_buf = nullptr;
    return message;
}

__init const char* unpack_to_rootfs(char* buf, unsigned long len)
{
    unpack_begin();
    while (!message && len) {
        loff_t saved_offset = this_header;
        if (*buf == '0' && !(this_header & 3)) {
            state = unpack_start;
            long written = write_buffer(buf, len);
            buf += written;
            len -= static_cast<unsigned long>(written);
            continue;
        }
        if (!*buf) {
            buf++;
            len--;
            this_header++;
            continue;
        }
        this_header = 0;
        const char* compress_name;
        decompress_fn decompress = decompress_method(reinterpret_cast<unsigned char*>(buf), long(len), &compress_name);
        long my_inptr = 0;
        if (decompress) {
            if (decompress(reinterpret_cast<unsigned char*>(buf), long(len), nullptr, flush_buffer, nullptr,
                           &my_inptr, error))
                error("decompressor failed");
        } else if (compress_name) {
            if (!message) {
                snprintf(msg_buf, sizeof(msg_buf), "compression method %s not configured", compress_name);
                error(msg_buf);
            }
        } else {
            error("invalid magic at start of compressed archive");
        }
        if (state != unpack_reset)
            error("junk at the end of compressed archive");
        this_header = saved_offset + my_inptr;
        buf += my_inptr;
        len -= static_cast<unsigned long>(my_inptr);
    }
    return unpack_finish();
}

__init void free_initrd_mem(unsigned long start, unsigned long end)
{
    unsigned long aligned_start = start & ~(PAGE_SIZE - 1);
    unsigned long aligned_end = (end + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    memblock_free(reinterpret_cast<void*>(aligned_start), aligned_end - aligned_start);
    free_reserved_area(reinterpret_cast<void*>(start), reinterpret_cast<void*>(end), 0xcc, "initrd");
}

__init int populate_rootfs()
{
    initramfs_cookie = async_schedule_node_domain(do_populate_rootfs, nullptr, -1, &initramfs_domain);
    usermodehelper_enable();
    if (!initramfs_async)
        wait_for_initramfs();
    return 0;
}

void wait_for_initramfs()
{
    if (!initramfs_cookie) {
        // Something asked for a user program or firmware before the
        // unpacking was even scheduled; there is nothing to wait for yet.
        pr_warn_once("wait_for_initramfs() called before rootfs_initcalls\n");
        return;
    }
    async_synchronize_cookie_domain(initramfs_cookie + 1, &initramfs_domain);
}

__init void check_for_initrd()
{
    if (initrd_start >= PAGE_OFFSET && initrd_end >= PAGE_OFFSET && initrd_start < initrd_end) {
        root_dev_number = ROOT_DEV_RAM0;
        pr_info("Found initrd at 0x%lx:0x%lx\n", initrd_start, initrd_end);
    } else {
        initrd_start = 0;
        initrd_end = 0;
    }
}

__setup("retain_initrd", retain_initrd_param);
__setup("initramfs_async=", initramfs_async_setup);
early_param("initrdmem", early_initrdmem);
early_param("initrd", early_initrdmem);
// The last init function of the "fs" level (the board's link script places it).
rootfs_initcall(populate_rootfs);

EXPORT_SYMBOL(wait_for_initramfs);

}  // namespace orvek
