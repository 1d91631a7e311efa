// Reading the daemon's records. Each reader streams through the input once and reads every member as
// its type; a tray item's members are checked first and read once its "type" is known. A record is a
// table of its members, each with its name and how it is read.

#include <algorithm>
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

// One member of a record: its JSON name, how its value is read into the record, and whether it may be
// absent.
template <class T>
struct Member {
  std::string_view name;
  void (*read)(Reader& r, T& into);
  bool optional = false;
};

// A tray item member kept until the item's "type" is known: its name (empty in the array form) and
// where its value starts.
struct Kept {
  std::string name;
  std::size_t at;
};

// A record read member by member: as an object, by its members' names (in any order, unknown ones
// skipped), or in its array form, in the order of `members`.
template <class T, std::size_t N>
class Record {
 public:
  constexpr Record(std::string_view expecting, const std::array<Member<T>, N>& members)
      : expecting_(expecting), members_(members) {
    static_assert(N <= 32, "a record's members are tracked in 32 bits");
    for (std::size_t i = 0; i < N; ++i) {
      names_[i] = members_[i].name;
      if (members_[i].optional) optional_ |= 1u << i;
    }
  }

  T read(Reader& r) const {
    T value;
    read_into(r, value);
    return value;
  }

  void read_into(Reader& r, T& value) const {
    r.read_struct(shape(), [&](std::size_t i) { members_[i].read(r, value); });
  }

  // Reads the kept members by the same rules as any record; failures stay unplaced so that the item
  // list points after the item.
  void read_kept(const Reader& r, std::span<const Kept> kept, bool array_form, T& value) const {
    if (array_form) {
      for (std::size_t i = 0; i < N; ++i) {
        if (i >= kept.size()) {
          Reader::fail_unplaced(platform::json::invalid_length(
              i, std::string(expecting_) + " with " + std::to_string(N) + " elements"));
        }
        Reader at = r.buffered_at(kept[i].at);
        members_[i].read(at, value);
      }
      if (kept.size() > N) {
        Reader::fail_unplaced(
            platform::json::invalid_length(kept.size(), std::to_string(N) + " elements in sequence"));
      }
      return;
    }
    std::uint32_t seen = 0;
    for (const Kept& member : kept) {
      auto found = std::find(names_.begin(), names_.end(), member.name);
      if (found == names_.end()) continue;
      auto i = static_cast<std::size_t>(found - names_.begin());
      if (seen & (1u << i)) Reader::fail_unplaced(platform::json::duplicate_field(member.name));
      Reader at = r.buffered_at(member.at);
      members_[i].read(at, value);
      seen |= 1u << i;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!(seen & (1u << i)) && !(optional_ & (1u << i))) Reader::fail_unplaced(missing_field(names_[i]));
    }
  }

 private:
  Shape shape() const { return Shape{expecting_, names_, optional_}; }

  std::string_view expecting_;
  std::array<Member<T>, N> members_;
  std::array<std::string_view, N> names_{};
  std::uint32_t optional_ = 0;
};

// A record's value, or none for null.
template <class T, std::size_t N>
std::optional<T> or_null(Reader& r, const Record<T, N>& of) {
  if (r.read_null()) return std::nullopt;
  return of.read(r);
}

template <class T, std::size_t N>
constexpr Record<T, N> record(std::string_view expecting, const Member<T> (&members)[N]) {
  return Record<T, N>(expecting, std::to_array(members));
}

// Runs `body` inside the object or array at the reader, its bracket peeked: counts the nesting and
// places a record-level failure of the body after the closing bracket.
template <class Body>
void inside(Reader& r, Body&& body) {
  const bool object = r.peek() == '{';
  r.enter();
  r.eat();
  try {
    body();
  } catch (ReadError& e) {
    if (object) {
      r.place_in_map(e);
    } else {
      r.place_in_seq(e);
    }
    throw;
  }
  if (object) {
    r.end_map();
  } else {
    r.end_seq();
  }
  r.leave();
}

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

constexpr auto kWindowSpec = record<WindowSpec>(
    "struct WindowSpec", {
                             {"layout", [](Reader& r, WindowSpec& v) { v.layout = read_window_layout(r); }},
                             {"width", [](Reader& r, WindowSpec& v) { v.width = r.read_f64(); }},
                             {"height", [](Reader& r, WindowSpec& v) { v.height = r.read_f64(); }},
                             {"minWidth", [](Reader& r, WindowSpec& v) { v.min_width = r.read_f64(); }},
                             {"minHeight", [](Reader& r, WindowSpec& v) { v.min_height = r.read_f64(); }},
                             {"resizable", [](Reader& r, WindowSpec& v) { v.resizable = r.read_bool(); }},
                         });

constexpr auto kNormalItem = record<TrayItem>(
    "struct variant TrayItem::Normal",
    {
        {"label", [](Reader& r, TrayItem& v) { r.read_string(v.label); }},
        {"enabled", [](Reader& r, TrayItem& v) { v.enabled = r.read_bool(); }},
        {"action",
         [](Reader& r, TrayItem& v) {
           v.action = r.read_null() ? std::nullopt : std::optional<TrayAction>(read_tray_action(r));
         },
         /*optional=*/true},
        {"icon",
         [](Reader& r, TrayItem& v) {
           v.icon = r.read_null() ? std::nullopt : std::optional<Tone>(read_tone(r));
         },
         /*optional=*/true},
    });

constexpr auto kCheckboxItem =
    record<TrayItem>("struct variant TrayItem::Checkbox",
                     {
                         {"label", [](Reader& r, TrayItem& v) { r.read_string(v.label); }},
                         {"enabled", [](Reader& r, TrayItem& v) { v.enabled = r.read_bool(); }},
                         {"checked", [](Reader& r, TrayItem& v) { v.checked = r.read_bool(); }},
                         {"action", [](Reader& r, TrayItem& v) { v.action = read_tray_action(r); }},
                     });

// `kept` is scratch space shared by the items of one list. The item's "type" may come anywhere among
// its members: the others are kept (checked, not read) until it is known.
TrayItem read_tray_item(Reader& r, std::vector<Kept>& kept) {
  kept.clear();
  std::optional<TrayItem::Kind> kind;
  auto read_kind = [&] { kind = static_cast<TrayItem::Kind>(r.read_variant(records::kKindNames)); };
  auto keep = [&](std::string name) {
    std::size_t at = r.offset();
    r.skip_value();
    kept.push_back({std::move(name), at});
  };
  int c = r.peek();
  const bool array_form = c == '[';
  if (c == '{') {
    inside(r, [&] {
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
        keep(std::move(name));
      }
      if (!kind) Reader::fail_unplaced(missing_field("type"));
    });
  } else if (array_form) {
    // ["normal", label, enabled, action, icon]
    inside(r, [&] {
      bool first = true;
      if (!r.next_element(first)) Reader::fail_unplaced(missing_field("type"));
      read_kind();
      while (r.next_element(first)) keep(std::string());
    });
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
      kNormalItem.read_kept(r, kept, array_form, item);
      break;
    case TrayItem::Kind::Checkbox:
      kCheckboxItem.read_kept(r, kept, array_form, item);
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
  std::vector<Kept> kept;
  inside(r, [&] {
    bool first = true;
    while (r.next_element(first)) items.push_back(read_tray_item(r, kept));
  });
  return items;
}

constexpr auto kTrayView = record<TrayView>(
    "struct TrayView", {
                           {"tone", [](Reader& r, TrayView& v) { v.tone = read_tone(r); }},
                           {"tooltip", [](Reader& r, TrayView& v) { r.read_string(v.tooltip); }},
                           {"items", [](Reader& r, TrayView& v) { v.items = read_tray_items(r); }},
                       });

constexpr auto kDesktopView = record<DesktopView>(
    "struct DesktopView",
    {
        {"tray", [](Reader& r, DesktopView& v) { v.tray = kTrayView.read(r); }},
        {"window", [](Reader& r, DesktopView& v) { v.window = or_null(r, kWindowSpec); },
         /*optional=*/true},
        {"dashboardUrl",
         [](Reader& r, DesktopView& v) {
           if (r.read_null()) {
             v.dashboard_url.reset();
           } else {
             r.read_string(v.dashboard_url.emplace());
           }
         },
         /*optional=*/true},
        {"sessionsRunning", [](Reader& r, DesktopView& v) { v.sessions_running = r.read_u32(); }},
    });

constexpr auto kDaemonFile = record<DaemonFile>(
    "struct DaemonFile", {
                             {"pid", [](Reader& r, DaemonFile& v) { v.pid = r.read_u32(); }},
                             {"url", [](Reader& r, DaemonFile& v) { r.read_string(v.url); }},
                         });

constexpr auto kHealth = record<Health>(
    "struct Health", {
                         {"pid", [](Reader& r, Health& v) { v.pid = r.read_u32(); }},
                         {"launchedBy", [](Reader& r, Health& v) { v.launched_by = read_launched_by(r); }},
                     });

constexpr auto kStateSnapshot = record<StateSnapshot>(
    "struct StateSnapshot",
    {
        {"launchedBy", [](Reader& r, StateSnapshot& v) { v.launched_by = read_launched_by(r); }},
        {"desktop", [](Reader& r, StateSnapshot& v) { v.desktop = or_null(r, kDesktopView); },
         /*optional=*/true},
    });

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
  return read_document<DaemonFile>(json, [](Reader& r) { return kDaemonFile.read(r); });
}

platform::Result<Health> read_health(std::string_view json) {
  return read_document<Health>(json, [](Reader& r) { return kHealth.read(r); });
}

platform::Result<StateSnapshot> read_state_snapshot(std::string_view json) {
  return read_document<StateSnapshot>(json, [](Reader& r) { return kStateSnapshot.read(r); });
}

}  // namespace tessel
