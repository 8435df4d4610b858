// Binary sysfs files of PCI functions opened as a user would, and lspci's
// decoding of configuration dumps, for the tests that read them.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/kernfs.h>
#include <orvek/pci.h>

namespace pci_test {

using orvek::u8;

// A binary file of a device read or written through its node, with an
// opener of the given credentials, as the open file's read would.
struct bin_file {
    using kernfs_node = orvek::kernfs_node;
    using inode = orvek::inode;
    using file = orvek::file;
    using kernfs_open_file = orvek::kernfs_open_file;
    using cred = orvek::cred;
    using kobject = orvek::kobject;
    using pci_dev = orvek::pci_dev;
    using ssize_t = orvek::ssize_t;
    using loff_t = orvek::loff_t;
    kernfs_node* kn = nullptr;
    inode ino = {};
    file f = {};
    kernfs_open_file of = {};
    bin_file(pci_dev* d, const char* name, const cred* opener) : bin_file(&d->dev.kobj, name, opener) {}
    bin_file(kobject* kobj, const char* name, const cred* opener)
    {
        kn = kernfs_find_and_get_ns(kobj->dir_node, name, nullptr);
        ino.i_size = kn ? loff_t(kn->attr.size) : 0;
        f.f_inode = &ino;
        f.f_cred = opener;
        of.kn = kn;
        of.file = &f;
    }
    ~bin_file()
    {
        if (kn)
            kernfs_put(kn);
    }
    ssize_t read(u8* buf, size_t count, loff_t pos)
    {
        if (!kernfs_get_active(kn))
            return -ENODEV;
        ssize_t n = kn->attr.ops->read(&of, reinterpret_cast<char*>(buf), count, pos);
        kernfs_put_active(kn);
        return n;
    }
    ssize_t write(const u8* buf, size_t count, loff_t pos)
    {
        if (!kernfs_get_active(kn))
            return -ENODEV;
        ssize_t n = kn->attr.ops->write(&of, reinterpret_cast<char*>(const_cast<u8*>(buf)), count, pos);
        kernfs_put_active(kn);
        return n;
    }
};

// What lspci decodes (with `options`) from a dump of n configuration bytes
// in its own hex format, for the function at 00:02.0.
inline std::string lspci_decode(const u8* cfg, size_t n, const char* options = "-nn")
{
    char path[] = "/tmp/pci_config_XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    std::fprintf(f, "00:02.0 dump\n");
    for (size_t row = 0; row < n; row += 16) {
        std::fprintf(f, "%02zx:", row);
        for (size_t i = row; i < row + 16 && i < n; i++)
            std::fprintf(f, " %02x", cfg[i]);
        std::fprintf(f, "\n");
    }
    std::fprintf(f, "\n");
    std::fclose(f);
    std::string cmd = std::string("lspci ") + options + " -F " + path + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char line[512];
    while (p && std::fgets(line, sizeof line, p))
        out += line;
    EXPECT_EQ(p ? pclose(p) : -1, 0);
    unlink(path);
    return out;
}

}  // namespace pci_test
