// Seeds of the randomized differential tests. The ASan build runs every
// seed. Under ThreadSanitizer, which looks for data races and finds none in
// a single-threaded engine run however long it is, but slows that run about
// ten times, only the first seed of each suite runs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace tolve::test {

template <class T>
std::vector<T> differential_seeds(std::initializer_list<T> all) {
#if defined(__SANITIZE_THREAD__)
    return {*all.begin()};
#else
    return all;
#endif
}

}  // namespace tolve::test
