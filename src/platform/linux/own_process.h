// The calling process's id, asked of the kernel once per process.
#pragma once

#include <sys/types.h>

namespace kirvo::platform {

// getpid, kept: a fork's child forgets the kept id and asks again.
pid_t OwnProcess();

} // namespace kirvo::platform
