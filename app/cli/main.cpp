// tolve-cli: a command-line client for the Tolve cache server.
//
//   tolve-cli [-h HOST] [-p PORT] [options]              interactive, or one command per input line
//   tolve-cli [-h HOST] [-p PORT] [options] CMD ARG...   one command; exit code 1 on an error reply
//   tolve-cli --pipe < commands                          bulk loading, with a count of replies
//
// The password comes from --password-file or TOLVE_PASSWORD, never from the
// command line, where other users could read it in the process list.
#include <strings.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>

#include "bulk_pipe.h"
#include "command_line.h"
#include "connection.h"
#include "line_input.h"

namespace tolve::cli {
namespace {

struct options {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string password_file;
    int proto = 2;
    bool raw = false;
    bool pipe = false;
    std::vector<std::string> command;  // one-shot mode when not empty
};

constexpr const char *kUsage =
    "Usage: tolve-cli [options] [command [argument ...]]\n"
    "\n"
    "Without a command, reads commands from the terminal (with line editing and\n"
    "history) or, when standard input is not a terminal, one command per line.\n"
    "With a command, sends it, prints the reply and exits: 0, or 1 on an error reply.\n"
    "\n"
    "Options:\n"
    "  -h HOST               server address (default 127.0.0.1)\n"
    "  -p PORT               server port (default 6379)\n"
    "  --password-file PATH  authenticate with the password stored in PATH (the first line)\n"
    "  --proto 2|3           protocol version; 3 sends HELLO 3 after connecting (default 2)\n"
    "  --raw                 print bare values, one per line, for scripts\n"
    "  --pipe                send standard input to the server as it is (multi-bulk\n"
    "                        requests or inline lines) and count the replies and errors\n"
    "  --help                print this text and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "Environment:\n"
    "  TOLVE_PASSWORD        password when --password-file is not given\n"
    "\n"
    "Typed lines are split like a shell would: \"two words\", 'single quotes',\n"
    "and \\n, \\t, \\xHH escapes inside double quotes.\n";

bool parse_port(const std::string &text, int &out) {
    char *end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || v < 1 || v > 65535) return false;
    out = int(v);
    return true;
}

struct flag {
    const char *name;
    bool takes_value;
    std::function<bool(options &, const std::string &)> apply;
};

const std::vector<flag> &flags() {
    static const std::vector<flag> table = {
        {"-h", true,
         [](options &o, const std::string &v) {
             o.host = v;
             return !v.empty();
         }},
        {"-p", true, [](options &o, const std::string &v) { return parse_port(v, o.port); }},
        {"--password-file", true,
         [](options &o, const std::string &v) {
             o.password_file = v;
             return true;
         }},
        {"--proto", true,
         [](options &o, const std::string &v) {
             o.proto = v == "3" ? 3 : 2;
             return v == "2" || v == "3";
         }},
        {"--raw", false, [](options &o, const std::string &) { return o.raw = true; }},
        {"--pipe", false, [](options &o, const std::string &) { return o.pipe = true; }},
    };
    return table;
}

// The exit code to leave with (help, version, a bad flag), or nothing to go on.
std::optional<int> parse_args(int argc, char **argv, options &opt) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::cout << kUsage;
            return 0;
        }
        if (arg == "--version") {
            std::cout << "tolve-cli " << TOLVE_VERSION_TEXT << "\n";
            return 0;
        }
        if (arg == "--") {
            ++i;
            break;
        }
        std::string name = arg, value;
        size_t eq = arg.find('=');
        bool inline_value = arg.starts_with("--") && eq != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
        }
        const flag *f = nullptr;
        for (const flag &candidate : flags())
            if (name == candidate.name) f = &candidate;
        if (f == nullptr) {
            std::cerr << "tolve-cli: unknown option " << name << "\n" << kUsage;
            return 2;
        }
        if (f->takes_value && !inline_value) {
            if (i + 1 >= argc) {
                std::cerr << "tolve-cli: " << name << " needs a value\n";
                return 2;
            }
            value = argv[++i];
        }
        if (!f->apply(opt, value)) {
            std::cerr << "tolve-cli: invalid value for " << name << ": " << value << "\n";
            return 2;
        }
    }
    for (; i < argc; ++i) opt.command.emplace_back(argv[i]);
    return std::nullopt;
}

std::optional<std::string> read_password(const options &opt, std::string &error) {
    if (!opt.password_file.empty()) {
        std::ifstream in(opt.password_file, std::ios::binary);
        if (!in) {
            error = "cannot read password file " + opt.password_file + ": " + std::strerror(errno);
            return std::nullopt;
        }
        std::string line;
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (const char *env = std::getenv("TOLVE_PASSWORD"); env != nullptr && *env != '\0') return std::string(env);
    return std::string();
}

bool same_word(const std::string &a, const char *b) { return strcasecmp(a.c_str(), b) == 0; }

class session {
  public:
    explicit session(const options &opt, std::string password) : opt_(opt), password_(std::move(password)) {}

    // Connects and runs the set-up commands (AUTH, HELLO 3); prints why not.
    bool connect() {
        std::string error;
        if (!conn_.open(opt_.host, opt_.port, error)) {
            std::cerr << error << "\n";
            return false;
        }
        if (!password_.empty() && !setup_command({"AUTH", password_})) return false;
        if (opt_.proto == 3 && !setup_command({"HELLO", "3"})) return false;
        return true;
    }

    bool connected() const { return conn_.is_open(); }
    connection &conn() { return conn_; }

    // Sends one command and prints its reply; subscriptions go on printing
    // what arrives until the connection ends. Nothing when the connection
    // was lost; otherwise whether the reply was an error.
    std::optional<bool> run(const std::vector<std::string> &args) {
        if (!conn_.send_all(encode_command(args))) return lost();
        std::optional<reply> r = conn_.read_reply();
        if (!r) return lost();
        print(*r, is_report(args));
        if (same_word(args[0], "SUBSCRIBE") || same_word(args[0], "PSUBSCRIBE")) {
            while ((r = conn_.read_reply())) print(*r);
            return lost();
        }
        return is_error(*r);
    }

  private:
    bool setup_command(const std::vector<std::string> &args) {
        std::optional<reply> r;
        if (conn_.send_all(encode_command(args))) r = conn_.read_reply();
        if (r && !is_error(*r)) return true;
        std::cerr << args[0] << " failed: " << (r ? r->text : std::string("the server closed the connection")) << "\n";
        conn_.close();
        return false;
    }

    std::optional<bool> lost() {
        std::cerr << "Error: the server closed the connection\n";
        conn_.close();
        return std::nullopt;
    }

    // Reports are texts of "name:value" lines meant to be read as they are.
    static bool is_report(const std::vector<std::string> &args) {
        return same_word(args[0], "INFO") || (args.size() == 2 && same_word(args[0], "CLIENT") &&
                                              (same_word(args[1], "LIST") || same_word(args[1], "INFO")));
    }

    void print(const reply &r, bool report = false) {
        std::string text = opt_.raw ? format_raw(r) : report ? format_text(r) : format_for_people(r);
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    }

    const options &opt_;
    std::string password_;
    connection conn_;
};

std::string history_path() {
    const char *home = std::getenv("HOME");
    return home != nullptr && *home != '\0' ? std::string(home) + "/.tolve_cli_history" : std::string();
}

// A line that may carry a password stays out of the history.
bool keep_in_history(const std::vector<std::string> &args) {
    for (const std::string &a : args)
        if (same_word(a, "AUTH")) return false;
    return true;
}

// Reads commands line by line: from the terminal with a prompt, line editing
// and history, or from a script without. Exit code 1 when a reply was an
// error or the connection could not be made.
int run_lines(session &s, const options &opt) {
    bool terminal = ::isatty(STDIN_FILENO) != 0;
    line_input input(terminal ? history_path() : std::string());
    const std::string address = opt.host + ":" + std::to_string(opt.port);
    int status = 0;
    for (;;) {
        std::string prompt = terminal ? (s.connected() ? address : "not connected") + "> " : std::string();
        std::optional<std::string> line = input.read(prompt);
        if (!line) break;
        std::optional<std::vector<std::string>> args = split_command_line(*line);
        if (!args) {
            std::cerr << "Invalid argument(s): unbalanced quotes\n";
            status = 1;
            continue;
        }
        if (args->empty()) continue;
        if (terminal && keep_in_history(*args)) input.remember(*line);
        if (same_word((*args)[0], "QUIT") || same_word((*args)[0], "EXIT")) break;
        if (!s.connected() && !s.connect()) {
            status = 1;
            continue;
        }
        std::optional<bool> failed = s.run(*args);
        if (!failed || *failed) status = 1;
    }
    return status;
}

int run_pipe_mode(session &s) {
    pipe_counts counts = run_pipe(s.conn(), STDIN_FILENO, make_pipe_marker());
    if (!counts.finished) {
        std::cerr << counts.failure << "\n";
        std::cout << "errors: " << counts.errors << ", replies: " << counts.replies << " (incomplete)\n";
        return 1;
    }
    std::cout << "errors: " << counts.errors << ", replies: " << counts.replies << "\n";
    return counts.errors == 0 ? 0 : 1;
}

}  // namespace
}  // namespace tolve::cli

int main(int argc, char **argv) {
    using namespace tolve::cli;
    options opt;
    if (std::optional<int> code = parse_args(argc, argv, opt)) return *code;
    std::string error;
    std::optional<std::string> password = read_password(opt, error);
    if (!password) {
        std::cerr << "tolve-cli: " << error << "\n";
        return 2;
    }
    session s(opt, *password);
    if (opt.pipe) return s.connect() ? run_pipe_mode(s) : 1;
    if (opt.command.empty()) {
        // At a terminal the prompt shows at once whether the server is there;
        // a script connects with its first command. Each command tries again.
        if (::isatty(STDIN_FILENO)) s.connect();
        return run_lines(s, opt);
    }
    if (!s.connect()) return 1;
    std::optional<bool> failed = s.run(opt.command);
    return failed && !*failed ? 0 : 1;
}
