// tolve-server: runs the cache server in the foreground until SIGINT or
// SIGTERM.
//
// Every setting is one row of the flag table below; the same names work on
// the command line (--name value or --name=value) and in a --config file
// (one "name value" per line), where the command line wins.
//
// The password is read from a file or from the environment, never from the
// command line, where other users could read it in the process list.
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tolve.h"

namespace {

struct options {
    int port = 6379;
    std::string bind = "127.0.0.1";
    std::string cors_origin;
    std::string http_hosts;  // comma separated
    int maxmemory_mb = 0;
    int maxclients = 128;
    int client_output_limit_mb = 256;
    int client_input_limit_mb = 512;
    int memcached_port = 0;
    int memcached_max_item_mb = 1;
    tolve_log_level loglevel = TOLVE_LOG_NOTICE;
    std::string log_path;
    std::string log_fsync = "everysec";
    std::string password_file;
    std::string pidfile;
    std::string config_file;
    bool show_help = false;
    bool show_version = false;
};

// A setter returns an empty text when the value was taken, or what is wrong
// with it.
using setter = std::function<std::string(options &, const std::string &)>;

struct flag_row {
    const char *name;        // spelled --name on the command line, name in a config file
    const char *value_name;  // shown in the help; null for flags without a value
    const char *help;        // may span lines ("\n"); indented by the help printer
    setter set;
    bool command_line_only = false;  // --config, --help and --version make no sense inside a file
};

setter number_in(int options::*field, int min, int max) {
    return [=](options &o, const std::string &value) -> std::string {
        char *end = nullptr;
        errno = 0;
        long v = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno != 0 || v < min || v > max)
            return "expected a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        o.*field = int(v);
        return {};
    };
}

setter text_into(std::string options::*field) {
    return [=](options &o, const std::string &value) -> std::string {
        if (value.empty()) return "expected a value";
        o.*field = value;
        return {};
    };
}

constexpr const char *kLevelNames[] = {"error", "warning", "notice", "debug"};

setter log_level_into(tolve_log_level options::*field) {
    return [=](options &o, const std::string &value) -> std::string {
        for (int level = TOLVE_LOG_ERROR; level <= TOLVE_LOG_DEBUG; ++level) {
            if (value == kLevelNames[level]) {
                o.*field = static_cast<tolve_log_level>(level);
                return {};
            }
        }
        return "expected one of error, warning, notice, debug";
    };
}

// A value that must be one of a few words.
setter one_of(std::string options::*field, std::vector<std::string> words) {
    return [=](options &o, const std::string &value) -> std::string {
        for (const std::string &word : words) {
            if (value == word) {
                o.*field = value;
                return {};
            }
        }
        std::string expected = "expected one of ";
        for (size_t i = 0; i < words.size(); ++i) expected += (i == 0 ? "" : ", ") + words[i];
        return expected;
    };
}

// For flags that may be given more than once: each value joins the list.
setter appended_to(std::string options::*field) {
    return [=](options &o, const std::string &value) -> std::string {
        if (value.empty()) return "expected a value";
        (o.*field).append((o.*field).empty() ? "" : ",").append(value);
        return {};
    };
}

setter switch_on(bool options::*field) {
    return [=](options &o, const std::string &) -> std::string {
        o.*field = true;
        return {};
    };
}

const std::vector<flag_row> &flag_table() {
    static const std::vector<flag_row> rows = {
        {"port", "N", "TCP port to listen on (default 6379)", number_in(&options::port, 1, 65535)},
        {"bind", "ADDR",
         "IPv4 address to listen on; 0.0.0.0 for every address\n"
         "(default 127.0.0.1: this machine only)",
         text_into(&options::bind)},
        {"maxmemory-mb", "N",
         "memory limit of the keyspace in MiB; least recently used keys\n"
         "are evicted above it (default 0: no limit)",
         number_in(&options::maxmemory_mb, 0, 2147483647)},
        {"log", "PATH",
         "append every data-changing command to the command log at PATH\n"
         "and replay it at start (default: no log, data lives in memory only)",
         text_into(&options::log_path)},
        {"log-fsync", "POLICY",
         "when the command log reaches the disk: always (before each reply),\n"
         "everysec (once a second; default) or no (when the kernel likes)",
         one_of(&options::log_fsync, {"always", "everysec", "no"})},
        {"password-file", "PATH",
         "require clients to authenticate with the password stored in PATH\n"
         "(the first line, which must not be empty; a trailing line end\n"
         "is ignored)",
         text_into(&options::password_file)},
        {"http-cors-origin", "ORIGIN",
         "let pages of ORIGIN (scheme://host[:port], exact) read HTTP answers;\n"
         "browser requests from other sites are refused",
         text_into(&options::cors_origin)},
        {"http-host", "NAME",
         "accept HTTP requests addressed to NAME besides IP addresses and\n"
         "localhost when no password is set (may be repeated)",
         appended_to(&options::http_hosts)},
        {"loglevel", "LEVEL",
         "print the server's messages of this level and more severe ones to\n"
         "standard error: error, warning, notice or debug (default notice)",
         log_level_into(&options::loglevel)},
        {"maxclients", "N", "serve at most N clients at once; more are refused (default 128)",
         number_in(&options::maxclients, 1, 1000000)},
        {"client-output-limit-mb", "N",
         "close a client that leaves more than N MiB of replies unread\n"
         "(default 256; 0: no limit)",
         number_in(&options::client_output_limit_mb, 0, 2147483647)},
        {"client-input-limit-mb", "N", "close a client whose unanswered input exceeds N MiB (default 512)",
         number_in(&options::client_input_limit_mb, 1, 2147483647)},
        {"memcached-port", "N",
         "also serve the memcached text protocol on port N, same address and\n"
         "keyspace (default 0: off)",
         number_in(&options::memcached_port, 0, 65535)},
        {"memcached-max-item-mb", "N", "refuse memcached values larger than N MiB (default 1)",
         number_in(&options::memcached_max_item_mb, 1, 512)},
        {"pidfile", "PATH", "write the process id to PATH once the server listens; removed at exit",
         text_into(&options::pidfile)},
        {"config", "FILE",
         "read settings from FILE: one \"name value\" per line with the names\n"
         "of these flags, '#' starts a comment line; flags given here win",
         text_into(&options::config_file), true},
        {"version", nullptr, "print the version and exit", switch_on(&options::show_version), true},
        {"help", nullptr, "print this text and exit", switch_on(&options::show_help), true},
    };
    return rows;
}

const flag_row *find_flag(const std::string &name) {
    for (const flag_row &row : flag_table())
        if (name == row.name) return &row;
    return nullptr;
}

std::string usage() {
    std::string text =
        "Usage: tolve-server [options]\n"
        "\n"
        "Runs the in-memory cache server until interrupted (SIGINT or SIGTERM).\n"
        "\n"
        "Options (--name value or --name=value):\n";
    constexpr size_t kHelpColumn = 24;
    for (const flag_row &row : flag_table()) {
        std::string head = std::string("  --") + row.name;
        if (row.value_name != nullptr) head += std::string(" ") + row.value_name;
        // A long flag puts its help text on the next line, at the same column.
        if (head.size() >= kHelpColumn)
            head += "\n" + std::string(kHelpColumn, ' ');
        else
            head.append(kHelpColumn - head.size(), ' ');
        std::string help = row.help;
        for (size_t pos = 0; (pos = help.find('\n', pos)) != std::string::npos; pos += kHelpColumn + 1)
            help.insert(pos + 1, kHelpColumn, ' ');
        text += head + help + "\n";
    }
    text +=
        "\n"
        "Environment:\n"
        "  TOLVE_PASSWORD        password to require when --password-file is not given (not empty)\n";
    return text;
}

struct setting {
    const flag_row *row;
    std::string value;
    std::string origin;  // for messages: "--port" or "FILE:LINE"
};

// Splits the command line into settings; false (with a message) on an
// unknown flag or a missing value.
bool read_command_line(int argc, char **argv, std::vector<setting> &out) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h") arg = "--help";
        if (!arg.starts_with("--")) {
            std::cerr << "tolve-server: unexpected argument " << arg << "\n";
            return false;
        }
        size_t eq = arg.find('=');
        std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        const flag_row *row = find_flag(name);
        if (row == nullptr) {
            std::cerr << "tolve-server: unknown option --" << name << "\n";
            return false;
        }
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else if (row->value_name != nullptr) {
            if (i + 1 >= argc) {
                std::cerr << "tolve-server: --" << name << " needs a value\n";
                return false;
            }
            value = argv[++i];
        }
        if (row->value_name == nullptr && eq != std::string::npos) {
            std::cerr << "tolve-server: --" << name << " takes no value\n";
            return false;
        }
        out.push_back({row, value, "--" + name});
    }
    return true;
}

std::string trim(const std::string &s) {
    size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return {};
    size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

bool read_config_file(const std::string &path, std::vector<setting> &out) {
    std::ifstream in(path);
    if (!in) {
        std::cerr << "tolve-server: cannot read config file " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        size_t gap = line.find_first_of(" \t");
        std::string name = line.substr(0, gap);
        std::string value = gap == std::string::npos ? std::string() : trim(line.substr(gap));
        std::string origin = path + ":" + std::to_string(number);
        const flag_row *row = find_flag(name);
        if (row == nullptr || row->command_line_only) {
            std::cerr << "tolve-server: " << origin << ": unknown setting " << name << "\n";
            return false;
        }
        out.push_back({row, value, origin});
    }
    return true;
}

bool apply_settings(const std::vector<setting> &settings, options &opt) {
    for (const setting &s : settings) {
        std::string problem = s.row->set(opt, s.value);
        if (!problem.empty()) {
            std::cerr << "tolve-server: invalid value for " << s.origin << ": '" << s.value << "' (" << problem
                      << ")\n";
            return false;
        }
    }
    return true;
}

// Reads the password into `password` (empty: none); the exit code to leave
// with when it cannot be read or is set but empty, which would otherwise
// start an open server while the operator believes it is protected.
std::optional<int> read_password(const options &opt, std::string &password) {
    if (opt.password_file.empty()) {
        const char *env = std::getenv("TOLVE_PASSWORD");
        if (env != nullptr && *env == '\0') {
            std::cerr << "tolve-server: TOLVE_PASSWORD is set but empty; refusing to start without the password "
                         "it was meant to set (unset it to run without a password)\n";
            return 1;
        }
        password = env != nullptr ? env : "";
        return std::nullopt;
    }
    std::ifstream in(opt.password_file, std::ios::binary);
    if (!in) {
        std::cerr << "tolve-server: cannot read password file " << opt.password_file << ": " << std::strerror(errno)
                  << "\n";
        return 2;
    }
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    if (password.empty()) {
        std::cerr << "tolve-server: the first line of the password file " << opt.password_file
                  << " is empty; refusing to start without the password it was meant to set\n";
        return 1;
    }
    return std::nullopt;
}

bool is_loopback(const std::string &address) { return address.starts_with("127."); }

// Hands the address and HTTP settings to the library; false (after saying
// why) when it refuses them.
bool hand_settings_to_library(const options &opt, const std::string &password) {
    if (tolve_set_bind_address(opt.bind.c_str()) != 0 ||
        tolve_set_http_access(opt.cors_origin.c_str(), opt.http_hosts.c_str()) != 0) {
        std::cerr << "tolve-server: " << tolve_last_error() << "\n";
        return false;
    }
    if (!is_loopback(opt.bind) && password.empty())
        std::cerr << "tolve-server: warning: listening on " << opt.bind
                  << " without a password: anyone who can reach this address can read and change the data\n";
    return true;
}

// Returns the exit code to leave with when the arguments say so (help,
// version or an error), or nothing to go on.
std::optional<int> parse_args(int argc, char **argv, options &opt) {
    std::vector<setting> from_command_line;
    if (!read_command_line(argc, argv, from_command_line) || !apply_settings(from_command_line, opt)) {
        std::cerr << "Run tolve-server --help for the list of options.\n";
        return 2;
    }
    if (opt.show_help) {
        std::cout << usage();
        return 0;
    }
    if (opt.show_version) {
        std::cout << "tolve-server " << tolve_version() << "\n";
        return 0;
    }
    if (!opt.config_file.empty()) {
        std::vector<setting> from_file;
        if (!read_config_file(opt.config_file, from_file)) return 2;
        // The file first, so that what the command line says wins.
        options merged;
        if (!apply_settings(from_file, merged) || !apply_settings(from_command_line, merged)) return 2;
        opt = merged;
    }
    return std::nullopt;
}

// Prints one library message to standard error with a UTC timestamp
// (millisecond precision), when its level is wanted. The library serialises
// the calls, so lines never interleave.
void print_log_message(tolve_log_level level, const char *message, void *user) {
    const auto wanted = *static_cast<const tolve_log_level *>(user);
    if (level > wanted) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
    std::fprintf(stderr, "%s.%03ldZ %s: %s\n", stamp, now.tv_nsec / 1000000, kLevelNames[level], message);
}

// Each client holds a descriptor: lift the soft limit as far as the hard one
// allows when the default would not cover the clients asked for.
void raise_descriptor_limit(int maxclients) {
    constexpr rlim_t kReserved = 32;  // listening socket, command log, standard streams, ...
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = rlim_t(maxclients) + kReserved;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    if (limit.rlim_cur < wanted)
        std::cerr << "tolve-server: the descriptor limit " << limit.rlim_cur << " allows fewer than " << maxclients
                  << " clients\n";
}

bool write_pidfile(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "w");
    if (f == nullptr) {
        std::cerr << "tolve-server: cannot write pid file " << path << ": " << std::strerror(errno) << "\n";
        return false;
    }
    std::fprintf(f, "%ld\n", long(::getpid()));
    if (std::fclose(f) != 0) {
        std::cerr << "tolve-server: cannot write pid file " << path << ": " << std::strerror(errno) << "\n";
        ::unlink(path.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    options opt;
    if (std::optional<int> code = parse_args(argc, argv, opt)) return *code;
    std::string password;
    if (std::optional<int> code = read_password(opt, password)) return *code;
    if (!hand_settings_to_library(opt, password)) return 2;

    // Block the stop signals before the server's thread exists, so it
    // inherits the mask and only sigwait below receives them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    raise_descriptor_limit(opt.maxclients);
    tolve_set_maxclients(opt.maxclients);
    tolve_set_client_output_limit_mb(opt.client_output_limit_mb);
    tolve_set_client_input_limit_mb(opt.client_input_limit_mb);
    tolve_set_memcached_port(opt.memcached_port);
    tolve_set_memcached_max_item_mb(opt.memcached_max_item_mb);
    tolve_set_log_fsync(opt.log_fsync.c_str());
    tolve_set_log_handler(print_log_message, &opt.loglevel);

    const char *password_arg = password.empty() ? nullptr : password.c_str();
    const char *log_path = opt.log_path.empty() ? nullptr : opt.log_path.c_str();
    if (tolve_server_start(opt.port, password_arg, opt.maxmemory_mb, log_path) != 0) {
        std::cerr << "tolve-server: " << tolve_last_error() << "\n";
        return 1;
    }
    if (!opt.pidfile.empty() && !write_pidfile(opt.pidfile)) {
        tolve_server_stop();
        return 1;
    }
    std::cout << "tolve-server " << tolve_version() << " listening on " << opt.bind << ":" << opt.port
              << (opt.memcached_port > 0 ? ", memcached protocol on port " + std::to_string(opt.memcached_port) : "")
              << (password_arg ? " (password required)" : "") << (log_path ? ", command log " + opt.log_path : "")
              << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::cout << "tolve-server: " << (signal_number == SIGINT ? "SIGINT" : "SIGTERM") << " received, stopping"
              << std::endl;
    tolve_server_stop();
    tolve_set_log_handler(nullptr, nullptr);
    if (!opt.pidfile.empty()) ::unlink(opt.pidfile.c_str());
    std::cout << "tolve-server stopped" << std::endl;
    return 0;
}
