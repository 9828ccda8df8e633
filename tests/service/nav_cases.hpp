// What the origin rule tests share: a development origin, and a parse whose failure fails the test, not the run.
#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "service/nav.hpp"

namespace corvinex::nav::cases {

inline const Origin kOrigin = origin_from("http://127.0.0.1:8080");

inline url::Url parse(std::string_view text) {
  auto url = url::Url::parse(text);
  EXPECT_TRUE(url.has_value()) << text;
  return url ? *url : kOrigin;
}

}  // namespace corvinex::nav::cases
