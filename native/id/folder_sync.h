// Syncing a folder so that a rename in it is on disk. Alone in its own source file, so
// that a test program can stand in for it at link time and make it fail.
#pragma once

namespace nq::id {

// fsync(2) of an open folder: 0, or -1 with errno set.
int sync_folder(int fd);

}  // namespace nq::id
