// lwIP fed the same prepared frames as the kernel: the yardstick the network
// benchmarks measure the kernel's receive paths against.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "lwip_peer.h"

namespace bench_net {

// Each iteration hands lwIP every frame of the batch and reads its UDP
// socket empty. The run is marked failed unless every frame came out as a
// datagram; the frames are counted as the items processed.
inline void lwip_udp_receive(benchmark::State& state, lwpeer* peer, const std::vector<std::vector<uint8_t>>& frames)
{
    std::vector<uint8_t> buf(2048);
    char src[16];
    unsigned sport, dport;
    long got = 0;
    for (auto _ : state) {
        for (const auto& f : frames)
            lwpeer_input(peer, f.data(), f.size());
        while (lwpeer_udp_recv(peer, buf.data(), buf.size(), src, &sport, &dport) >= 0)
            got++;
    }
    const long batch = long(frames.size());
    if (got != long(state.iterations()) * batch)
        state.SkipWithError("frames went missing");
    state.SetItemsProcessed(state.iterations() * batch);
}

}  // namespace bench_net
