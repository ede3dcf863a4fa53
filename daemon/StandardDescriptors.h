// The process's descriptors at start and at the detach: the standard three
// made sure of, standard output sent to /dev/null, and what the starter left
// open above them closed.  Main thread only, while it is the only thread.
#pragma once

#include <vector>

namespace pellark {

// Opens each of 0, 1 and 2 that is closed on /dev/null; open ones stay.
void OpenClosedStandardDescriptors() noexcept;

// Points descriptor 1 at /dev/null (the detached daemon's).
void RedirectStandardOutput();

// Closes every descriptor above 2 but those in `keep`.
void CloseInheritedDescriptors(std::vector<int> keep);

}  // namespace pellark
