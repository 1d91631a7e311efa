// The program's images in the system's forms: PNG files decoded by the system's imaging component, and
// icons made from pixels with their transparency.

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/image.h"
#include "platform/win32/image.h"
#include "tests/support/test_files.h"

namespace platform::win32 {
namespace {

// Reads an icon file from the icons folder as text and copies its bytes one by one into a byte
// vector for the decoder.
std::vector<std::uint8_t> icon_file(const char* name) {
  auto text = tessel::testing::read_file(std::filesystem::path(TESSEL_ICONS_DIR) / name);
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

struct PngCase {
  const char* name;
  std::uint32_t size;
};
[[maybe_unused]] void PrintTo(const PngCase& c, std::ostream* os) {
  *os << c.name;
}

TEST(DecodePng, TheBuiltInImagesDecodeToTheirSizeAsStraightRgba) {
  const PngCase cases[] = {{"tray-online.png", 32}, {"tray-attention.png", 32}, {"tray-offline.png", 32},
                           {"dot-online.png", 16},  {"dot-attention.png", 16},  {"dot-offline.png", 16}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = decode_png(icon_file(c.name));
    ASSERT_TRUE(image.ok()) << image.error();
    EXPECT_EQ(image->width, c.size);
    EXPECT_EQ(image->height, c.size);
    EXPECT_TRUE(check_image(*image).ok());
    // Straight alpha: the corner is transparent, the middle opaque.
    EXPECT_EQ(image->rgba[3], 0);
    // The middle pixel's byte offset, four bytes per pixel: at size 32 it is (16 * 32 + 16) * 4 =
    // 2112, so its alpha is byte 2115.
    std::size_t middle = (std::size_t{c.size / 2} * c.size + c.size / 2) * 4;
    EXPECT_EQ(image->rgba[middle + 3], 255);
  }
  // The online dot is green (#33CC66) at its middle.
  auto dot = decode_png(icon_file("dot-online.png"));
  ASSERT_TRUE(dot.ok());
  // For the 16-pixel dot, (8 * 16 + 8) * 4 = 544 is where the middle pixel's red byte starts.
  std::size_t middle = (8 * 16 + 8) * 4;
  EXPECT_EQ(dot->rgba[middle + 0], 0x33);
  EXPECT_EQ(dot->rgba[middle + 1], 0xCC);
  EXPECT_EQ(dot->rgba[middle + 2], 0x66);
}

TEST(DecodePng, WhatIsNotAPngImageIsRefused) {
  auto png = icon_file("tray-online.png");
  auto ico = icon_file("icon.ico");
  // An empty input, three bytes of text, the first half of a real PNG and an icon file: each gets
  // the same refusal.
  const std::vector<std::uint8_t> inputs[] = {
      {}, {'n', 'o', 't'}, std::vector<std::uint8_t>(png.begin(), png.begin() + png.size() / 2), ico};
  for (const auto& input : inputs) {
    auto image = decode_png(input);
    ASSERT_FALSE(image.ok());
    EXPECT_EQ(image.error(), "the image is not a PNG image that can be decoded");
  }
}

TEST(IconOf, AnIconKeepsTheImagesSizeAndTransparency) {
  // Four by two pixels, all bytes zero, so 32 bytes in all.
  Image image{4, 2, std::vector<std::uint8_t>(4 * 2 * 4, 0)};
  image.rgba[0] = 255;  // the first pixel opaque red, the rest transparent
  image.rgba[3] = 255;
  HICON icon = icon_of(image);
  ASSERT_NE(icon, nullptr);
  ICONINFO info{};
  // GetIconInfo hands back the colour and mask bitmaps, and the caller deletes them, as the end of
  // this test does.
  ASSERT_TRUE(::GetIconInfo(icon, &info));
  BITMAP bitmap{};
  ::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
  EXPECT_EQ(bitmap.bmWidth, 4);
  EXPECT_EQ(bitmap.bmHeight, 2);
  std::uint32_t pixels[8] = {};
  BITMAPINFO format{};
  // A negative height asks for rows top-down, so pixels[0] is the image's first pixel, read as
  // 32-bit BI_RGB.
  format.bmiHeader = {sizeof format.bmiHeader, 4, -2, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  HDC screen = ::GetDC(nullptr);
  EXPECT_EQ(::GetDIBits(screen, info.hbmColor, 0, 2, pixels, &format, DIB_RGB_COLORS), 2);
  ::ReleaseDC(nullptr, screen);
  // 32-bit DIB pixels lie in memory as B, G, R, A, so on little-endian Windows a uint32 reads
  // 0xAARRGGBB, and opaque red is 0xFFFF0000.
  EXPECT_EQ(pixels[0], 0xFFFF0000u);  // A, R, G, B
  EXPECT_EQ(pixels[1], 0u);
  ::DeleteObject(info.hbmColor);
  ::DeleteObject(info.hbmMask);
  ::DestroyIcon(icon);
}

}  // namespace
}  // namespace platform::win32
