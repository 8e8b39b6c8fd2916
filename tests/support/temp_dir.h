// A fresh folder under the system's temporary folder, removed with everything in it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace nq::testing {

// Owns the folder for the object's lifetime, so paths taken from it are stale once it is
// destroyed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs this writable copy, which then holds
    // the real name.
    std::string tmpl = (std::filesystem::temp_directory_path() / "nq-test-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // With an error code, a failed removal is ignored rather than thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would delete the folder while the other object still uses it.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace nq::testing
