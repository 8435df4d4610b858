// A tmpfs name space with the directories the overlay tests name as layers,
// and a mount context of the overlay type driven as the mount calls drive it.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/fcntl.h>
#include <orvek/fs_context.h>
#include <orvek/fs_parser.h>
#include <orvek/init_syscalls.h>
#include <orvek/jiffies.h>
#include <orvek/ratelimit.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "fs/tmpfs_ns.h"
#include "overlayfs.h"

namespace ovltest {

using namespace orvek;

class OverlayNamespace : public tmpfsns::TmpfsNamespace {
protected:
    void SetUp() override
    {
        TmpfsNamespace::SetUp();
        // Each test starts past the rate limits of the warnings it reads.
        jiffies_64 += DEFAULT_RATELIMIT_INTERVAL + 1;
        for (const char* d : {"/l", "/l/a", "/l/b", "/l/c", "/l/d", "/l/a:b", "/l/x,y", "/u", "/w", "/ro"})
            ASSERT_EQ(init_mkdir(d, 0755), 0) << d;
        make_file("/l/f");
    }

    static void make_file(const std::string& name)
    {
        file* f = filp_open(name.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_FALSE(IS_ERR(f)) << name;
        fput(f);
    }
};

// The start-up registration of the overlay type, which test programs do
// not boot to; once per program.
inline void register_overlay()
{
    static bool registered = false;
    if (!registered) {
        ASSERT_EQ(ovl_init(), 0);
        registered = true;
    }
}

// A mount context of the overlay type.
class ovl_context {
public:
    ovl_context() : fc_(fs_context_for_mount(&ovl_fs_type, 0)) { EXPECT_FALSE(IS_ERR(fc_)); }
    ~ovl_context() { put_fs_context(fc_); }
    ovl_context(const ovl_context&) = delete;
    ovl_context& operator=(const ovl_context&) = delete;

    fs_context* fc() { return fc_; }
    ovl_fs_context* ctx() { return static_cast<ovl_fs_context*>(fc_->fs_private); }
    ovl_fs* ofs() { return static_cast<ovl_fs*>(fc_->s_fs_info); }
    ovl_config* config() { return &ofs()->config; }

    // One option through the new mount API (a null value: a flag).
    int param(const std::string& key, const char* value)
    {
        return vfs_parse_fs_string(fc_, key.c_str(), value, value ? std::strlen(value) : 0);
    }
    // A legacy option string, as the classic mount call hands it over.
    int monolithic(const std::string& options)
    {
        std::vector<char> page(options.begin(), options.end());
        page.push_back('\0');
        return parse_monolithic_mount_data(fc_, page.data());
    }
    int verify() { return ovl_fs_params_verify(ctx(), config()); }

    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (size_t i = 0; i < ctx()->nr; i++)
            out.emplace_back(ctx()->lower[i].name);
        return out;
    }

    // Hands the parsed layer names to the record as the mount does, so that
    // the option line can be shown.
    void take_layer_names(int xino_mode = -1)
    {
        ovl_fs* o = ofs();
        ovl_fs_context* c = ctx();
        o->numlayer = u32(c->nr + 1);
        o->numdatalayer = u32(c->nr_data);
        o->xino_mode = xino_mode;
        o->config.lowerdirs = static_cast<char**>(kcalloc(c->nr + 1, sizeof(char*), GFP_KERNEL));
        ASSERT_NE(o->config.lowerdirs, nullptr);
        if (c->lowerdir_all)
            o->config.lowerdirs[0] = kstrdup(c->lowerdir_all, GFP_KERNEL);
        for (size_t i = 0; i < c->nr; i++)
            o->config.lowerdirs[i + 1] = kstrdup(c->lower[i].name, GFP_KERNEL);
    }

    std::string shown()
    {
        char buf[8192] = {};
        seq_file s = {};
        s.buf = buf;
        s.size = sizeof buf;
        ovl_show_fs_options(&s, ofs());
        return std::string(buf, s.count);
    }

private:
    fs_context* fc_;
};

// The option line as user space reads it back: octal escapes undone.
inline std::string unescape_octal(const std::string& s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 3 < s.size()) {
            int v = (s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0');
            out.push_back(char(v));
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

}  // namespace ovltest
