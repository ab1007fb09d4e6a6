/*
 * Looks up embedded resources by an exact, linear name comparison over the build-generated table.
 * LoadResourceText copies a hit and throws on a miss, and ResourceNames keeps the table's order.
 */
#include "qrvResources.h"

#include <string>

#include "qrvBase.h"
#include "qrvResources_Data.h"

namespace qrv {

using resources_detail::kResourceCount;
using resources_detail::kResources;

std::optional<std::string_view> FindResource(std::string_view aName) noexcept {
  for (std::size_t i = 0; i < kResourceCount; ++i) {
    if (aName == kResources[i].Name) {
      // The view points into the table's bytes without copying them, so it stays valid as long as
      // the table.
      return std::string_view(reinterpret_cast<const char*>(kResources[i].Data), kResources[i].Size);
    }
  }
  return std::nullopt;
}

std::string LoadResourceText(std::string_view aName) {
  const auto data = FindResource(aName);
  if (!data) {
    throw EqrvError(Format("Resource %s not found.", std::string(aName).c_str()));
  }
  return std::string(*data);
}

std::vector<std::string_view> ResourceNames() {
  std::vector<std::string_view> names;
  names.reserve(kResourceCount);
  for (std::size_t i = 0; i < kResourceCount; ++i) {
    names.emplace_back(kResources[i].Name);
  }
  return names;
}

}  // namespace qrv
