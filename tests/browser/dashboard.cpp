// The /dashboard page in a real browser: headless Chromium, driven through
// its DevTools protocol, opens the page of a server under a bounded load and
// the test reads what the page shows through the DOM: live figures that
// agree with /stats, charts that have been drawn, the key browser listing
// and opening keys, deleting only after confirmation, and a password that
// keeps every figure off the page until it is entered.
//
// The same page also runs in Firefox (ESR), driven through WebDriver BiDi:
// figures, a chart, the key browser and the phone width.
//
// Screenshots are kept in the build tree (browser/dashboard-*.png beside the
// test binary); the test prints their paths. Without Chromium (and not
// root to install it), or without Firefox, the tests are skipped with a
// message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chromium.h"
#include "devtools.h"
#include "eventually.h"
#include "test_client.h"
#include "test_server.h"
#include "tolve.h"
#include "webdriver_bidi.h"

namespace tolve {
namespace {

using namespace std::chrono_literals;
using test::DevTools;
using test::eventually;
using test::FirefoxBidi;
using test::json_quote;
using test::json_reader;
using test::json_value;
using test::ServerOptions;
using test::TestClient;
using test::TestServer;

constexpr auto kPageWait = 20s;
constexpr int kLoadKeys = 50;
// The load stops at whichever comes first: this many commands, this long,
// or the end of the test.
constexpr int kLoadCommandsMax = 20000000;
constexpr auto kLoadTimeMax = 120s;

// ---- the server side -----------------------------------------------------------------

// One HTTP GET over loopback; the body as JSON.
std::optional<json_value> get_json(int port, const std::string &target, const std::string &headers = {}) {
    TestClient c(port);
    c.send_raw("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    if (!c.closed_within(5000)) return std::nullopt;
    const std::string &answer = c.received();
    const size_t body = answer.find("\r\n\r\n");
    if (body == std::string::npos) return std::nullopt;
    return json_reader::parse(std::string_view(answer).substr(body + 4));
}

double number_of(const json_value &object, const std::string &member) {
    const json_value &v = object[member];
    return v.is(json_value::kind::number) ? v.number : NAN;
}

// Keys of every kind the key browser shows, plus the keys the load rewrites
// (all created up front, so the number of keys holds still under the load).
void seed(int port, const std::string &password = {}) {
    TestClient c(port);
    if (!password.empty()) c.cmd({"AUTH", password});
    c.cmd({"HSET", "dash:user:1", "name", "Ada", "role", "admin"});
    c.cmd({"RPUSH", "dash:queue", "first", "second", "third"});
    c.cmd({"SADD", "dash:tags", "red", "green"});
    c.cmd({"ZADD", "dash:scores", "1.5", "low", "42", "high"});
    c.cmd({"SET", "dash:bin",
           std::string("\x00\x01\xff"
                       "tail",
                       7)});
    for (int i = 0; i < kLoadKeys; ++i) c.cmd({"SET", "load:" + std::to_string(i), "0123456789"});
}

// Reads, misses and same-size writes from a thread of its own, bounded in
// count and time.
class Load {
  public:
    explicit Load(int port) : thread_([this, port] { run(port); }) {}
    ~Load() {
        stop_ = true;
        thread_.join();
    }
    Load(const Load &) = delete;
    Load &operator=(const Load &) = delete;

  private:
    void run(int port) {
        TestClient c(port);
        const auto until = std::chrono::steady_clock::now() + kLoadTimeMax;
        for (int i = 0; i < kLoadCommandsMax && !stop_ && std::chrono::steady_clock::now() < until; ++i) {
            const std::string key = "load:" + std::to_string(i % kLoadKeys);
            if (i % 4 == 0)
                c.cmd({"GET", "absent:" + std::to_string(i % kLoadKeys)});
            else if (i % 4 == 1)
                c.cmd({"SET", key, "0123456789"});
            else
                c.cmd({"GET", key});
        }
    }

    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ---- the page ------------------------------------------------------------------------

std::string origin(const TestServer &server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

template <class Page>
int refreshes(Page &page) {
    const std::optional<json_value> n =
        page.evaluate("Number(document.getElementById('board').dataset.refreshes || 0)");
    return n ? int(n->number) : -1;
}

template <class Page>
bool wait_for_refreshes(Page &page, int at_least) {
    return eventually([&] { return refreshes(page) >= at_least; }, kPageWait, 50ms);
}

// Every figure of the page: its id, the text shown and the plain number
// kept in data-value (absent while there is none, e.g. a rate before the
// second refresh).
struct figure {
    std::string text;
    std::optional<double> value;
};

template <class Page>
std::map<std::string, figure> figures(Page &page) {
    const std::optional<json_value> all = page.evaluate(
        "Array.from(document.querySelectorAll('.figure')).map((el) => "
        "[el.id, el.textContent, el.dataset.value === undefined ? null : el.dataset.value])");
    std::map<std::string, figure> out;
    if (!all) return out;
    for (const json_value &row : all->items) {
        figure f{row.items[1].text, std::nullopt};
        if (row.items[2].is(json_value::kind::string)) f.value = std::stod(row.items[2].text);
        out[row.items[0].text] = f;
    }
    return out;
}

// True when a figure's text reads as what its format writes: a grouped
// number, maybe with one decimal, a unit or a percent sign; "none" for no
// memory limit.
bool reads_as_number(const std::string &text) {
    static const std::regex shown(R"(^(none|[0-9]{1,3}(,[0-9]{3})*(\.[0-9])?( %| B| KiB| MiB| GiB| TiB)?)$)");
    return std::regex_match(text, shown);
}

template <class Page>
std::string text_of(Page &page, const std::string &selector) {
    const std::optional<json_value> v =
        page.evaluate("(document.querySelector(" + json_quote(selector) + ") || {textContent: ''}).textContent");
    return v ? v->text : "";
}

template <class Page>
bool is_hidden(Page &page, const std::string &id) {
    const std::optional<json_value> v = page.evaluate("document.getElementById(" + json_quote(id) + ").hidden");
    return v && v->b;
}

// Types a pattern into the key browser and submits it.
template <class Page>
void scan_for(Page &page, const std::string &pattern) {
    page.evaluate("document.getElementById('pattern').value = " + json_quote(pattern) +
                  "; document.getElementById('scan-form').requestSubmit(); true");
}

std::string listed_keys_script() {
    return "Array.from(document.querySelectorAll('#keys .key-name')).map((el) => el.textContent)";
}

template <class Page>
bool key_listed(Page &page, const std::string &key) {
    return page.wait_until(listed_keys_script() + ".includes(" + json_quote(key) + ")", kPageWait);
}

// Clicks a listed key; the click runs after the evaluation returns, so a
// dialog it opens cannot hold the evaluation up.
template <class Page>
void click_key(Page &page, const std::string &key) {
    page.evaluate(
        "setTimeout(() => Array.from(document.querySelectorAll('#keys .key')).find((b) => "
        "b.querySelector('.key-name').textContent === " +
        json_quote(key) + ").click()); true");
}

template <class Page>
void click(Page &page, const std::string &id) {
    page.evaluate("setTimeout(() => document.getElementById(" + json_quote(id) + ").click()); true");
}

// The rows of the element table as texts.
template <class Page>
std::vector<std::vector<std::string>> element_rows(Page &page) {
    const std::optional<json_value> rows = page.evaluate(
        "Array.from(document.querySelectorAll('#elements tbody tr')).map((tr) => "
        "Array.from(tr.cells).map((td) => td.textContent))");
    std::vector<std::vector<std::string>> out;
    if (!rows) return out;
    for (const json_value &row : rows->items) {
        std::vector<std::string> cells;
        for (const json_value &cell : row.items) cells.push_back(cell.text);
        out.push_back(cells);
    }
    return out;
}

// Pixels of a canvas drawn in the colour its first line uses: the data
// line, not just the axes and grid.
template <class Page>
int line_pixels(Page &page, const std::string &canvas_id) {
    const std::optional<json_value> n = page.evaluate(R"((() => {
        const canvas = document.getElementById()" + json_quote(canvas_id) +
                                                      R"();
        const chart = Chart.getChart(canvas);
        const rgb = chart.data.datasets[0].borderColor.match(/[0-9a-f]{2}/gi).map((h) => parseInt(h, 16));
        const px = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
        let n = 0;
        for (let i = 0; i < px.length; i += 4) {
          if (px[i + 3] > 100 && Math.abs(px[i] - rgb[0]) < 48 && Math.abs(px[i + 1] - rgb[1]) < 48 &&
              Math.abs(px[i + 2] - rgb[2]) < 48) n++;
        }
        return n;
      })())");
    return n ? int(n->number) : -1;
}

// Script errors and console errors the page caused (a blocked load, a
// policy violation, an exception).
std::vector<std::string> page_errors(DevTools &page) {
    std::vector<std::string> out;
    for (const json_value &e : page.events("Runtime.exceptionThrown"))
        out.push_back("exception: " + e["params"]["exceptionDetails"]["exception"]["description"].text);
    for (const json_value &e : page.events("Log.entryAdded"))
        if (e["params"]["entry"]["level"].text == "error")
            out.push_back("console: " + e["params"]["entry"]["text"].text);
    for (const json_value &e : page.events("Runtime.consoleAPICalled"))
        if (e["params"]["type"].text == "error") out.push_back("console.error");
    return out;
}

template <class Page>
void keep_screenshot(Page &page, const std::string &name) {
    const std::string path = (test::browser_artifact_dir() / name).string();
    ASSERT_TRUE(page.screenshot(path)) << page.last_error();
    std::cout << "screenshot: " << path << std::endl;
}

// ---- the tests -----------------------------------------------------------------------

class DashboardInBrowser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::optional<std::string> reason = test::ensure_chromium()) GTEST_SKIP() << *reason;
    }
};

TEST_F(DashboardInBrowser, FiguresAreLiveAndAgreeWithStatsAndTheChartsAreDrawn) {
    TestServer server;
    ASSERT_TRUE(server.running());
    seed(server.port());
    Load load(server.port());
    DevTools page;
    ASSERT_TRUE(page.ready()) << page.last_error();
    ASSERT_TRUE(page.set_viewport({1280, 800, false}));
    ASSERT_TRUE(page.navigate(origin(server) + "/dashboard")) << page.last_error();
    ASSERT_TRUE(wait_for_refreshes(page, 3)) << page.last_error();

    // Every figure reads as a number once two refreshes gave it a rate.
    const std::map<std::string, figure> first = figures(page);
    ASSERT_FALSE(first.empty());
    for (const auto &[id, f] : first) {
        EXPECT_TRUE(f.value.has_value()) << id << " shows " << f.text;
        EXPECT_TRUE(reads_as_number(f.text)) << id << " shows " << f.text;
    }
    EXPECT_GT(first.at("ops-rate").value.value_or(0), 0);
    EXPECT_GT(first.at("hits-rate").value.value_or(0), 0);
    EXPECT_GT(first.at("misses-rate").value.value_or(0), 0);
    EXPECT_EQ(text_of(page, "#version"), std::string(tolve_version()));

    // /stats read before a refresh began and after it ended brackets what
    // that refresh shows: two refreshes after `before`, the second one's
    // request left after `before` had been answered.
    const std::optional<json_value> before = get_json(server.port(), "/stats");
    ASSERT_TRUE(before);
    const int seen = refreshes(page);
    ASSERT_TRUE(wait_for_refreshes(page, seen + 2));
    const std::map<std::string, figure> shown = figures(page);
    const std::optional<json_value> after = get_json(server.port(), "/stats");
    ASSERT_TRUE(after);
    const double commands = shown.at("commands").value.value_or(-1);
    EXPECT_LE(number_of(*before, "total_commands"), commands);
    EXPECT_GE(number_of(*after, "total_commands"), commands);
    EXPECT_GT(commands, first.at("commands").value.value_or(0)) << "the figures do not change";
    // The load rewrites its keys with values of the same size: the number of
    // keys and the memory hold still while it runs.
    EXPECT_EQ(shown.at("keys-total").value, number_of(*after, "total_keys"));
    EXPECT_EQ(shown.at("memory-used").value, number_of(*after, "memory_used_bytes"));
    EXPECT_EQ(shown.at("keys-string").value, kLoadKeys + 1.0);
    for (const char *kind : {"keys-list", "keys-hash", "keys-set", "keys-zset"}) EXPECT_EQ(shown.at(kind).value, 1.0);
    EXPECT_EQ(shown.at("memory-limit").text, "none");

    for (const char *chart : {"chart-ops", "chart-hit-ratio", "chart-memory", "chart-evictions"})
        EXPECT_GT(line_pixels(page, chart), 20) << chart << " has no line drawn";

    EXPECT_EQ(page_errors(page), std::vector<std::string>{});
    keep_screenshot(page, "dashboard-1280.png");
    ASSERT_TRUE(
        page.call("Emulation.setEmulatedMedia", R"({"features":[{"name":"prefers-color-scheme","value":"dark"}]})"));
    ASSERT_TRUE(wait_for_refreshes(page, refreshes(page) + 1));
    keep_screenshot(page, "dashboard-1280-dark.png");

    // A phone: one column, nothing wider than the screen.
    ASSERT_TRUE(page.call("Emulation.setEmulatedMedia", R"({"features":[]})"));
    ASSERT_TRUE(page.set_viewport({390, 844, true}));
    ASSERT_TRUE(wait_for_refreshes(page, refreshes(page) + 1));
    const std::optional<json_value> width = page.evaluate("document.documentElement.scrollWidth");
    ASSERT_TRUE(width);
    EXPECT_LE(width->number, 390) << "the page is wider than a phone's screen";
    keep_screenshot(page, "dashboard-390.png");
}

TEST_F(DashboardInBrowser, KeyBrowserListsOpensAndDeletesOnlyAfterConfirmation) {
    TestServer server;
    ASSERT_TRUE(server.running());
    seed(server.port());
    DevTools page;
    ASSERT_TRUE(page.ready()) << page.last_error();
    ASSERT_TRUE(page.set_viewport({1280, 800, false}));
    ASSERT_TRUE(page.navigate(origin(server) + "/dashboard")) << page.last_error();
    ASSERT_TRUE(wait_for_refreshes(page, 1)) << page.last_error();

    scan_for(page, "dash:*");
    ASSERT_TRUE(key_listed(page, "dash:user:1")) << page.last_error();
    const std::optional<json_value> listed = page.evaluate(listed_keys_script());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->items.size(), 5u) << "only the keys matching dash:* are listed";

    // Each kind shows as its table (or, for a string, as text or hex).
    struct shown_key {
        std::string key, kind;
        std::vector<std::vector<std::string>> rows;
    };
    const std::vector<shown_key> cases = {
        {"dash:user:1", "hash", {{"name", "Ada"}, {"role", "admin"}}},
        {"dash:queue", "list", {{"0", "first"}, {"1", "second"}, {"2", "third"}}},
        {"dash:scores", "zset", {{"0", "low", "1.5"}, {"1", "high", "42"}}},
    };
    for (const shown_key &c : cases) {
        click_key(page, c.key);
        ASSERT_TRUE(
            page.wait_until("document.getElementById('key-name').textContent === " + json_quote(c.key) +
                                " && document.getElementById('elements').dataset.kind === " + json_quote(c.kind),
                            kPageWait))
            << c.key << ": " << page.last_error();
        EXPECT_EQ(text_of(page, "#key-type"), c.kind);
        EXPECT_EQ(element_rows(page), c.rows) << c.key;
        if (c.kind == "hash") keep_screenshot(page, "dashboard-1280-hash.png");
    }
    click_key(page, "dash:tags");
    ASSERT_TRUE(page.wait_until("document.getElementById('elements').dataset.kind === 'set'", kPageWait));
    std::vector<std::vector<std::string>> members = element_rows(page);
    std::sort(members.begin(), members.end());
    EXPECT_EQ(members, (std::vector<std::vector<std::string>>{{"green"}, {"red"}}));

    // Bytes that are not text open in hex.
    click_key(page, "dash:bin");
    ASSERT_TRUE(page.wait_until("document.getElementById('key-value').dataset.view === 'hex'", kPageWait));
    EXPECT_NE(text_of(page, "#key-value").find("00 01 ff 74 61 69 6c"), std::string::npos)
        << text_of(page, "#key-value");
    EXPECT_EQ(text_of(page, "#key-length"), "7 bytes");

    // Delete asks first; declining keeps the key, accepting removes it.
    TestClient c(server.port());
    for (const bool accept : {false, true}) {
        const size_t dialogs = page.events("Page.javascriptDialogOpening").size();
        click(page, "key-delete");
        ASSERT_TRUE(
            eventually([&] { return page.events("Page.javascriptDialogOpening").size() > dialogs; }, kPageWait, 50ms))
            << "no confirmation was asked";
        ASSERT_TRUE(page.call("Page.handleJavaScriptDialog", accept ? R"({"accept":true})" : R"({"accept":false})"));
        if (accept) {
            ASSERT_TRUE(eventually([&] { return c.cmd({"EXISTS", "dash:bin"}) == ":0\r\n"; }, kPageWait, 50ms));
            EXPECT_TRUE(page.wait_until("!" + listed_keys_script() + ".includes('dash:bin')", kPageWait));
        } else {
            // The page answered the dialog; a delete would have been sent by now
            // and answered before this later request.
            ASSERT_TRUE(wait_for_refreshes(page, refreshes(page) + 1));
            EXPECT_EQ(c.cmd({"EXISTS", "dash:bin"}), ":1\r\n");
        }
    }
    EXPECT_EQ(page_errors(page), std::vector<std::string>{});
}

// "more" goes on where the last page ended: the page keeps the scan's
// cursor and a key's next offset, so every key and element shows once.
TEST_F(DashboardInBrowser, MorePagesThroughKeysElementsAndLongValues) {
    TestServer server;
    ASSERT_TRUE(server.running());
    constexpr int kKeys = 250;         // two and a half pages
    constexpr int kFields = 1500;      // one and a half pages
    constexpr size_t kBytes = 100000;  // one and a half chunks
    {
        TestClient c(server.port());
        for (int i = 0; i < kKeys; ++i) c.cmd({"SET", "many:" + std::to_string(i), "v"});
        std::vector<std::string> hset = {"HSET", "wide"};
        for (int i = 0; i < kFields; ++i) {
            hset.push_back("f" + std::to_string(i));
            hset.push_back(std::to_string(i));
        }
        c.cmd(hset);
        std::string text(kBytes, 'x');
        text.back() = '!';
        c.cmd({"SET", "long", text});
    }
    DevTools page;
    ASSERT_TRUE(page.ready()) << page.last_error();
    ASSERT_TRUE(page.navigate(origin(server) + "/dashboard")) << page.last_error();
    ASSERT_TRUE(wait_for_refreshes(page, 1)) << page.last_error();

    scan_for(page, "many:*");
    const std::string listed = listed_keys_script() + ".length";
    for (const int expected : {100, 200, kKeys}) {
        ASSERT_TRUE(page.wait_until(listed + " === " + std::to_string(expected), kPageWait))
            << page.evaluate(listed)->number << " keys listed, expected " << expected;
        if (expected < kKeys) {
            ASSERT_FALSE(is_hidden(page, "keys-more"));
            click(page, "keys-more");
        }
    }
    EXPECT_TRUE(is_hidden(page, "keys-more")) << "the walk is done";
    const std::optional<json_value> names = page.evaluate(listed_keys_script());
    ASSERT_TRUE(names);
    std::vector<std::string> keys;
    for (const json_value &v : names->items) keys.push_back(v.text);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::unique(keys.begin(), keys.end()), keys.end()) << "a key was listed twice";

    scan_for(page, "wide");
    ASSERT_TRUE(key_listed(page, "wide"));
    click_key(page, "wide");
    const std::string rows = "document.querySelectorAll('#elements tbody tr').length";
    ASSERT_TRUE(page.wait_until(rows + " === 1000", kPageWait)) << page.last_error();
    EXPECT_EQ(text_of(page, "#key-shown"), "showing 1,000 of 1,500 elements");
    click(page, "key-more");
    ASSERT_TRUE(page.wait_until(rows + " === " + std::to_string(kFields), kPageWait));
    EXPECT_TRUE(is_hidden(page, "key-more"));
    std::vector<std::vector<std::string>> fields = element_rows(page);
    std::sort(fields.begin(), fields.end());
    EXPECT_EQ(std::unique(fields.begin(), fields.end()), fields.end()) << "a field was shown twice";

    scan_for(page, "long");
    ASSERT_TRUE(key_listed(page, "long"));
    click_key(page, "long");
    const std::string value_length = "document.getElementById('key-value').textContent.length";
    ASSERT_TRUE(page.wait_until(value_length + " === 65536", kPageWait)) << page.evaluate(value_length)->number;
    click(page, "key-more");
    ASSERT_TRUE(page.wait_until(value_length + " === " + std::to_string(kBytes), kPageWait));
    EXPECT_EQ(page.evaluate("document.getElementById('key-value').textContent.slice(-2)")->text, "x!");
    EXPECT_EQ(page_errors(page), std::vector<std::string>{});
}

// The page asks only for entries newer than those it holds; a new slow
// command must still join the table, and SLOWLOG RESET must empty it.
TEST_F(DashboardInBrowser, SlowCommandsJoinTheTableAsTheyHappenAndLeaveWithAReset) {
    TestServer server;
    ASSERT_TRUE(server.running());
    TestClient c(server.port());
    c.cmd({"CONFIG", "SET", "slowlog-log-slower-than", "0"});
    c.cmd({"ECHO", "before-the-page"});
    DevTools page;
    ASSERT_TRUE(page.ready()) << page.last_error();
    ASSERT_TRUE(page.navigate(origin(server) + "/dashboard")) << page.last_error();
    const std::string commands =
        "Array.from(document.querySelectorAll('#slowlog tbody tr')).map((tr) => tr.cells[3].textContent)";
    ASSERT_TRUE(page.wait_until(commands + ".includes('ECHO before-the-page')", kPageWait)) << page.last_error();

    c.cmd({"ECHO", "while-it-is-open"});
    ASSERT_TRUE(page.wait_until(commands + "[0] === 'ECHO while-it-is-open'", kPageWait))
        << "a new slow command did not come first";
    const std::optional<json_value> shown = page.evaluate(commands);
    ASSERT_TRUE(shown);
    const auto count = [&](const std::string &text) {
        return std::count_if(shown->items.begin(), shown->items.end(),
                             [&](const json_value &v) { return v.text == text; });
    };
    EXPECT_EQ(count("ECHO before-the-page"), 1) << "an entry was shown twice";
    EXPECT_EQ(count("ECHO while-it-is-open"), 1);

    // Logging stops first, or the reset would be logged itself.
    c.cmd({"CONFIG", "SET", "slowlog-log-slower-than", "-1"});
    c.cmd({"SLOWLOG", "RESET"});
    EXPECT_TRUE(page.wait_until("document.getElementById('slowlog-summary').textContent === '(0 kept, logging off)'",
                                kPageWait))
        << text_of(page, "#slowlog-summary");
    EXPECT_TRUE(
        page.wait_until(commands + ".length === 0 && !document.getElementById('slowlog-empty').hidden", kPageWait))
        << page.evaluate("JSON.stringify(" + commands + ")")->text << c.cmd({"SLOWLOG", "GET"});
    EXPECT_EQ(page_errors(page), std::vector<std::string>{});
    // The threshold outlives the server in this process; later tests expect
    // the default.
    c.cmd({"CONFIG", "SET", "slowlog-log-slower-than", "10000"});
}

TEST_F(DashboardInBrowser, WithAPasswordNothingShowsUntilTheRightOneIsEntered) {
    TestServer server({.password = "s3cret"});
    ASSERT_TRUE(server.running());
    seed(server.port(), "s3cret");
    DevTools page;
    ASSERT_TRUE(page.ready()) << page.last_error();
    ASSERT_TRUE(page.set_viewport({1280, 800, false}));
    ASSERT_TRUE(page.navigate(origin(server) + "/dashboard")) << page.last_error();

    // No data anywhere on the page: no figure with a value, no key, no
    // version; only the password form.
    const std::string no_data =
        "document.getElementById('board').hidden && "
        "document.querySelectorAll('.figure[data-value]').length === 0 && "
        "document.querySelectorAll('#keys li, #slowlog tbody tr').length === 0 && "
        "document.getElementById('version').textContent === '–'";
    ASSERT_TRUE(page.wait_until("!document.getElementById('login').hidden", kPageWait)) << page.last_error();
    EXPECT_TRUE(page.wait_until(no_data, 1s));

    const std::string submit =
        "document.getElementById('password').value = %; "
        "document.getElementById('login-form').requestSubmit(); true";
    auto enter = [&](const std::string &password) {
        std::string script = submit;
        script.replace(script.find('%'), 1, json_quote(password));
        page.evaluate(script);
    };
    enter("wrong");
    ASSERT_TRUE(page.wait_until("document.getElementById('login-error').textContent === 'Wrong password'", kPageWait));
    EXPECT_TRUE(page.wait_until(no_data, 1s));
    EXPECT_EQ(page.evaluate("sessionStorage.length")->number, 0) << "a wrong password was kept";

    enter("s3cret");
    ASSERT_TRUE(wait_for_refreshes(page, 2)) << page.last_error();
    EXPECT_TRUE(is_hidden(page, "login"));
    EXPECT_FALSE(is_hidden(page, "board"));
    EXPECT_EQ(figures(page).at("keys-total").value, kLoadKeys + 5.0);
    ASSERT_TRUE(key_listed(page, "dash:user:1"));
    // Kept for this tab only: nothing in local storage or cookies.
    EXPECT_EQ(page.evaluate("localStorage.length")->number, 0);
    EXPECT_EQ(page.evaluate("document.cookie")->text, "");
    keep_screenshot(page, "dashboard-1280-signed-in.png");

    // A reload in the same tab needs no password again.
    page.evaluate("window.beforeReload = true");
    ASSERT_TRUE(page.call("Page.reload"));
    ASSERT_TRUE(
        page.wait_until("!window.beforeReload && document.getElementById('board').dataset.refreshes >= 1", kPageWait))
        << page.last_error();
    EXPECT_TRUE(is_hidden(page, "login"));

    // A kept password the server refuses (it was changed) locks the page
    // again and is forgotten.
    page.evaluate("sessionStorage.setItem(sessionStorage.key(0), 'changed'); window.beforeReload = true");
    ASSERT_TRUE(page.call("Page.reload"));
    ASSERT_TRUE(
        page.wait_until("!window.beforeReload && "
                        "document.getElementById('login-error').textContent === 'Wrong password'",
                        kPageWait))
        << page.last_error();
    EXPECT_TRUE(page.wait_until(no_data, 1s));
    EXPECT_EQ(page.evaluate("sessionStorage.length")->number, 0);
}

// The page in the other engine it is meant for: no Chromium-only script or
// layout.
TEST(DashboardInFirefox, ShowsFiguresAChartAndAHashAtBothWidths) {
    const std::string firefox = test::find_firefox();
    if (firefox.empty()) GTEST_SKIP() << "Firefox is not installed (apt-get install firefox-esr)";
    TestServer server;
    ASSERT_TRUE(server.running());
    seed(server.port());
    Load load(server.port());
    FirefoxBidi page(firefox);
    ASSERT_TRUE(page.ready()) << page.last_error();
    ASSERT_TRUE(page.set_viewport(1280, 800)) << page.last_error();
    ASSERT_TRUE(page.navigate(origin(server) + "/dashboard")) << page.last_error();
    ASSERT_TRUE(wait_for_refreshes(page, 3)) << page.last_error();

    const std::map<std::string, figure> shown = figures(page);
    ASSERT_FALSE(shown.empty()) << page.last_error();
    for (const auto &[id, f] : shown) EXPECT_TRUE(reads_as_number(f.text)) << id << " shows " << f.text;
    EXPECT_EQ(shown.at("keys-total").value, kLoadKeys + 5.0);
    EXPECT_GT(shown.at("commands").value.value_or(0), 0);
    EXPECT_GT(line_pixels(page, "chart-ops"), 20) << page.last_error();

    scan_for(page, "dash:user:*");
    ASSERT_TRUE(key_listed(page, "dash:user:1")) << page.last_error();
    click_key(page, "dash:user:1");
    ASSERT_TRUE(page.wait_until("document.getElementById('elements').dataset.kind === 'hash'", kPageWait));
    EXPECT_EQ(element_rows(page), (std::vector<std::vector<std::string>>{{"name", "Ada"}, {"role", "admin"}}));
    keep_screenshot(page, "firefox-dashboard-1280.png");

    ASSERT_TRUE(page.set_viewport(390, 844));
    ASSERT_TRUE(wait_for_refreshes(page, refreshes(page) + 1));
    const std::optional<json_value> width = page.evaluate("document.documentElement.scrollWidth");
    ASSERT_TRUE(width);
    EXPECT_LE(width->number, 390);
    keep_screenshot(page, "firefox-dashboard-390.png");
}

}  // namespace
}  // namespace tolve
