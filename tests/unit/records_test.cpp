/*
 * Tests the JSON readers and writers for the daemon file, the health answer and the state snapshot
 * with its desktop view, tray, tray items and window spec, plus the small bodies the program
 * writes. The cases expect each record to be readable as an object or as an array in member order,
 * unknown object members to be skipped yet parsed strictly, and missing members, duplicates, wrong
 * types and trailing text to be refused. Each failure is compared by its exact text, line and
 * column included, so a change in wording or position breaks these tests. Most suites build
 * documents from the small string templates below and compare one string per case.
 */
#include "src/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessel;

namespace {

// A state around the given tray items: "{ITEMS}" in the template is replaced.
std::string state_with_items(const std::string& items) {
  // The items are spliced between the brackets as raw text, so a case can pass several
  // comma-separated items, or none; the first item starts at column 88.
  return R"({"launchedBy":"desktop","desktop":{"tray":{"tone":"online","tooltip":"Tessel","items":[)" +
         items + R"(]},"sessionsRunning":0}})";
}

std::string state_with_tray(const std::string& tray) {
  // The tray text is spliced in raw after "tray":, so its opening brace lands at column 43.
  return R"({"launchedBy":"desktop","desktop":{"tray":)" + tray + R"(,"sessionsRunning":0}})";
}

std::string read_error(const platform::Result<StateSnapshot>& r) {
  // A success becomes the word read, so success and each error text compare as one string.
  return r ? "read" : r.error();
}

TrayItem normal(std::string label, bool enabled, std::optional<TrayAction> action = std::nullopt,
                std::optional<Tone> icon = std::nullopt) {
  // A normal item is never checked; action and icon stay empty unless given.
  return {TrayItem::Kind::Normal, std::move(label), enabled, false, action, icon};
}

TrayItem checkbox(std::string label, bool enabled, bool checked, TrayAction action) {
  return {TrayItem::Kind::Checkbox, std::move(label), enabled, checked, action, std::nullopt};
}

TrayItem separator() {
  // A default-constructed item; every separator read is expected to equal it.
  return {};
}

// ---- Whole documents and DaemonFile values

struct DocCase {
  std::string name;
  std::string json;
  std::string expected;  // "pid=N url=U" when read, else the exact error text
};

// Parameterised cases print, and are listed, by their names: their texts hold quotes and control characters.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  // The name becomes the test's name, so names must be unique within an instantiation and hold
  // only letters, digits and underscores.
  return info.param.name;
}

void PrintTo(const DocCase& c, std::ostream* os) {
  *os << c.name;
}

class DaemonFileRead : public ::testing::TestWithParam<DocCase> {};

TEST_P(DaemonFileRead, ReadsOrFailsWithWhatAndWhere) {
  auto r = read_daemon_file(GetParam().json);
  // Formats a read in the same pid=N url=U form as the expected text; the document is printed on a
  // mismatch.
  std::string got = r ? "pid=" + std::to_string(r->pid) + " url=" + r->url : r.error();
  EXPECT_EQ(got, GetParam().expected) << GetParam().json;
}

// Only plain integers from 0 to 4294967295 are accepted: minus zero, fractions and exponents read
// as floating point and are refused even when whole, digits past 64 bits fall back to floating
// point, and a number past the double range gets its own error. Columns count from 1 and point at
// the last character read: in {"pid":-1 the 1 is column 9, and 1e400 ends at column 12.
INSTANTIATE_TEST_SUITE_P(
    Pid, DaemonFileRead,
    ::testing::Values(
        DocCase{"LargestPid", R"({"pid":4294967295,"url":"http://127.0.0.1:4823"})",
                "pid=4294967295 url=http://127.0.0.1:4823"},
        DocCase{"ZeroPidAndEmptyUrl", R"({"pid":0,"url":""})", "pid=0 url="},
        DocCase{"PidPast32Bits", R"({"pid":4294967296,"url":"u"})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
        DocCase{"NegativePid", R"({"pid":-1,"url":"u"})",
                "invalid value: integer `-1`, expected u32 at line 1 column 9"},
        DocCase{"PidWithFraction", R"({"pid":12.0,"url":"u"})",
                "invalid type: floating point `12.0`, expected u32 at line 1 column 11"},
        DocCase{"PidWithExponent", R"({"pid":1e3,"url":"u"})",
                "invalid type: floating point `1000.0`, expected u32 at line 1 column 10"},
        DocCase{"MinusZeroPid", R"({"pid":-0,"url":"u"})",
                "invalid type: floating point `-0.0`, expected u32 at line 1 column 9"},
        DocCase{"PidAsString", R"({ "pid": "123", "url":"u"})",
                "invalid type: string \"123\", expected u32 at line 1 column 14"},
        DocCase{"PidPast64Bits", R"({"pid":99999999999999999999,"url":"u"})",
                "invalid type: floating point `1e20`, expected u32 at line 1 column 27"},
        DocCase{"PidOutOfRange", R"({"pid":1e400,"url":"u"})", "number out of range at line 1 column 12"},
        DocCase{"PidAsBoolean", R"({"pid":true,"url":"u"})",
                "invalid type: boolean `true`, expected u32 at line 1 column 11"},
        DocCase{"PidNull", R"({"pid":null,"url":"u"})",
                "invalid type: null, expected u32 at line 1 column 11"},
        DocCase{"PidAsArray", R"({"pid":[1],"url":"u"})",
                "invalid type: sequence, expected u32 at line 1 column 7"},
        DocCase{"PidWithLeadingZero", R"({"pid":01,"url":"u"})", "invalid number at line 1 column 9"}),
    case_name<DocCase>);

INSTANTIATE_TEST_SUITE_P(
    WholeDocument, DaemonFileRead,
    ::testing::Values(
        DocCase{"TrailingNewline", "{\"pid\":1,\"url\":\"u\"}\n", "pid=1 url=u"},
        DocCase{"SurroundingWhiteSpace", " \t\r\n{\"pid\":1,\"url\":\"u\"} \r\n\t", "pid=1 url=u"},
        DocCase{"TextAfterTheObject", "{\"pid\":1,\"url\":\"u\"}\nx",
                "trailing characters at line 2 column 1"},
        DocCase{"SecondObject", R"({"pid":1,"url":"u"}{})", "trailing characters at line 1 column 20"},
        DocCase{"ByteOrderMark", "\xEF\xBB\xBF{\"pid\":1,\"url\":\"u\"}",
                "expected value at line 1 column 1"},
        DocCase{"Empty", "", "EOF while parsing a value at line 1 column 0"},
        DocCase{"UnclosedObject", R"({"pid":1,"url":"u")", "EOF while parsing an object at line 1 column 18"},
        DocCase{"Number", "5", "invalid type: integer `5`, expected struct DaemonFile at line 1 column 1"},
        DocCase{"String", R"("x")",
                "invalid type: string \"x\", expected struct DaemonFile at line 1 column 3"}),
    case_name<DocCase>);

INSTANTIATE_TEST_SUITE_P(
    Members, DaemonFileRead,
    ::testing::Values(
        DocCase{"PidMissing", R"({"url":"http://x:1"})", "missing field `pid` at line 1 column 20"},
        DocCase{"PidTwice", "{\"pid\":1,\n \"url\":\"u\",\n \"pid\":2}",
                "duplicate field `pid` at line 3 column 6"},
        DocCase{"UnknownMembersSkipped", R"({"url":"u","x":{"a":[1,2.5,{"b":null}],"c":"d"},"pid":7,"y":[]})",
                "pid=7 url=u"},
        DocCase{"EscapedNameAndValue", R"({"p\u0069d":3,"url":"a\"b\\c\/\u00e9\ud83d\ude00"})",
                "pid=3 url=a\"b\\c/\xC3\xA9\xF0\x9F\x98\x80"},
        DocCase{"TrailingComma", R"({"pid":1,"url":"u",})", "trailing comma at line 1 column 20"},
        DocCase{"MissingComma", R"({"pid":1 "url":"u"})", "expected `,` or `}` at line 1 column 10"},
        DocCase{"TrailingCommaInUnknownArray", R"({"pid":1,"url":"u","x":[1,]})",
                "trailing comma at line 1 column 27"},
        DocCase{"BadLiteralInUnknownMember", R"({"pid":1,"url":"u","x":tru})",
                "expected ident at line 1 column 27"}),
    case_name<DocCase>);

// Members in declaration order, pid then url, exactly two; a short array is reported at its
// closing bracket, column 3 of [5], and an extra element is trailing text at column 8.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, DaemonFileRead,
    ::testing::Values(
        DocCase{"PidAndUrl", R"([5,"u"])", "pid=5 url=u"},
        DocCase{"UrlMissing", R"([5])",
                "invalid length 1, expected struct DaemonFile with 2 elements at line 1 column 3"},
        DocCase{"Empty", R"([])",
                "invalid length 0, expected struct DaemonFile with 2 elements at line 1 column 2"},
        DocCase{"ExtraElement", R"([5,"u",3])", "trailing characters at line 1 column 8"}),
    case_name<DocCase>);

// Strings are decoded and must be valid UTF-8, whether read or skipped.
INSTANTIATE_TEST_SUITE_P(
    Strings, DaemonFileRead,
    ::testing::Values(
        DocCase{"InvalidByte", "{\"pid\":1,\"url\":\"a\xFF\"}",
                "invalid unicode code point at line 1 column 19"},
        DocCase{"OverlongInUnknownMember", "{\"pid\":1,\"url\":\"u\",\"x\":\"\xC0\xAF\"}",
                "invalid unicode code point at line 1 column 27"},
        DocCase{"EncodedSurrogate", "{\"pid\":1,\"url\":\"\xED\xA0\x80\"}",
                "invalid unicode code point at line 1 column 20"},
        DocCase{"RawNewline", "{\"pid\":1,\"url\":\"a\nb\"}",
                "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        DocCase{"LoneHighSurrogateEscape", R"({"pid":1,"url":"\ud83d"})",
                "unexpected end of hex escape at line 1 column 23"},
        DocCase{"LoneLowSurrogateEscape", R"({"pid":1,"url":"\ude00"})",
                "lone leading surrogate in hex escape at line 1 column 22"},
        DocCase{"UnknownEscape", R"({"pid":1,"url":"\q"})", "invalid escape at line 1 column 18"},
        DocCase{"BadHexEscape", R"({"pid":1,"url":"\u12G4"})", "invalid escape at line 1 column 22"},
        DocCase{"UnclosedString", R"({"pid":1,"url":"u)", "EOF while parsing a string at line 1 column 17"}),
    case_name<DocCase>);

// ---- Health

TEST(Health, ReadsPidAndWhoLaunchedTheDaemon) {
  // The unknown member version is skipped; the array form takes pid then launchedBy; names match
  // in exact case; a missing member is reported at the closing brace, column 9.
  auto r = read_health(R"({"pid":42,"launchedBy":"cli","version":"0.9"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (Health{42, LaunchedBy::Cli}));
  EXPECT_EQ(read_health(R"([42,"desktop"])").value(), (Health{42, LaunchedBy::Desktop}));
  EXPECT_EQ(read_health(R"({"pid":1,"launchedBy":"Desktop"})").error(),
            "unknown variant `Desktop`, expected `desktop` or `cli` at line 1 column 31");
  EXPECT_EQ(read_health(R"({"pid":1})").error(), "missing field `launchedBy` at line 1 column 9");
}

// ---- A complete state, in object form and in array form

const char* kFullState = R"({
  "launchedBy": "desktop",
  "desktop": {
    "tray": {
      "tone": "attention",
      "tooltip": "Corvane Tessel \u2014 1 session",
      "items": [
        {"type": "normal", "label": "Open Tessel", "enabled": true, "action": "openTessel", "icon": "online"},
        {"type": "separator"},
        {"type": "checkbox", "label": "Start with Windows", "enabled": true, "checked": true,
         "action": "toggleStartWithWindows"},
        {"type": "normal", "label": "Host is up to date", "enabled": false, "action": null, "icon": null},
        {"type": "normal", "label": "Quit", "enabled": true, "action": "quit"}
      ]
    },
    "window": {"layout": "status", "width": 1280, "height": 800.5, "minWidth": 640, "minHeight": 480,
               "resizable": true},
    "dashboardUrl": "http://127.0.0.1:4823/dashboard",
    "sessionsRunning": 1
  }
}
)";

// The value kFullState must read to: the integer sizes compare as doubles, and a null action or
// icon reads the same as one left out, as the last two items show.
StateSnapshot full_state() {
  TrayView tray{Tone::Attention,
                "Corvane Tessel \xE2\x80\x94 1 session",
                {normal("Open Tessel", true, TrayAction::OpenTessel, Tone::Online), separator(),
                 checkbox("Start with Windows", true, true, TrayAction::ToggleStartWithWindows),
                 normal("Host is up to date", false), normal("Quit", true, TrayAction::Quit)}};
  // WindowSpec takes layout, width, height, minimum width, minimum height and resizable, the order
  // of the array form.
  DesktopView desktop{tray, WindowSpec{WindowLayout::Status, 1280.0, 800.5, 640.0, 480.0, true},
                      "http://127.0.0.1:4823/dashboard", 1};
  return {LaunchedBy::Desktop, desktop};
}

TEST(StateSnapshot, ReadsEveryMember) {
  auto r = read_state_snapshot(kFullState);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, full_state());
}

TEST(StateSnapshot, ArrayFormOfEveryRecordReadsTheSame) {
  // Every record in its array form, in member order; the Quit item stays an object, so the two
  // forms can be mixed record by record.
  const char* json = R"(["desktop", [
      ["attention", "Corvane Tessel \u2014 1 session", [
        ["normal", "Open Tessel", true, "openTessel", "online"],
        ["separator"],
        ["checkbox", "Start with Windows", true, true, "toggleStartWithWindows"],
        ["normal", "Host is up to date", false, null, null],
        {"type": "normal", "label": "Quit", "enabled": true, "action": "quit"}]],
      ["status", 1280, 800.5, 640, 480, true],
      "http://127.0.0.1:4823/dashboard",
      1]])";
  auto r = read_state_snapshot(json);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, full_state());
}

TEST(StateSnapshot, ArrayFormNeedsEveryMemberIncludingEmptyOptionalOnes) {
  // desktop may be left out of an object, but the array form needs its slot, filled with null; a
  // DesktopView of three elements is reported at its closing bracket, column 36.
  EXPECT_TRUE(read_state_snapshot(R"(["cli",null])"));
  EXPECT_EQ(read_error(read_state_snapshot(R"(["cli"])")),
            "invalid length 1, expected struct StateSnapshot with 2 elements at line 1 column 7");
  EXPECT_EQ(read_error(read_state_snapshot(R"(["cli",[["online","t",[]],null,null]])")),
            "invalid length 3, expected struct DesktopView with 4 elements at line 1 column 36");
}

// ---- Presence of members

struct StateCase {
  std::string name;
  std::string json;
  std::string expected;  // "read" or the exact error text
};

void PrintTo(const StateCase& c, std::ostream* os) {
  *os << c.name;
}

class StateRead : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateRead, ReadsOrFails) {
  EXPECT_EQ(read_error(read_state_snapshot(GetParam().json)), GetParam().expected);
}

// desktop may be absent or null, but {} is a DesktopView missing tray, reported at its closing
// brace, column 32; window twice is a duplicate even when both are null; launchedBy null fails
// because the enumeration takes a string or a map. A map in place of the items list is reported at
// the colon before it, column 81, just as PidAsArray points at its colon, column 7.
INSTANTIATE_TEST_SUITE_P(
    Presence, StateRead,
    ::testing::Values(
        StateCase{"DesktopAbsent", R"({"launchedBy":"cli"})", "read"},
        StateCase{"DesktopNull", R"({"launchedBy":"cli","desktop":null})", "read"},
        StateCase{"DesktopEmptyObject", R"({"launchedBy":"cli","desktop":{}})",
                  "missing field `tray` at line 1 column 32"},
        StateCase{"LaunchedByMissing", R"({"desktop":null})",
                  "missing field `launchedBy` at line 1 column 16"},
        StateCase{"LaunchedByNull", R"({"launchedBy":null})",
                  "invalid type: null, expected string or map at line 1 column 18"},
        StateCase{"SessionsRunningMissing",
                  R"({"launchedBy":"cli","desktop":{"tray":{"tone":"online","tooltip":"t","items":[]}}})",
                  "missing field `sessionsRunning` at line 1 column 81"},
        StateCase{
            "WindowAndDashboardNull",
            R"({"launchedBy":"cli","desktop":{"tray":{"tone":"online","tooltip":"t","items":[]},"window":null,"dashboardUrl":null,"sessionsRunning":0}})",
            "read"},
        StateCase{
            "WindowGivenTwiceEvenAsNull",
            R"({"launchedBy":"cli","desktop":{"tray":{"tone":"online","tooltip":"t","items":[]},"window":null,"window":null,"sessionsRunning":0}})",
            "duplicate field `window` at line 1 column 103"},
        StateCase{"ItemsEmpty", state_with_items(""), "read"},
        StateCase{"ItemsNotAList", state_with_tray(R"({"tone":"online","tooltip":"t","items":{}})"),
                  "invalid type: map, expected a sequence at line 1 column 81"},
        StateCase{"TooltipTwice",
                  state_with_tray(R"({"tone":"online","tooltip":"a","tooltip":"b","items":[]})"),
                  "duplicate field `tooltip` at line 1 column 82"},
        StateCase{"DesktopNotAnObject", R"({"launchedBy":"cli","desktop":5})",
                  "invalid type: integer `5`, expected struct DesktopView at line 1 column 31"}),
    case_name<StateCase>);

// Unknown members of any type are skipped in every record, tray items included.
INSTANTIATE_TEST_SUITE_P(
    UnknownMembers, StateRead,
    ::testing::Values(
        StateCase{"Top", R"({"x":{"a":[1,{"b":[]}]},"launchedBy":"cli","y":null,"z":-1.5e3})", "read"},
        StateCase{
            "DesktopAndTray",
            R"({"launchedBy":"cli","desktop":{"x":[[]],"tray":{"tone":"online","q":{"r":"s"},"tooltip":"t","items":[]},"sessionsRunning":0,"w":true}})",
            "read"},
        StateCase{
            "WindowSpec",
            R"({"launchedBy":"cli","desktop":{"tray":{"tone":"online","tooltip":"t","items":[]},"window":{"layout":"pairing","width":1,"height":2,"minWidth":3,"minHeight":4,"resizable":false,"maximised":{"a":[1]}},"sessionsRunning":0}})",
            "read"},
        StateCase{
            "TrayItems",
            state_with_items(
                R"({"x":[1,{"y":"z"}],"type":"normal","label":"l","enabled":true,"extra":{"a":null}},{"type":"checkbox","id":7,"label":"c","enabled":true,"checked":false,"action":"pair"})"),
            "read"},
        StateCase{"MalformedStillFails", R"({"launchedBy":"cli","x":{"a":1,}})",
                  "trailing comma at line 1 column 32"},
        StateCase{"UnknownMemberWithBadUtf8", "{\"launchedBy\":\"cli\",\"x\":[\"\xFF\"]}",
                  "invalid unicode code point at line 1 column 28"}),
    case_name<StateCase>);

// An enumeration value is its name or a one-member object holding the name with a null value, not
// 0 or {}; names match exactly, blanks and case included. The tray's brace is at column 43, so
// "Online" ends at column 58, where the error points.
INSTANTIATE_TEST_SUITE_P(
    Enumerations, StateRead,
    ::testing::Values(
        StateCase{"ToneAsObjectWithNull",
                  state_with_tray(R"({"tone":{"online":null},"tooltip":"t","items":[]})"), "read"},
        StateCase{
            "ToneCapitalised", state_with_tray(R"({"tone":"Online","tooltip":"t","items":[]})"),
            "unknown variant `Online`, expected one of `online`, `attention`, `offline` at line 1 column 58"},
        StateCase{"ToneWithBlank", state_with_tray(R"({"tone":"online ","tooltip":"t","items":[]})"),
                  "unknown variant `online `, expected one of `online`, `attention`, `offline` at line 1 "
                  "column 59"},
        StateCase{"ToneObjectValueNotNull",
                  state_with_tray(R"({"tone":{"online":0},"tooltip":"t","items":[]})"),
                  "invalid type: integer `0`, expected unit at line 1 column 61"},
        StateCase{"ToneObjectTwoMembers",
                  state_with_tray(R"({"tone":{"online":null,"offline":null},"tooltip":"t","items":[]})"),
                  "invalid value: map, expected map with a single key at line 1 column 80"},
        StateCase{"ToneObjectEmpty", state_with_tray(R"({"tone":{},"tooltip":"t","items":[]})"),
                  "invalid value: map, expected map with a single key at line 1 column 52"},
        StateCase{"ToneNumber", state_with_tray(R"({"tone":1,"tooltip":"t","items":[]})"),
                  "invalid type: integer `1`, expected string or map at line 1 column 51"},
        StateCase{"ActionAsObjectWithNull",
                  state_with_items(R"({"type":"normal","label":"l","enabled":true,"action":{"pair":null}})"),
                  "read"},
        StateCase{"ActionObjectTwoMembers",
                  state_with_items(
                      R"({"type":"normal","label":"l","enabled":true,"action":{"pair":null,"quit":null}})"),
                  "invalid value: map, expected map with a single key at line 1 column 167"},
        StateCase{"ActionObjectValueEmptyObject",
                  state_with_items(R"({"type":"normal","label":"l","enabled":true,"action":{"pair":{}}})"),
                  "invalid type: map, expected unit at line 1 column 153"},
        StateCase{"IconCapitalised",
                  state_with_items(R"({"type":"normal","label":"l","enabled":true,"icon":"Online"})"),
                  "unknown variant `Online`, expected one of `online`, `attention`, `offline` at line 1 "
                  "column 148"},
        StateCase{
            "LayoutUnknown",
            R"({"launchedBy":"cli","desktop":{"tray":{"tone":"online","tooltip":"t","items":[]},"window":{"layout":"full","width":1,"height":2,"minWidth":3,"minHeight":4,"resizable":false},"sessionsRunning":0}})",
            "unknown variant `full`, expected `pairing` or `status` at line 1 column 106"}),
    case_name<StateCase>);

// ---- Tray items

struct ItemCase {
  std::string name;
  std::string item;
  std::vector<TrayItem> expected;  // empty: the state must be unreadable
};

void PrintTo(const ItemCase& c, std::ostream* os) {
  *os << c.name;
}

class TrayItemRead : public ::testing::TestWithParam<ItemCase> {};

TEST_P(TrayItemRead, ReadsTheItemOrRejectsTheWholeState) {
  // A good item before and after: one bad item still rejects everything.
  auto r = read_state_snapshot(
      state_with_items(R"({"type":"separator"},)" + GetParam().item + R"(,{"type":"separator"})"));
  // An empty expected list means the whole snapshot must fail: one bad item is never dropped while
  // its neighbours are kept.
  if (GetParam().expected.empty()) {
    EXPECT_FALSE(r) << GetParam().item;
    return;
  }
  ASSERT_TRUE(r) << r.error();
  // The read items must be the case's items between the two surrounding separators.
  std::vector<TrayItem> expected{separator()};
  expected.insert(expected.end(), GetParam().expected.begin(), GetParam().expected.end());
  expected.push_back(separator());
  // desktop is dereferenced directly because the item template always supplies it.
  EXPECT_EQ(r->desktop->tray.items, expected);
}

// A separator ignores its other members whatever their types, and type may come after the members
// it decides; in array form the type name comes first, then the members in order, and a separator
// array holds the name alone. A checkbox needs checked and a non-null action.
INSTANTIATE_TEST_SUITE_P(
    Kinds, TrayItemRead,
    ::testing::Values(
        ItemCase{
            "SeparatorWithLabelAndEnabled", R"({"type":"separator","label":"x","enabled":5})", {separator()}},
        ItemCase{"TypeNotFirst", R"({"label":"x","enabled":true,"type":"normal"})", {normal("x", true)}},
        ItemCase{"NormalWithoutActionAndIcon",
                 R"({"type":"normal","label":"x","enabled":false})",
                 {normal("x", false)}},
        ItemCase{"NormalWithActionAndIcon",
                 R"({"type":"normal","label":"x","enabled":true,"action":"pair","icon":"offline"})",
                 {normal("x", true, TrayAction::Pair, Tone::Offline)}},
        ItemCase{"Checkbox",
                 R"({"type":"checkbox","label":"c","enabled":true,"checked":false,"action":"togglePause"})",
                 {checkbox("c", true, false, TrayAction::TogglePause)}},
        ItemCase{"ArrayForms",
                 R"(["separator"],["normal","x",true,null,"attention"])",
                 {separator(), normal("x", true, std::nullopt, Tone::Attention)}},
        ItemCase{"TypeDiffersInCase", R"({"type":"Normal","label":"x","enabled":true})", {}},
        ItemCase{"TypeMissing", R"({"label":"x","enabled":true})", {}},
        ItemCase{"TypeTwice", R"({"type":"normal","type":"normal","label":"x","enabled":true})", {}},
        ItemCase{"TypeNotAString", R"({"type":1,"label":"x","enabled":true})", {}},
        ItemCase{
            "CheckboxWithoutAction", R"({"type":"checkbox","label":"c","enabled":true,"checked":true})", {}},
        ItemCase{"CheckboxWithoutChecked",
                 R"({"type":"checkbox","label":"c","enabled":true,"action":"quit"})",
                 {}},
        ItemCase{"CheckboxNullAction",
                 R"({"type":"checkbox","label":"c","enabled":true,"checked":true,"action":null})",
                 {}},
        ItemCase{"NormalWithoutLabel", R"({"type":"normal","enabled":true})", {}},
        ItemCase{"LabelTwice", R"({"type":"normal","label":"a","label":"b","enabled":true})", {}},
        ItemCase{"EnabledNotBoolean", R"({"type":"normal","label":"a","enabled":1})", {}},
        ItemCase{"ActionUnknown", R"({"type":"normal","label":"a","enabled":true,"action":"Quit"})", {}},
        ItemCase{"ArrayFormTooShort", R"(["checkbox","c",true,true])", {}},
        ItemCase{"ArrayFormTooLong", R"(["normal","x",true,null,null,1])", {}},
        ItemCase{"SeparatorArrayWithMembers", R"(["separator","x"])", {}},
        ItemCase{"EmptyArray", R"([])", {}}, ItemCase{"NotAnObject", R"("separator")", {}}),
    case_name<ItemCase>);

// What and where for failures inside tray items: a failure found once the item's kind is known points
// after the item.
TEST(TrayItemErrors, SayWhatAndWhere) {
  struct Case {
    std::string items;
    std::string expected;
  };
  // Items start at column 88. A failure found while learning the kind points inside the item:
  // missing type at the closing brace, column 100. Later ones point after it: the bad-label item
  // ends at column 129 and its error is at 130. Array lengths count the members after the type
  // name: three given where normal needs four.
  const std::vector<Case> cases = {
      {R"({"type":"Normal"})",
       "unknown variant `Normal`, expected one of `separator`, `normal`, `checkbox` at line 1 column 103"},
      {R"({"label":"x"})", "missing field `type` at line 1 column 100"},
      {R"({"type":"normal","type":"normal"})", "duplicate field `type` at line 1 column 110"},
      {R"({"type":"checkbox","label":"x","enabled":true,"checked":true}, {"type":"separator"})",
       "missing field `action` at line 1 column 150"},
      {R"({"type":"normal","label":5,"enabled":true})",
       "invalid type: integer `5`, expected a string at line 1 column 130"},
      {R"({"type":"normal","label":"x","enabled":"yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 133"},
      {R"({"type":"normal","label":"x","label":"y","enabled":true})",
       "duplicate field `label` at line 1 column 144"},
      {R"(["normal","x",true,"pair"])",
       "invalid length 3, expected struct variant TrayItem::Normal with 4 elements at line 1 column 114"},
      {R"(["normal","x",true,"pair",null,1])",
       "invalid length 5, expected 4 elements in sequence at line 1 column 121"},
      {R"(["separator",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 103"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum TrayItem at line 1 column 88"},
      {R"({"type":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 96"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error(read_state_snapshot(state_with_items(c.items))), c.expected) << c.items;
  }
}

// ---- Window spec values

TEST(WindowSpec, IntegersBecomeFloatsAndStringsAreRejected) {
  // Puts spec in the window slot of an otherwise minimal state, where the spec starts at column
  // 91.
  auto window = [](const std::string& spec) {
    return read_state_snapshot(
        R"({"launchedBy":"cli","desktop":{"tray":{"tone":"online","tooltip":"t","items":[]},"window":)" +
        spec + R"(,"sessionsRunning":0}})");
  };
  // Integers, a negative fraction, an exponent and an integer too large for 64 bits all read as
  // doubles.
  auto r = window(
      R"({"layout":"pairing","width":1280,"height":-0.5,"minWidth":1e2,"minHeight":18446744073709551616,"resizable":false})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->desktop->window,
            (WindowSpec{WindowLayout::Pairing, 1280.0, -0.5, 100.0, 18446744073709551616.0, false}));
  // A number written as a string is refused even when it holds only digits.
  EXPECT_EQ(
      read_error(window(
          R"({"layout":"pairing","width":"1280","height":1,"minWidth":1,"minHeight":1,"resizable":false})")),
      "invalid type: string \"1280\", expected f64 at line 1 column 124");
  // A missing member of the spec is reported at the spec's closing brace, column 158.
  EXPECT_EQ(read_error(window(R"({"layout":"pairing","width":1,"height":1,"minWidth":1,"minHeight":1})")),
            "missing field `resizable` at line 1 column 158");
}

// ---- Nesting depth

TEST(Depth, DeepNestingIsRejectedWithAClearError) {
  auto nested = [](int depth) {
    // Wraps depth empty arrays inside the object's x member, the first bracket at column 25.
    return R"({"launchedBy":"cli","x":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  EXPECT_TRUE(read_state_snapshot(nested(126)));
  // 126 arrays inside the object read; the 127th opening bracket, at column 25 + 126 = 151,
  // exceeds the limit.
  EXPECT_EQ(read_error(read_state_snapshot(nested(127))), "recursion limit exceeded at line 1 column 151");
  EXPECT_FALSE(read_state_snapshot(nested(100000)));
}

// ---- Enumeration names

TEST(TrayActionFromName, MatchesWholeNamesExactly) {
  EXPECT_EQ(TrayAction::from_name("quit"), TrayAction::Quit);
  // Whole names only: no case folding, trimming or prefix match, and the empty name is not one.
  for (const char* text : {"Quit", " quit", "quit ", "", "QUIT", "qui"}) {
    EXPECT_EQ(TrayAction::from_name(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(EnumerationNames, RoundTripThroughTheirJsonNames) {
  const std::vector<std::pair<TrayAction, std::string>> actions = {
      {TrayAction::OpenTessel, "openTessel"},
      {TrayAction::OpenDashboard, "openDashboard"},
      {TrayAction::Pair, "pair"},
      {TrayAction::TogglePause, "togglePause"},
      {TrayAction::ToggleStartWithWindows, "toggleStartWithWindows"},
      {TrayAction::UpdateHost, "updateHost"},
      {TrayAction::RestartToUpdate, "restartToUpdate"},
      {TrayAction::Quit, "quit"}};
  for (const auto& [action, text] : actions) {
    // name gives the JSON spelling, camelCase for actions of more than one word.
    EXPECT_EQ(name(action), text);
    EXPECT_EQ(TrayAction::from_name(text), action);
    // Writing an action gives its name as a JSON string, in quotes.
    EXPECT_EQ(write_tray_action(action), '"' + text + '"');
  }
  EXPECT_EQ(name(Tone::Online), "online");
  EXPECT_EQ(name(Tone::Attention), "attention");
  EXPECT_EQ(name(Tone::Offline), "offline");
  EXPECT_EQ(name(WindowLayout::Pairing), "pairing");
  EXPECT_EQ(name(WindowLayout::Status), "status");
  EXPECT_EQ(name(LaunchedBy::Desktop), "desktop");
  EXPECT_EQ(name(LaunchedBy::Cli), "cli");
  EXPECT_EQ(name(TrayItem::Kind::Checkbox), "checkbox");
}

// ---- Writers

TEST(DesktopReport, WritesBothMembersCompactlyInFixedOrder) {
  // Both members are always written, startWithWindows first, with no blanks, and an empty optional
  // is written as null.
  EXPECT_EQ(write_desktop_report({}), R"({"startWithWindows":null,"appUpdate":null})");
  EXPECT_EQ(write_desktop_report({true, "0.2.0"}), R"({"startWithWindows":true,"appUpdate":"0.2.0"})");
  EXPECT_EQ(write_desktop_report({false, std::nullopt}), R"({"startWithWindows":false,"appUpdate":null})");
  // A quote, backslash and newline in the version come out escaped.
  EXPECT_EQ(write_desktop_report({std::nullopt, "1.0\"beta\\2\n"}),
            R"({"startWithWindows":null,"appUpdate":"1.0\"beta\\2\n"})");
}

TEST(ActionBody, IsTheActionNameUnderAction) {
  // The body is a one-member object holding the action's name.
  EXPECT_EQ(write_action_body(TrayAction::Pair), R"({"action":"pair"})");
  EXPECT_EQ(write_action_body(TrayAction::UpdateHost), R"({"action":"updateHost"})");
}

TEST(JsonString, EscapesQuoteBackslashAndControlsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& [text, json] : cases) {
    // Starting from x checks that the string is appended, not written over.
    std::string out = "x";
    append_json_string(out, text);
    EXPECT_EQ(out, "x" + json);
  }
}

}  // namespace
