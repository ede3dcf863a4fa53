// TrustedPath: open(2) for a path that only links of this process's user or
// of root may lead; anyone else's link, or more than 40, fails with ELOOP (a
// link of /proc, such as /dev/stdout's, is followed to the file it stands
// for).  Free functions without state, any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/OwnedDescriptor.h"

namespace pellark {

// open(name, flags, mode) as above; -1 with errno set.  O_NOFOLLOW refuses a
// link in the last component, whoever owns it; O_CLOEXEC is always added.
int OpenTrusted(const std::string& name, int flags, mode_t mode = 0);

// The directory (O_PATH) that holds the last component of `name`, that
// component in `last` ("." for a name ending in '/'); none, errno set.
OwnedDescriptor OpenParentTrusted(const std::string& name, std::string& last);

}  // namespace pellark
