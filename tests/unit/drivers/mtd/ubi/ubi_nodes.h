// A UBI device on the NAND model with its nodes made on a tmpfs root: the
// device node "/ubi" and one "/v<id>" per volume, opened and driven through
// the system calls, with a stretch of simulated user memory for records and
// data. The control node's requests go straight to its file operations.
#pragma once

#include <orvek/kdev_t.h>
#include <orvek/mtd/ubi-user.h>

#include "fs/open/tmpfs_root.h"
#include "support/as_caller.h"
#include "ubi_rig.h"

namespace ubitest {

// The two kinds of volume, short.
constexpr int DYN = UBI_DYNAMIC_VOLUME, STAT = UBI_STATIC_VOLUME;
constexpr unsigned long NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6, NR_lseek = 19, NR_ioctl = 54;

class UbiNodes : public opentest::TmpfsRoot {
protected:
    static constexpr unsigned long UMEM = 0x20000000;
    static constexpr unsigned long UMEM_PAGES = 512;
    static constexpr unsigned long REC = UMEM;               // one ioctl record (two pages)
    static constexpr unsigned long DATA = UMEM + 2 * PAGE_SIZE;  // data of reads and writes
    static constexpr unsigned long DATA_SIZE = (UMEM_PAGES - 2) * PAGE_SIZE;

    std::unique_ptr<flash> f;

    void SetUp() override
    {
        TmpfsRoot::SetUp();
        watch = flash_watch{};
        watch.active = true;
        ASSERT_EQ(host_user_map(pgdir, UMEM, UMEM_PAGES * PAGE_SIZE,
                                _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED),
                  0);
    }
    void TearDown() override
    {
        f.reset();
        EXPECT_EQ(watch.bit_set_violations, 0);
        TmpfsRoot::TearDown();
    }

    // Attaches an image (or an empty chip) of the given size and makes the
    // device node.
    void start(const char* image, u32 blocks = 64)
    {
        f = flash::make_nand(blocks);
        if (image)
            f->load(read_file(fixture(image)));
        ASSERT_EQ(f->attach(), 0);
    }
    unsigned major() { return MAJOR(f->ubi()->cdev_.dev); }
    // The device node for the present major, made on first use.
    std::string dev_node()
    {
        std::string name = "/ubi" + std::to_string(major());
        if (!exists(name)) {
            EXPECT_EQ(mknod(name, umode_t(S_IFCHR | 0600), MKDEV(major(), 0)), 0);
        }
        return name;
    }
    // The node of a volume, made on first use for the present major.
    std::string vol_node(int vol_id)
    {
        std::string name = "/v" + std::to_string(major()) + "_" + std::to_string(vol_id);
        if (!exists(name)) {
            EXPECT_EQ(mknod(name, umode_t(S_IFCHR | 0600), MKDEV(major(), unsigned(vol_id + 1))), 0);
        }
        return name;
    }
    int open_node(const std::string& name, unsigned flags)
    {
        return int(host_syscall(NR_open, uname(name), flags, 0));
    }
    void close_fd(int fd)
    {
        host_syscall(NR_close, unsigned(fd));
        settle();
    }
    long ioctl(int fd, unsigned cmd, unsigned long arg) { return host_syscall(NR_ioctl, unsigned(fd), cmd, arg); }
    long read_fd(int fd, size_t n) { return host_syscall(NR_read, unsigned(fd), DATA, n); }
    long write_fd(int fd, const u8* p, size_t n, unsigned long at = DATA)
    {
        put_bytes(at, p, n);
        return host_syscall(NR_write, unsigned(fd), at, n);
    }
    long lseek(int fd, long off) { return host_syscall(NR_lseek, unsigned(fd), static_cast<unsigned long>(off), 0); }

    template <typename T>
    static void put(unsigned long at, const T& v)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof v), 0u);
    }
    template <typename T>
    static T get(unsigned long at)
    {
        T v{};
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof v), 0u);
        return v;
    }
    static void put_bytes(unsigned long at, const u8* p, size_t n)
    {
        ASSERT_LE(n, DATA_SIZE);
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
    }
    static std::vector<u8> get_bytes(unsigned long at, size_t n)
    {
        std::vector<u8> v(n);
        EXPECT_EQ(copy_from_user(v.data(), reinterpret_cast<const void __user*>(at), n), 0u);
        return v;
    }

    // A request of the device node with its record in user memory.
    template <typename T>
    long dev_ioctl(unsigned cmd, const T& rec)
    {
        put(REC, rec);
        int fd = open_node(dev_node(), O_RDONLY);
        EXPECT_GE(fd, 0);
        long r = ioctl(fd, cmd, REC);
        close_fd(fd);
        return r;
    }
    long mkvol(int vol_id, s64 bytes, int type, const std::string& name, int alignment = 1, int flags = 0)
    {
        ubi_mkvol_record r{};
        r.vol_id = vol_id;
        r.alignment = alignment;
        r.bytes = bytes;
        r.vol_type = s8(type);
        r.flags = u8(flags);
        r.name_len = s16(name.size());
        std::memcpy(r.name, name.data(), std::min(name.size(), sizeof r.name));
        return dev_ioctl(UBI_CMD_MKVOL, r);
    }
    long rmvol(int vol_id) { return dev_ioctl(UBI_CMD_RMVOL, s32(vol_id)); }
    long rsvol(int vol_id, s64 bytes)
    {
        ubi_rsvol_record r{};
        r.bytes = bytes;
        r.vol_id = vol_id;
        return dev_ioctl(UBI_CMD_RSVOL, r);
    }
    // Each pair: a volume id and its new name.
    long rnvol(const std::vector<std::pair<int, std::string>>& ents)
    {
        ubi_rnvol_record r{};
        r.count = s32(ents.size());
        for (size_t i = 0; i < ents.size() && i < 32; i++) {
            r.ents[i].vol_id = ents[i].first;
            r.ents[i].name_len = s16(ents[i].second.size());
            std::memcpy(r.ents[i].name, ents[i].second.data(), std::min<size_t>(ents[i].second.size(), 128));
        }
        return dev_ioctl(UBI_CMD_RNVOL, r);
    }
    // A whole-volume update through the volume node in pieces of the sizes
    // step gives; the last write's result.
    template <typename Step>
    long update(int vol_id, const std::vector<u8>& data, Step step)
    {
        int fd = open_node(vol_node(vol_id), O_RDWR);
        EXPECT_GE(fd, 0);
        put(REC, s64(data.size()));
        long r = ioctl(fd, UBI_CMD_VOLUP, REC);
        size_t done = 0;
        while (r == 0 && done < data.size()) {
            size_t n = std::min(step(), data.size() - done);
            n = std::min<size_t>(n, DATA_SIZE);
            r = write_fd(fd, data.data() + done, n);
            if (r != long(n))
                break;
            r = 0;
            done += n;
        }
        close_fd(fd);
        return r;
    }
    // The whole volume read back through its node.
    std::vector<u8> read_volume(int vol_id, long* err = nullptr)
    {
        int fd = open_node(vol_node(vol_id), O_RDONLY);
        EXPECT_GE(fd, 0);
        std::vector<u8> out;
        for (;;) {
            long n = read_fd(fd, DATA_SIZE);
            if (n < 0 && err)
                *err = n;
            if (n <= 0)
                break;
            std::vector<u8> part = get_bytes(DATA, size_t(n));
            out.insert(out.end(), part.begin(), part.end());
        }
        close_fd(fd);
        return out;
    }
};

}  // namespace ubitest
