/*
 * Checks what the start prepares before any application exists: the context, the window icon and
 * the program's constants. The context is built as run() builds it, by inner() inside
 * on_context_thread().
 */
#include "app/desktop/run.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "app/protocol/page_protocol.h"

namespace quindrel_desktop::protocol {
const AssetSet& page_assets();
std::span<const uint8_t> page_assets_icon();
}  // namespace quindrel_desktop::protocol

namespace quindrel_desktop {
namespace {

namespace fw = quindrel_desktop::framework;

TEST(Context, IsBuiltOnItsOwnThreadWithAnEightMebibyteStack) {
  size_t stack = 0;
  run::Context ctx;
  // The thread is joined before this returns, so the lambda may write to locals by reference and
  // they can be read below.
  run::on_context_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    ctx = run::inner(quindrel_desktop::protocol::page_assets(), quindrel_desktop::protocol::page_assets_icon());
  });
  // Asked for: 8 << 20 = 8388608 bytes. A range allows for a reported size slightly above that.
  EXPECT_GE(stack, size_t{8} << 20);
  EXPECT_LT(stack, size_t{9} << 20);
  ASSERT_NE(ctx.assets, nullptr);
  EXPECT_NE(quindrel_desktop::protocol::resolve_asset(*ctx.assets, "/"), nullptr);
  EXPECT_NE(ctx.policy.find("script-src 'self' 'sha256-"), std::string::npos);
  EXPECT_EQ(ctx.assets->pages.size(), 1u);
  EXPECT_EQ(ctx.assets->pages[0].page, "/index.html");
  EXPECT_TRUE(ctx.assets->pages[0].hashes.empty());
}

TEST(Context, TheWindowIconIsThirtyTwoSquareRgbaAndOpaque) {
  const auto icon = quindrel_desktop::protocol::page_assets_icon();
  // 32 x 32 pixels of 4 bytes make 4096; alpha is every fourth byte, from index 3 to 4095.
  ASSERT_EQ(icon.size(), 4096u);
  for (size_t i = 3; i < icon.size(); i += 4) ASSERT_EQ(icon[i], 255) << i;
}

TEST(Config, NamesTheProgramAndParsesItsVersion) {
  EXPECT_EQ(config::kIdentifier, "com.quindrel.desktop");
  EXPECT_EQ(config::kExecutable, "quindrel");
  // Checked while compiling. Refused are a leading zero, a missing patch number and an empty
  // pre-release after the hyphen.
  static_assert(config::parse_semver("1.22.333-rc.1+b5").ok);
  static_assert(config::parse_semver("1.22.333-rc.1+b5").patch == 333);
  static_assert(!config::parse_semver("01.0.0").ok);
  static_assert(!config::parse_semver("1.0").ok);
  static_assert(!config::parse_semver("1.0.0-").ok);
  EXPECT_EQ(config::kPackage.version.minor, 1u);
}

}  // namespace
}  // namespace quindrel_desktop
