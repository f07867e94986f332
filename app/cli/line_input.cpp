#include "line_input.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#ifdef TOLVE_CLI_HAVE_LIBEDIT
#include <editline/readline.h>
#endif

namespace tolve::cli {

#ifdef TOLVE_CLI_HAVE_LIBEDIT

namespace {
constexpr int kHistoryLines = 1000;
}

line_input::line_input(std::string history_path) : history_path_(std::move(history_path)) {
    using_history();
    stifle_history(kHistoryLines);
    if (!history_path_.empty()) read_history(history_path_.c_str());
}

line_input::~line_input() = default;

std::optional<std::string> line_input::read(const std::string &prompt) {
    char *line = readline(prompt.c_str());
    if (line == nullptr) return std::nullopt;
    std::string text(line);
    std::free(line);
    return text;
}

void line_input::remember(const std::string &line) {
    add_history(line.c_str());
    // Written at once, so the history survives a session ended by a signal.
    // Only the user may read it: typed commands can hold values worth keeping private.
    if (!history_path_.empty() && write_history(history_path_.c_str()) == 0) ::chmod(history_path_.c_str(), 0600);
}

#else

line_input::line_input(std::string history_path) : history_path_(std::move(history_path)) {}

line_input::~line_input() = default;

std::optional<std::string> line_input::read(const std::string &prompt) {
    std::cout << prompt << std::flush;
    std::string text;
    if (!std::getline(std::cin, text)) return std::nullopt;
    return text;
}

void line_input::remember(const std::string &) {}

#endif

}  // namespace tolve::cli
