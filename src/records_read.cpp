// Reading the daemon's records. Each reader streams through the input once and reads every member as
// its type; a tray item's members are checked first and read once its "type" is known.

#include <array>
#include <span>

#include "platform/formats/json_reader.h"
#include "src/records.h"
#include "src/records_names.h"

namespace tessel {

namespace {

using platform::json::missing_field;
using platform::json::Reader;
using platform::json::ReadError;
using platform::json::Shape;

constexpr const char* kEofValue = "EOF while parsing a value";

constexpr std::array<std::string_view, 2> kDaemonFileFields = {"pid", "url"};
constexpr Shape kDaemonFileShape{"struct DaemonFile", kDaemonFileFields};
constexpr std::array<std::string_view, 2> kHealthFields = {"pid", "launchedBy"};
constexpr Shape kHealthShape{"struct Health", kHealthFields};
constexpr std::array<std::string_view, 2> kStateFields = {"launchedBy", "desktop"};
constexpr Shape kStateShape{"struct StateSnapshot", kStateFields, 0b10};
constexpr std::array<std::string_view, 4> kDesktopFields = {"tray", "window", "dashboardUrl",
                                                            "sessionsRunning"};
constexpr Shape kDesktopShape{"struct DesktopView", kDesktopFields, 0b0110};
constexpr std::array<std::string_view, 3> kTrayFields = {"tone", "tooltip", "items"};
constexpr Shape kTrayShape{"struct TrayView", kTrayFields};
constexpr std::array<std::string_view, 6> kWindowFields = {"layout",   "width",     "height",
                                                           "minWidth", "minHeight", "resizable"};
constexpr Shape kWindowShape{"struct WindowSpec", kWindowFields};
constexpr std::array<std::string_view, 4> kNormalFields = {"label", "enabled", "action", "icon"};
constexpr Shape kNormalShape{"struct variant TrayItem::Normal", kNormalFields, 0b1100};
constexpr std::array<std::string_view, 4> kCheckboxFields = {"label", "enabled", "checked", "action"};
constexpr Shape kCheckboxShape{"struct variant TrayItem::Checkbox", kCheckboxFields};

Tone read_tone(Reader& r) {
  return static_cast<Tone>(r.read_enum(records::kToneNames));
}
WindowLayout read_window_layout(Reader& r) {
  return static_cast<WindowLayout>(r.read_enum(records::kLayoutNames));
}
LaunchedBy read_launched_by(Reader& r) {
  return static_cast<LaunchedBy>(r.read_enum(records::kLaunchedByNames));
}
TrayAction read_tray_action(Reader& r) {
  return TrayAction(static_cast<TrayAction::Value>(r.read_enum(records::kActionNames)));
}

WindowSpec read_window_spec(Reader& r) {
  WindowSpec v;
  r.read_struct(kWindowShape, [&](std::size_t field) {
    switch (field) {
      case 0:
        v.layout = read_window_layout(r);
        break;
      case 1:
        v.width = r.read_f64();
        break;
      case 2:
        v.height = r.read_f64();
        break;
      case 3:
        v.min_width = r.read_f64();
        break;
      case 4:
        v.min_height = r.read_f64();
        break;
      default:
        v.resizable = r.read_bool();
    }
  });
  return v;
}

std::optional<WindowSpec> read_optional_window_spec(Reader& r) {
  if (r.read_null()) return std::nullopt;
  return read_window_spec(r);
}

// A tray item member kept until the item's "type" is known: its name (empty in the array form) and
// where its value starts.
struct Kept {
  std::string name;
  std::size_t at;
};

int index_of(const Shape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Reads the kept members as the members of `shape`, by the same rules as any record; failures stay
// unplaced so that the item list points after the item.
template <class ReadField>
void read_kept(const Reader& r, const Shape& shape, std::span<const Kept> kept, bool array_form,
               ReadField&& read_field) {
  const std::size_t count = shape.fields.size();
  if (array_form) {
    for (std::size_t i = 0; i < count; ++i) {
      if (i >= kept.size()) {
        Reader::fail_unplaced(platform::json::invalid_length(
            i, std::string(shape.expecting) + " with " + std::to_string(count) + " elements"));
      }
      Reader value = r.buffered_at(kept[i].at);
      read_field(value, i);
    }
    if (kept.size() > count) {
      Reader::fail_unplaced(
          platform::json::invalid_length(kept.size(), std::to_string(count) + " elements in sequence"));
    }
    return;
  }
  std::uint32_t seen = 0;
  for (const Kept& member : kept) {
    int index = index_of(shape, member.name);
    if (index < 0) continue;
    if (seen & (1u << index)) Reader::fail_unplaced(platform::json::duplicate_field(member.name));
    Reader value = r.buffered_at(member.at);
    read_field(value, static_cast<std::size_t>(index));
    seen |= 1u << index;
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (!(seen & (1u << i)) && !(shape.optional & (1u << i)))
      Reader::fail_unplaced(missing_field(shape.fields[i]));
  }
}

// `kept` is scratch space shared by the items of one list.
TrayItem read_tray_item(Reader& r, std::vector<Kept>& kept) {
  kept.clear();
  std::optional<TrayItem::Kind> kind;
  bool array_form = false;
  auto read_kind = [&] { kind = static_cast<TrayItem::Kind>(r.read_variant(records::kKindNames)); };
  int c = r.peek();
  if (c == '{') {
    r.enter();
    r.eat();
    try {
      bool first = true;
      std::string_view key;
      while (r.next_key(first, key)) {
        if (key == "type") {
          if (kind) Reader::fail_unplaced(platform::json::duplicate_field("type"));
          r.colon();
          read_kind();
          continue;
        }
        std::string name(key);
        r.colon();
        r.peek();
        std::size_t at = r.offset();
        r.skip_value();
        kept.push_back({std::move(name), at});
      }
      if (!kind) Reader::fail_unplaced(missing_field("type"));
    } catch (ReadError& e) {
      r.place_in_map(e);
      throw;
    }
    r.end_map();
    r.leave();
  } else if (c == '[') {
    // ["normal", label, enabled, action, icon]
    array_form = true;
    r.enter();
    r.eat();
    try {
      bool first = true;
      if (!r.next_element(first)) Reader::fail_unplaced(missing_field("type"));
      read_kind();
      while (r.next_element(first)) {
        std::size_t at = r.offset();
        r.skip_value();
        kept.push_back({std::string(), at});
      }
    } catch (ReadError& e) {
      r.place_in_seq(e);
      throw;
    }
    r.end_seq();
    r.leave();
  } else if (c < 0) {
    r.fail_peeked(kEofValue);
  } else {
    r.invalid_type("internally tagged enum TrayItem");
  }

  TrayItem item;
  item.kind = *kind;
  switch (*kind) {
    case TrayItem::Kind::Separator:
      // Members of an object are ignored; the array form has none.
      if (array_form && !kept.empty()) {
        Reader::fail_unplaced(platform::json::invalid_length(kept.size(), "0 elements in sequence"));
      }
      break;
    case TrayItem::Kind::Normal:
      read_kept(r, kNormalShape, kept, array_form, [&](Reader& v, std::size_t field) {
        switch (field) {
          case 0:
            v.read_string(item.label);
            break;
          case 1:
            item.enabled = v.read_bool();
            break;
          case 2:
            item.action = v.read_null() ? std::nullopt : std::optional<TrayAction>(read_tray_action(v));
            break;
          default:
            item.icon = v.read_null() ? std::nullopt : std::optional<Tone>(read_tone(v));
        }
      });
      break;
    case TrayItem::Kind::Checkbox:
      read_kept(r, kCheckboxShape, kept, array_form, [&](Reader& v, std::size_t field) {
        switch (field) {
          case 0:
            v.read_string(item.label);
            break;
          case 1:
            item.enabled = v.read_bool();
            break;
          case 2:
            item.checked = v.read_bool();
            break;
          default:
            item.action = read_tray_action(v);
        }
      });
      break;
  }
  return item;
}

std::vector<TrayItem> read_tray_items(Reader& r) {
  std::vector<TrayItem> items;
  int c = r.peek();
  if (c != '[') {
    if (c < 0) r.fail_peeked(kEofValue);
    r.invalid_type("a sequence");
  }
  r.enter();
  r.eat();
  std::vector<Kept> kept;
  try {
    bool first = true;
    while (r.next_element(first)) items.push_back(read_tray_item(r, kept));
  } catch (ReadError& e) {
    r.place_in_seq(e);
    throw;
  }
  r.end_seq();
  r.leave();
  return items;
}

TrayView read_tray_view(Reader& r) {
  TrayView v;
  r.read_struct(kTrayShape, [&](std::size_t field) {
    switch (field) {
      case 0:
        v.tone = read_tone(r);
        break;
      case 1:
        r.read_string(v.tooltip);
        break;
      default:
        v.items = read_tray_items(r);
    }
  });
  return v;
}

DesktopView read_desktop_view(Reader& r) {
  DesktopView v;
  r.read_struct(kDesktopShape, [&](std::size_t field) {
    switch (field) {
      case 0:
        v.tray = read_tray_view(r);
        break;
      case 1:
        v.window = read_optional_window_spec(r);
        break;
      case 2:
        if (r.read_null()) {
          v.dashboard_url.reset();
        } else {
          r.read_string(v.dashboard_url.emplace());
        }
        break;
      default:
        v.sessions_running = r.read_u32();
    }
  });
  return v;
}

std::optional<DesktopView> read_optional_desktop_view(Reader& r) {
  if (r.read_null()) return std::nullopt;
  return read_desktop_view(r);
}

template <class T, class Read>
platform::Result<T> read_document(std::string_view json, Read&& read) {
  Reader r(json);
  try {
    T value = read(r);
    r.end();
    return value;
  } catch (const ReadError& e) {
    return platform::err(r.describe(e));
  }
}

}  // namespace

platform::Result<DaemonFile> read_daemon_file(std::string_view json) {
  return read_document<DaemonFile>(json, [](Reader& r) {
    DaemonFile v;
    r.read_struct(kDaemonFileShape, [&](std::size_t field) {
      if (field == 0) {
        v.pid = r.read_u32();
      } else {
        r.read_string(v.url);
      }
    });
    return v;
  });
}

platform::Result<Health> read_health(std::string_view json) {
  return read_document<Health>(json, [](Reader& r) {
    Health v;
    r.read_struct(kHealthShape, [&](std::size_t field) {
      if (field == 0) {
        v.pid = r.read_u32();
      } else {
        v.launched_by = read_launched_by(r);
      }
    });
    return v;
  });
}

platform::Result<StateSnapshot> read_state_snapshot(std::string_view json) {
  return read_document<StateSnapshot>(json, [](Reader& r) {
    StateSnapshot v;
    r.read_struct(kStateShape, [&](std::size_t field) {
      if (field == 0) {
        v.launched_by = read_launched_by(r);
      } else {
        v.desktop = read_optional_desktop_view(r);
      }
    });
    return v;
  });
}

}  // namespace tessel
