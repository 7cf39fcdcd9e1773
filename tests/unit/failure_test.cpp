/*
 * Checks that the errors a patch run can end with keep their failure kind after passing through
 * the report text. Each Error is rendered with render_report, read back into its chain of links
 * with read_report, and handed to classify_failure, which yields a kind and, where a link names
 * one, a path. Real failures come from manifest parsing, signature verification and a second lock
 * on an install directory already held; the rest are built from os_error and context. It also pins
 * which kinds is_transient counts as worth a retry, and that read_report skips earlier lines.
 */
#include <ombrel/core/error.hpp>
#include <ombrel/core/manifest.hpp>
#include <ombrel/core/signing.hpp>
#include <ombrel/events/failure.hpp>
#include <ombrel/patcher/install_lock.hpp>
#include <ombrel/tool/report.hpp>

#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ombrel {
namespace {

using events::FailureKind;

constexpr std::string_view k_key = "0+6h46InrpFpdkMGhf5G/+ad+VjBrXcG4DDdEul97B4=";
constexpr std::string_view k_other_key = "O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=";
constexpr std::string_view k_signature =
    "MMBXqCZn7zNqVN+JzG+wWZnPMfikdpROPYNGe+lWogcDToZLJqimtpOXz8U4bj/A/KIhvL7PGUzPcnYD0y6CAQ==";

// A success becomes a plain "succeeded" error, so a case that unexpectedly succeeds fails on its
// kind instead of reading error() from a success.
Error failure_of(const Status& status) { return status ? Error("succeeded") : status.error(); }

template <class T>
Error failure_of(const Result<T>& result) {
  return result ? Error("succeeded") : result.error();
}

Error manifest_failure(std::string_view text) {
  // std::span over the string_view's chars is viewed as bytes, so the text reaches the envelope
  // parser unchanged.
  return failure_of(manifest_envelope_from_slice(std::as_bytes(std::span(text))));
}

// The signature is k_key's over version "7" of this manifest.
Error signature_failure(std::string_view trusted, std::string_view version) {
  // Verification fails either because the trusted key is not the signing one or because the
  // version differs from the signed "7", so the signature no longer covers the manifest.
  const Manifest manifest{1, "demo", "live", std::string(version), 1700000000, {}};
  return failure_of(verify_manifest_signature(
      manifest, ManifestSignature{"ed25519", std::string(k_key), std::string(k_signature)},
      trusted));
}

// The failure as ombrel-update sees it: the report the patcher prints, read
// back, then classified.
events::Failure classified(const Error& error) {
  // The two checks prove the report loses no link; value_or hands an empty chain to the classifier
  // if reading failed, so the test still reports the kind mismatch.
  const auto chain = events::read_report(tool::render_report(error));
  EXPECT_TRUE(chain.has_value());
  EXPECT_EQ(*chain, error.chain());
  return events::classify_failure(chain.value_or(std::vector<std::string>{}));
}

TEST(FailureKinds, TheFailuresOfARunHaveTheirKinds) {
  const test::TempDir dir;
  // The directory stays locked for the whole test, so the second lock_install_dir in the "locked"
  // case fails; ASSERT at the loop checks this first lock was taken.
  const Result<DirectoryHandle> held = lock_install_dir(dir.path());
  struct Case {
    std::string_view name;
    Error error;
    FailureKind kind;
    std::optional<std::string> path;
  };
  // The path is taken from the link's text: "replace A with B" yields A, and with an outer
  // "install" link the path still comes from "open game/a". The words of ENOSPC without an os
  // error number classify as other. 404 and 410 are not_found, 503 and a partial transfer network,
  // 403 http.
  const std::vector<Case> cases = {
      {"no space", os_error(ENOSPC).context("write game/big.bin.0123456789ab.part"),
       FailureKind::disk_full, "game/big.bin.0123456789ab.part"},
      {"over quota", os_error(EDQUOT).context("sync game/a"), FailureKind::disk_full, "game/a"},
      {"access", os_error(EACCES).context("create /srv/game"), FailureKind::permission,
       "/srv/game"},
      {"not permitted", os_error(EPERM).context("replace game/a with game/a.0123456789ab.part"),
       FailureKind::permission, "game/a"},
      {"read-only", os_error(EROFS).context("open game/a").context("install"),
       FailureKind::permission, "game/a"},
      {"another number", os_error(ENOENT).context("stat game/a"), FailureKind::other, "game/a"},
      {"words alone are not a number", Error("No space left on device").context("write game/a"),
       FailureKind::other, std::nullopt},
      {"locked", lock_install_dir(dir.path()).error(), FailureKind::locked, dir.path().string()},
      {"untrusted key", signature_failure(k_other_key, "7"), FailureKind::signature, std::nullopt},
      {"bad signature", signature_failure(k_key, "8"), FailureKind::signature, std::nullopt},
      {"invalid json", manifest_failure("{bad"), FailureKind::manifest, std::nullopt},
      {"invalid manifest", manifest_failure(R"({"schema":2})"), FailureKind::manifest,
       std::nullopt},
      {"manifest not found",
       Error("http://h/channels/beta.json: status code 404")
           .context("download http://h/channels/beta.json"),
       FailureKind::not_found, std::nullopt},
      {"blob gone", Error("http://h/blobs/ab returned HTTP 410"), FailureKind::not_found,
       std::nullopt},
      {"server error",
       Error("http://h/blobs/ab: status code 503 (redirected from http://g/blobs/ab)")
           .context("download http://g/blobs/ab"),
       FailureKind::network, std::nullopt},
      {"forbidden",
       Error("http://h/blobs/ab: status code 403").context("download http://h/blobs/ab"),
       FailureKind::http, std::nullopt},
      {"cut",
       Error("http://h/blobs/ab: Transferred a partial file").context("download http://h/blobs/ab"),
       FailureKind::network, std::nullopt},
      {"wrong digest", Error("downloaded blob ab but hash was cd"), FailureKind::corrupt,
       std::nullopt},
      {"unknown", Error("something new"), FailureKind::other, std::nullopt},
  };
  ASSERT_TRUE(held.has_value());
  for (const Case& c : cases) {
    const events::Failure failure = classified(c.error);
    // Kinds are compared by name so a mismatch prints readable words instead of enum numbers.
    EXPECT_EQ(events::kind_name(failure.kind), events::kind_name(c.kind)) << c.name;
    EXPECT_EQ(failure.path, c.path) << c.name;
  }
}

TEST(FailureKinds, OnlyNetworkFailuresAndStallsAreWorthARetry) {
  // Walks every value from 0 through other, relying on other being last and the values contiguous;
  // only network and stalled may be transient.
  for (int i = 0; i <= static_cast<int>(FailureKind::other); ++i) {
    const auto kind = static_cast<FailureKind>(i);
    EXPECT_EQ(events::is_transient(kind),
              kind == FailureKind::network || kind == FailureKind::stalled)
        << events::kind_name(kind);
  }
}

TEST(ReadReport, ReadsBackEveryShapeOfReport) {
  // Covers one link, two links, and a multi-line message in the innermost link under one or two
  // outer links.
  const std::vector<Error> errors = {
      Error("one link"),
      Error("inner").context("outer"),
      Error("first line\nsecond line").context("middle").context("outer"),
      Error("only\ncause").context("outer"),
  };
  for (const Error& error : errors) {
    EXPECT_EQ(events::read_report(tool::render_report(error)), error.chain());
    // Whatever came before the report on standard error is not part of it.
    EXPECT_EQ(events::read_report("warning: x\n" + tool::render_report(error)), error.chain());
  }
  // Text without a report, even one with "Error:" in mid-line, reads as no report at all.
  EXPECT_EQ(events::read_report("no report here\n"), std::nullopt);
  EXPECT_EQ(events::read_report("A line with Error: inside\n"), std::nullopt);
}

} // namespace
} // namespace ombrel
