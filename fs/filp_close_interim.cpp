// TODO(interim): closing a descriptor's file with only the file's flush
// operation and the drop of the descriptor's reference, until the open and
// close paths bring the notification and record-lock steps.
#include <orvek/fs.h>
#include <orvek/printk.h>

namespace orvek {

int filp_close(file* f, void* id)
{
    if (!file_count(f)) {
        pr_err("VFS: Close: file count is 0\n");
        return 0;
    }
    int ret = 0;
    if (f->f_op && f->f_op->flush)
        ret = f->f_op->flush(f, id);
    fput(f);
    return ret;
}

}  // namespace orvek
