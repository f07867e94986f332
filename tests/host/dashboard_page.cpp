// The /dashboard page and its files as the server answers them: each file's
// bytes exactly as built in (the page with its files' content tags written
// in), the headers that keep it to its own origin and set its caching, and
// that the files need no password while the figures do.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "host/dashboard_files.h"
#include "host/http.h"
#include "test_files.h"
#include "test_server.h"

namespace tolve {
namespace {

using test::read_file;

constexpr std::string_view kPolicy =
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' data:; base-uri 'none'; form-action 'none'; frame-ancestors 'none'\r\n";
constexpr std::string_view kLongCache = "Cache-Control: public, max-age=31536000, immutable\r\n";
constexpr std::string_view kRevalidate = "Cache-Control: no-cache\r\n";

http_answer respond(const std::string &method, const std::string &target, const std::string &headers = {}) {
    const std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n";
    return http_respond(http_parse(request, http_scan(request)));
}

struct served_file {
    const char *path;
    const embedded_file *file;
    const char *name;  // as the page names it in "@tag:NAME@"
    std::string source;
    const char *content_type;
    std::string_view cache;
};

std::vector<served_file> served_files() {
    const std::string dir = TOLVE_DASHBOARD_DIR;
    return {
        {"/dashboard", &kDashboardPage, "dashboard.html", dir + "/dashboard.html", "text/html; charset=utf-8",
         kRevalidate},
        {"/dashboard/dashboard.js", &kDashboardScript, "dashboard.js", dir + "/dashboard.js",
         "text/javascript; charset=utf-8", kLongCache},
        {"/dashboard/dashboard.css", &kDashboardStyle, "dashboard.css", dir + "/dashboard.css",
         "text/css; charset=utf-8", kLongCache},
        {"/dashboard/chart.js", &kDashboardChart, "chart.js", TOLVE_CHARTJS, "text/javascript; charset=utf-8",
         kLongCache},
    };
}

// The page's source with every "@tag:NAME@" replaced by that file's tag, as
// the build writes it.
std::string page_as_built() {
    std::string page = read_file(std::string(TOLVE_DASHBOARD_DIR) + "/dashboard.html");
    for (const served_file &f : served_files()) {
        const std::string mark = std::string("@tag:") + f.name + "@";
        for (size_t at = page.find(mark); at != std::string::npos; at = page.find(mark, at))
            page.replace(at, mark.size(), f.file->tag);
    }
    return page;
}

TEST(DashboardPage, EachFileIsServedAsBuiltInWithItsHeaders) {
    test::TestServer server;
    std::vector<std::string_view> tags;
    for (const served_file &f : served_files()) {
        SCOPED_TRACE(f.path);
        const http_answer a = respond("GET", f.path);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.content_type, f.content_type);
        const std::string expected = f.file == &kDashboardPage ? page_as_built() : read_file(f.source);
        ASSERT_FALSE(expected.empty()) << "cannot read " << f.source;
        EXPECT_TRUE(a.body == expected) << "the bytes served differ from " << f.source;
        EXPECT_EQ(a.extra_headers, std::string(kPolicy) +
                                       "X-Content-Type-Options: nosniff\r\nReferrer-Policy: no-referrer\r\n"
                                       "X-Frame-Options: DENY\r\n" +
                                       std::string(f.cache));
        EXPECT_TRUE(std::regex_match(std::string(f.file->tag), std::regex("[0-9a-f]{16}"))) << f.file->tag;
        tags.push_back(f.file->tag);
        // A query (the page's ?v=tag) does not change the answer.
        EXPECT_TRUE(respond("GET", std::string(f.path) + "?v=old").body == a.body);
    }
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::adjacent_find(tags.begin(), tags.end()), tags.end()) << "two files share a tag";
}

// Every address in the page is a file of this server named with the tag of
// the bytes it serves (or an inline data: icon), so the year-long cache can
// never hand out an old file under a new page; the page's own script and
// style name no host at all.
TEST(DashboardPage, NamesOnlyThisServersFilesByTheirCurrentTags) {
    test::TestServer server;
    const std::string page = respond("GET", "/dashboard").body;
    const std::regex address(R"re((?:src|href)="([^"]*)")re");
    int files = 0;
    for (auto it = std::sregex_iterator(page.begin(), page.end(), address); it != std::sregex_iterator(); ++it) {
        const std::string target = (*it)[1];
        if (target.starts_with("data:")) continue;
        const size_t query = target.find("?v=");
        ASSERT_NE(query, std::string::npos) << target << " carries no tag";
        const std::string path = target.substr(0, query);
        ASSERT_TRUE(path.starts_with("/dashboard/")) << target;
        bool found = false;
        for (const served_file &f : served_files()) {
            if (path != f.path) continue;
            found = true;
            EXPECT_EQ(target.substr(query + 3), f.file->tag) << target;
        }
        EXPECT_TRUE(found) << target << " is not served";
        ++files;
    }
    EXPECT_EQ(files, 3) << "the page loads its script, its style and the chart code";
    for (std::string_view own : {kDashboardScript.bytes, kDashboardStyle.bytes}) {
        EXPECT_EQ(own.find("http://"), std::string_view::npos);
        EXPECT_EQ(own.find("https://"), std::string_view::npos);
        EXPECT_EQ(own.find("//127."), std::string_view::npos);
    }
}

// The files hold no data: a server with a password serves them to anyone
// (the page then asks for the password), while its figures want it.
TEST(DashboardPage, FilesNeedNoPasswordButTheFiguresDo) {
    test::TestServer server({.password = "s3cret"});
    for (const served_file &f : served_files()) EXPECT_EQ(respond("GET", f.path).status, 200) << f.path;
    EXPECT_EQ(respond("GET", "/dashboard/data").status, 401);
    EXPECT_EQ(respond("GET", "/dashboard/data", "Authorization: Bearer s3cret\r\n").status, 200);
    // Only GET serves them; other sites' pages cannot read them either.
    EXPECT_EQ(respond("POST", "/dashboard", "Content-Length: 0\r\n").status, 404);
    EXPECT_EQ(respond("GET", "/dashboard", "Sec-Fetch-Site: cross-site\r\n").status, 403);
    EXPECT_EQ(respond("GET", "/dashboard/", "").status, 404);
}

}  // namespace
}  // namespace tolve
