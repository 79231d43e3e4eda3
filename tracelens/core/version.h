/*
 * Holds the version text printed for a version request.
 */
#pragma once

namespace tracelens {
inline constexpr const char* VERSION = "7.0";
}
