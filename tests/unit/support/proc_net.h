// A /proc file of the network code read as a read of the opened file does:
// the entry's sequence operations over a bare file (its inode carrying the
// entry's data, the caller's credentials) with the walk's private record
// zeroed and the namespace first, read through seq_read_iter in calls of a
// given size, each going on where the previous one stopped. The tests that
// use it have fs/ among their private include directories.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "proc/internal.h"

#include <orvek/cred.h>
#include <orvek/fs.h>
#include <orvek/mutex.h>
#include <orvek/net_namespace.h>
#include <orvek/seq_file.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

namespace testsupport {

// The whole text of the entry's file in the namespace, read chunk bytes at
// a time.
inline std::string read_proc_entry(orvek::proc_dir_entry* de, orvek::net* net, size_t chunk = 4096)
{
    using namespace orvek;
    inode ino{};
    ino.i_private = de->data;
    file f{};
    f.f_mode = FMODE_READ;
    f.f_inode = &ino;
    f.f_cred = current_cred();
    seq_file sf{};
    mutex_init(&sf.lock);
    sf.op = de->seq_ops;
    sf.file = &f;
    alignas(8) unsigned char state[64] = {};
    std::memcpy(state, &net, sizeof(net));
    sf.private_ = state;
    f.private_data = &sf;
    std::string text;
    std::string buf(chunk, '\0');
    loff_t pos = 0;
    for (;;) {
        kvec v = {buf.data(), chunk};
        iov_iter iter;
        iov_iter_kvec(&iter, ITER_DEST, &v, 1, chunk);
        kiocb io;
        init_sync_kiocb(&io, &f);
        io.ki_pos = pos;
        ssize_t n = seq_read_iter(&io, &iter);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        pos = io.ki_pos;
        text.append(buf.data(), size_t(n));
    }
    kvfree(sf.buf);
    return text;
}

// The text of /proc/net/<name> of the initial namespace, read chunk bytes at
// a time; empty (and a test failure) when the file does not exist.
inline std::string read_proc_net(const char* name, size_t chunk = 4096)
{
    using namespace orvek;
    proc_dir_entry* de = pde_subdir_find(init_net.proc_net, name, unsigned(std::strlen(name)));
    EXPECT_NE(de, nullptr) << name;
    if (!de)
        return "";
    return read_proc_entry(de, &init_net, chunk);
}

}  // namespace testsupport
