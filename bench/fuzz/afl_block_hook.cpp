// GCC can call a hook on entry to every basic block
// (-fsanitize-coverage=trace-pc), but AFL's runtime only ships the
// guard-based hooks of other compilers. This hook records each block entry
// as an AFL edge (previous block, this block) in the shared coverage map.
// It must itself be compiled without the hook.
#include <cstdint>

extern "C" {
// From AFL's compiler runtime: the coverage map and the previous block,
// which the runtime clears before every persistent-mode iteration.
extern std::uint8_t* __afl_area_ptr;
extern std::uint32_t __afl_map_size;
extern __thread std::uint16_t __afl_prev_loc[16];

void __sanitizer_cov_trace_pc();
}

void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  // Spread nearby addresses over the map.
  const auto block = static_cast<std::uint16_t>((pc * 0x9E3779B97F4A7C15ULL) >> 48U);
  ++__afl_area_ptr[(block ^ __afl_prev_loc[0]) & (__afl_map_size - 1)];
  __afl_prev_loc[0] = static_cast<std::uint16_t>(block >> 1U);
}
