#pragma once
// The web UI's built files, embedded in the executable: the dashboard server
// answers "/" with "index.html", "/dashboard_connect" with
// "dashboard_connect.html", and any other path with the asset of that path.

#include <cstdint>
#include <span>
#include <string_view>

namespace qv {

struct DashboardAsset {
  std::string_view path;  // relative, "/" between folders, no leading "/"
  std::string_view type;  // the Content-Type to answer with
  std::span<const std::uint8_t> bytes;
  // The same bytes compressed by the build, where that made them smaller;
  // empty otherwise.
  std::span<const std::uint8_t> gzip;
  std::span<const std::uint8_t> brotli;
};

// The asset of a path (as above), or nullptr.
const DashboardAsset* findDashboardAsset(std::string_view path);
// Every asset, sorted by path.
std::span<const DashboardAsset> dashboardAssets();

}  // namespace qv
