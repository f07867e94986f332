// Base64: every length round trips, and the lenient decoding of memcached
// meta keys reads what memcached reads.
#include "server/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace tolve;

TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string bytes;
    for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i * 37 % 256);
    for (size_t n = 1; n <= bytes.size(); n += 7) {
        const std::string part = bytes.substr(0, n);
        const std::string text = base64_encode(part);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(base64_decode_lenient(text), part) << n;
    }
}

TEST(Base64, LenientDecodingAsClientsSeeIt) {
    struct row {
        std::string_view text;
        std::optional<std::string> bytes;
    };
    const row rows[] = {
        {"Zm9v", "foo"},         {"Zm8=", "fo"},
        {"Zg==", "f"},           {"Zm9v!!", "foo"},       // characters outside the alphabet are skipped
        {"Zg==Zm9v", "f"},                                // a padded group ends the text
        {"Zm9vYmFy", "foobar"},  {"Zm9", std::nullopt},   // not a whole group
        {"Zm9v=", std::nullopt}, {"====", std::nullopt},  // three or more '=' pad nothing
        {"Z===", std::nullopt},  {"!!!!", std::nullopt},  // nothing left
        {"", std::nullopt},
    };
    for (const row &r : rows) EXPECT_EQ(base64_decode_lenient(r.text), r.bytes) << r.text;
    EXPECT_EQ(base64_encode(std::string("\0\1\2", 3)), "AAEC");
}

TEST(Base64, StrictDecodingRefusesWhatLenientSkips) {
    EXPECT_EQ(base64_decode("Zm9v"), "foo");
    EXPECT_EQ(base64_decode("Zm9v!!"), std::nullopt);
    EXPECT_EQ(base64_decode_lenient("Zm9v!!"), "foo");
}

}  // namespace
