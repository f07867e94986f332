/*
 * Gives tests scratch directories, whole-file access and a temporary cap on file size. The two
 * classes tie their effect to a scope: the constructor sets it up, ok() tells whether that worked,
 * and the destructor undoes only what succeeded.
 */
#include "test_files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace tolve::test {

TempDir::TempDir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    std::string pattern = ((ec ? std::filesystem::path("/tmp") : base) / "tolve-test-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the string's own writable
    // buffer; path_ is set only on success.
    if (::mkdtemp(pattern.data()) == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    if (path_.empty()) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::files_starting_with(const std::string &prefix) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator(path_, ec))
        if (entry.path().filename().string().starts_with(prefix)) out.push_back(entry.path().string());
    return out;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Only the soft limit changes. The hard limit stays, which is what lets an unprivileged process
// raise the soft one again in lift().
FileSizeLimit::FileSizeLimit(unsigned long long bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit now{};
    if (::getrlimit(RLIMIT_FSIZE, &now) != 0) return;
    saved_cur_ = now.rlim_cur;
    now.rlim_cur = bytes;
    ok_ = ::setrlimit(RLIMIT_FSIZE, &now) == 0;
}

void FileSizeLimit::lift() {
    if (!ok_) return;
    rlimit now{};
    if (::getrlimit(RLIMIT_FSIZE, &now) == 0) {
        now.rlim_cur = saved_cur_;
        ::setrlimit(RLIMIT_FSIZE, &now);
    }
    // Makes a second lift(), such as the one from the destructor, do nothing.
    ok_ = false;
}

long long file_size(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace tolve::test
