// The power-cut tests' rig: the random numbers the emulation draws,
// scripted (the wrapper that serves them is in power_cut_test.cpp), and a
// read-write mount with recovery testing and whole-file helpers.
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>

#include <orvek/err.h>
#include <orvek/fs.h>

#include "dbg_rig.h"
#include "file_read.h"

namespace ubifstest {

// Scripted answers first, then the hook, then the kernel's own generator.
struct random_script {
    std::deque<orvek::u32> next;
    std::function<orvek::u32(orvek::u32)> hook;
    int drawn = 0;
};
inline random_script rscript;

}  // namespace ubifstest

namespace ubifstest {

using namespace orvek;

class PowerCutMounted : public UbifsMounted {
protected:
    void TearDown() override
    {
        rscript = random_script{};
        UbifsMounted::TearDown();
    }
    // Recovery testing on for the mount, with no delay chosen.
    void arm()
    {
        reset_pc();
        c->dbg->tst_rcvry = 1;
        c->dbg->pc_cnt = 1;
    }
    // The power-cut state as a fresh mount has it.
    void reset_pc()
    {
        c->dbg->pc_happened = 0;
        c->dbg->pc_delay = PC_DELAY_NONE;
        c->dbg->pc_timeout = 0;
        c->dbg->pc_cnt = 0;
        c->dbg->pc_cnt_max = 0;
    }
    // Writes and syncs one file; 0 or the first error.
    int put_file(const std::string& name, const std::string& data)
    {
        file* f = filp_open((DBG_MNT + "/" + name).c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        if (IS_ERR(f))
            return int(PTR_ERR(f));
        loff_t pos = 0;
        ssize_t n = kernel_write(f, data.data(), data.size(), &pos);
        int err = n < 0 ? int(n) : n != ssize_t(data.size()) ? -EIO : 0;
        if (!err)
            err = vfs_fsync(f, 0);
        filp_close(f, nullptr);
        return err;
    }
    int remove_file(const std::string& name)
    {
        int err = init_unlink((DBG_MNT + "/" + name).c_str());
        if (err)
            return err;
        file* d = filp_open(DBG_MNT.c_str(), O_RDONLY | O_DIRECTORY, 0);
        if (IS_ERR(d))
            return int(PTR_ERR(d));
        err = vfs_fsync(d, 0);
        filp_close(d, nullptr);
        return err;
    }
    // The file's bytes, or nothing when it does not exist.
    std::optional<std::string> get_file(const std::string& name) { return read_whole(DBG_MNT + "/" + name); }
};

}  // namespace ubifstest
