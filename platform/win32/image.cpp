/*
 * Turns an Image, RGBA bytes row by row with its width and height, into GDI objects, and decodes
 * PNG data into one. icon_of and menu_bitmap_of both go through bgra_bitmap, which fills a
 * top-down 32-bit DIB section in B, G, R, A order and premultiplies only for menus; icon_of adds
 * an all-zero monochrome mask. decode_png joins the thread to COM when needed, has WIC decode the
 * first frame of in-memory PNG data, converts it to 32-bit RGBA and copies the pixels out.
 */
#include "platform/win32/image.h"

#include <objbase.h>
#include <wincodec.h>

#include <cstring>
#include <string>

namespace platform::win32 {

namespace {

// A top-down 32-bit DIB section of the image's size; `bits` then points at its pixels (B, G, R, A).
HBITMAP dib_section(const Image& image, void** bits) {
  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = static_cast<LONG>(image.width);
  // Negative height makes the rows top-down, and 32-bit rows need no padding, so byte i of the
  // bits matches byte i of rgba.
  header.bV5Height = -static_cast<LONG>(image.height);  // top row first
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  // With these masks blue is the lowest byte and alpha the highest, so each pixel lies in memory
  // as B, G, R, A.
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  HDC screen = ::GetDC(nullptr);
  HBITMAP bitmap =
      ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS, bits, nullptr, 0);
  ::ReleaseDC(nullptr, screen);
  return bitmap;
}

HBITMAP bgra_bitmap(const Image& image, bool premultiply) {
  void* bits = nullptr;
  HBITMAP bitmap = dib_section(image, &bits);
  if (!bitmap) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  const std::uint8_t* in = image.rgba.data();
  // Walks rgba four bytes at a time; it must hold exactly width × height × 4 bytes to match the
  // section.
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    unsigned a = in[i + 3];
    // Rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100, while alpha 255
    // leaves every colour as it was.
    auto scale = [&](unsigned c) { return static_cast<std::uint8_t>(premultiply ? (c * a + 127) / 255 : c); };
    out[i + 0] = scale(in[i + 2]);
    out[i + 1] = scale(in[i + 1]);
    out[i + 2] = scale(in[i + 0]);
    out[i + 3] = static_cast<std::uint8_t>(a);
  }
  ::GdiFlush();
  return bitmap;
}

// Releases a COM interface when it goes.
template <class T>
struct Com {
  T* p = nullptr;
  // Release at scope exit means every early return in decode_png frees the interfaces made so far.
  ~Com() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  T** out() { return &p; }
};

std::string hresult_text(const char* what, HRESULT result) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
  return std::string(what) + " failed (" + code + ")";
}

}  // namespace

HICON icon_of(const Image& image) {
  HBITMAP color = bgra_bitmap(image, false);
  if (!color) return nullptr;
  // An all-zero mask: the colour bitmap's alpha alone decides what shows.
  std::vector<std::uint8_t> mask_bits(((image.width + 15) / 16) * 2 * image.height, 0);
  HBITMAP mask =
      ::CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, mask_bits.data());
  HICON icon = nullptr;
  if (mask) {
    // CreateIconIndirect makes its own copies of the bitmaps, so both are deleted here afterwards.
    ICONINFO info{TRUE, 0, 0, mask, color};
    icon = ::CreateIconIndirect(&info);
    ::DeleteObject(mask);
  }
  ::DeleteObject(color);
  return icon;
}

HBITMAP menu_bitmap_of(const Image& image) {
  return bgra_bitmap(image, true);
}

Result<Image> decode_png(const std::vector<std::uint8_t>& png) {
  static const std::string kNotPng = "the image is not a PNG image that can be decoded";
  if (png.empty() || png.size() > 0x7FFFFFFF) return err(kNotPng);
  // Joins the thread to COM for this call only when it is not in it already.
  HRESULT joined = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // S_OK and S_FALSE both need the matching CoUninitialize that Leave gives; RPC_E_CHANGED_MODE
  // means the thread is already in COM in another mode, usable without leaving it.
  struct Leave {
    bool leave;
    ~Leave() {
      if (leave) ::CoUninitialize();
    }
  } leave{SUCCEEDED(joined)};
  if (FAILED(joined) && joined != RPC_E_CHANGED_MODE) return err(hresult_text("starting COM", joined));

  Com<IWICImagingFactory> factory;
  HRESULT result =
      ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(factory.out()));
  if (FAILED(result)) return err(hresult_text("the imaging component", result));
  Com<IWICStream> stream;
  if (FAILED(factory->CreateStream(stream.out())) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()))))
    return err(kNotPng);
  Com<IWICBitmapDecoder> decoder;
  Com<IWICBitmapFrameDecode> frame;
  Com<IWICFormatConverter> converter;
  GUID format{};
  // Formats other than PNG that WIC could decode are refused, and only frame 0 is read.
  if (FAILED(factory->CreateDecoderFromStream(stream.p, nullptr, WICDecodeMetadataCacheOnDemand,
                                              decoder.out())) ||
      FAILED(decoder->GetContainerFormat(&format)) || format != GUID_ContainerFormatPng ||
      FAILED(decoder->GetFrame(0, frame.out())) || FAILED(factory->CreateFormatConverter(converter.out())) ||
      FAILED(converter->Initialize(frame.p, GUID_WICPixelFormat32bppRGBA, WICBitmapDitherTypeNone, nullptr, 0,
                                   WICBitmapPaletteTypeCustom)))
    return err(kNotPng);
  UINT width = 0, height = 0;
  // At most 4096 per side, so the buffer stays within 64 MiB and the stride width × 4 fits a UINT.
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0 || width > 4096 ||
      height > 4096)
    return err(kNotPng);
  Image image;
  image.width = width;
  image.height = height;
  image.rgba.resize(std::size_t{width} * height * 4);
  if (FAILED(
          converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.rgba.size()), image.rgba.data())))
    return err(kNotPng);
  return image;
}

}  // namespace platform::win32
