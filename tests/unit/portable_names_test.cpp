/*
 * Checks the publisher's rules for release file names that not every client file system can hold.
 * find_name_clashes takes the release's relative keys and a root prefix and returns a result
 * listing each pair that a case-insensitive or normalizing file system would merge. refuse_clashes
 * turns that list into a failing status unless case-sensitive publishing is allowed.
 * unholdable_name_problem judges one name's byte length by its file type and returns an empty
 * string when a client can hold it.
 */
#include <ombrel/publisher/portable_names.hpp>

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace ombrel::publish {
namespace {

// Each expected message is two full paths under the given root, followed by one of these two
// reasons.
constexpr std::string_view k_case = " differ only in letter case; a case-insensitive file system "
                                    "would take them for one";
constexpr std::string_view k_normalization =
    " differ only in Unicode normalization; a file system that normalizes names would take "
    "them for one";

TEST(PortableNames, FindsNamesThatOneFileSystemWouldTakeForOne) {
  struct Case {
    std::vector<std::string> keys;
    // Empty when the names can live side by side.
    std::string error;
  };
  // A clash is reported at the first path component where the names meet, so "Data/a" and "data/b"
  // clash as directories and a file can clash with a directory. Within a message the lesser name
  // by bytes comes first, which puts "FILE" before "file".
  const std::vector<Case> cases = {
      {{"a/x", "a/y", "b"}, ""},
      {{"README", "readme"}, "/r/README and /r/readme" + std::string(k_case)},
      {{"Data/a", "data/b"}, "/r/Data and /r/data" + std::string(k_case)},
      {{"file", "FILE/inner"}, "/r/FILE and /r/file" + std::string(k_case)},
      {{"\u00c4rger", "\u00e4rger"}, "/r/\u00c4rger and /r/\u00e4rger" + std::string(k_case)},
      {{"\u03a3", "\u03c3"}, "/r/\u03a3 and /r/\u03c3" + std::string(k_case)},
      {{"\u00e9", "e\u0301"}, "/r/e\u0301 and /r/\u00e9" + std::string(k_normalization)},
      {{"dir/\u00c5", "dir/A\u030a"},
       "/r/dir/A\u030a and /r/dir/\u00c5" + std::string(k_normalization)},
      // The Angstrom sign is canonically the letter Å, whose lower case is å.
      {{"\u212b", "\u00e5"}, "/r/\u00e5 and /r/\u212b" + std::string(k_case)},
      // Simple case folding, as file systems compare: the sharp s is no "ss".
      {{"stra\u00dfe", "strasse"}, ""},
      {{"\u1e9e", "\u00df"}, "/r/\u00df and /r/\u1e9e" + std::string(k_case)},
      // Compatibility forms are different names.
      {{"\ufb01le", "file"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys.front());
    const auto clashes = find_name_clashes(c.keys, "/r");
    // The search itself can fail, so the result is checked before its list is compared.
    ASSERT_TRUE(clashes);
    if (c.error.empty()) {
      EXPECT_EQ(*clashes, std::vector<std::string>{});
    } else {
      EXPECT_EQ(*clashes, std::vector<std::string>{c.error});
    }
  }
}

TEST(PortableNames, EveryClashIsFoundInOneRunAndNamedInTheRefusal) {
  // Both files under lib/perl share one directory clash with lib/Perl, so these seven keys give
  // three messages, expected in ascending byte order.
  const std::vector<std::string> keys = {"doc/FAQ.html",  "doc/faq.html",  "lib/Perl/x.pm",
                                         "lib/perl/y.pm", "lib/perl/z.pm", "caf\u00e9",
                                         "cafe\u0301"};

  const auto clashes = find_name_clashes(keys, "/r");

  ASSERT_TRUE(clashes);
  const std::vector<std::string> expected = {
      "/r/cafe\u0301 and /r/caf\u00e9" + std::string(k_normalization),
      "/r/doc/FAQ.html and /r/doc/faq.html" + std::string(k_case),
      "/r/lib/Perl and /r/lib/perl" + std::string(k_case),
  };
  EXPECT_EQ(*clashes, expected);
  // With case-sensitive publishing off, the refusal joins every clash line with newlines and ends
  // with a hint naming the flag. With it on, or with no clashes, the status succeeds.
  const Status refused = refuse_clashes(*clashes, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            expected[0] + "\n" + expected[1] + "\n" + expected[2] +
                "\n(--case-sensitive-only publishes them anyway, for installs on case-sensitive "
                "file systems only)");
  EXPECT_TRUE(refuse_clashes(*clashes, true));
  EXPECT_TRUE(refuse_clashes({}, false));
}

TEST(PortableNames, RefusesNamesThatNoClientCouldHold) {
  // A file's part file is "{name}.{12 hex digits}.part": 18 bytes more.
  const std::string part_file =
      " bytes: the part file a patcher downloads it into adds 18 and would pass the 255 bytes a "
      "file name can hold";
  const std::string too_long = " bytes, more than the 255 bytes a file name can hold";
  struct Case {
    std::string name;
    FileType type;
    // Empty when a client can hold the name.
    std::string problem;
  };
  // A regular file's 18-byte part suffix leaves room for 237 bytes: 237 + 18 = 255 fits, and 238 +
  // 18 = 256 does not. Length counts bytes, so the 238-byte multibyte name fails too. Directories
  // get no part file and may use all 255 bytes.
  const std::vector<Case> cases = {
      {std::string(237, 'f'), FileType::regular, ""},
      {std::string(238, 'f'), FileType::regular, "has a name of 238" + part_file},
      {std::string(79, '\xe2') + std::string(79, '\x82') + std::string(80, '\xac'),
       FileType::regular, "has a name of 238" + part_file},
      {std::string(238, 'd'), FileType::directory, ""},
      {std::string(255, 'd'), FileType::directory, ""},
      {std::string(256, 'd'), FileType::directory, "has a name of 256" + too_long},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(unholdable_name_problem(c.name, c.type), c.problem);
  }
}

} // namespace
} // namespace ombrel::publish
