// The open-addressing member index shared by sets and sorted sets, checked
// against std::map through random inserts, lookups and removals (removal
// shifts probe runs back, the part most likely to go wrong).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "keyspace/member_util.h"

namespace {

using tolve::members::member_index;

TEST(SetMemberIndex, AgreesWithAMapThroughInsertsAndRemovals) {
    std::mt19937 rng(5);
    // Stable storage for the bytes the index points at.
    std::vector<std::string> names;
    for (int i = 0; i < 3000; ++i)
        names.push_back(i % 7 == 0 ? std::string(i % 3, '\0') + std::to_string(i) : "m" + std::to_string(i));
    names.push_back("");
    member_index<uint64_t> index;
    std::map<std::string, uint64_t> want;
    for (int step = 0; step < 60000; ++step) {
        const std::string &m = names[rng() % names.size()];
        if (rng() % 3 != 0) {
            if (!want.count(m)) {
                index.insert(m, static_cast<uint64_t>(step));
                want[m] = static_cast<uint64_t>(step);
            }
        } else {
            ASSERT_EQ(index.erase(m), want.erase(m) == 1) << step;
        }
        ASSERT_EQ(index.size(), want.size());
        if (step % 997 == 0) {
            for (const std::string &probe : names) {
                auto it = want.find(probe);
                const uint64_t *got = index.find(probe);
                ASSERT_EQ(got != nullptr, it != want.end()) << step;
                if (got) {
                    ASSERT_EQ(*got, it->second);
                }
            }
        }
    }
}

TEST(SetMemberIndex, EmptyMemberAndEmptyIndex) {
    member_index<double> index;
    EXPECT_EQ(index.find(""), nullptr);
    EXPECT_FALSE(index.erase("x"));
    static const char empty[] = "";
    index.insert(std::string_view(empty, 0), 2.5);
    ASSERT_NE(index.find(std::string_view()), nullptr);
    EXPECT_EQ(*index.find(""), 2.5);
    EXPECT_TRUE(index.erase(std::string_view()));
    EXPECT_EQ(index.size(), 0u);
}

}  // namespace
