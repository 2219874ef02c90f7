#pragma once
// Log targets of the audio decoder wrapper. The default console filter lowers these two to warn,
// since the metadata reader and the MP3 decoder report every odd chunk and frame.
#include <string_view>

namespace velmora::platform::decode {

inline constexpr std::string_view kMetadataTarget = "velmora::platform::decode::metadata";
inline constexpr std::string_view kMp3Target = "velmora::platform::decode::mp3";

}  // namespace velmora::platform::decode
