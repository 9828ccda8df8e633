// A web view double for the URL rules that load or script a page, until the headless shell stands in:
// it shows a set URL (or fails to read it) and records every load and script.
#pragma once

#include <string>
#include <vector>

#include "base/result.hpp"

namespace corvinex::testing {

struct PageViewDouble {
  Result<std::string> shown = fail("Cannot read the page address");
  Result<void> answer = ok();  // what load and evaluate_script report
  std::vector<std::string> loads;
  std::vector<std::string> scripts;

  Result<std::string> url() const { return shown; }
  Result<void> load(const std::string& url) {
    loads.push_back(url);
    return answer;
  }
  Result<void> evaluate_script(const std::string& script) {
    scripts.push_back(script);
    return answer;
  }
};

}  // namespace corvinex::testing
