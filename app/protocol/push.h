// The pushed form of a channel inside the program's own window. WebKitGTK hands a scheme
// answer to the page in 8 KiB pieces, each through its own shared memory, which makes a
// video frame dear; a user message carries a whole batch at once. The web process's bridge
// (app/framework/bridge) sets kPageObject on the page's window; a page that finds it opens
// channels with kChannelOpenPushed and sets kPageObject.deliver(id, dropped, bytes), and the
// program sends each batch as the message kMessage with (id, dropped, bytes) as "(ttay)".
// The bridge answers true once the page took the batch, false when nothing took it; the
// program sends the next batch only after the answer.
#pragma once

#include <string_view>

namespace quindrel_desktop::protocol::push {

inline constexpr std::string_view kChannelOpenPushed = "/__channel/open-pushed";
inline constexpr char kPageObject[] = "__nqBridge";
// Also on kPageObject: true when the program paints without a graphics processor, which
// WebKit's WebGL does not tell the page (it names every renderer alike). The bridge learns it
// from its start-up data, a dictionary holding kStartSoftwareGl.
inline constexpr char kSoftwareGl[] = "softwareGl";
inline constexpr char kStartSoftwareGl[] = "software-gl";
inline constexpr char kDeliver[] = "deliver";
inline constexpr char kMessage[] = "channel-batch";
inline constexpr char kMessageType[] = "(ttay)";
// The bridge's file name in the folder the program gives WebKit.
inline constexpr char kBridgeFile[] = "libquindrel_page_bridge.so";

}  // namespace quindrel_desktop::protocol::push
