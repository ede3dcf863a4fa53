// SyscallFilter: the serving daemon's seccomp filter, refusing with EPERM
// the calls it never makes: running another program, reaching into another
// process, mounts and namespaces, the kernel's modules and state, keys and
// the clock, sockets of families it does not serve, device nodes, typing
// into a terminal.  Main thread, once, before the threads it is to hold are
// made: every thread made later inherits it.
#pragma once

namespace pellark {

// Loads the filter into the calling process; false when it is not in force
// (a build without libseccomp, or a filter the kernel refused).
bool LoadSyscallFilter();

}  // namespace pellark
