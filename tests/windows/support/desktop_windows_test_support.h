#pragma once
// What the desktop tests share: running the X display's own tools (xdotool) as a user's hands from
// outside the program, finding this process's windows, reading a window's texts, and saving a picture of
// a window. The tests run under wine on the X display wine-session started; wine's ntdll can start a Unix
// program, which no Windows program can.

#include <wincodec.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/os/windows/system_windows.h"

namespace tessel::windows_test {

// Runs `command` with the Unix shell, waits for it and answers its output; none when wine can't start it.
inline std::optional<std::string> unix_shell(const std::string& command) {
  using Spawn = LONG (*)(char* const*, int);
  static const auto spawn = reinterpret_cast<Spawn>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "__wine_unix_spawnvp")));
  if (!spawn) return std::nullopt;
  static int count = 0;
  std::string name = "tessel-x-" + std::to_string(::GetCurrentProcessId()) + "-" + std::to_string(++count);
  std::string unix_out = "/tmp/" + name;
  std::string line = "(" + command + ") >" + unix_out + " 2>&1";
  std::string shell = "/bin/sh", dash_c = "-c";
  char* argv[] = {shell.data(), dash_c.data(), line.data(), nullptr};
  if (spawn(argv, 1) != 0) return std::nullopt;
  std::filesystem::path out = L"Z:\\tmp\\" + platform::windows::widen(name);
  std::ifstream file(out, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  file.close();
  std::error_code ignored;
  std::filesystem::remove(out, ignored);
  return text.str();
}

// `text` as one word of the Unix shell.
inline std::string shell_word(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// The X window wine shows `window` in; 0 when it has none.
inline std::uintptr_t x_window_of(HWND window) {
  return reinterpret_cast<std::uintptr_t>(::GetPropW(window, L"__wine_x11_whole_window"));
}

// Gives `window` the X focus (without a window manager nothing else does) and presses `keys` there.
inline void press_keys(HWND window, const std::string& keys) {
  std::string id = std::to_string(x_window_of(window));
  unix_shell("timeout 5 xdotool windowfocus --sync " + id + "; xdotool key " + keys);
}

// The X display's tools are there (the session has a display, and xdotool is installed).
inline bool can_drive_display() {
  auto found = unix_shell("test -n \"$DISPLAY\" && command -v xdotool && echo ready");
  return found && found->find("ready") != std::string::npos;
}

struct XRect {
  int x = 0, y = 0, width = 0, height = 0;
};

// The geometry of the first visible X window whose name matches `pattern` (xdotool's search).
inline std::optional<XRect> x_window(const std::string& pattern) {
  auto out = unix_shell("xdotool search --onlyvisible --name " + shell_word(pattern) +
                        " | head -n 1 | "
                        "xargs -r xdotool getwindowgeometry --shell");
  if (!out) return std::nullopt;
  std::map<std::string, int> values;
  std::istringstream lines(*out);
  for (std::string line; std::getline(lines, line);) {
    auto equals = line.find('=');
    if (equals != std::string::npos) values[line.substr(0, equals)] = std::atoi(line.c_str() + equals + 1);
  }
  if (!values.count("WIDTH")) return std::nullopt;
  return XRect{values["X"], values["Y"], values["WIDTH"], values["HEIGHT"]};
}

// This process's top-level window with the class `type` (any when null) and the title `title` (any when
// null), visible unless said otherwise.
inline HWND own_window(const wchar_t* type, const wchar_t* title, bool visible = true) {
  struct Search {
    const wchar_t* type;
    const wchar_t* title;
    bool visible;
    HWND found = nullptr;
  } search{type, title, visible};
  ::EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        DWORD pid = 0;
        ::GetWindowThreadProcessId(window, &pid);
        if (pid != ::GetCurrentProcessId() || (s.visible && !::IsWindowVisible(window))) return TRUE;
        wchar_t text[512];
        int n = ::GetWindowTextW(window, text, 512);
        wchar_t type[256];
        ::GetClassNameW(window, type, 256);
        if ((s.title && std::wstring(text, n) != s.title) || (s.type && std::wstring(type) != s.type))
          return TRUE;
        s.found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The texts of a window's children, in their order, with their classes.
struct ChildText {
  std::string type;
  std::string text;
  LONG_PTR style;
};
inline std::vector<ChildText> child_texts(HWND window) {
  std::vector<ChildText> texts;
  ::EnumChildWindows(
      window,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t text[2048];
        int n = ::GetWindowTextW(child, text, 2048);
        wchar_t type[256];
        ::GetClassNameW(child, type, 256);
        reinterpret_cast<std::vector<ChildText>*>(data)->push_back(
            {platform::windows::narrow(type), platform::windows::narrow(std::wstring_view(text, n)),
             ::GetWindowLongPtrW(child, GWL_STYLE)});
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

// Saves what the screen shows of `window` as a PNG file; false when it can't.
inline bool save_picture(HWND window, const std::filesystem::path& file) {
  RECT r{};
  if (!::GetWindowRect(window, &r)) return false;
  int width = r.right - r.left, height = r.bottom - r.top;
  if (width <= 0 || height <= 0) return false;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY);
  ::SelectObject(memory, old);
  ::GdiFlush();
  bool saved = false;
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  IWICImagingFactory* factory = nullptr;
  IWICStream* stream = nullptr;
  IWICBitmapEncoder* encoder = nullptr;
  IWICBitmapFrameEncode* frame = nullptr;
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGR;
  if (SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_PPV_ARGS(&factory))) &&
      SUCCEEDED(factory->CreateStream(&stream)) &&
      SUCCEEDED(stream->InitializeFromFilename(file.c_str(), GENERIC_WRITE)) &&
      SUCCEEDED(factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, &encoder)) &&
      SUCCEEDED(encoder->Initialize(stream, WICBitmapEncoderNoCache)) &&
      SUCCEEDED(encoder->CreateNewFrame(&frame, nullptr)) && SUCCEEDED(frame->Initialize(nullptr)) &&
      SUCCEEDED(frame->SetSize(width, height)) && SUCCEEDED(frame->SetPixelFormat(&format)) &&
      SUCCEEDED(frame->WritePixels(height, width * 4, width * height * 4, static_cast<BYTE*>(bits))) &&
      SUCCEEDED(frame->Commit()) && SUCCEEDED(encoder->Commit()))
    saved = true;
  if (frame) frame->Release();
  if (encoder) encoder->Release();
  if (stream) stream->Release();
  if (factory) factory->Release();
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return saved;
}

}  // namespace tessel::windows_test
