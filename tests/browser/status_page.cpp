// A real browser against a running server: headless Chromium loads the
// status page from 127.0.0.1, the test checks its title, follows the
// "/health" link found in the page and checks what the browser shows there.
// A screenshot of the page is kept under the build directory
// (browser/status.png beside the test binary).
//
// When Chromium is missing it is installed from the distribution's packages
// if the test runs as root; otherwise the test is skipped with a message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "chromium.h"
#include "test_server.h"

namespace tolve {
namespace {

using test::ensure_chromium;
using test::run_result;
using test::TempDir;
using test::TestServer;

constexpr int kBrowserTimeoutS = 90;

class Browser {
  public:
    std::vector<std::string> command(const std::vector<std::string> &action, const std::string &url) const {
        std::vector<std::string> args = {"chromium"};
        const std::vector<std::string> flags = test::chromium_flags(profile_.path());
        args.insert(args.end(), flags.begin(), flags.end());
        args.insert(args.end(), action.begin(), action.end());
        args.push_back(url);
        return args;
    }
    run_result dump_dom(const std::string &url) const {
        return test::run_program(command({"--dump-dom"}, url), kBrowserTimeoutS);
    }
    run_result screenshot(const std::string &url, const std::string &path) const {
        return test::run_program(command({"--screenshot=" + path, "--window-size=800,600"}, url), kBrowserTimeoutS);
    }

  private:
    TempDir profile_;  // a fresh profile for every run of the test
};

// The href of the first link whose target ends in suffix.
std::optional<std::string> find_link(const std::string &dom, const std::string &suffix) {
    for (size_t at = dom.find("href=\""); at != std::string::npos; at = dom.find("href=\"", at + 1)) {
        const size_t start = at + 6;
        const size_t end = dom.find('"', start);
        if (end == std::string::npos) break;
        const std::string href = dom.substr(start, end - start);
        if (href.ends_with(suffix)) return href;
    }
    return std::nullopt;
}

TEST(BrowserStatusPage, ShowsTheTitleAndTheHealthLinkWorks) {
    if (const std::optional<std::string> reason = ensure_chromium()) GTEST_SKIP() << *reason;
    TestServer server;
    ASSERT_TRUE(server.running());
    const std::string origin = "http://127.0.0.1:" + std::to_string(server.port());
    Browser browser;

    const run_result page = browser.dump_dom(origin + "/");
    ASSERT_EQ(page.status, 0) << "chromium failed to load the status page";
    EXPECT_NE(page.out.find("<title>tamberlo-tolve</title>"), std::string::npos) << page.out;

    const std::optional<std::string> link = find_link(page.out, "/health");
    ASSERT_TRUE(link.has_value()) << page.out;
    // Relative links resolve against the page's origin.
    const std::string health_url = link->starts_with("/") ? origin + *link : *link;
    ASSERT_TRUE(health_url.starts_with(origin)) << health_url;
    const run_result health = browser.dump_dom(health_url);
    ASSERT_EQ(health.status, 0) << "chromium failed to load " << health_url;
    EXPECT_NE(health.out.find("{\"status\":\"ok\"}"), std::string::npos) << health.out;

    const std::string shot = (test::browser_artifact_dir() / "status.png").string();
    std::filesystem::remove(shot);
    const run_result taken = browser.screenshot(origin + "/", shot);
    EXPECT_EQ(taken.status, 0);
    std::ifstream png(shot, std::ios::binary);
    std::string signature(8, '\0');
    png.read(signature.data(), 8);
    EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n") << "no screenshot at " << shot;
}

}  // namespace
}  // namespace tolve
