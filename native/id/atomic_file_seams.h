// Where the tests of the atomic write make the file system fail. Internal to this module:
// nothing outside native/id includes it.
#pragma once

namespace nq::id::seams {

// Every fsync the atomic write makes of its temporary file (the folder's goes through
// sync_folder in folder_sync.h). Tests replace it for one call and put ::fsync back.
extern int (*sync_fd)(int fd);

}  // namespace nq::id::seams
