#pragma once
// The tray icon in the taskbar's notification area (Shell_NotifyIconW, NOTIFYICON_VERSION_4) and its popup
// menu (TrackPopupMenuEx), on the event loop's thread. Each icon has a hidden window of its own that hears
// its clicks and the taskbar's "TaskbarCreated" broadcast, after which the icon is added again: a restarted
// taskbar has forgotten it.

#include <windows.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/app.h"

namespace platform::win32 {

class Win32App;

// The tooltip's room in NOTIFYICONDATAW (szTip), and the balloon's title and text, each without the ending
// NUL.
inline constexpr std::size_t kTooltipLimit = 127;
inline constexpr std::size_t kBalloonTitleLimit = 63;
inline constexpr std::size_t kBalloonTextLimit = 255;

// The text cut to at most `limit` UTF-16 units, never between the halves of a surrogate pair.
std::wstring cut_utf16(std::wstring text, std::size_t limit);

// A label as a menu shows it as given: "&" alone would mark the next letter as an access key, so it is
// doubled, and a tab would start a column of shortcuts, so it becomes a blank.
std::wstring menu_label(const std::string& label);

// A popup menu of checked entries; an entry's command id is its position plus 1. Owns the menu and the
// bitmaps beside its entries.
class PopupMenu {
 public:
  explicit PopupMenu(const Menu& menu);
  ~PopupMenu();
  PopupMenu(const PopupMenu&) = delete;
  PopupMenu& operator=(const PopupMenu&) = delete;

  HMENU handle() const { return menu_; }
  explicit operator bool() const { return menu_ != nullptr; }
  // The id of the entry a command id stands for: none for a separator or a disabled entry.
  std::optional<std::string> chosen(UINT command) const;

 private:
  Menu entries_;
  HMENU menu_ = nullptr;
  std::vector<HBITMAP> bitmaps_;
};

// Any thread: creates the icon on the event loop's thread. Without a notification area (no taskbar yet) the
// icon still exists and shows when the taskbar says it was created.
Result<std::shared_ptr<TrayIcon>> create_win32_tray(Win32App& app, TrayIconSettings settings);

// One icon, on the event loop's thread only: what the program last set, and the hidden window that hears
// the icon's events.
class Win32Tray : public std::enable_shared_from_this<Win32Tray> {
 public:
  Win32Tray(Win32App& app, TrayIconSettings settings);
  ~Win32Tray();  // removes the icon
  Win32Tray(const Win32Tray&) = delete;
  Win32Tray& operator=(const Win32Tray&) = delete;

  // Creates the window and adds the icon; an error when the window or the icon image can't be made. A
  // notification area that isn't there is no error: the icon shows once the taskbar is created.
  Status start();
  Status set_image(const Image& image);
  void set_tooltip(const std::string& tooltip);
  void set_menu(const Menu& menu) { menu_ = menu; }  // built afresh each time it opens
  // A balloon from the icon.
  Status balloon(const std::string& title, const std::string& body);
  HWND window() const { return window_; }
  bool shown() const { return shown_; }

 private:
  static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  NOTIFYICONDATAW data(UINT flags) const;
  bool add();
  void icon_message(WPARAM wparam, LPARAM lparam);
  void open_menu(POINT at);
  void icon_event(TrayIconEvent event);

  Win32App& app_;
  TrayIconSettings settings_;
  Menu menu_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  bool shown_ = false;      // in the notification area now
  bool said_none_ = false;  // told the host-change handler there was none
  bool menu_open_ = false;
};

}  // namespace platform::win32
