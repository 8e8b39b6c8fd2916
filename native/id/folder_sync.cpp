/*
 * Flushes an open folder through fsync and passes its result back.
 */
#include "native/id/folder_sync.h"

#include <unistd.h>

namespace nq::id {

int sync_folder(int fd) { return ::fsync(fd); }

}  // namespace nq::id
