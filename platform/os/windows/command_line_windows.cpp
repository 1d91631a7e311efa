/*
 * Builds Windows command lines that the usual parsers split back into the original arguments:
 * quote_argument escapes one argument, join_arguments joins them, and quote_program handles the
 * first word.
 */
#include "platform/os/windows/command_line_windows.h"

namespace platform::windows {

std::wstring quote_argument(std::wstring_view argument) {
  // An empty argument is quoted as well, so it stays a separate empty argument.
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(argument);
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');  // before the closing quote
  out += L'"';
  return out;
}

std::wstring join_arguments(const std::vector<std::wstring>& arguments) {
  std::wstring out;
  for (const auto& argument : arguments) {
    if (!out.empty()) out += L' ';
    out += quote_argument(argument);
  }
  return out;
}

std::wstring quote_program(std::wstring_view program) {
  if (program.find(L'"') != std::wstring_view::npos) return {};
  if (!program.empty() && program.find_first_of(L" \t") == std::wstring_view::npos)
    return std::wstring(program);
  return L"\"" + std::wstring(program) + L"\"";
}

}  // namespace platform::windows
