// Running the project's programs (and tools such as cmake or tmux) from
// tests: no shell, bounded in time, with standard input fed from a string
// and both outputs collected.
#pragma once

#include <string>
#include <vector>

namespace tolve::test {

struct process_result {
    int status = -1;  // exit code; -1 when it could not run, died of a signal or ran out of time
    std::string out;  // standard output
    std::string err;  // standard error
};

struct process_options {
    std::string input{};             // written to standard input, which then closes
    std::vector<std::string> env{};  // NAME=value entries added to (or replacing in) the environment
    int timeout_s = 60;              // after this the process is killed
    std::string cwd{};               // working directory; empty: the test's own
};

process_result run_process(const std::vector<std::string> &args, const process_options &options = {});

// A program left running in the background, in its own process group, with
// both outputs going to a file (or nowhere). The object ends it: kill()
// sends SIGKILL to the group and reaps it, and the destructor does the same
// for whatever still runs, so no test leaves a server behind.
class ChildProcess {
  public:
    explicit ChildProcess(const std::vector<std::string> &args, const std::string &output_path = "/dev/null");
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    // True while the process has not exited (reaps it once it has).
    bool running();
    void kill();
    // Asks the process to end with SIGTERM and waits for it at most
    // timeout_ms (then kills it); its exit code, or -1 when it died of a
    // signal or had to be killed.
    int terminate(int timeout_ms);

  private:
    int pid_ = -1;
};

// Path of a program built beside the tests, e.g. built_program("tolve-cli").
std::string built_program(const std::string &name);

// Path of a command found on PATH, or empty.
std::string find_on_path(const std::string &name);

}  // namespace tolve::test
