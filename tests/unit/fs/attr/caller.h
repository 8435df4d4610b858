// Runs a test step as a caller with the given file-system ids, groups and
// capabilities, and a walkfs instance whose names the steps look up.
#pragma once

#include <initializer_list>
#include <string>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/fs.h>

#include "support/as_caller.h"

namespace attrtest {

using namespace orvek;

using test_support::as_caller;
using test_support::CAP;

}  // namespace attrtest
