// The process's limit on open descriptors.
#pragma once

#include <sys/resource.h>

#include <optional>

// Raises the soft limit on open files to the hard limit and returns the soft
// limit in force afterwards: the raised one, or the one as it was when raising
// fails (logged). None when the limit cannot even be read (logged).
std::optional<rlim_t> raise_descriptor_limit();
