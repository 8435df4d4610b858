// The NAND tests' shared pieces: the rig (nand_rig.h) and the test
// framework.
#pragma once

#include <gtest/gtest.h>

#include "nand_rig.h"
