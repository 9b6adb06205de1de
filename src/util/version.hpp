#pragma once
namespace holvik {
// The one version text of the whole system.
inline constexpr const char kVersion[] = "0.0.3-alpha";
inline constexpr const char kAppName[] = "holvik-desktop";
inline constexpr const char kAppId[] = "dev.holvik.desktop";
}  // namespace holvik
