// Headless Chromium for the browser tests: finding (or installing) it,
// running it bounded in time, and where screenshots are kept.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolve::test {

struct run_result {
    int status = -1;  // exit code; -1 when it could not run, was killed or timed out
    std::string out;  // standard output
};

// Runs a program (no shell) in its own process group, collecting its
// standard output; after timeout_s the whole group is killed.
run_result run_program(const std::vector<std::string> &args, int timeout_s);

// Makes sure Chromium is there (installing it from the distribution's
// packages when the test runs as root); the reason it is not otherwise.
std::optional<std::string> ensure_chromium();

// The flags every run of Chromium gets: headless, no first-run work, no
// network of its own, the profile given, and no sandbox under root (it
// cannot set one up there).
std::vector<std::string> chromium_flags(const std::string &profile_dir);

// The directory the browser tests keep their screenshots in, inside the
// build directory (browser/ beside the test binary); created on first use.
std::filesystem::path browser_artifact_dir();

}  // namespace tolve::test
