#pragma once
// The Win32 application handle on the test's main thread, as the program has it, and a driver: a thread
// that plays the user (or a task) while the main thread runs the event loop, which ends when the driver
// is done.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/win32/win32_app.h"
#include "tests/support/eventually.h"
#include "tests/windows/support/desktop_windows_test_support.h"

namespace platform::win32 {

namespace windows_test = tessel::windows_test;

inline AppDescription test_description() {
  AppDescription description;
  description.name = "Corvane Tessel";
  description.identifier = "app.corvane.tessel.test";
  return description;
}

inline Image square(std::uint32_t size, Rgba color) {
  Image image{size, size, {}};
  for (std::uint32_t i = 0; i < size * size; ++i)
    image.rgba.insert(image.rgba.end(), {color.r, color.g, color.b, color.a});
  return image;
}

// The display's DPI for the processes started while it lives (wine reads it as a process starts).
class ScopedDpi {
 public:
  explicit ScopedDpi(DWORD dpi) {
    DWORD size = sizeof old_;
    had_ = ::RegGetValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", RRF_RT_REG_DWORD, nullptr, &old_, &size) ==
           ERROR_SUCCESS;
    ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", REG_DWORD, &dpi, sizeof dpi);
  }
  ~ScopedDpi() {
    if (had_) {
      ::RegSetKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels", REG_DWORD, &old_, sizeof old_);
    } else {
      ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"LogPixels");
    }
  }

 private:
  static constexpr const wchar_t* kKey = L"Control Panel\\Desktop";
  DWORD old_ = 0;
  bool had_ = false;
};

class DesktopTest : public ::testing::Test {
 protected:
  void SetUp() override { app = std::make_unique<Win32App>(AppHooks{}, test_description()); }
  void TearDown() override {
    if (app) app->shut_down();
  }

  // Runs `driver` on a thread of its own while this thread runs the event loop; the loop ends with it.
  void drive(const std::function<void()>& driver) {
    std::thread thread([&] {
      driver();
      app->loop().quit(0);
    });
    app->loop().exec();
    thread.join();
  }

  std::unique_ptr<Win32App> app;
};

// What handlers heard, read from any thread.
template <class T>
class Heard {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
  }
  std::vector<T> values() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  bool has(const T& value) const {
    std::lock_guard lock(mutex_);
    return std::find(values_.begin(), values_.end(), value) != values_.end();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<T> values_;
};

}  // namespace platform::win32
