#pragma once

#include <ombrel/core/error.hpp>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// The MD5 of each blob, which is the ETag a store gives it when it is sent
// in one part, kept in OUT's bookkeeping: a push compares a listed ETag with
// it instead of reading the blob again.
namespace ombrel::publish {

[[nodiscard]] std::filesystem::path blob_md5_path(const std::filesystem::path& out);

class BlobMd5Record {
public:
  // A record that is missing loads empty; one that cannot be read or is not
  // exactly as `save` writes it loads empty too, and sets `warning`.
  [[nodiscard]] static BlobMd5Record load(const std::filesystem::path& path,
                                          std::optional<std::string>& warning);

  [[nodiscard]] std::optional<std::string> md5(const std::string& digest) const;
  void record(const std::string& digest, const std::string& md5);
  // Keeps only the blobs `named` holds (by digest), so that the record does
  // not outgrow what OUT publishes.
  template <typename Named>
  void keep_only(const Named& named) {
    std::erase_if(m_md5s, [&](const auto& entry) { return !named.contains(entry.first); });
  }
  [[nodiscard]] bool operator==(const BlobMd5Record&) const = default;

  [[nodiscard]] Status save(const std::filesystem::path& path) const;

private:
  std::map<std::string, std::string, std::less<>> m_md5s;
};

} // namespace ombrel::publish
