// The table that the build generates from the embedded files (see qrvEmbed.cmake).
#pragma once

#include <cstddef>

namespace qrv::resources_detail {

struct TqrvEmbeddedResource {
  const char* Name;
  const unsigned char* Data;
  std::size_t Size;
};

extern const TqrvEmbeddedResource kResources[];
extern const std::size_t kResourceCount;

}  // namespace qrv::resources_detail
