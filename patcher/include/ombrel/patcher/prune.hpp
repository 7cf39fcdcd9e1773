#pragma once

#include <ombrel/core/directory_handle.hpp>
#include <ombrel/core/error.hpp>
#include <ombrel/patcher/plan.hpp>
#include <ombrel/patcher/progress.hpp>

#include <filesystem>
#include <set>
#include <string>

namespace ombrel {

// Makes the install hold nothing the manifest does not list: in one
// contents-first walk, removes every regular file whose "/"-separated relative
// path is not in `expected_paths` (reporting "prune    {path}" first), then
// every directory that is empty when its turn comes. The install directory
// itself, symbolic links and anything the tooling, bootstrap, player-owned or
// part-file lists protect are never removed. A path listed in another
// spelling than the walk's ("a//b", "a/./b", "a/b/") keeps the file at its
// "/"-joined form. A file that is one of `expected_files` stays under every
// name the walk meets it by: a listed path may reach it through a directory
// link, or, on file systems that ignore case or normalise names, under
// another spelling, and any of its names may be the one it is listed by. The
// first failure ends the walk; what was removed before it stays removed.
// The walk starts from `install`, the install directory as the run locked
// and checked it, which `install_dir` names in paths and messages: a link
// put at that path since then leads the walk nowhere else.
[[nodiscard]] Status prune_unknown_files(const DirectoryHandle& install,
                                         const std::filesystem::path& install_dir,
                                         const std::set<std::string>& expected_paths,
                                         const std::set<FileIdentity>& expected_files,
                                         Progress& progress);

} // namespace ombrel
