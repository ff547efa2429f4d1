#pragma once
// The version and release date the build was configured with.

namespace quellar {

inline constexpr const char* kVersion = QUELLAR_VERSION;
inline constexpr const char* kReleaseDate = QUELLAR_RELEASE_DATE;

}  // namespace quellar
