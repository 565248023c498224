// The application's icon as the icon theme and the window manager get it.

#include "src/app/app_icon.hpp"

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "tests/support/png_file.hpp"

namespace tellune::app {
namespace {

std::vector<int> sizes_of(const framework::AppIcon& icon) {
  std::vector<int> sizes;
  for (const framework::IconPicture& picture : icon)
    sizes.push_back(picture.size);
  return sizes;
}

TEST(AppIcon, EachStandardSizeIsASquarePngOfThatSize) {
  const framework::AppIcon icon = app_icon(kThemeIconLargest);
  EXPECT_EQ(sizes_of(icon), (std::vector<int>{16, 22, 24, 32, 48, 64, 128, 256, 512}));
  for (const framework::IconPicture& picture : icon) {
    SCOPED_TRACE(picture.size);
    const auto decoded = testing::decode_png(
        std::span(reinterpret_cast<const std::uint8_t*>(picture.png.data()), picture.png.size()));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, picture.size);
    EXPECT_EQ(decoded->height, picture.size);
    // Round: its corners are clear, its middle is not.
    EXPECT_EQ(decoded->pixel(0, 0)[3], 0);
    EXPECT_EQ(decoded->pixel(picture.size / 2, picture.size / 2)[3], 255);
  }
  EXPECT_EQ(sizes_of(app_icon(kWindowIconLargest)),
            (std::vector<int>{16, 22, 24, 32, 48, 64, 128}));
}

}  // namespace
}  // namespace tellune::app
