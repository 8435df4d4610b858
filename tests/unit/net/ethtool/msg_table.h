// The message tables of ethnl_table.h on the test NIC with the fake driver.
#pragma once

#include "eth_fixture.h"
#include "ethnl_table.h"

namespace ethtest {

using MsgTableTest = ethnl_table<EthTest>;

}  // namespace ethtest
