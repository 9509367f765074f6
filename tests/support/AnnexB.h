#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

// Building H.264 Annex B access units byte by byte in tests.
namespace annexb {

using Bytes = std::vector<uint8_t>;

inline const Bytes kSc4 = {0, 0, 0, 1};
inline const Bytes kSc3 = {0, 0, 1};

inline Bytes Join(std::initializer_list<Bytes> Parts)
{
    Bytes Out;
    for (const Bytes& P : Parts)
        Out.insert(Out.end(), P.begin(), P.end());
    return Out;
}

} // namespace annexb
