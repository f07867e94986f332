// Reading typed lines: with line editing and a history file when the
// program was built with libedit, plain reads otherwise.
#pragma once

#include <optional>
#include <string>

namespace tolve::cli {

class line_input {
  public:
    // history_path empty: no history file.
    explicit line_input(std::string history_path);
    ~line_input();
    line_input(const line_input &) = delete;
    line_input &operator=(const line_input &) = delete;

    // Shows the prompt and reads one line; nothing at the end of input.
    std::optional<std::string> read(const std::string &prompt);
    // Adds a line to the history (and to the history file).
    void remember(const std::string &line);

  private:
    std::string history_path_;
};

}  // namespace tolve::cli
