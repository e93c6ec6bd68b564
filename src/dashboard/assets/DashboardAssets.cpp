/*
 * Looks up an embedded asset by its exact path with a binary search over the generated table.
 */
#include "dashboard/DashboardAssets.hpp"

#include <algorithm>
#include <cstddef>

namespace qv {

namespace detail {
// Written by cmake/EmbedAssets.cmake, sorted by path.
extern const DashboardAsset kDashboardAssets[];
extern const std::size_t kDashboardAssetCount;
}  // namespace detail

std::span<const DashboardAsset> dashboardAssets() { return {detail::kDashboardAssets, detail::kDashboardAssetCount}; }

const DashboardAsset* findDashboardAsset(std::string_view path) {
  const auto all = dashboardAssets();
  // lower_bound gives the first path not less than the wanted one, so a missing path lands on its
  // successor or the end and yields null.
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const DashboardAsset& a, std::string_view p) { return a.path < p; });
  return it != all.end() && it->path == path ? &*it : nullptr;
}

}  // namespace qv
