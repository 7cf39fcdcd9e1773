#pragma once

namespace ombrel::tool {

// Lifts the soft limit of open files to the hard one. Pruning holds every
// directory on its way down open, so a deep tree needs as many descriptors as
// it has levels, and the soft limit is often far below what the system allows.
// Only a request: where it is refused, the old limit stays.
void raise_open_file_limit() noexcept;

} // namespace ombrel::tool
