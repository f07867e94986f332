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
#define RUN_STEP(result_var, ...)                                                                            \
    process_result result_var = run_process(__VA_ARGS__);                                                    \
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

}  // namespace

// Building Tolve is the costly part, so one test covers the tree and both
// ways of building against it.
TEST(InstallTree, HoldsThePackageAndTheExamplesBuildAgainstIt) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::string build = dir.file("build"), prefix = dir.file("prefix");
    RUN_STEP(configure, {kCmake, "-S", kSource, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                         "-DTOLVE_TESTS=OFF", "-DCMAKE_INSTALL_PREFIX=/usr/local"},
             {.timeout_s = 120});
    RUN_STEP(compile, {kCmake, "--build", build, "-j", jobs()}, {.timeout_s = 600});
    // The prefix given at install time, not the configured one, must rule.
    RUN_STEP(install, {kCmake, "--install", build, "--prefix", prefix}, {.timeout_s = 120});

    EXPECT_TRUE(fs::is_regular_file(prefix + "/lib/libtolve.so.1.3.2"));
    EXPECT_EQ(fs::read_symlink(prefix + "/lib/libtolve.so.1"), "libtolve.so.1.3.2");
    EXPECT_EQ(fs::read_symlink(prefix + "/lib/libtolve.so"), "libtolve.so.1");
    for (const char *file : {"/include/tolve.h", "/lib/pkgconfig/tolve.pc", "/lib/cmake/tolve/tolveConfig.cmake",
                             "/lib/cmake/tolve/tolveConfigVersion.cmake", "/share/doc/tolve/LICENSE"})
        EXPECT_TRUE(fs::is_regular_file(prefix + file)) << file;
    // The installed programs find the installed library without help.
    process_result server = run_process({prefix + "/bin/tolve-server", "--version"});
    EXPECT_EQ(server.status, 0) << server.err;
    EXPECT_EQ(server.out, "tolve-server 1.3.2\n");
    process_result cli = run_process({prefix + "/bin/tolve-cli", "--version"});
    EXPECT_EQ(cli.status, 0) << cli.err;

    std::string pkg_config = find_on_path("pkg-config");
    if (pkg_config.empty()) {
        ADD_FAILURE() << "pkg-config is missing (make deps installs it)";
    } else {
        const std::vector<std::string> env = {"PKG_CONFIG_PATH=" + prefix + "/lib/pkgconfig"};
        RUN_STEP(flags, {pkg_config, "--cflags", "--libs", "tolve"}, {.env = env});
        RUN_STEP(libdir, {pkg_config, "--variable=libdir", "tolve"}, {.env = env});
        // The README's link lines, word for word apart from the paths.
        std::vector<std::string> cc = {TOLVE_C_COMPILER, kSource + "/examples/host_program.c", "-o",
                                       dir.file("host_program")};
        std::vector<std::string> cxx = {TOLVE_CXX_COMPILER, "-std=c++20", kSource + "/examples/engine.cpp", "-o",
                                        dir.file("engine")};
        std::string words = flags.out.substr(0, flags.out.find('\n'));
        for (size_t pos = 0; pos < words.size();) {
            size_t end = words.find(' ', pos);
            if (end == std::string::npos) end = words.size();
            if (end > pos) {
                cc.push_back(words.substr(pos, end - pos));
                cxx.push_back(words.substr(pos, end - pos));
            }
            pos = end + 1;
        }
        std::string libdir_path = libdir.out.substr(0, libdir.out.find('\n'));
        cc.push_back("-Wl,-rpath," + libdir_path);
        RUN_STEP(build_c, cc);
        RUN_STEP(build_cxx, cxx);
        expect_host_program_serves(dir.file("host_program"));
        // Without a run path, the loader needs to be told where the library is.
        expect_engine_runs(dir.file("engine"), {"LD_LIBRARY_PATH=" + libdir_path});
    }

    std::string examples = dir.file("examples");
    RUN_STEP(configure_examples, {kCmake, "-S", kSource + "/examples", "-B", examples, "-G", "Ninja",
                         "-DCMAKE_PREFIX_PATH=" + prefix},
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
    write_file(dir.file("CMakeLists.txt"), "cmake_minimum_required(VERSION 3.21)\n"
                                           "project(host LANGUAGES C CXX)\n"
                                           "add_subdirectory(\"" + kSource + "\" tolve)\n"
                                           "add_executable(host \"" + kSource + "/examples/host_program.c\")\n"
                                           "target_link_libraries(host PRIVATE tolve::tolve)\n");
    RUN_STEP(configure, {kCmake, "-S", dir.path(), "-B", dir.file("build"), "-G", "Ninja"}, {.timeout_s = 120});
    std::string cache = read_file(dir.file("build/CMakeCache.txt"));
    EXPECT_NE(cache.find("TOLVE_TESTS:BOOL=OFF"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.file("build/tolve/tests")));
}
