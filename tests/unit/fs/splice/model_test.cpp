// Random splice, tee, vmsplice, read and write steps between two pipes and
// two tmpfs files (one read, one written), against a model of two byte
// queues and two byte arrays: every result is checked against what the
// model allows, every byte that comes out against what it says went in.
#include <deque>
#include <random>

#include "splice_support.h"

namespace {

using namespace orvek;
using splicetest::pattern;
using SpliceModel = splicetest::SpliceTest;

// Runs each step on the real pipes and files first, checks the returned count against the model,
// and then moves exactly that many bytes in the model, so a short transfer keeps both sides
// aligned. The model counts bytes, not pipe slots, so it cannot tell how much room a partly filled
// pipe has. Splice, tee and vmsplice into an empty pipe must therefore give an exact count, while
// a pipe already holding data may also give a smaller one or -EAGAIN. Data is compared when it
// leaves a pipe, and whatever remains is compared after the last step.
class Model {
public:
    std::deque<char> q[2];
    std::string f[2];

    static void put(std::string& file, size_t off, const std::string& bytes)
    {
        // A write past the end leaves a gap of zeros: with 100 bytes in the file, 10 bytes at 120
        // grow it to 130 and bytes 100 to 119 read as zero. A write inside the file never shortens
        // it.
        if (file.size() < off + bytes.size())
            file.resize(off + bytes.size(), '\0');
        file.replace(off, bytes.size(), bytes);
    }
    // n must not exceed the queue's size, or the iterators run past its end; callers check the
    // call's result against the queue first. Without consume the bytes stay queued, as tee needs.
    std::string take(int i, size_t n, bool consume)
    {
        std::string out(q[i].begin(), q[i].begin() + long(n));
        if (consume)
            q[i].erase(q[i].begin(), q[i].begin() + long(n));
        return out;
    }
};

TEST_F(SpliceModel, RandomStepsAgreeWithByteQueuesAndArrays)
{
    use_address_space();
    // Sources of vmsplice: pages that are never written again, since a pipe
    // slot keeps referring to them.
    constexpr unsigned long SRC = UMEM + 4 * PAGE_SIZE;
    // The four pages below SRC hold the segment array and the target of case 7, which ends at
    // 0x800 + 3 * 4096 = 14336, short of 16384, so the source pages keep their bytes.
    constexpr size_t SRC_SIZE = 40 * PAGE_SIZE;
    const std::string src = pattern(SRC_SIZE, 77);
    put_bytes(SRC, src.data(), SRC_SIZE);

    for (unsigned seed = 1; seed <= 4; seed++) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        std::mt19937 rng(seed);
        // Both bounds are included.
        auto rnd = [&rng](size_t lo, size_t hi) { return std::uniform_int_distribution<size_t>(lo, hi)(rng); };
        Model m;
        int rd[2], wr[2], fd[2];
        for (int i = 0; i < 2; i++) {
            // One task works both ends, so a blocking call on an empty or full pipe would never
            // return; -EAGAIN is the expected answer instead.
            auto [r, w] = make_pipe(O_NONBLOCK);
            rd[i] = r;
            wr[i] = w;
            m.f[i] = pattern(rnd(0, 3 * 4096 + 100), seed * 10 + unsigned(i));
            fd[i] = make_file("/m" + std::to_string(seed) + "_" + std::to_string(i), m.f[i]);
        }
        for (int step = 0; step < 500; step++) {
            SCOPED_TRACE(testing::Message() << "step " << step);
            const int i = int(rnd(0, 1));
            const size_t k = rnd(1, 3 * 4096 + 500);
            // Taken before the call, since the checks below depend on the state the call found.
            const size_t qi = m.q[i].size();
            const bool empty_out = m.q[1 - i].empty();
            switch (rnd(0, 7)) {
            case 0: {  // write into pipe i
                std::string bytes = pattern(std::min<size_t>(k, 2 * PAGE_SIZE), unsigned(step));
                long r = write_fd(wr[i], bytes);
                // Even an empty pipe gets only a range check here; just the r accepted bytes enter
                // the model.
                ASSERT_TRUE(r == -EAGAIN || (r > 0 && size_t(r) <= bytes.size())) << r;
                if (r > 0)
                    m.q[i].insert(m.q[i].end(), bytes.begin(), bytes.begin() + r);
                break;
            }
            case 1: {  // read from pipe i
                std::string got;
                long r = read_fd(rd[i], std::min<size_t>(k, 2 * PAGE_SIZE), &got);
                if (!qi) {
                    ASSERT_EQ(r, -EAGAIN);
                } else {
                    // A negative r turns into a huge size_t and fails here, before take uses it.
                    // With k = 9000 and 10000 bytes queued, 8192 are expected.
                    ASSERT_EQ(size_t(r), std::min({k, qi, size_t(2 * PAGE_SIZE)}));
                    ASSERT_TRUE(got == m.take(i, size_t(r), true));
                }
                break;
            }
            case 2: {  // file 0 into pipe i
                // Pipe slots refer to the file's cached pages, so later
                // writes to it would show in the pipe: file 0 is only read,
                // file 1 only written.
                const int j = 0;
                // The offset may lie up to 50 bytes past the end, which covers reads that find
                // nothing.
                loff_t off = loff_t(rnd(0, m.f[j].size() + 50));
                // splice writes the advanced offset back into off, so the starting point is kept
                // apart.
                const loff_t start = off;
                long r = splice(fd[j], &off, wr[i], nullptr, k, 0);
                // For a 5000-byte file, start 4000 leaves 1000 and start 5020 leaves 0; without
                // the test the unsigned subtraction would wrap.
                const size_t avail = size_t(start) < m.f[j].size() ? m.f[j].size() - size_t(start) : 0;
                if (!qi) {
                    ASSERT_EQ(size_t(r), std::min(k, avail));
                } else {
                    ASSERT_TRUE(r == -EAGAIN || (r >= 0 && size_t(r) <= std::min(k, avail))) << r;
                }
                if (r > 0) {
                    ASSERT_EQ(off, start + r);
                    const std::string part = m.f[j].substr(size_t(start), size_t(r));
                    m.q[i].insert(m.q[i].end(), part.begin(), part.end());
                }
                break;
            }
            case 3: {  // pipe i into file 1
                const int j = 1;
                loff_t off = loff_t(rnd(0, m.f[j].size() + 50));
                const loff_t start = off;
                long r = splice(rd[i], nullptr, fd[j], &off, k, 0);
                if (!qi) {
                    ASSERT_EQ(r, -EAGAIN);
                } else {
                    // The file sets no limit on room, so the count is exact whatever the pipe
                    // holds.
                    ASSERT_EQ(size_t(r), std::min(k, qi));
                    ASSERT_EQ(off, start + r);
                    Model::put(m.f[j], size_t(start), m.take(i, size_t(r), true));
                }
                break;
            }
            case 4: {  // pipe i into pipe 1 - i
                // An empty target has a slot for every slot of the source, so only k and the
                // queued bytes limit the move.
                long r = splice(rd[i], nullptr, wr[1 - i], nullptr, k, 0);
                if (!qi)
                    ASSERT_EQ(r, -EAGAIN);
                else if (empty_out)
                    ASSERT_EQ(size_t(r), std::min(k, qi));
                else
                    ASSERT_TRUE(r == -EAGAIN || (r > 0 && size_t(r) <= std::min(k, qi))) << r;
                if (r > 0) {
                    const std::string part = m.take(i, size_t(r), true);
                    m.q[1 - i].insert(m.q[1 - i].end(), part.begin(), part.end());
                }
                break;
            }
            case 5: {  // tee pipe i into pipe 1 - i
                long r = tee(rd[i], wr[1 - i], k, 0);
                if (!qi)
                    ASSERT_EQ(r, -EAGAIN);
                else if (empty_out)
                    ASSERT_EQ(size_t(r), std::min(k, qi));
                else
                    ASSERT_TRUE(r == -EAGAIN || (r > 0 && size_t(r) <= std::min(k, qi))) << r;
                if (r > 0) {
                    // The source keeps its bytes, so a later read of pipe i must return them
                    // again.
                    const std::string part = m.take(i, size_t(r), false);
                    m.q[1 - i].insert(m.q[1 - i].end(), part.begin(), part.end());
                }
                break;
            }
            case 6: {  // user pages into pipe i
                const size_t n = std::min<size_t>(k, 4 * PAGE_SIZE);
                // Keeps at + n within the source. At most 12788 bytes are sent, touching no more
                // than five pages, so an empty pipe takes them all.
                const size_t at = rnd(0, SRC_SIZE - n);
                put_segs(seg(SRC + at, n));
                long r = call(sys_vmsplice, unsigned(wr[i]), UMEM, 1, SPLICE_F_NONBLOCK);
                if (!qi)
                    ASSERT_EQ(size_t(r), n);
                else
                    ASSERT_TRUE(r == -EAGAIN || (r > 0 && size_t(r) <= n)) << r;
                if (r > 0) {
                    const std::string part = src.substr(at, size_t(r));
                    m.q[i].insert(m.q[i].end(), part.begin(), part.end());
                }
                break;
            }
            case 7: {  // pipe i out to user memory
                const size_t n = std::min<size_t>(k, 3 * PAGE_SIZE);
                put_segs(seg(UMEM + 0x800, n));
                // The same call as in case 6, but the read end makes it copy out of the pipe.
                long r = call(sys_vmsplice, unsigned(rd[i]), UMEM, 1, SPLICE_F_NONBLOCK);
                if (!qi) {
                    ASSERT_EQ(r, -EAGAIN);
                } else {
                    ASSERT_EQ(size_t(r), std::min(n, qi));
                    std::string got(size_t(r), '\0');
                    get_bytes(UMEM + 0x800, got.data(), got.size());
                    ASSERT_TRUE(got == m.take(i, size_t(r), true));
                }
                break;
            }
            }
        }
        // What is left comes out as the model says.
        for (int i = 0; i < 2; i++) {
            std::string rest;
            // The write end is still open, so a drained pipe ends the loop with -EAGAIN.
            for (;;) {
                std::string got;
                long r = read_fd(rd[i], 2 * PAGE_SIZE, &got);
                if (r <= 0)
                    break;
                rest += got;
            }
            EXPECT_TRUE(rest == std::string(m.q[i].begin(), m.q[i].end())) << "pipe " << i;
            // For file 0, which no step writes, this shows that its cached pages were not changed
            // through a pipe.
            EXPECT_TRUE(contents(fd[i]) == m.f[i]) << "file " << i;
            close(rd[i]);
            close(wr[i]);
        }
    }
}

}  // namespace
