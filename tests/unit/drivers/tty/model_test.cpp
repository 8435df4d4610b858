// Random opens, closes, hang-ups and reopens over two lines, checked step by
// step against a model of the open files, the live ttys and the settings
// kept across closes. Under AddressSanitizer a tty used after its free or
// never freed fails the run.
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/tty.h>

#include "tty_internal.h"
#include "tty_support.h"

namespace {

using namespace orvek;
using tty_test::dev_inode;
using tty_test::fake_tty_driver;
using tty_test::tty_file;

struct open_file {
    std::unique_ptr<tty_file> f;
    int line;
    bool hung_up;
};

struct line_model {
    int files = 0;        // files open on the line, hung up or not
    bool saved = false;   // a setting was kept at the last close
    u32 saved_iflag = 0;  // the input flags kept
    u32 iflag = 0;        // the live tty's input flags
    bool hung_up = false;
};

class Model : public tty_test::TtyTest {};

TEST_F(Model, RandomOpensClosesHangUpsAndReopensOverTwoLines)
{
    fake_tty_driver d("ttyM", 2);
    dev_inode node0(d.line(0)), node1(d.line(1));
    dev_inode* nodes[2] = {&node0, &node1};
    const u32 init_iflag = tty_std_termios.c_iflag;
    std::vector<open_file> files;
    line_model lines[2];
    tty_test::installs = tty_test::cleanups = 0;
    std::mt19937 rng(20261228);

    auto check_line = [&](int l) {
        tty_struct* tty = d.tty(unsigned(l));
        if (!lines[l].files) {
            ASSERT_EQ(tty, nullptr) << "line " << l;
            return;
        }
        ASSERT_NE(tty, nullptr) << "line " << l;
        EXPECT_EQ(tty->count, lines[l].files);
        EXPECT_EQ(tty->termios.c_iflag, lines[l].iflag);
        EXPECT_EQ(test_bit(TTY_HUPPED, &tty->flags), lines[l].hung_up);
        EXPECT_EQ(tty->ldisc == nullptr, lines[l].hung_up) << "a hang-up takes the discipline away";
    };

    for (int step = 0; step < 10000; ++step) {
        int l = int(rng() % 2);
        switch (rng() % 4) {
        case 0: {  // open, or reopen after a hang-up
            if (files.size() >= 8)
                break;
            auto f = std::make_unique<tty_file>();
            ASSERT_EQ(f->open(*nodes[l]), 0) << "step " << step;
            if (!lines[l].files)
                lines[l].iflag = lines[l].saved ? lines[l].saved_iflag : init_iflag;
            lines[l].files++;
            lines[l].hung_up = false;
            EXPECT_EQ(f->tty(), d.tty(unsigned(l)));
            EXPECT_EQ(f->f.f_op, &tty_fops);
            files.push_back({std::move(f), l, false});
            break;
        }
        case 1: {  // close a file of any line
            if (files.empty())
                break;
            size_t i = rng() % files.size();
            int fl = files[i].line;
            EXPECT_EQ(tty_hung_up_p(&files[i].f->f), files[i].hung_up);
            files[i].f->close();
            files.erase(files.begin() + long(i));
            if (!--lines[fl].files) {
                lines[fl].saved = true;
                lines[fl].saved_iflag = lines[fl].iflag;
                lines[fl].hung_up = false;
            }
            l = fl;
            break;
        }
        case 2: {  // hang the line up
            tty_struct* tty = d.tty(unsigned(l));
            if (!tty)
                break;
            tty_vhangup(tty);
            lines[l].hung_up = true;
            for (open_file& f : files)
                if (f.line == l)
                    f.hung_up = true;
            break;
        }
        case 3: {  // change the live setting
            tty_struct* tty = d.tty(unsigned(l));
            if (!tty)
                break;
            lines[l].iflag = rng() & 0xFFFF;
            tty->termios.c_iflag = lines[l].iflag;
            break;
        }
        }
        check_line(l);
        if (HasFatalFailure())
            return;
        if (step % 16 == 0) {
            wq_boot::run_queued_work();
            int live = (d.tty(0) ? 1 : 0) + (d.tty(1) ? 1 : 0);
            ASSERT_EQ(tty_test::installs - tty_test::cleanups, live) << "step " << step;
        }
    }
    files.clear();
    wq_boot::run_queued_work();
    EXPECT_EQ(tty_test::installs, tty_test::cleanups);
    EXPECT_GT(tty_test::installs, 100) << "the run made and freed many ttys";
}

}  // namespace
