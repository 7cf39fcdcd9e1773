#pragma once

namespace ombrel::tool {

// Lifts the soft limit of open files to the hard one. Pruning holds a bounded
// number of directories open on its way down, and a soft limit, often far
// below what the system allows, should not decide how often it must open
// them again. Only a request: where it is refused, the old limit stays.
void raise_open_file_limit() noexcept;

} // namespace ombrel::tool
