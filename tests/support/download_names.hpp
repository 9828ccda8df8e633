// The naming rule of downloads, case by case: a file name as an answer offers it, and the name the file is
// saved under. Both download paths, the program's own and the web view's, follow it.
#pragma once

#include <string>
#include <vector>

namespace corvinex::testing {

struct DownloadNameCase {
  std::string offered;
  std::string saved;
};

inline const std::vector<DownloadNameCase>& download_name_cases() {
  static const std::vector<DownloadNameCase> cases{
      {"invoice\u202etxt.exe", "invoice_txt.exe"},         // right-to-left override
      {"\u2067report\u2069.pdf", "_report_.pdf"},          // isolate and its end
      {"left\u202ato\u202cright.txt", "left_to_right.txt"},  // embedding and its end
      {"\u200fmarked.txt", "_marked.txt"},                 // right-to-left mark
      {"arabic\u061cmark.txt", "arabic_mark.txt"},         // Arabic letter mark
      {"zero\u200bwidth.txt", "zero_width.txt"},
      {"soft\u00adhyphen.txt", "soft_hyphen.txt"},
      {"\ufeffbom.txt", "_bom.txt"},
      {"tag\U000e0041.txt", "tag_.txt"},
      {"tab\there.txt", "tab_here.txt"},  // a control character
      {"caf\u00e9 \u20ac.pdf", "caf\u00e9 \u20ac.pdf"},
      {"plain-name.txt", "plain-name.txt"},
  };
  return cases;
}

}  // namespace corvinex::testing
