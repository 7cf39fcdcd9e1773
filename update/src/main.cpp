// The tool's only place that picks an exit status for its own usage errors;
// the patcher's statuses are passed on by supervise.

#include <ombrel/tool/abnormal_end.hpp>
#include <ombrel/tool/output.hpp>
#include <ombrel/update/cli.hpp>
#include <ombrel/update/supervise.hpp>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <unistd.h>

namespace {

constexpr std::string_view k_patcher_name = "ombrel-patcher";

// The patcher installed beside this program: found through the running
// executable itself, so a symbolic link to ombrel-update elsewhere still
// finds it; the name as typed is the fallback where that is not available.
std::filesystem::path patcher_beside(const char* program_path) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    return self.parent_path() / k_patcher_name;
  }
  const std::filesystem::path typed(program_path == nullptr ? "" : program_path);
  return typed.parent_path() / k_patcher_name;
}

int run_tool(int argc, char** argv) {
  // A closed reader must show up as a failed write, not kill the process
  // before it can stop the patcher.
  ombrel::tool::open_missing_standard_streams();
  ombrel::tool::ignore_broken_pipes();
  auto parsed = ombrel::update::parse_update_args(
      std::span<const char* const>(argv, static_cast<std::size_t>(argc)));
  if (const auto* exit = std::get_if<ombrel::tool::CliExit>(&parsed)) {
    [[maybe_unused]] const bool written =
        ombrel::tool::write_all(exit->status == 0 ? STDOUT_FILENO : STDERR_FILENO, exit->text);
    return exit->status;
  }
  const auto& args = std::get<ombrel::update::UpdateArgs>(parsed);
  return ombrel::update::supervise(
      args, args.patcher ? *args.patcher : patcher_beside(argc > 0 ? argv[0] : nullptr));
}

} // namespace

int main(int argc, char** argv) {
  return ombrel::tool::run_guarded([&] { return run_tool(argc, argv); });
}
