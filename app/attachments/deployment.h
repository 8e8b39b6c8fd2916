// Values of this deployment that the attachment commands use.
#pragma once

#include <string_view>

namespace quindrel_desktop::attachments {

// The public map page a shared place opens on: scheme and host; the path, query and fragment
// are ours ("/?mlat=..&mlon=..#map=16/../..").
inline constexpr std::string_view kMapSite = "https://www.openstreetmap.org";
inline constexpr int kMapZoom = 16;

}  // namespace quindrel_desktop::attachments
