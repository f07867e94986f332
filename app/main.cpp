// tolve-server: runs the cache server in the foreground until SIGINT or
// SIGTERM.
//
// The password is read from a file or from the environment, never from the
// command line, where other users could read it in the process list.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <sys/resource.h>
#include <sstream>
#include <string>

#include "tolve.h"

namespace {

struct options {
    int port = 6379;
    int maxmemory_mb = 0;
    int maxclients = 128;
    int client_output_limit_mb = 256;
    int client_input_limit_mb = 512;
    std::string log_path;
    std::string password;
    std::string bind = "127.0.0.1";
    std::string cors_origin;
    std::string http_hosts;  // comma separated
    tolve_log_level loglevel = TOLVE_LOG_NOTICE;
};

constexpr const char *kUsage =
    "Usage: tolve-server [options]\n"
    "\n"
    "Runs the in-memory cache server until interrupted (SIGINT or SIGTERM).\n"
    "\n"
    "Options:\n"
    "  --port N              TCP port to listen on (default 6379)\n"
    "  --bind ADDR           IPv4 address to listen on; 0.0.0.0 for every address\n"
    "                        (default 127.0.0.1: this machine only)\n"
    "  --maxmemory-mb N      memory limit of the keyspace in MiB; least recently used keys\n"
    "                        are evicted above it (default 0: no limit)\n"
    "  --log PATH            append every data-changing command to the command log at PATH\n"
    "                        and replay it at start (default: no log, data lives in memory only)\n"
    "  --password-file PATH  require clients to authenticate with the password stored in PATH\n"
    "                        (the first line, which must not be empty; a trailing line end\n"
    "                        is ignored)\n"
    "  --http-cors-origin ORIGIN\n"
    "                        let pages of ORIGIN (scheme://host[:port], exact) read HTTP answers;\n"
    "                        browser requests from other sites are refused\n"
    "  --http-host NAME      accept HTTP requests addressed to NAME besides IP addresses and\n"
    "                        localhost when no password is set (may be repeated)\n"
    "  --loglevel LEVEL      print the server's messages of this level and more severe ones to\n"
    "                        standard error: error, warning, notice or debug (default notice)\n"
    "  --maxclients N        serve at most N clients at once; more are refused (default 128)\n"
    "  --client-output-limit-mb N\n"
    "                        close a client that leaves more than N MiB of replies unread\n"
    "                        (default 256; 0: no limit)\n"
    "  --client-input-limit-mb N\n"
    "                        close a client whose unanswered input exceeds N MiB (default 512)\n"
    "  --help                print this text and exit\n"
    "\n"
    "Environment:\n"
    "  TOLVE_PASSWORD        password to require when --password-file is not given (not empty)\n";

bool parse_int(const char *text, int min, int max, int *out) {
    char *end = nullptr;
    long v = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || v < min || v > max) return false;
    *out = int(v);
    return true;
}

constexpr const char *kLevelNames[] = {"error", "warning", "notice", "debug"};

bool parse_loglevel(const char *text, tolve_log_level *out) {
    for (int level = TOLVE_LOG_ERROR; level <= TOLVE_LOG_DEBUG; ++level) {
        if (std::strcmp(text, kLevelNames[level]) == 0) {
            *out = static_cast<tolve_log_level>(level);
            return true;
        }
    }
    return false;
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

std::optional<std::string> read_password_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// Returns the exit code to leave with when the arguments say so (help or
// error), or nothing to go on.
std::optional<int> parse_args(int argc, char **argv, options &opt) {
    std::string password_file;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc) {
            std::cerr << "tolve-server: " << arg << (arg.starts_with("--") ? " needs a value\n" : ": unknown option\n")
                      << kUsage;
            return 2;
        }
        const char *value = argv[++i];
        bool ok = true;
        if (arg == "--port")
            ok = parse_int(value, 1, 65535, &opt.port);
        else if (arg == "--maxmemory-mb")
            ok = parse_int(value, 0, 2147483647, &opt.maxmemory_mb);
        else if (arg == "--log")
            opt.log_path = value;
        else if (arg == "--password-file")
            password_file = value;
        else if (arg == "--bind")
            opt.bind = value;
        else if (arg == "--http-cors-origin")
            opt.cors_origin = value;
        else if (arg == "--http-host")
            opt.http_hosts.append(opt.http_hosts.empty() ? "" : ",").append(value);
        else if (arg == "--loglevel")
            ok = parse_loglevel(value, &opt.loglevel);
        else if (arg == "--maxclients")
            ok = parse_int(value, 1, 1000000, &opt.maxclients);
        else if (arg == "--client-output-limit-mb")
            ok = parse_int(value, 0, 2147483647, &opt.client_output_limit_mb);
        else if (arg == "--client-input-limit-mb")
            ok = parse_int(value, 1, 2147483647, &opt.client_input_limit_mb);
        else {
            std::cerr << "tolve-server: unknown option " << arg << "\n" << kUsage;
            return 2;
        }
        if (!ok) {
            std::cerr << "tolve-server: invalid value for " << arg << ": " << value << "\n";
            return 2;
        }
    }
    if (!password_file.empty()) {
        std::optional<std::string> pw = read_password_file(password_file);
        if (!pw) {
            std::cerr << "tolve-server: cannot read password file " << password_file << "\n";
            return 2;
        }
        // An empty first line would otherwise start an open server while the
        // operator believes it is protected.
        if (pw->empty()) {
            std::cerr << "tolve-server: the first line of the password file " << password_file
                      << " is empty; refusing to start without the password it was meant to set\n";
            return 1;
        }
        opt.password = *pw;
    } else if (const char *env = std::getenv("TOLVE_PASSWORD")) {
        if (*env == '\0') {
            std::cerr << "tolve-server: TOLVE_PASSWORD is set but empty; refusing to start without the password "
                         "it was meant to set (unset it to run without a password)\n";
            return 1;
        }
        opt.password = env;
    }
    return std::nullopt;
}

bool is_loopback(const std::string &address) { return address.starts_with("127."); }

// Hands the address and HTTP settings to the library; false (after saying
// why) when it refuses them.
bool apply_settings(const options &opt) {
    if (tolve_set_bind_address(opt.bind.c_str()) != 0 ||
        tolve_set_http_access(opt.cors_origin.c_str(), opt.http_hosts.c_str()) != 0) {
        std::cerr << "tolve-server: " << tolve_last_error() << "\n";
        return false;
    }
    if (!is_loopback(opt.bind) && opt.password.empty())
        std::cerr << "tolve-server: warning: listening on " << opt.bind
                  << " without a password: anyone who can reach this address can read and change the data\n";
    return true;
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
        std::cerr << "tolve-server: the descriptor limit " << limit.rlim_cur << " allows fewer than "
                  << maxclients << " clients\n";
}

}  // namespace

int main(int argc, char **argv) {
    options opt;
    if (std::optional<int> code = parse_args(argc, argv, opt)) return *code;
    if (!apply_settings(opt)) return 2;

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

    tolve_set_log_handler(print_log_message, &opt.loglevel);

    const char *password = opt.password.empty() ? nullptr : opt.password.c_str();
    const char *log_path = opt.log_path.empty() ? nullptr : opt.log_path.c_str();
    if (tolve_server_start(opt.port, password, opt.maxmemory_mb, log_path) != 0) {
        std::cerr << "tolve-server: " << tolve_last_error() << "\n";
        return 1;
    }
    std::cout << "tolve-server " << tolve_version() << " listening on " << opt.bind << ":" << opt.port
              << (password ? " (password required)" : "") << (log_path ? ", command log " + opt.log_path : "")
              << std::endl;

    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    tolve_server_stop();
    tolve_set_log_handler(nullptr, nullptr);
    return 0;
}
