#include "platform/win32/tray.h"

#include <shellapi.h>
#include <windowsx.h>

#include <cwchar>

#include "platform/image.h"
#include "platform/os/windows/system_windows.h"
#include "platform/win32/image.h"
#include "platform/win32/win32_app.h"

namespace platform::win32 {

namespace {

constexpr wchar_t kOwnerClass[] = L"TesselTrayOwner";
constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kIconId = 1;

UINT taskbar_created() {
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

template <std::size_t N>
void copy_text(wchar_t (&field)[N], const std::wstring& text) {
  std::wstring cut = cut_utf16(text, N - 1);
  std::wmemcpy(field, cut.c_str(), cut.size() + 1);
}

}  // namespace

std::wstring cut_utf16(std::wstring text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // A high surrogate last would lose its low half.
  if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
  text.resize(end);
  return text;
}

std::wstring menu_label(const std::string& label) {
  std::wstring shown;
  for (wchar_t c : windows::widen(label)) {
    if (c == L'&') shown += L'&';
    shown += c == L'\t' ? L' ' : c;
  }
  return shown;
}

// --- the popup menu

PopupMenu::PopupMenu(const Menu& menu) : entries_(menu), menu_(::CreatePopupMenu()) {
  if (!menu_) return;
  UINT command = 0;
  for (const MenuEntry& entry : entries_.entries) {
    ++command;
    MENUITEMINFOW item{};
    item.cbSize = sizeof item;
    item.fMask = MIIM_FTYPE | MIIM_ID | MIIM_STATE;
    item.wID = command;
    std::wstring label;
    if (entry.kind == MenuEntry::Kind::Separator) {
      item.fType = MFT_SEPARATOR;
    } else {
      label = menu_label(entry.label);
      item.fMask |= MIIM_STRING;
      item.fType = MFT_STRING;
      item.dwTypeData = label.data();
      item.fState = (entry.enabled ? MFS_ENABLED : MFS_DISABLED) |
                    (entry.kind == MenuEntry::Kind::Check && entry.checked ? MFS_CHECKED : MFS_UNCHECKED);
      if (entry.kind == MenuEntry::Kind::Text && entry.image && check_image(*entry.image)) {
        if (HBITMAP bitmap = menu_bitmap_of(*entry.image)) {
          bitmaps_.push_back(bitmap);
          item.fMask |= MIIM_BITMAP;
          item.hbmpItem = bitmap;
        }
      }
    }
    if (!::InsertMenuItemW(menu_, command - 1, TRUE, &item)) {
      ::DestroyMenu(menu_);
      menu_ = nullptr;
      return;
    }
  }
}

PopupMenu::~PopupMenu() {
  if (menu_) ::DestroyMenu(menu_);
  for (HBITMAP bitmap : bitmaps_) ::DeleteObject(bitmap);
}

std::optional<std::string> PopupMenu::chosen(UINT command) const {
  if (command == 0 || command > entries_.entries.size()) return std::nullopt;
  const MenuEntry& entry = entries_.entries[command - 1];
  if (entry.kind == MenuEntry::Kind::Separator || !entry.enabled) return std::nullopt;
  return entry.id;
}

// --- the icon

Win32Tray::Win32Tray(Win32App& app, TrayIconSettings settings) : app_(app), settings_(std::move(settings)) {}

Win32Tray::~Win32Tray() {
  if (shown_) {
    auto gone = data(0);
    ::Shell_NotifyIconW(NIM_DELETE, &gone);
  }
  if (window_) ::DestroyWindow(window_);
  if (icon_) ::DestroyIcon(icon_);
}

Status Win32Tray::start() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    WNDCLASSEXW type{};
    type.cbSize = sizeof type;
    type.lpfnWndProc = &Win32Tray::procedure;
    type.hInstance = ::GetModuleHandleW(nullptr);
    type.lpszClassName = kOwnerClass;
    ::RegisterClassExW(&type);
  });
  // A top-level window, never shown: the taskbar's broadcast reaches only those, and a popup menu needs a
  // window that can be in the foreground.
  window_ = ::CreateWindowExW(WS_EX_TOOLWINDOW, kOwnerClass, windows::widen(app_.description().name).c_str(),
                              WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, ::GetModuleHandleW(nullptr), nullptr);
  if (!window_) return err("couldn't create the tray icon's window: " + windows::last_error_text());
  ::SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  // Also heard when this program runs with more rights than the taskbar.
  ::ChangeWindowMessageFilterEx(window_, taskbar_created(), MSGFLT_ALLOW, nullptr);
  if (auto made = set_image(settings_.image); !made) return made;
  if (!add() && settings_.on_host_change) {
    said_none_ = true;
    app_.guarded("the tray host handler", [&] {
      settings_.on_host_change(
          "no tray host: the taskbar's notification area isn't there; the tray icon shows once it starts");
    });
  }
  return {};
}

NOTIFYICONDATAW Win32Tray::data(UINT flags) const {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = window_;
  data.uID = kIconId;
  data.uFlags = flags;
  return data;
}

bool Win32Tray::add() {
  auto icon = data(NIF_ICON | NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP);
  icon.uCallbackMessage = kIconMessage;
  icon.hIcon = icon_;
  copy_text(icon.szTip, windows::widen(settings_.tooltip));
  shown_ = ::Shell_NotifyIconW(NIM_ADD, &icon);
  if (!shown_) return false;
  // Version 4: the anchor of a click comes with it, and a right click ends in WM_CONTEXTMENU.
  icon.uVersion = NOTIFYICON_VERSION_4;
  ::Shell_NotifyIconW(NIM_SETVERSION, &icon);
  return true;
}

Status Win32Tray::set_image(const Image& image) {
  HICON made = icon_of(image);
  if (!made) return err("couldn't make the tray icon's image: " + windows::last_error_text());
  if (icon_) ::DestroyIcon(icon_);
  icon_ = made;
  settings_.image = image;
  if (shown_) {
    auto icon = data(NIF_ICON);
    icon.hIcon = icon_;
    ::Shell_NotifyIconW(NIM_MODIFY, &icon);
  }
  return {};
}

void Win32Tray::set_tooltip(const std::string& tooltip) {
  settings_.tooltip = tooltip;
  if (!shown_) return;
  auto icon = data(NIF_TIP | NIF_SHOWTIP);
  copy_text(icon.szTip, windows::widen(tooltip));
  ::Shell_NotifyIconW(NIM_MODIFY, &icon);
}

Status Win32Tray::balloon(const std::string& title, const std::string& body) {
  if (!shown_) return err("the notification area isn't there to show the notification");
  auto icon = data(NIF_INFO);
  icon.dwInfoFlags = NIIF_INFO;
  copy_text(icon.szInfoTitle, windows::widen(title));
  copy_text(icon.szInfo, windows::widen(body));
  if (!::Shell_NotifyIconW(NIM_MODIFY, &icon)) return err("the notification area refused the notification");
  return {};
}

LRESULT CALLBACK Win32Tray::procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* tray = reinterpret_cast<Win32Tray*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (tray && message == kIconMessage) {
    tray->icon_message(wparam, lparam);
    return 0;
  }
  if (tray && message == taskbar_created()) {
    // A new taskbar knows no icon of ours.
    bool was_none = tray->said_none_;
    if (tray->add() && was_none && tray->settings_.on_host_change) {
      tray->said_none_ = false;
      tray->app_.guarded("the tray host handler", [&] {
        tray->settings_.on_host_change("tray icon shown in the taskbar's notification area");
      });
    }
    return 0;
  }
  return ::DefWindowProcW(window, message, wparam, lparam);
}

void Win32Tray::icon_event(TrayIconEvent event) {
  if (settings_.on_icon_event) app_.guarded("the tray icon handler", [&] { settings_.on_icon_event(event); });
}

// Version 4: the event in the low word of lparam, the anchor (screen coordinates) in wparam.
void Win32Tray::icon_message(WPARAM wparam, LPARAM lparam) {
  POINT at{GET_X_LPARAM(wparam), GET_Y_LPARAM(wparam)};
  using Kind = TrayIconEvent::Kind;
  switch (LOWORD(lparam)) {
    case WM_LBUTTONDOWN:
      return icon_event({Kind::Click, MouseButton::Left, ButtonState::Down});
    case WM_LBUTTONUP:
      icon_event({Kind::Click, MouseButton::Left, ButtonState::Up});
      if (settings_.menu_on_left_click) open_menu(at);
      return;
    case WM_LBUTTONDBLCLK:
      return icon_event({Kind::DoubleClick, MouseButton::Left, ButtonState::Up});
    case WM_RBUTTONDOWN:
      return icon_event({Kind::Click, MouseButton::Right, ButtonState::Down});
    case WM_RBUTTONUP:
      return icon_event({Kind::Click, MouseButton::Right, ButtonState::Up});
    case WM_MBUTTONDOWN:
      return icon_event({Kind::Click, MouseButton::Middle, ButtonState::Down});
    case WM_MBUTTONUP:
      return icon_event({Kind::Click, MouseButton::Middle, ButtonState::Up});
    case WM_MOUSEMOVE:
      return icon_event({Kind::Move, MouseButton::Left, ButtonState::Up});
    case WM_CONTEXTMENU:  // after the right button's release, or the menu key on the icon
      return open_menu(at);
    default:
      return;
  }
}

// The menu as it is now, built afresh, and the choice read from the call: a change the program makes while
// the menu is open shows the next time it opens, and a click always means the entry it was shown as.
void Win32Tray::open_menu(POINT at) {
  if (menu_open_) return;
  // The menu's loop runs the event loop's jobs, one of which may drop the icon: it goes when the menu has.
  auto self = shared_from_this();
  PopupMenu popup(menu_);
  if (!popup) return;
  menu_open_ = true;
  if (settings_.on_menu_opening) app_.guarded("the tray menu handler", [&] { settings_.on_menu_opening(); });
  // The menu closes when the user clicks elsewhere only while its window is in the foreground.
  ::SetForegroundWindow(window_);
  UINT align = ::GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
  auto command = static_cast<UINT>(::TrackPopupMenuEx(
      popup.handle(), align | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY, at.x, at.y,
      window_, nullptr));
  ::PostMessageW(window_, WM_NULL, 0, 0);
  menu_open_ = false;
  auto id = popup.chosen(command);
  if (id && settings_.on_menu_event)
    app_.guarded("the tray menu handler", [&] { settings_.on_menu_event(*id); });
}

// --- the handle

namespace {

class Win32TrayIcon final : public TrayIcon {
 public:
  Win32TrayIcon(Win32App& app, int id) : app_(app), id_(id) {}

  ~Win32TrayIcon() override {
    auto remove = [&app = app_, id = id_] { app.remove_tray(id); };
    // After the loop ended the application's shut-down removes it.
    if (app_.loop().is_current()) {
      remove();
    } else {
      app_.loop().post(remove);
    }
  }

  Status set_image(const Image& image) override {
    if (auto ok = check_image(image); !ok) return ok;
    return with_tray([&](Win32Tray& tray) { return tray.set_image(image); });
  }

  Status set_tooltip(const std::string& tooltip) override {
    return with_tray([&](Win32Tray& tray) {
      tray.set_tooltip(tooltip);
      return Status{};
    });
  }

  Status set_menu(const Menu& menu) override {
    for (const auto& entry : menu.entries)
      if (entry.image)
        if (auto ok = check_image(*entry.image); !ok) return ok;
    return with_tray([&](Win32Tray& tray) {
      tray.set_menu(menu);
      return Status{};
    });
  }

 private:
  // Once the event loop has ended the icon has gone with it, and nothing is left to draw.
  Status with_tray(const std::function<Status(Win32Tray&)>& op) {
    Status result;
    app_.loop().run([&] {
      if (Win32Tray* tray = app_.tray(id_)) {
        result = op(*tray);
      } else {
        result = err("runtime error: the tray icon no longer exists");
      }
    });
    return result;
  }

  Win32App& app_;
  int id_;
};

}  // namespace

Result<std::shared_ptr<TrayIcon>> create_win32_tray(Win32App& app, TrayIconSettings settings) {
  if (auto ok = check_image(settings.image); !ok) return std::move(ok).take_error();
  int id = 0;
  auto created = app.on_loop([&]() -> Status {
    auto tray = std::make_shared<Win32Tray>(app, std::move(settings));
    if (auto started = tray->start(); !started) return started;
    id = app.add_tray(std::move(tray));
    return {};
  });
  if (!created) return std::move(created).take_error();
  return std::shared_ptr<TrayIcon>(std::make_shared<Win32TrayIcon>(app, id));
}

}  // namespace platform::win32
