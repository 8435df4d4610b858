// Helpers the tree node cache's files share.
#pragma once

#include "tnc.h"
#include "ubifs_info.h"

namespace orvek::tnc {

// The child znode of branch n of an index znode, loaded when absent.
ubifs_znode* get_child(ubifs_info* c, ubifs_znode* parent, int n);
// Frees a bottom branch's cached entry node.
void lnc_free(ubifs_zbranch* zbr);
// Points a bottom branch at a node's new position: its cached entry node
// goes, and the old node's length becomes dirt (its error is returned, the
// position is changed anyway).
int move_branch(ubifs_info* c, ubifs_zbranch* zbr, int lnum, int offs, int len);
// A zero-filled znode of the mount's size.
ubifs_znode* alloc_znode(ubifs_info* c);

}  // namespace orvek::tnc
