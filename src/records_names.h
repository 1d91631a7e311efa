#pragma once
// JSON names of the records' enumerations, indexed by value, in declaration order.

#include <array>
#include <string_view>

namespace tessel {

namespace records {

inline constexpr std::array<std::string_view, 3> kToneNames = {"online", "attention", "offline"};
inline constexpr std::array<std::string_view, 2> kLayoutNames = {"pairing", "status"};
inline constexpr std::array<std::string_view, 2> kLaunchedByNames = {"desktop", "cli"};
inline constexpr std::array<std::string_view, 8> kActionNames = {
    "openTessel", "openDashboard",   "pair", "togglePause", "toggleStartWithWindows",
    "updateHost", "restartToUpdate", "quit"};
inline constexpr std::array<std::string_view, 3> kKindNames = {"separator", "normal", "checkbox"};

}  // namespace records

}  // namespace tessel
