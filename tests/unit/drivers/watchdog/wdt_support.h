// An open file of a watchdog node as the character-device map opens it, and
// the ioctl and write calls of the tests with their arguments in user
// memory.
#pragma once

#include <cstring>
#include <string>

#include <orvek/cdev.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/miscdevice.h>
#include <orvek/watchdog.h>

#include "lib/user_memory.h"
#include "watchdog_core.h"

namespace wdt_test {

struct wdt_file {
    orvek::inode ino{};
    orvek::file f{};
    int open_result;
    bool open = false;
    explicit wdt_file(orvek::dev_t devt)
    {
        orvek::inode_init_once(&ino);
        orvek::init_special_inode(&ino, orvek::umode_t(S_IFCHR | 0600), devt);
        f.f_inode = &ino;
        f.f_mode = orvek::FMODE_READ | orvek::FMODE_WRITE;
        f.f_op = ino.i_fop;
        open_result = f.f_op->open(&ino, &f);
        open = open_result == 0;
    }
    ~wdt_file()
    {
        close();
        if (ino.i_cdev)
            orvek::cd_forget(&ino);
    }
    int close()
    {
        if (!open)
            return 0;
        open = false;
        return f.f_op->release(&ino, &f);
    }
    long ioctl(unsigned cmd, unsigned long arg) { return f.f_op->unlocked_ioctl(&f, cmd, arg); }
    ssize_t write(unsigned long addr, size_t len)
    {
        orvek::loff_t pos = 0;
        return f.f_op->write(&f, libtest::user_ptr<char>(addr), len, &pos);
    }
};

// The node of a registered device, and the legacy misc node.
inline orvek::dev_t node_of(orvek::watchdog_device* wdd) { return wdd->wd_data->dev.devt; }
inline orvek::dev_t legacy_node() { return orvek::MKDEV(orvek::MISC_MAJOR, orvek::WATCHDOG_MINOR); }

// User memory with an int slot at BASE and the missing page at END.
class wdt_user : public libtest::user_memory {
protected:
    static constexpr unsigned long ARG = BASE;
    static constexpr unsigned long BAD = END;
    static void put_int(int v) { put(ARG, std::string(reinterpret_cast<const char*>(&v), sizeof v)); }
    static int get_int()
    {
        int v;
        std::string s = get(ARG, sizeof v);
        std::memcpy(&v, s.data(), sizeof v);
        return v;
    }
    // cmd with the int v as its argument; the int back in *out.
    static long ioctl_int(wdt_file& f, unsigned cmd, int v, int* out = nullptr)
    {
        put_int(v);
        long r = f.ioctl(cmd, ARG);
        if (out)
            *out = get_int();
        return r;
    }
    static ssize_t write_text(wdt_file& f, const std::string& text)
    {
        put(ARG, text);
        return f.write(ARG, text.size());
    }
};

}  // namespace wdt_test
