// TODO(interim): the open-file operations of offset-read directories are an
// empty table until directory reading and seeking exist: such a directory
// can be opened, and it has nothing more to offer.
#include <orvek/fs.h>
#include <orvek/libfs.h>

namespace orvek {

const file_operations simple_offset_dir_operations = {};

}  // namespace orvek
