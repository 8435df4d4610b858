// Frames the test-run tests feed their programs, built from the generated
// frame corpus.
#pragma once

#include "test_run_env.h"
#include "test_run_frames.h"

namespace test_run {

// The IPv4 UDP frame most runs take as their input data.
inline bytes udp4() { return frame(test_run_frames::udp4, sizeof(test_run_frames::udp4)); }

}  // namespace test_run
