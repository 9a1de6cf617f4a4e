// A fresh folder under /tmp for one test's files, removed with everything in
// it by the destructor.
#pragma once

#include <string>

namespace qtest {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes `text` to the file `name` with permissions `mode`; its path.
    std::string write(const std::string &name, const std::string &text, int mode = 0600) const;

  private:
    std::string path_;
};

}  // namespace qtest
