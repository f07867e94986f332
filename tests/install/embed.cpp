// What a project that embeds Tolve does: configure and build Tolve on its
// own (no tests), install it into a prefix, then build the two examples
// against the installed tree, once through pkg-config and once through
// find_package(tolve CONFIG), and run them.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "test_files.h"
#include "test_process.h"
#include "test_server.h"

namespace fs = std::filesystem;
using namespace tolve::test;

namespace {

const std::string kSource = TOLVE_SOURCE_DIR;
const std::string kCmake = TOLVE_CMAKE_COMMAND;

std::string jobs() { return std::to_string(std::max(2u, std::thread::hardware_concurrency())); }

// Runs a build step; on failure the test stops with the tool's own output.
#define RUN_STEP(result_var, ...)                         \
    process_result result_var = run_process(__VA_ARGS__); \
    ASSERT_EQ(result_var.status, 0) << result_var.out << result_var.err

void expect_host_program_serves(const std::string &program, const std::vector<std::string> &env = {}) {
    process_result run = run_process({program, std::to_string(pick_free_port())}, {.env = env, .timeout_s = 30});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("greeting = hello from the host"), std::string::npos) << run.out;
}

void expect_engine_runs(const std::string &program, const std::vector<std::string> &env = {}) {
    process_result run = run_process({program}, {.env = env, .timeout_s = 30});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "greeting = hi\nqueue[0] = one\nqueue[1] = two\nqueue[2] = three\n");
}

// Building Tolve is the costly part, so one test covers the tree and both
// ways of building against it.
// The words of a command's first output line (pkg-config's flags).
std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t end = line.find_first_of(" \n", pos);
        if (end == std::string::npos) end = line.size();
        if (end > pos) words.push_back(line.substr(pos, end - pos));
        if (end < line.size() && line[end] == '\n') break;
        pos = end + 1;
    }
    return words;
}

struct readme_program {
    std::string language;  // "c" or "cpp"
    std::string code;
};

// The README's fenced C and C++ blocks that are whole programs.
std::vector<readme_program> readme_programs() {
    std::vector<readme_program> programs;
    std::string text = read_file(kSource + "/README.md");
    for (size_t at = text.find("\n```c"); at != std::string::npos; at = text.find("\n```c", at + 1)) {
        size_t line_end = text.find('\n', at + 1);
        std::string language = text.substr(at + 4, line_end - at - 4);
        size_t close = text.find("\n```", line_end);
        if (close == std::string::npos || (language != "c" && language != "cpp")) continue;
        std::string code = text.substr(line_end + 1, close - line_end);
        if (code.find("int main(") != std::string::npos) programs.push_back({language, code});
        at = close;
    }
    return programs;
}

}  // namespace

// Building Tolve is the costly part, so one test covers the tree and both
// ways of building against it.
TEST(InstallTree, HoldsThePackageAndTheExamplesBuildAgainstIt) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string build = dir.file("build"), prefix = dir.file("prefix");
    RUN_STEP(configure,
             {kCmake, "-S", kSource, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release", "-DTOLVE_TESTS=OFF",
              "-DCMAKE_INSTALL_PREFIX=/usr/local"},
             {.timeout_s = 120});
    RUN_STEP(compile, {kCmake, "--build", build, "-j", jobs()}, {.timeout_s = 600});
    // The prefix given at install time, not the configured one, must rule.
    RUN_STEP(install, {kCmake, "--install", build, "--prefix", prefix}, {.timeout_s = 120});

    EXPECT_TRUE(fs::is_regular_file(prefix + "/lib/libtolve.so.1.3.2"));
    EXPECT_EQ(fs::read_symlink(prefix + "/lib/libtolve.so.1"), "libtolve.so.1.3.2");
    EXPECT_EQ(fs::read_symlink(prefix + "/lib/libtolve.so"), "libtolve.so.1");
    for (const char *file :
         {"/bin/tolve-server", "/bin/tolve-cli", "/bin/tolve-bench", "/include/tolve.h", "/lib/pkgconfig/tolve.pc",
          "/lib/cmake/tolve/tolveConfig.cmake", "/lib/cmake/tolve/tolveConfigVersion.cmake", "/share/doc/tolve/LICENSE",
          "/share/doc/tolve/THIRD-PARTY-NOTICES"})
        EXPECT_TRUE(fs::is_regular_file(prefix + file)) << file;
    // The installed programs find the installed library without help.
    process_result server = run_process({prefix + "/bin/tolve-server", "--version"});
    EXPECT_EQ(server.status, 0) << server.err;
    EXPECT_EQ(server.out, std::string("tolve-server ") + tolve_version() + "\n");
    // The client does not link the library; its version must still agree.
    process_result cli = run_process({prefix + "/bin/tolve-cli", "--version"});
    EXPECT_EQ(cli.out, std::string("tolve-cli ") + tolve_version() + "\n") << cli.err;

    std::string pkg_config = find_on_path("pkg-config");
    ASSERT_FALSE(pkg_config.empty()) << "pkg-config is missing (make test installs it)";
    const std::vector<std::string> env = {"PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig"};
    RUN_STEP(flags, {pkg_config, "--cflags", "--libs", "tolve"}, {.env = env});
    RUN_STEP(libdir, {pkg_config, "--variable=libdir", "tolve"}, {.env = env});
    const std::string libdir_path = words_of(libdir.out).at(0);
    // The README's link line: cc SOURCE $(pkg-config --cflags --libs tolve) -Wl,-rpath,LIBDIR -o OUT
    auto compile_with_pkg_config = [&](const std::string &source, const std::string &out, bool rpath = true) {
        bool is_c = source.ends_with(".c");
        std::vector<std::string> args = {is_c ? TOLVE_C_COMPILER : TOLVE_CXX_COMPILER};
        if (!is_c) args.push_back("-std=c++20");
        args.push_back(source);
        for (const std::string &w : words_of(flags.out)) args.push_back(w);
        if (rpath) args.push_back("-Wl,-rpath," + libdir_path);
        args.insert(args.end(), {"-o", out});
        return run_process(args, {.timeout_s = 120});
    };
    process_result host_build = compile_with_pkg_config(kSource + "/examples/host_program.c", dir.file("host"));
    ASSERT_EQ(host_build.status, 0) << host_build.err;
    expect_host_program_serves(dir.file("host"));
    // Without a run path, the loader must be told where the library is.
    process_result engine_build = compile_with_pkg_config(kSource + "/examples/engine.cpp", dir.file("engine"), false);
    ASSERT_EQ(engine_build.status, 0) << engine_build.err;
    expect_engine_runs(dir.file("engine"), {"LD_LIBRARY_PATH=" + libdir_path});

    // The README's two whole programs compile and link exactly as printed.
    std::vector<readme_program> programs = readme_programs();
    EXPECT_EQ(programs.size(), 2u);
    for (size_t i = 0; i < programs.size(); ++i) {
        std::string source = dir.file("readme" + std::to_string(i) + "." + programs[i].language);
        write_file(source, programs[i].code);
        process_result built = compile_with_pkg_config(source, source + ".out");
        EXPECT_EQ(built.status, 0) << programs[i].code << built.err;
    }

    std::string examples = dir.file("examples");
    RUN_STEP(configure_examples,
             {kCmake, "-S", kSource + "/examples", "-B", examples, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix},
             {.timeout_s = 120});
    RUN_STEP(compile_examples, {kCmake, "--build", examples}, {.timeout_s = 300});
    expect_host_program_serves(examples + "/host_program");
    expect_engine_runs(examples + "/engine");
}

// A project that adds Tolve with add_subdirectory() must not inherit our
// tests (and their GoogleTest dependency).
TEST(EmbeddedBuild, SubdirectoryLeavesTheTestsOut) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    write_file(dir.file("CMakeLists.txt"),
               "cmake_minimum_required(VERSION 3.21)\n"
               "project(host LANGUAGES C CXX)\n"
               "add_subdirectory(\"" +
                   kSource +
                   "\" tolve)\n"
                   "add_executable(host \"" +
                   kSource +
                   "/examples/host_program.c\")\n"
                   "target_link_libraries(host PRIVATE tolve::tolve)\n");
    RUN_STEP(configure, {kCmake, "-S", dir.path(), "-B", dir.file("build"), "-G", "Ninja"}, {.timeout_s = 120});
    std::string cache = read_file(dir.file("build/CMakeCache.txt"));
    EXPECT_NE(cache.find("TOLVE_TESTS:BOOL=OFF"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.file("build/tolve/tests")));
}
