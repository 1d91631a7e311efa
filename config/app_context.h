#pragma once
// Placeholder until the built-in configuration lands.
namespace config {
struct AppContext {};
}
