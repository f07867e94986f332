// tolve-server: runs the cache server in the foreground until SIGINT or
// SIGTERM.
//
// The password is read from a file or from the environment, never from the
// command line, where other users could read it in the process list.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <sstream>
#include <string>

#include "tolve.h"

namespace {

struct options {
    int port = 6379;
    int maxmemory_mb = 0;
    std::string log_path;
    std::string password;
    std::string bind = "127.0.0.1";
    std::string cors_origin;
    std::string http_hosts;  // comma separated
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
            opt.http_hosts += (opt.http_hosts.empty() ? "" : ",") + std::string(value);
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
    return 0;
}
