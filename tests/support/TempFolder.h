// A folder of a test's own inside the tests' temporary folder (TMPDIR, as
// ::testing::TempDir() has it), removed with everything in it when the
// object goes, also when the test fails.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

namespace ostrelda::testsupport {

class TempFolder {
 public:
  explicit TempFolder(std::string_view sPrefix = "ostrelda-test-") {
    std::string s = ::testing::TempDir() + std::string(sPrefix) + "XXXXXX";
    if (mkdtemp(s.data()) != nullptr) {
      m_s = s;
    } else {
      ADD_FAILURE() << "cannot make a folder like " << s;
      m_s = ::testing::TempDir();
      m_bMade = false;
    }
  }
  ~TempFolder() {
    std::error_code ec;
    if (m_bMade) std::filesystem::remove_all(m_s, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return m_s; }
  // The path of a file in the folder.
  std::string file(std::string_view sName) const { return m_s + "/" + std::string(sName); }

 private:
  std::string m_s;
  bool m_bMade = true;
};

}  // namespace ostrelda::testsupport
