// The fault path's start-up step that its tests run.
#pragma once

namespace orvek {

// Creates the debugfs file "fault_around_bytes" (a late initcall).
int fault_around_debugfs();

}  // namespace orvek
