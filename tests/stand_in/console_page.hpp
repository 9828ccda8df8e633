// The stand-in service's own page for a person trying the desktop program by hand: the suite page (its
// routing, title and beacons) with a small console below the heading, one button per desktop capability.
#pragma once

#include <string>

namespace corvinex::stand_in {

// The console page; at "/stand-in/preview" and "/stand-in/embed" the same page shows only a line that says
// what it is, for the preview window and the embed to load.
std::string console_page();

}  // namespace corvinex::stand_in
