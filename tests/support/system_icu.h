#pragma once
// Whether the system has the ICU international domain names need. Windows before 10 version 1903, and
// wine, have none: names that need IDNA are then refused as such, and the tests of them have nothing to
// run on.

#include "platform/formats/url.h"

namespace tessel::testing {

inline bool system_has_icu() {
  auto ascii = platform::url::domain_to_ascii("b\u00FCcher.example", false);
  return ascii || ascii.error() != platform::url::failure::no_icu;
}

}  // namespace tessel::testing
