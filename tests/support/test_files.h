// File helpers for tests: a private temporary directory per test and
// whole-file reads and writes (binary-safe).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolve::test {

// A fresh directory under the system's temporary directory, removed with its
// files at the end of the scope. Tests running side by side never share one.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Full paths of the files in the directory whose names start with prefix.
    std::vector<std::string> files_starting_with(const std::string &prefix) const;

  private:
    std::string path_;
};

// The whole file ("" when it cannot be read).
std::string read_file(const std::string &path);
// Replaces the file's content with bytes.
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// Limits the size of every file this process writes (RLIMIT_FSIZE) to
// `bytes` for the life of the object, with SIGXFSZ ignored so that a write
// past the limit fails with EFBIG (after writing what still fits) instead of
// ending the process. The previous limit comes back at the end of the scope
// or with lift().
class FileSizeLimit {
  public:
    explicit FileSizeLimit(unsigned long long bytes);
    ~FileSizeLimit() { lift(); }
    FileSizeLimit(const FileSizeLimit &) = delete;
    FileSizeLimit &operator=(const FileSizeLimit &) = delete;

    bool ok() const { return ok_; }
    void lift();

  private:
    unsigned long long saved_cur_ = 0;
    bool ok_ = false;
};

// The size of the file in bytes, or -1 when it does not exist.
long long file_size(const std::string &path);

// A literal with embedded NUL bytes, all of it but the final NUL.
template <size_t N>
std::string bytes(const char (&literal)[N]) {
    return std::string(literal, N - 1);
}

}  // namespace tolve::test
