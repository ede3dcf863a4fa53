// TrustedPath: opening a path so that nobody else's symbolic link leads it.
//
// The path is walked one component at a time, each opened relative to the
// directory before it without following links.  A symbolic link met on the
// way (in any component, the last included) is followed only when it is
// owned by this process's user or by root; its owner is checked and its
// target read through the very descriptor of the link, so a link swapped in
// after the check is never followed.  Anyone else's link fails with ELOOP,
// as do more than 40 links.  A link of /proc (/dev/stdout's
// /proc/self/fd/1) is followed by the kernel, to the file it stands for.
// Otherwise the calls behave as open(2) would.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/OwnedDescriptor.h"

namespace pellark {

// open(name, flags, mode) with the walk above; -1 with errno set on failure.
// With O_NOFOLLOW in `flags` a link in the last component is not followed
// (ELOOP), whoever owns it.  O_CLOEXEC is always added.
int OpenTrusted(const std::string& name, int flags, mode_t mode = 0);

// The directory that holds the last component of `name`, walked as above
// (an O_PATH descriptor), with that component in `last` ("." for a name
// ending in '/').  None, with errno set, on failure.
OwnedDescriptor OpenParentTrusted(const std::string& name, std::string& last);

}  // namespace pellark
