#pragma once
// The program's own local origin, tessel://localhost: the web view serves the embedded page there, for
// every path; the capability's local grants are for it.

namespace platform::webview {

inline constexpr char kLocalScheme[] = "tessel";

}  // namespace platform::webview
