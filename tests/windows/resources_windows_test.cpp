// The program file's resources, linked into this test program as into the program: the icon group
// 32512 of nine PNG images, the version and the manifest; and the default window icon loaded from it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <span>

#include "platform/os/window_icon.h"
#include "platform/os/windows/window_icon_windows.h"

namespace tessel::windows_test {
namespace {

// Looks the resource up in this program's own file (null module) and returns its bytes as a span
// into the loaded image, which needs no freeing; a missing resource gives an empty span, so
// callers check its size before reading.
std::span<const std::uint8_t> resource(const wchar_t* type, const wchar_t* name) {
  HRSRC found = ::FindResourceW(nullptr, name, type);
  if (!found) return {};
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  return {static_cast<const std::uint8_t*>(::LockResource(loaded)), ::SizeofResource(nullptr, found)};
}

#pragma pack(push, 2)
// An icon group entry as stored: with 2-byte packing it is 4 + 2 + 2 + 4 + 2 = 14 bytes, whereas
// natural alignment would pad it to 16 and shift every entry after the first.
struct GroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

// PNG stores its numbers most significant byte first: the bytes 00 00 01 00 give 256.
std::uint32_t big_endian(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

TEST(ResourcesTest, TheIconGroupHoldsNinePngImagesOf32BitsFrom16To256Pixels) {
  auto group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(32512));
  // The group starts with a 6-byte header whose third WORD, at offset 4, is the image count;
  // memcpy avoids an unaligned read.
  ASSERT_GE(group.size(), 6u);
  WORD count;
  std::memcpy(&count, group.data() + 4, 2);
  ASSERT_EQ(count, 9);
  // 6 + 9 * 14 = 132 bytes: nothing lies beyond the counted entries.
  ASSERT_EQ(group.size(), 6 + 9 * sizeof(GroupEntry));
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    GroupEntry entry;
    std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
    // A width byte can't hold 256, so 0 stands for it.
    int size = entry.width == 0 ? 256 : entry.width;
    SCOPED_TRACE(size);
    sizes.push_back(size);
    EXPECT_EQ(entry.height, entry.width);
    EXPECT_EQ(entry.bits, 32);
    auto image = resource(RT_ICON, MAKEINTRESOURCEW(entry.id));
    // The PNG signature takes 8 bytes and the IHDR chunk's length and type 8 more, so width sits
    // at 16, height at 20, bit depth at 24 and colour type at 25: 26 bytes are needed.
    ASSERT_GE(image.size(), 26u);
    EXPECT_EQ(std::memcmp(image.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ(big_endian(image.data() + 16), static_cast<std::uint32_t>(size));  // IHDR width
    EXPECT_EQ(big_endian(image.data() + 20), static_cast<std::uint32_t>(size));  // height
    EXPECT_EQ(image[24], 8);                                                     // bits per channel
    EXPECT_EQ(image[25], 6);                                                     // red, green, blue and alpha
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
}

class IconSizeTest : public ::testing::TestWithParam<int> {};

TEST_P(IconSizeTest, LoadsAtEverySizeOfTheGroup) {
  int size = GetParam();
  auto image = platform::windows::icon_image(::GetModuleHandleW(nullptr), 32512, {size, size});
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, static_cast<std::uint32_t>(size));
  EXPECT_EQ(image->height, static_cast<std::uint32_t>(size));
  EXPECT_EQ(image->rgba[3], 0) << "the rounded corner is transparent";
  // Offset of the middle pixel's first byte, rows of four bytes per pixel: at 16 pixels (8 * 16 +
  // 8) * 4 = 544, so its alpha is byte 547.
  auto middle = (std::size_t{image->height} / 2 * image->width + image->width / 2) * 4;
  EXPECT_EQ(image->rgba[middle + 3], 255);
}

INSTANTIATE_TEST_SUITE_P(Sizes, IconSizeTest, ::testing::Values(16, 20, 24, 32, 40, 48, 64, 128, 256),
                         [](const auto& info) { return std::to_string(info.param) + "px"; });

TEST(WindowIconTest, IsTheProgramIconAtTheSystemsIconSizeAsRgba) {
  auto size = platform::windows::system_icon_size();
  auto icon = platform::os::default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, static_cast<std::uint32_t>(size.width));
  EXPECT_EQ(icon->height, static_cast<std::uint32_t>(size.height));
  // Four bytes per pixel with no row padding.
  ASSERT_EQ(icon->rgba.size(), std::size_t{icon->width} * icon->height * 4);
  // The mark's bar across the top third is white, on the black square.
  auto pixel = [&](std::uint32_t x, std::uint32_t y) {
    auto at = (std::size_t{y} * icon->width + x) * 4;
    return std::vector<int>(icon->rgba.begin() + at, icon->rgba.begin() + at + 4);
  };
  // At a 32-pixel size these are the pixels (16, 10) and (4, 16).
  EXPECT_EQ(pixel(icon->width / 2, icon->height * 10 / 32), (std::vector<int>{255, 255, 255, 255}));
  EXPECT_EQ(pixel(icon->width / 8, icon->height / 2), (std::vector<int>{0, 0, 0, 255}));
}

TEST(WindowIconTest, EveryFailureGivesNoIcon) {
  EXPECT_FALSE(platform::windows::icon_image(nullptr, 32512, {32, 32})) << "no module";
  EXPECT_FALSE(platform::windows::icon_image(::GetModuleHandleW(nullptr), 4711, {32, 32}))
      << "no such resource";
  EXPECT_FALSE(platform::windows::icon_image(::GetModuleHandleW(L"kernel32.dll"), 32512, {32, 32}))
      << "a module without the icon";
  // A zero width counts as a failure too.
  EXPECT_FALSE(platform::windows::icon_image(::GetModuleHandleW(nullptr), 32512, {0, 32})) << "no size";
}

TEST(VersionTest, NamesTheProductItsMakerAndVersion0_1_6) {
  wchar_t path[MAX_PATH];
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  DWORD ignored = 0;
  // GetFileVersionInfoSizeW gives 0 when the file has no version resource, leaving the vector
  // empty and stopping the test.
  std::vector<BYTE> info(::GetFileVersionInfoSizeW(path, &ignored));
  ASSERT_FALSE(info.empty());
  ASSERT_TRUE(::GetFileVersionInfoW(path, 0, static_cast<DWORD>(info.size()), info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  // The most significant DWORD holds major and minor in its high and low words, the least
  // significant build and revision: 0, 1 and 6, 0 make 0.1.6, as in the strings below.
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00060000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00060000u);
  auto text = [&](const wchar_t* name) {
    wchar_t* value = nullptr;
    // 000004B0 is language 0000 with code page 0x04B0, which is 1200, the same pair the
    // translation check below expects.
    std::wstring key = std::wstring(L"\\StringFileInfo\\000004B0\\") + name;
    if (!::VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length))
      return std::wstring();
    return std::wstring(value);
  };
  EXPECT_EQ(text(L"CompanyName"), L"Corvane");
  EXPECT_EQ(text(L"FileDescription"), L"Corvane Tessel");
  EXPECT_EQ(text(L"ProductName"), L"Corvane Tessel");
  EXPECT_EQ(text(L"FileVersion"), L"0.1.6");
  EXPECT_EQ(text(L"ProductVersion"), L"0.1.6");
  // The translation value is a pair of WORDs: language, then code page.
  WORD* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
  EXPECT_EQ(translation[0], 0x0000) << "language neutral";
  EXPECT_EQ(translation[1], 1200) << "the Unicode code page";
}

TEST(ManifestTest, AsksForVersion6OfTheCommonControls) {
  auto manifest = resource(RT_MANIFEST, MAKEINTRESOURCEW(1));
  std::string text(manifest.begin(), manifest.end());
  EXPECT_THAT(text, ::testing::HasSubstr("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""));
}

}  // namespace
}  // namespace tessel::windows_test
