#pragma once
// Windows hands a program one command line, which the program splits into arguments itself. These
// quote a list of arguments so that the usual parser (CommandLineToArgvW, the C run time's) gives
// back exactly that list.

#include <string>
#include <string_view>
#include <vector>

namespace platform::windows {

// Left as it is when it needs no quotes; otherwise in double quotes, with every backslash that comes
// before a quote (or before the closing quote) doubled and every quote escaped.
std::wstring quote_argument(std::wstring_view argument);

// The arguments quoted and joined by single blanks.
std::wstring join_arguments(const std::vector<std::wstring>& arguments);

// A program name as the first word of a command line: in quotes when it holds a blank or is empty. The
// first word knows no escapes, so a name with a quote in it has no command line (none, empty text).
std::wstring quote_program(std::wstring_view program);

}  // namespace platform::windows
