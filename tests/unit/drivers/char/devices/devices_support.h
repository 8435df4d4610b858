// Shared pieces of the character-device tests: device inodes opened through
// the character-device map, user memory with a hole after it, and the
// running task's capabilities.
#pragma once

#include <gtest/gtest.h>

#include <orvek/capability.h>
#include <orvek/cdev.h>
#include <orvek/cred.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/uio.h>

#include "lib/user_memory.h"
#include "random_internal.h"

namespace devices_test {

extern const orvek::random_state built_rng;

// A character-device inode of the number, as a file system makes one, and
// one open file of it.
struct dev_file {
    orvek::inode ino{};
    orvek::file f{};
    int open_result;
    explicit dev_file(orvek::dev_t dev, unsigned flags = 0)
    {
        orvek::inode_init_once(&ino);
        orvek::init_special_inode(&ino, orvek::umode_t(S_IFCHR | 0666), dev);
        f.f_inode = &ino;
        f.f_flags = flags;
        f.f_op = ino.i_fop;
        open_result = f.f_op->open(&ino, &f);
    }
    ~dev_file()
    {
        if (ino.i_cdev)
            orvek::cd_forget(&ino);
    }
    // read_iter of the open file into user memory.
    ssize_t read_iter(unsigned long addr, size_t len, int ki_flags = 0)
    {
        orvek::iov_iter it;
        EXPECT_EQ(orvek::import_ubuf(orvek::ITER_DEST, libtest::user_ptr(addr), len, &it), 0);
        orvek::kiocb k{};
        k.ki_filp = &f;
        k.ki_flags = ki_flags;
        return f.f_op->read_iter(&k, &it);
    }
    ssize_t write_iter(unsigned long addr, size_t len)
    {
        orvek::iov_iter it;
        EXPECT_EQ(orvek::import_ubuf(orvek::ITER_SOURCE, libtest::user_ptr(addr), len, &it), 0);
        orvek::kiocb k{};
        k.ki_filp = &f;
        return f.f_op->write_iter(&k, &it);
    }
};

// Runs the scope with the given capabilities only.
struct with_caps {
    const orvek::cred* old;
    orvek::cred* c;
    explicit with_caps(orvek::u64 caps)
    {
        c = orvek::prepare_creds();
        c->cap_effective = caps;
        old = orvek::override_creds(c);
    }
    ~with_caps()
    {
        orvek::revert_creds(old);
        orvek::put_cred(c);
    }
};

// Three mapped pages at BASE, then a hole.
class DeviceMemory : public libtest::user_space {
protected:
    static constexpr unsigned long BASE = 0x10000000;
    static constexpr unsigned long END = BASE + 3 * orvek::PAGE_SIZE;
    void SetUp() override
    {
        libtest::user_space::SetUp();
        map(BASE, END - BASE);
    }
};

}  // namespace devices_test
