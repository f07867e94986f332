// The length of one reply frame at the front of a buffer, in either protocol
// version; shared by the test client and the fuzz targets.
#pragma once

#include <string_view>

namespace tolve::test {

// Length of the complete reply frame at the front of buf: 0 when more bytes
// are needed, -1 when the bytes are not a valid frame.
long long frame_length(std::string_view buf);

}  // namespace tolve::test
